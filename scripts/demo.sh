#!/bin/sh
# Builds the project and runs the main job: the command-line host's demo, in
# a new temporary folder, or in the folder given as the first argument.
set -eu
cd "$(dirname "$0")/.."
./scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKTVHD_BUILD_TESTS=OFF -DKTVHD_BUILD_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)"
exec ./build/tools/ktvhd/ktvhd demo "$@"
