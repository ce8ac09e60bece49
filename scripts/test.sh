#!/bin/sh
# Builds and runs every test: the Linux build with the address and
# undefined-behaviour sanitizers and all its tests (arguments go to ctest),
# the VHD opener under libFuzzer for a bounded time, and the Windows DLL
# cross-built with its export check and the tests wine can run. Tests that
# need root, FUSE, loop devices or an outside tool skip themselves, with the
# reason, where those are missing. The Release build (the benchmarks' build)
# is only built, so that optimizer-only warnings fail here too; its tests
# are the same as the sanitizer build's and are not run twice.
set -eu
cd "$(dirname "$0")/.."
./scripts/deps.sh
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DKTVHD_SANITIZE=ON >/dev/null
cmake --build build-test -j"$(nproc)"
(cd build-test && ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@")
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j"$(nproc)"
./scripts/fuzz.sh 60
./scripts/windows.sh
