#!/bin/sh
# ktvhd.exe under Wine, as a script sees it: standard output holds only the
# result, the library's lines and then the tool's message go to standard
# error, and --quiet hides the library's lines.
#
# usage: ktvhd_output.sh WINE64 PREFIX KTVHD_EXE KTVHD_DLL
set -eu

if [ $# -ne 4 ]; then
  echo "usage: $0 WINE64 PREFIX KTVHD_EXE KTVHD_DLL" >&2
  exit 2
fi
wine64=$1
export WINEPREFIX="$2" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$3" "$4" "$work/"
cd "$work"

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# Runs ktvhd.exe; leaves its exit status in $status and its streams in out
# and err, without carriage returns and without Wine's own start-up lines.
run() {
  status=0
  "$wine64" ./ktvhd.exe "$@" >out.raw 2>err.raw || status=$?
  tr -d '\r' <out.raw >out
  tr -d '\r' <err.raw | grep -v '^wine: ' >err || true
}

message='ktvhd info: cannot read the identifier of Z:\'

run info missing.vhd
[ "$status" = 1 ] || fail "info of a missing disk exits with $status, not 1"
[ ! -s out ] || fail "standard output is not empty: $(cat out)"
[ "$(sed -n 1p err | cut -c1-25)" = '[KT-VHD]OpenVirtualDisk(Z' ] || fail "the library's line does not come first: $(cat err)"
tail -n 1 err | grep -qF "$message" || fail "the message does not come last: $(cat err)"

run info missing.vhd --quiet
[ "$status" = 1 ] || fail "--quiet: exit status $status, not 1"
[ ! -s out ] || fail "--quiet: standard output is not empty: $(cat out)"
[ "$(wc -l <err)" = 1 ] && grep -qF "$message" err || fail "--quiet: not just the message: $(cat err)"

run info missing.vhd --json
[ "$status" = 1 ] || fail "--json: exit status $status, not 1"
[ "$(wc -l <out)" = 1 ] && grep -q '^{"ok":false,"command":"info",' out || fail "--json: not one JSON line: $(cat out)"
if command -v python3 >/dev/null 2>&1; then
  python3 -m json.tool out >/dev/null || fail "--json: not valid JSON: $(cat out)"
fi

# Listing every attachment needs the records only Linux keeps.
run list
[ "$status" = 1 ] || fail "list exits with $status, not 1"
[ ! -s out ] || fail "list: standard output is not empty: $(cat out)"
grep -qF 'ktvhd list: cannot list the attachments on this machine: error 50 (ERROR_NOT_SUPPORTED)' err ||
  fail "list: $(cat err)"

[ "$failures" = 0 ] || exit 1
echo "ktvhd.exe keeps its standard output for results"
