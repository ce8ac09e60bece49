#!/bin/sh
# Installs the build into a fresh prefix as a user would, then moves the
# prefix elsewhere, and uses what is there: a tiny host built once with
# pkg-config and once with find_package(KTVHD), the installed ktvhd, its
# manual page and completion, and (as root, with FUSE and loop devices) an
# attachment through the installed server. The Debian packages have a test
# of their own (debian_test.sh).
# A part the machine cannot do (no root, no tool) is left out with a named
# reason ("[needs-root] ...", tests/support/include/ktvhd_test/environment.h)
# and the test then exits 77, which ctest counts as skipped.
#
# usage: install_test.sh BUILD_DIR SOURCE_DIR LIBDIR CXX "CXXFLAGS"
set -eu
if [ $# -ne 5 ]; then
  echo "usage: $0 BUILD_DIR SOURCE_DIR LIBDIR CXX CXXFLAGS" >&2
  exit 2
fi
build=$1
source=$2
libdir=$3
cxx=$4
flags=$5

# Under /tmp in a folder of root's own: the attachment server's trust check
# wants every folder above the program root's and closed to others.
work=$(mktemp -d /tmp/ktvhd-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
skipped=0
skip() {
  echo "$*"
  skipped=$((skipped + 1))
}

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
# A relocated prefix must still work: nothing may name the install path.
mv "$work/prefix" "$work/moved"
prefix=$work/moved

for file in bin/ktvhd include/ktvhd.h "$libdir/pkgconfig/ktvhd.pc" "$libdir/cmake/KTVHD/KTVHDConfig.cmake" \
            "$libdir/cmake/KTVHD/KTVHDConfigVersion.cmake" share/man/man1/ktvhd.1.gz \
            share/bash-completion/completions/ktvhd libexec/ktvhd/ktvhd-attachd; do
  [ -e "$prefix/$file" ] || fail "$file is not installed"
done
soname=$(readelf -d "$prefix/$libdir/libKTVHD.so" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p')
[ "$soname" = libKTVHD.so.0 ] || fail "libKTVHD.so has the soname '$soname', not libKTVHD.so.0"
[ -L "$prefix/$libdir/libKTVHD.so" ] && [ -e "$prefix/$libdir/$soname" ] || fail "libKTVHD.so is not a link to its versioned file"
if grep -rq "$work/prefix" "$prefix" 2>/dev/null; then fail "an installed file names the install path: $(grep -rl "$work/prefix" "$prefix")"; fi
# The one library a host loads: the platform layer and the service are
# inside it, and it exports the table, the string class's members and the
# last-error calls, nothing else.
others=$(cd "$prefix/$libdir" && ls -d -- *.so* 2>/dev/null | grep -v '^libKTVHD\.so' || true)
[ -z "$others" ] || fail "libraries other than libKTVHD are installed in $libdir: $others"
exports=$(nm -D --defined-only --format=posix "$prefix/$libdir/libKTVHD.so" | cut -d' ' -f1 | c++filt |
  grep -v -e '^__asan' -e '^__odr_asan' -e '^__ubsan' -e '^__sanitizer' -e '^CStringW::' | sort | tr '\n' ' ')
expected=$(printf '%s\n' KT_EXT_LNK KT_EXT_VER Echo Cat Same MakeLink ReadLink ReparseLink KTVHD_ReparseLink \
  KTVHD_Create KTVHD_Attach KTVHD_Detach KTVHD_Online KTVHD_GetPhysicalPath KTVHD_IsVHDDevice KTVHD_Merge \
  KTVHD_Compact KTVHD_GetParentPath KTVHD_SetParentPath KTVHD_GetParentGUID KTVHD_GetGUID KTVHD_SetGUID \
  KTVHD_GUID2CString KTVHD_CString2GUID GetLastError SetLastError | sort | tr '\n' ' ')
[ "$exports" = "$expected" ] || fail "libKTVHD.so exports [$exports], not [$expected] and the string class"

# 1. pkg-config
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
if command -v pkg-config >/dev/null 2>&1; then
  # shellcheck disable=SC2046,SC2086
  $cxx -std=c++17 $flags "$source/tests/install/consumer/consumer.cc" $(pkg-config --cflags --libs ktvhd) \
    -Wl,-rpath,"$(pkg-config --variable=libdir ktvhd)" -o "$work/by-pkg-config" || fail "the pkg-config build failed"
  out=$("$work/by-pkg-config" "$work/a.txt") || fail "the pkg-config host failed"
  [ "$out" = "consumer: identifier and file round trips ok" ] || fail "the pkg-config host printed: $out"
  [ "$(pkg-config --modversion ktvhd)" = "$(sed -n 's/^Version: //p' "$PKG_CONFIG_PATH/ktvhd.pc")" ] || fail "pkg-config version"
  # A host with its own Echo, ReadLink, CreateFileW and service calls.
  # shellcheck disable=SC2046,SC2086
  $cxx -std=c++17 $flags "$source/tests/install/consumer/namesakes.cc" $(pkg-config --cflags --libs ktvhd) \
    -Wl,-rpath,"$(pkg-config --variable=libdir ktvhd)" -o "$work/namesakes" || fail "the namesakes host's build failed"
  mkdir "$work/namesakes-files"
  out=$("$work/namesakes" "$work/namesakes-files") || fail "the namesakes host failed: $out"
  [ "$(echo "$out" | tail -n 1)" = "namesakes: links, reads and disk calls are the library's own" ] ||
    fail "the namesakes host printed: $out"
else
  skip "[needs-tool] the pkg-config build: pkg-config is not installed"
fi

# 2. find_package
cmake -S "$source/tests/install/consumer" -B "$work/consumer-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_CXX_COMPILER="$cxx" >"$work/consumer.log" 2>&1 &&
  cmake --build "$work/consumer-build" >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "the find_package build failed"; }
out=$("$work/consumer-build/consumer" "$work/b.txt") || fail "the find_package host failed"
[ "$out" = "consumer: identifier and file round trips ok" ] || fail "the find_package host printed: $out"

# 3. The installed tool, its manual page and its completion.
ktvhd=$prefix/bin/ktvhd
"$ktvhd" --version | grep -q '^ktvhd ' || fail "ktvhd --version"
gzip -dc "$prefix/share/man/man1/ktvhd.1.gz" >"$work/ktvhd.1" || fail "the installed manual page is not gzip-compressed"
"$ktvhd" help --man | cmp -s - "$work/ktvhd.1" || fail "the installed manual page is not ktvhd help --man"
"$ktvhd" help --completion | cmp -s - "$prefix/share/bash-completion/completions/ktvhd" || fail "the installed completion is not ktvhd help --completion"
if command -v bash >/dev/null 2>&1; then
  words=$(bash -c ". '$prefix/share/bash-completion/completions/ktvhd'; COMP_WORDS=(ktvhd me); COMP_CWORD=1; _ktvhd; echo \${COMPREPLY[*]}")
  [ "$words" = merge ] || fail "completing 'ktvhd me' gives '$words'"
fi
if command -v man >/dev/null 2>&1; then
  MANWIDTH=80 man -l "$prefix/share/man/man1/ktvhd.1.gz" 2>/dev/null | grep -q 'ktvhd create' || fail "man cannot show the page"
fi

# 4. Attaching from the moved prefix: the server is found beside the library.
cd "$work"
"$ktvhd" create disk.vhd --size 8 --quiet >/dev/null || fail "the installed ktvhd cannot create a disk"
if [ "$(id -u)" != 0 ]; then
  skip "[needs-root] attaching needs root"
elif [ ! -c /dev/fuse ]; then
  skip "[needs-fuse] attaching needs /dev/fuse"
elif [ ! -c /dev/loop-control ]; then
  skip "[needs-loop] attaching needs /dev/loop-control"
else
  if out=$("$ktvhd" attach disk.vhd --quiet); then
    device=${out##* as }
    "$ktvhd" detach "$work/disk.vhd" --quiet >/dev/null || fail "the installed ktvhd cannot detach $device"
  else
    fail "the installed ktvhd cannot attach: $out"
  fi
fi

[ "$failures" = 0 ] || exit 1
[ "$skipped" = 0 ] || exit 77
echo "installed, relocated and used: pkg-config, find_package, ktvhd, man page, completion"
