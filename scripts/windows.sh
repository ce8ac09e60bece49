#!/bin/sh
# Cross-builds KTVHD.dll for 64-bit Windows with Debian's mingw-w64, checks
# its export table and runs the Windows tests under Wine (wine64), in a
# private Wine prefix inside the build folder. Extra arguments go to ctest.
# The benchmarks stay at their default (on): the build skips on its own what
# exists only on POSIX.
set -eu
cd "$(dirname "$0")/.."
KTVHD_WINDOWS=1 ./scripts/deps.sh
cmake -S . -B build-win \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -UKTVHD_BUILD_BENCH -DKTVHD_BUILD_FUZZ=OFF >/dev/null
cmake --build build-win -j"$(nproc)"
cd build-win
ctest --output-on-failure -j"$(nproc)" --timeout 300 "$@"
