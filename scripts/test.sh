#!/bin/sh
# Builds and runs every test: the Linux build with the address and
# undefined-behaviour sanitizers and all its tests (arguments go to ctest),
# the VHD opener under libFuzzer for a bounded time, and the Windows DLL
# cross-built with its export check and the tests wine can run. Tests that
# need root, FUSE, loop devices or an outside tool skip themselves, with a
# named reason, where those are missing (tests/support/include/ktvhd_test/
# environment.h). The summary lists every skip and fails the run on one this
# machine should not have: as root (CI's environment: .ci/run, with the deps
# stage installing every tool) the only skips expected are Wine's, whose file
# system keeps no junctions; run by hand without root, any named reason is
# fine. KTVHD_EXPECTED_SKIPS, if set, is the list instead ("any" for all).
# The Release build (the benchmarks' build)
# is only built, so that optimizer-only warnings fail here too; its tests
# are the same as the sanitizer build's and are not run twice.
#
# Each stage's output is shown as it runs, without Wine's harmless start-up
# lines, and kept whole in build-logs/STAGE.log; the last screen is a
# summary of every stage (scripts/test_summary.sh). After a failed stage the
# later ones are not run; the exit status is then 1.
set -eu
cd "$(dirname "$0")/.."
if [ -z "${KTVHD_EXPECTED_SKIPS+set}" ]; then
  if [ "$(id -u)" = 0 ]; then KTVHD_EXPECTED_SKIPS=wine-no-junctions; else KTVHD_EXPECTED_SKIPS=any; fi
fi
export KTVHD_EXPECTED_SKIPS
logs=build-logs
rm -rf "$logs" && mkdir -p "$logs"
failed=""

# What Wine says about itself at start-up, not about the tests.
without_wine_noise() {
  grep -v -e '^wine: ' -e ':fixme:' -e '^[0-9a-f]\{4\}:err:' || true
}

# stage NAME COMMAND...
stage() {
  name=$1
  shift
  if [ -n "$failed" ]; then
    echo "not run: an earlier stage failed" >"$logs/$name.log"
    return
  fi
  echo "==== $name"
  { "$@" 2>&1 || echo "exit status $?" >"$logs/$name.failed"; } | tee "$logs/$name.log" | without_wine_noise
  if [ -e "$logs/$name.failed" ]; then failed="$failed $name"; fi
}

linux_build() {
  cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DKTVHD_SANITIZE=ON >/dev/null
  cmake --build build-test -j"$(nproc)"
}
linux_tests() {
  cd build-test && ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@"
}
release_build() {
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build-release -j"$(nproc)"
}

stage deps ./scripts/deps.sh
stage linux-build linux_build
stage linux-tests linux_tests "$@"
stage release-build release_build
stage fuzz ./scripts/fuzz.sh 120
stage windows ./scripts/windows.sh

./scripts/test_summary.sh "$logs" build-test build-win || failed="$failed skips"
[ -z "$failed" ]
