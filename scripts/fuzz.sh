#!/bin/sh
# Builds the libFuzzer targets with clang and runs each from its committed
# seed corpus, sharing a bounded total time between them:
#   scripts/fuzz.sh [SECONDS [WORKERS]]
# SECONDS is the total (default 120, shared evenly); WORKERS (default 1)
# runs each target in that many processes at once (libFuzzer's -fork), for
# longer runs outside CI.
#   vhd_open_fuzzer   the VHD opener on one fuzzed file (fuzz/vhd/corpus)
#   vhd_chain_fuzzer  a fuzzed child and parent, read, written, compacted,
#                     merged and compacted again (fuzz/vhd/chain_corpus)
#   vhd_undo_fuzzer   a fuzzed repair undo file, decoded and put back onto a
#                     small disk file (fuzz/vhd/undo_corpus)
#   vhd_signature_fuzzer  a fuzzed file's head and tail told apart as VHD,
#                     another image format or raw (fuzz/vhd/signature_corpus)
#   vhd_repair_fuzzer a fuzzed child and parent, each checked, repaired,
#                     salvaged and undone (fuzz/vhd/chain_corpus): a repair
#                     of either never changes what a chain that opened
#                     reads, the check of a repaired disk finds what the
#                     repair said remains, and the undo gives back both
#                     files' bytes
#   vhd_resize_fuzzer a fuzzed disk resized (fuzz/vhd/resize_corpus): an
#                     accepted resize keeps what the disk read below both
#                     sizes, reads zeros in grown space and checks clean if
#                     the disk did; a refused one leaves the file's bytes
#   vhd_switch_fuzzer a fuzzed parent switch record beside a child whose
#                     header it may complete (fuzz/vhd/switch_corpus): the
#                     child opened every way; a writable open leaves no
#                     record, a failed one the child's bytes
#   control_protocol_fuzzer  fuzzed control channel messages, parsed as
#                     requests and replies, split into lines and unescaped
#                     (fuzz/control/corpus): what parses is its one spelling
# Each prints its final edge count ("cov:") and executions. Any sanitizer
# report fails the run, an undefined-behaviour one too.
set -eu
cd "$(dirname "$0")/.."
./scripts/deps.sh
total=${1:-120}
workers=${2:-1}
case $total$workers in *[!0-9]*) echo "usage: scripts/fuzz.sh [SECONDS [WORKERS]]" >&2; exit 2 ;; esac
[ "$workers" -ge 1 ] || workers=1
targets="vhd_open_fuzzer:fuzz/vhd/corpus vhd_chain_fuzzer:fuzz/vhd/chain_corpus vhd_undo_fuzzer:fuzz/vhd/undo_corpus vhd_signature_fuzzer:fuzz/vhd/signature_corpus vhd_repair_fuzzer:fuzz/vhd/chain_corpus vhd_resize_fuzzer:fuzz/vhd/resize_corpus vhd_switch_fuzzer:fuzz/vhd/switch_corpus control_protocol_fuzzer:fuzz/control/corpus"
count=0
for entry in $targets; do count=$((count + 1)); done
each=$((total / count))
[ "$each" -ge 1 ] || each=1
cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKTVHD_BUILD_FUZZ=ON -DKTVHD_BUILD_TESTS=OFF \
  -DKTVHD_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz --target vhd_open_fuzzer vhd_chain_fuzzer vhd_undo_fuzzer vhd_signature_fuzzer vhd_repair_fuzzer \
  vhd_resize_fuzzer vhd_switch_fuzzer control_protocol_fuzzer -j"$(nproc)"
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
  fork=
  [ "$workers" -le 1 ] || fork=-fork=$workers
  # This heading is what scripts/test_summary.sh reads the figures by.
  echo "== $name: $each seconds"
  [ "$workers" -le 1 ] || echo "   in $workers worker processes"
  # Each target is built in the folder its seeds lie in (fuzz/AREA/).
  TMPDIR=$scratch "build-fuzz/$(dirname "$seeds")/$name" -max_total_time="$each" -max_len=65536 \
    -artifact_prefix="$artifacts" -print_final_stats=1 $fork "$corpus"
done
