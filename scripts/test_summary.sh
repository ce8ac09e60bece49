#!/bin/sh
# The last screen of scripts/test.sh: one line per stage, from the stage
# logs it kept, with the reasons the skipped tests gave.
#
# usage: test_summary.sh LOGS LINUX_BUILD WINDOWS_BUILD
set -eu
logs=$1
linux_build=$2
windows_build=$3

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

# "N x reason" for each reason googletest printed after "Skipped" in the
# build's last ctest log, most frequent first.
skip_reasons() {
  log=$1/Testing/Temporary/LastTest.log
  [ -f "$log" ] || return 0
  awk '/: Skipped$/ { if ((getline reason) <= 0 || reason == "") reason = "(no reason given)"; count[reason]++ }
       END { for (r in count) printf "%6d x %s\n", count[r], r }' "$log" | sort -rn | head -n 12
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
skip_reasons "$linux_build"
printf '  %-15s %s\n' "Release build:" "$(outcome release-build)"
printf '  %-15s %s\n' "Fuzzing:" "$(fuzz_line)"
printf '  %-15s %s\n' "Windows:" "$(tests_line windows)"
skip_reasons "$windows_build"
printf '  %-15s %s\n' "Logs:" "$logs/"
