#!/bin/sh
# The last screen of scripts/test.sh: one line per stage, from the stage
# logs it kept, and every skipped test with the reason it gave. Exits 1 when
# a test skipped for a reason this run does not expect (KTVHD_EXPECTED_SKIPS,
# below), so that a test whose own failure turned into a skip fails CI.
#
# usage: test_summary.sh LOGS LINUX_BUILD WINDOWS_BUILD
set -eu
logs=$1
linux_build=$2
windows_build=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The reasons' names, as the test support defines them: "[needs-root] " and
# the like in ktvhd_test/environment.h.
sed -n 's/.*"\[\([a-z0-9-]*\)\] ".*/\1/p' \
  "$(dirname "$0")/../tests/support/include/ktvhd_test/environment.h" >"$tmp/reasons"

# "passed", "FAILED (exit status N)" or "not run".
outcome() {
  if [ -e "$logs/$1.failed" ]; then
    echo "FAILED ($(cat "$logs/$1.failed"))"
  elif [ ! -e "$logs/$1.log" ] || grep -q '^not run: ' "$logs/$1.log"; then
    echo "not run"
  else
    echo "passed"
  fi
}

# ctest's result line, with the number of tests it lists as skipped.
tests_line() {
  result=$(grep -E '^[0-9]+% tests passed' "$logs/$1.log" 2>/dev/null | tail -n 1 || true)
  if [ -z "$result" ]; then
    outcome "$1"
    return
  fi
  skipped=$(grep -c '(Skipped)$' "$logs/$1.log" || true)
  echo "$result; $skipped skipped"
}

# Every test the stage's ctest run lists as skipped, with its reason: the
# first line of its output in the build's last ctest log that starts with a
# reason's name in brackets ("[needs-root] attaching needs root"; the names
# are in tests/support/include/ktvhd_test/environment.h). A skip without one is
# "(no named reason)". Each skip CI does not expect (see expected_skip) is
# counted in the file unexpected.
skips() {
  log=$2/Testing/Temporary/LastTest.log
  sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$logs/$1.log" 2>/dev/null | sort -u >"$tmp/skipped"
  [ -s "$tmp/skipped" ] || return 0
  [ -f "$log" ] || log=/dev/null
  awk -v skipped="$tmp/skipped" '
    BEGIN { while ((getline name < skipped) > 0) wanted[name] = 1 }
    /^[0-9]+\/[0-9]+ Testing: / { test = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", test); next }
    test in wanted && !(test in reason) && /^\[[a-z][a-z0-9-]*\] / { reason[test] = $0 }
    END {
      for (t in wanted) printf "%s\t%s\n", t, (t in reason) ? reason[t] : "(no named reason)"
    }' "$log" | sort |
    while IFS="$(printf '\t')" read -r test why; do
      name=$(echo "$why" | sed -n 's/^\[\([a-z0-9-]*\)\] .*/\1/p')
      mark=""
      if [ -n "$name" ] && ! grep -qx -e "$name" "$tmp/reasons"; then
        why="$why (no such reason in ktvhd_test/environment.h)"
      fi
      if ! expected_skip "$name"; then
        mark="UNEXPECTED "
        echo "$test" >>"$tmp/unexpected"
      fi
      printf '    %sskipped %s: %s\n' "$mark" "$test" "$why"
    done
}

# Whether a skip for the named reason is one this run accepts. A skip that
# names no reason, or a name the test support does not define, never is.
# KTVHD_EXPECTED_SKIPS lists the names accepted (space-separated; "any"
# accepts every defined one): scripts/test.sh sets it to what CI's machine
# lacks when it runs as root, and to "any" otherwise.
expected_skip() {
  [ -n "$1" ] || return 1
  grep -qx -e "$1" "$tmp/reasons" || return 1
  for accepted in ${KTVHD_EXPECTED_SKIPS:-any}; do
    [ "$accepted" = any ] || [ "$accepted" = "$1" ] && return 0
  done
  return 1
}

fuzz_line() {
  if [ ! -e "$logs/fuzz.log" ] || grep -q '^not run: ' "$logs/fuzz.log"; then
    echo "not run"
    return
  fi
  # Per target (scripts/fuzz.sh heads each with "== NAME: N seconds"): its
  # executions and the edges its last status line counted, or that it
  # stopped before its end (a crash).
  runs=$(awk 'function stopped() { if (name != "" && !done) { printf "%s%s stopped", sep, name; sep = "; " } }
              /^== .*: [0-9]+ seconds$/ { stopped(); name = $2; sub(":$", "", name); done = 0 }
              /DONE +cov:/ { for (i = 1; i <= NF; i++) if ($i == "cov:") cov = $(i + 1) }
              /^Done [0-9]+ runs/ { printf "%s%s %s runs, %s edges", sep, name, $2, cov; sep = "; "; done = 1 }
              END { stopped() }' \
         "$logs/fuzz.log" || true)
  # A finding is one input libFuzzer kept (it may write the same one twice:
  # at the sanitizer's report and at the signal that follows); a report
  # without one still counts.
  crashes=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$logs/fuzz.log" | sort -u | wc -l)
  if [ "$crashes" -eq 0 ] &&
    grep -q -E '^==[0-9]+== ?ERROR|deadly signal|^SUMMARY: (Address|UndefinedBehavior|Leak)Sanitizer' \
      "$logs/fuzz.log"; then
    crashes=1
  fi
  # Undefined behaviour, which scripts/fuzz.sh makes halt the target, named
  # by its first report (the source position and what went wrong).
  undefined=$(grep -c 'runtime error:' "$logs/fuzz.log" || true)
  first=$(grep -m 1 'runtime error:' "$logs/fuzz.log" | sed "s|^$(pwd)/||" || true)
  ub=""
  [ "$undefined" -eq 0 ] || ub="; $undefined undefined-behaviour reports, first: $first"
  echo "${runs:-no run count}; $crashes crashes$ub; $(outcome fuzz)"
}

echo
echo "==== Summary"
printf '  %-15s %s\n' "Dependencies:" "$(outcome deps)"
printf '  %-15s %s\n' "Linux build:" "$(outcome linux-build)"
printf '  %-15s %s\n' "Linux tests:" "$(tests_line linux-tests)"
skips linux-tests "$linux_build"
printf '  %-15s %s\n' "Release build:" "$(outcome release-build)"
printf '  %-15s %s\n' "Fuzzing:" "$(fuzz_line)"
printf '  %-15s %s\n' "Windows:" "$(tests_line windows)"
skips windows "$windows_build"
if [ -s "$tmp/unexpected" ]; then
  printf '  %-15s %s\n' "Skips:" "FAILED: $(wc -l <"$tmp/unexpected") skipped for a reason this run does not expect (${KTVHD_EXPECTED_SKIPS:-any named reason})"
else
  printf '  %-15s %s\n' "Skips:" "each for a reason this run expects (${KTVHD_EXPECTED_SKIPS:-any named reason})"
fi
printf '  %-15s %s\n' "Logs:" "$logs/"
[ ! -s "$tmp/unexpected" ]
