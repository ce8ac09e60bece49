#!/bin/sh
# Installs the Debian packages the build, the tests and the tools need;
# with the argument "demo", only those scripts/demo.sh needs (the compiler,
# cmake and liburing for the attachment server), not the test, fuzz and
# packaging tool chains. Run as root on a fresh Debian machine; a second run
# installs nothing.
set -eu
DEMO_PACKAGES="build-essential cmake pkg-config liburing-dev"
PACKAGES="$DEMO_PACKAGES googletest libgtest-dev libgmock-dev
  libbenchmark-dev clang libclang-rt-14-dev attr uuid-dev fuse3 fdisk e2fsprogs
  util-linux qemu-utils libvhdi-utils nbdkit nbdkit-plugin-dev libnbd-bin dpkg-dev lintian"
case "${1:-}" in
  "") ;;
  demo) PACKAGES=$DEMO_PACKAGES ;;
  *)
    echo "usage: $0 [demo]" >&2
    exit 2
    ;;
esac
# bench/attach compares with a plain loop device (fio) and with
# qemu-storage-daemon's FUSE export; bench/nbd drives its servers with
# fio's nbd engine; bench/virtdisk counts syncs with strace.
if [ "${KTVHD_BENCH:-0}" = 1 ]; then
  PACKAGES="$PACKAGES fio qemu-system-common strace"
fi
if [ "${KTVHD_WINDOWS:-0}" = 1 ]; then
  PACKAGES="$PACKAGES mingw-w64 wine64"
fi
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
fi
