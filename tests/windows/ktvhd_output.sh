#!/bin/sh
# ktvhd.exe under Wine, as a script sees it: standard output holds only the
# result, the library's lines and then the tool's message go to standard
# error, and --quiet hides the library's lines.
#
# usage: ktvhd_output.sh WINE64 PREFIX KTVHD_EXE KTVHD_DLL
set -eu

. "$(dirname "$0")/ktvhd_under_wine.sh"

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
