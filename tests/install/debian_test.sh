#!/bin/sh
# The Debian packages as a Debian user gets them: builds the source as a
# package build (Release, prefix /usr) and makes the packages with
# "cpack -G DEB", checks each one's files, control data and lintian's
# verdict, installs them all with dpkg -i, uses what they installed (the
# ktvhd tool, "nbdkit ktvhd DISK" read with nbdinfo, a host built with
# pkg-config and one with find_package, an attachment), then purges them
# and finds nothing of theirs left. The packages are purged on every way
# out once installed. A part the machine cannot do is left out with a
# named reason ("[needs-root] ...") and the test then exits 77 (skipped).
#
# usage: debian_test.sh SOURCE_DIR PACKAGE_BUILD_DIR
# PACKAGE_BUILD_DIR is kept between runs, so that a rerun builds only what
# changed.
set -eu
if [ $# -ne 2 ]; then
  echo "usage: $0 SOURCE_DIR PACKAGE_BUILD_DIR" >&2
  exit 2
fi
source=$1
build=$2

# The packages, in install order, and the lintian warnings kept (each with
# its reason in the note below); any other warning or error fails.
packages="libktvhd0 libktvhd-dev ktvhd nbdkit-plugin-ktvhd"
# maintscript-calls-ldconfig: CPack writes an ldconfig call into the
# postinst and postrm of a package with a library in /usr/lib and has no
# switch to leave it out; the package also activates the ldconfig trigger,
# so the calls only run ldconfig once more.
kept_warnings="W: libktvhd0: maintscript-calls-ldconfig [postinst]
W: libktvhd0: maintscript-calls-ldconfig [postrm]"

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
for tool in cpack dpkg dpkg-deb lintian pkg-config nbdkit nbdinfo readelf nm c++filt; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "[needs-tool] $tool is not installed"
    exit 77
  fi
done
if [ "$(id -u)" != 0 ]; then
  echo "[needs-root] installing packages needs root"
  exit 77
fi

work=$(mktemp -d /tmp/ktvhd-debian-XXXXXX)
installed=""
cleanup() {
  status=$?
  if [ -n "$installed" ]; then
    # shellcheck disable=SC2086
    dpkg --purge $installed >"$work/purge-on-exit.log" 2>&1 || cat "$work/purge-on-exit.log" >&2
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# 1. The package build and the packages.
cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DKTVHD_BUILD_TESTS=OFF -DKTVHD_BUILD_BENCH=OFF -DKTVHD_SANITIZE=OFF >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$build" -j4 >"$work/build.log" 2>&1 || { tail -n 50 "$work/build.log"; exit 1; }
(cd "$build" && cpack -G DEB -B "$work/cpack" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
version=$(sed -n 's/^Version: //p' "$build/ktvhd.pc")
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
libdir=/usr/lib/$multiarch
plugindir=$(pkg-config nbdkit --variable=plugindir)
deb() { echo "$work/cpack/$1_${version}_$arch.deb"; }
for package in $packages; do
  [ -f "$(deb "$package")" ] || { ls "$work/cpack" >&2; fail "cpack made no $(basename "$(deb "$package")")"; }
done
[ "$failures" = 0 ] || exit 1

# 2. What each package holds: its files, its documents, stripped binaries.
files_of() { dpkg-deb -c "$(deb "$1")" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\.||'; }
expect_files() {
  package=$1
  shift
  want=$(for file in "$@" "/usr/share/doc/$package/copyright" "/usr/share/doc/$package/changelog.gz"; do
    echo "$file"; done | sort)
  have=$(files_of "$package" | sort)
  [ "$have" = "$want" ] || fail "$package holds
$have
and not
$want"
}
expect_files libktvhd0 "$libdir/libKTVHD.so.0" "$libdir/libKTVHD.so.$version"
expect_files libktvhd-dev /usr/include/ktvhd.h "$libdir/libKTVHD.so" "$libdir/pkgconfig/ktvhd.pc" \
  "$libdir/cmake/KTVHD/KTVHDConfig.cmake" "$libdir/cmake/KTVHD/KTVHDConfigVersion.cmake" \
  "$libdir/cmake/KTVHD/KTVHDTargets.cmake" "$libdir/cmake/KTVHD/KTVHDTargets-release.cmake"
expect_files ktvhd /usr/bin/ktvhd /usr/libexec/ktvhd/ktvhd-attachd /usr/share/man/man1/ktvhd.1.gz \
  /usr/share/bash-completion/completions/ktvhd
expect_files nbdkit-plugin-ktvhd "$plugindir/nbdkit-ktvhd-plugin.so"

for package in $packages; do
  mkdir -p "$work/tree/$package" "$work/control/$package"
  dpkg-deb -x "$(deb "$package")" "$work/tree/$package"
  dpkg-deb -e "$(deb "$package")" "$work/control/$package"
  changelog=$(gzip -dc "$work/tree/$package/usr/share/doc/$package/changelog.gz" | head -n 1)
  case "$changelog" in
    "ktvhd ($version) "*) ;;
    *) fail "$package's changelog begins '$changelog', not with version $version" ;;
  esac
  for file in $(files_of "$package"); do
    path=$work/tree/$package$file
    [ -L "$path" ] || ! head -c 4 "$path" | grep -q 'ELF' || ! readelf -S "$path" | grep -q '\.symtab' ||
      fail "$package: $file is not stripped"
  done
done
gzip -t "$work/tree/ktvhd/usr/share/man/man1/ktvhd.1.gz" || fail "the man page is not gzip-compressed"
[ "$(cat "$work/control/libktvhd0/shlibs")" = "libKTVHD 0 libktvhd0 (>= $version)" ] ||
  fail "libktvhd0's shlibs file reads: $(cat "$work/control/libktvhd0/shlibs")"
grep -qx 'activate-noawait ldconfig' "$work/control/libktvhd0/triggers" || fail "libktvhd0 does not trigger ldconfig"
dpkg-deb -f "$(deb libktvhd-dev)" Depends | grep -q "libktvhd0 (= $version)" || fail "libktvhd-dev does not depend on libktvhd0"
dpkg-deb -f "$(deb ktvhd)" Depends | grep -q "libktvhd0 (= $version)" || fail "ktvhd does not depend on libktvhd0"
dpkg-deb -f "$(deb nbdkit-plugin-ktvhd)" Depends | grep -q "nbdkit" || fail "the plugin's package does not depend on nbdkit"

# What the libraries a host loads export: libKTVHD the table, the string
# class's members and the last-error calls; the plugin nbdkit's entry.
exports() { nm -D --defined-only --format=posix "$1" | cut -d' ' -f1 | c++filt | grep -v '^CStringW::' | sort | tr '\n' ' '; }
expected=$(printf '%s\n' KT_EXT_LNK KT_EXT_VER Echo Cat Same MakeLink ReadLink ReparseLink KTVHD_ReparseLink \
  KTVHD_Create KTVHD_Attach KTVHD_Detach KTVHD_Online KTVHD_GetPhysicalPath KTVHD_IsVHDDevice KTVHD_Merge \
  KTVHD_Compact KTVHD_GetParentPath KTVHD_SetParentPath KTVHD_GetParentGUID KTVHD_GetGUID KTVHD_SetGUID \
  KTVHD_GUID2CString KTVHD_CString2GUID GetLastError SetLastError | sort | tr '\n' ' ')
library=$work/tree/libktvhd0$libdir/libKTVHD.so.$version
[ "$(exports "$library")" = "$expected" ] || fail "libKTVHD.so exports [$(exports "$library")]"
nm -D --defined-only --format=posix "$library" | c++filt | grep -q '^CStringW::GetLength() const ' ||
  fail "libKTVHD.so does not export the string class"
plugin=$work/tree/nbdkit-plugin-ktvhd$plugindir/nbdkit-ktvhd-plugin.so
[ "$(exports "$plugin")" = "plugin_init " ] || fail "the plugin exports [$(exports "$plugin")]"
if readelf -d "$library" "$plugin" "$work/tree/ktvhd/usr/bin/ktvhd" | grep -q 'R.*PATH'; then
  fail "a packaged binary carries a library search path"
fi

# 3. lintian: no error, and no warning but the ones kept.
lintian "$work"/cpack/*.deb >"$work/lintian.log" 2>&1 || true
findings=$(grep -E '^[EW]: ' "$work/lintian.log" | sort || true)
if [ "$findings" != "$(echo "$kept_warnings" | sort)" ]; then
  cat "$work/lintian.log" >&2
  fail "lintian found more or other than the warnings kept"
fi
echo "lintian's remaining warnings:"
echo "$kept_warnings"
[ "$failures" = 0 ] || exit 1

# 4. Installed with dpkg -i, one test run on this machine at a time.
exec 9>/tmp/ktvhd-debian-test.lock
flock 9
for package in $packages; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q installed; then
    fail "$package is already installed here: remove it (dpkg --purge $package) to run this test"
  fi
done
for package in $packages; do
  for file in $(files_of "$package"); do
    [ ! -e "$file" ] || fail "$file is on this machine already: installing $package would replace it"
  done
done
[ "$failures" = 0 ] || exit 1
installed=$packages
# shellcheck disable=SC2046
dpkg -i $(for package in $packages; do deb "$package"; done) >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; exit 1; }
ldconfig -p | grep -q "libKTVHD.so.0 (.*=> .*/$multiarch/libKTVHD.so.0\$" || fail "the loader's cache lacks libKTVHD.so.0"

cd "$work"
/usr/bin/ktvhd --version | grep -qx "ktvhd $version" || fail "the installed ktvhd --version: $(/usr/bin/ktvhd --version)"
/usr/bin/ktvhd create "$work/disk.vhd" --size 8 --quiet >/dev/null || fail "the installed ktvhd cannot create a disk"
size=$(nbdinfo --size -- [ nbdkit ktvhd "$work/disk.vhd" ] 2>"$work/nbdinfo.log") || cat "$work/nbdinfo.log" >&2
[ "$size" = 8388608 ] || fail "nbdkit ktvhd DISK, read with nbdinfo, has the size '$size', not 8388608"
# shellcheck disable=SC2046
c++ -std=c++17 "$source/tests/install/consumer/consumer.cc" $(pkg-config --cflags --libs ktvhd) -o "$work/host" ||
  fail "a host does not build with pkg-config"
out=$("$work/host" "$work/host.txt") || fail "the pkg-config host failed: $out"
[ "$out" = "consumer: identifier and file round trips ok" ] || fail "the pkg-config host printed: $out"
# shellcheck disable=SC2046
c++ -std=c++17 "$source/tests/install/consumer/namesakes.cc" $(pkg-config --cflags --libs ktvhd) -o "$work/namesakes" ||
  fail "the namesakes host does not build with pkg-config"
mkdir "$work/namesakes-files"
out=$("$work/namesakes" "$work/namesakes-files") || fail "the namesakes host failed: $out"
[ "$(echo "$out" | tail -n 1)" = "namesakes: links, reads and disk calls are the library's own" ] ||
  fail "the namesakes host printed: $out"
cmake -S "$source/tests/install/consumer" -B "$work/consumer" >"$work/consumer.log" 2>&1 &&
  cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "find_package(KTVHD) failed"; }
[ "$("$work/consumer/consumer" "$work/consumer.txt")" = "consumer: identifier and file round trips ok" ] ||
  fail "the find_package host failed"
skipped=""
if [ ! -c /dev/fuse ]; then
  skipped="[needs-fuse] attaching from the packages needs /dev/fuse"
elif [ ! -c /dev/loop-control ]; then
  skipped="[needs-loop] attaching from the packages needs /dev/loop-control"
elif out=$(/usr/bin/ktvhd attach "$work/disk.vhd" --quiet); then
  /usr/bin/ktvhd detach "$work/disk.vhd" --quiet >/dev/null || fail "the installed ktvhd cannot detach ${out##* as }"
else
  fail "the installed ktvhd cannot attach: $out"
fi

# 5. Purged, nothing of theirs is left.
# shellcheck disable=SC2086
dpkg --purge $packages >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg --purge failed"; }
installed=""
for package in $packages; do
  ! dpkg-query -W "$package" >/dev/null 2>&1 || fail "dpkg still knows $package"
  for file in $(files_of "$package"); do
    [ ! -e "$file" ] && [ ! -L "$file" ] || fail "$file is left after purging $package"
  done
  [ ! -e "/usr/share/doc/$package" ] || fail "/usr/share/doc/$package is left"
done
for folder in /usr/libexec/ktvhd "$libdir/cmake/KTVHD"; do
  [ ! -e "$folder" ] || fail "$folder is left"
done
! ldconfig -p | grep -q libKTVHD || fail "the loader's cache still names libKTVHD"

[ "$failures" = 0 ] || exit 1
if [ -n "$skipped" ]; then
  echo "$skipped"
  exit 77
fi
echo "packaged, checked, installed, used and purged: $packages"
