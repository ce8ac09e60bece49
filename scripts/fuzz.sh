#!/bin/sh
# Builds the libFuzzer targets with clang and runs each from its committed
# seed corpus, sharing a bounded total time between them (seconds; default
# 120, so 40 each):
#   vhd_open_fuzzer   the VHD opener on one fuzzed file (fuzz/vhd/corpus)
#   vhd_chain_fuzzer  a fuzzed child and parent, read, written, compacted,
#                     merged and compacted again (fuzz/vhd/chain_corpus)
#   vhd_undo_fuzzer   a fuzzed repair undo file, decoded and put back onto a
#                     small disk file (fuzz/vhd/undo_corpus)
#   vhd_signature_fuzzer  a fuzzed file's head and tail told apart as VHD,
#                     another image format or raw (fuzz/vhd/signature_corpus)
# Each prints its final edge count ("cov:") and executions. Any sanitizer
# report fails the run, an undefined-behaviour one too.
set -eu
cd "$(dirname "$0")/.."
./scripts/deps.sh
total=${1:-120}
targets="vhd_open_fuzzer:fuzz/vhd/corpus vhd_chain_fuzzer:fuzz/vhd/chain_corpus vhd_undo_fuzzer:fuzz/vhd/undo_corpus vhd_signature_fuzzer:fuzz/vhd/signature_corpus"
count=0
for entry in $targets; do count=$((count + 1)); done
each=$((total / count))
[ "$each" -ge 1 ] || each=1
cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKTVHD_BUILD_FUZZ=ON -DKTVHD_BUILD_TESTS=OFF \
  -DKTVHD_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz --target vhd_open_fuzzer vhd_chain_fuzzer vhd_undo_fuzzer vhd_signature_fuzzer -j"$(nproc)"
# The chain target writes its two files for every input: memory is faster.
scratch=build-fuzz/scratch
if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch=/dev/shm; fi
mkdir -p "$scratch"
# The undefined-behaviour checks of this build report and carry on by
# default; halting turns a report into a crash libFuzzer keeps the input of
# and exits non-zero for. Options the caller gives are kept; these three
# come last, so they hold.
UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}halt_on_error=1:abort_on_error=1:print_stacktrace=1"
export UBSAN_OPTIONS
for entry in $targets; do
  name=${entry%%:*}
  seeds=${entry#*:}
  corpus=build-fuzz/corpus-$name
  rm -rf "$corpus" && mkdir -p "$corpus"
  cp "$seeds"/* "$corpus"/
  # Crash, leak and timeout inputs go beside the build, not into the folder
  # the script runs from.
  artifacts=build-fuzz/artifacts-$name/
  mkdir -p "$artifacts"
  echo "== $name: $each seconds"
  TMPDIR=$scratch "build-fuzz/fuzz/vhd/$name" -max_total_time="$each" -max_len=65536 \
    -artifact_prefix="$artifacts" -print_final_stats=1 "$corpus"
done
