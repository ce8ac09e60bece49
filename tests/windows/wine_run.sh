#!/bin/sh
# Runs one cross-built test program under Wine in the tests' prefix, for
# CTest (and for listing a program's tests at build time).
#
# usage: wine_run.sh WINE64 PREFIX PROGRAM [ARGUMENTS...]
#
# Wine itself sometimes fails to start the program: when the prefix's
# wineserver goes away while a program is starting, Wine's loader ends
# within milliseconds, having printed nothing but perhaps its client
# library's "wine client error:" line, with status 0 or 1 or killed by a
# signal. Status 0 would even pass as a test that ran. Only that is run
# again, up to three times in all: a program that printed anything of its
# own, or ended any other way (a library the loader could not find ends
# with 53, a crash with its exception's number), is never run again. A
# program that still printed nothing fails, whatever status Wine gave.
set -u

if [ $# -lt 3 ]; then
  echo "usage: $0 WINE64 PREFIX PROGRAM [ARGUMENTS...]" >&2
  exit 2
fi
wine64=$1
export WINEPREFIX="$2" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
shift 2

out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT

attempt=1
while :; do
  status=0
  "$wine64" "$@" >"$out" 2>"$err" || status=$?
  cat "$out"
  cat "$err" >&2
  # Anything else on either stream: the program ran.
  if [ -s "$out" ] || grep -qv '^wine client error:' "$err"; then
    exit "$status"
  fi
  case $status in
    0 | 1) ;;
    *) [ "$status" -gt 128 ] || exit "$status" ;;
  esac
  if [ "$attempt" -ge 3 ]; then
    echo "wine_run.sh: Wine did not start $1 in $attempt attempts (last status $status)" >&2
    exit 1
  fi
  echo "wine_run.sh: Wine did not start $1 (status $status, nothing printed); starting it again" >&2
  attempt=$((attempt + 1))
done
