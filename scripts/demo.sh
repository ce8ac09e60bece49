#!/bin/sh
# Builds the project and runs the main job: the command-line host's demo, in
# a new temporary folder, or in the folder given as the first argument.
#
# A newcomer sees the demo, not the installer's and the compiler's pages:
# each stage before it prints one line, and its whole output goes to
# build-logs/demo-STAGE.log, named (with its first errors) when the stage
# fails. Only the packages the demo needs are installed (scripts/deps.sh
# demo). CMAKE_BUILD_PARALLEL_LEVEL, if set, is the number of build jobs.
set -eu
cd "$(dirname "$0")/.."
logs=build-logs
mkdir -p "$logs"

# stage NAME WHAT COMMAND...
stage() {
  log="$logs/demo-$1.log"
  what=$2
  shift 2
  printf '%s ... ' "$what"
  if "$@" >"$log" 2>&1; then
    echo "done"
  else
    status=$?
    echo "failed (exit status $status); the whole output is in $log"
    # Its first errors (a parallel build's last lines bury them), else its end.
    errors=$(grep -m 5 -e 'error:' -e 'Error [0-9]' "$log" || true)
    if [ -n "$errors" ]; then printf '%s\n' "$errors"; else tail -n 10 "$log"; fi | sed 's/^/    /'
    exit 1
  fi
}

configure() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKTVHD_BUILD_TESTS=OFF \
    -DKTVHD_BUILD_BENCH=OFF
}
build() {
  cmake --build build --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
}

stage deps "installing the packages the demo needs" ./scripts/deps.sh demo
stage configure "configuring the build in build/" configure
stage build "building ktvhd" build
echo
exec ./build/tools/ktvhd/ktvhd demo "$@"
