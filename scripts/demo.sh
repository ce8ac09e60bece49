#!/bin/sh
# Builds the project and runs the main job: the command-line host's demo.
set -eu
cd "$(dirname "$0")/.."
./scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKTVHD_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)"
exec ./build/tools/ktvhd/ktvhd demo "$@"
