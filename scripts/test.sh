#!/bin/sh
# Builds everything with the address and undefined-behaviour sanitizers and
# runs every test. Tests that need root, FUSE, loop devices or an outside
# tool skip themselves, with the reason, where those are missing.
set -eu
cd "$(dirname "$0")/.."
./scripts/deps.sh
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DKTVHD_SANITIZE=ON >/dev/null
cmake --build build-test -j"$(nproc)"
cd build-test
ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@"
