#!/bin/sh
# Builds the libFuzzer target over the VHD opener with clang and runs it for
# a bounded time (seconds; default 60) from the committed seed corpus.
set -eu
cd "$(dirname "$0")/.."
./scripts/deps.sh
seconds=${1:-60}
cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKTVHD_BUILD_FUZZ=ON -DKTVHD_BUILD_TESTS=OFF \
  -DKTVHD_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz --target vhd_open_fuzzer -j"$(nproc)"
rm -rf build-fuzz/corpus && mkdir -p build-fuzz/corpus
cp fuzz/vhd/corpus/* build-fuzz/corpus/
build-fuzz/fuzz/vhd/vhd_open_fuzzer -max_total_time="$seconds" -max_len=65536 build-fuzz/corpus
