#!/bin/sh
# ktvhd.exe's toolkit commands under Wine, on real files: a dynamic disk
# qemu-img made and qemu-io wrote, the same disk with a damaged footer copy
# (checked, repaired and the repair undone), its conversions, disks create
# makes through the engine, a differencing child of it, resized disks, and a
# missing one. map's file offsets are checked against the file's own bytes,
# check's findings against the damage, info's facts against the files' own
# bytes (Wine's virtual disk service answers nothing, so info's facts come
# from the files).
#
# usage: ktvhd_toolkit.sh WINE64 PREFIX KTVHD_EXE KTVHD_DLL
# Exits 77 (skipped) when qemu-img, qemu-io or python3 is missing, saying so
# with its named reason first (tests/support/include/ktvhd_test/environment.h).
set -eu

for tool in qemu-img qemu-io python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "[needs-tool] $tool is not installed" >&2
    exit 77
  fi
done
. "$(dirname "$0")/ktvhd_under_wine.sh"

# Asserts a Python expression over the JSON document on standard output
# (bound to d).
json_holds() {
  python3 - "$1" <<'PY' || fail "$2: $(cat out)"
import json, sys
d = json.load(open("out"))
sys.exit(0 if eval(sys.argv[1]) else 1)
PY
}

qemu-img create -q -f vpc -o subformat=dynamic disk.vhd 64M
qemu-io -f vpc -c 'write -P 0x5a 3M 1M' disk.vhd >/dev/null
windows_path="Z:$(pwd | tr / '\\')\\disk.vhd"

# map: one stored run covers the written MiB, and its file offset holds the
# written bytes.
run map disk.vhd --json
[ "$status" = 0 ] || fail "map exits with $status: $(cat err)"
json_holds "d['virtual_size'] == $(qemu-img info --output=json disk.vhd | python3 -c 'import json,sys; print(json.load(sys.stdin)["virtual-size"])')" \
  "map: the virtual size is not qemu-img's"
json_holds "d['levels'] == [r'$windows_path']" "map: the level is not the disk's Windows path"
python3 - <<'PY' || fail "map: the written MiB is not where map says: $(cat out)"
import json, sys
d = json.load(open("out"))
written = range(3 << 20, 4 << 20)
runs = [e for e in d["extents"] if e["data"] and e["start"] <= written.start and written.stop <= e["start"] + e["length"]]
if len(runs) != 1: sys.exit(1)
run = runs[0]
with open("disk.vhd", "rb") as f:
    f.seek(run["offset"] + written.start - run["start"])
    sys.exit(0 if f.read(len(written)) == b"\x5a" * len(written) else 1)
PY
run map disk.vhd
[ "$status" = 0 ] || fail "map (text) exits with $status"
grep -qF "of 67125248 bytes stored" out || fail "map (text): no summary line: $(cat out)"

# check: a sound disk is clean, a damaged footer copy is found and repairable.
run check disk.vhd --deep --json
[ "$status" = 0 ] || fail "check exits with $status: $(cat out) $(cat err)"
json_holds "d['clean'] and d['findings'] == [] and d['levels'][0]['type'] == 'dynamic'" \
  "check: the sound disk is not clean"
cp disk.vhd damaged.vhd
python3 -c "
f = open('damaged.vhd', 'r+b'); f.seek(64); b = f.read(1); f.seek(64); f.write(bytes([b[0] ^ 0xff]))"
run check damaged.vhd --json
[ "$status" = 4 ] || fail "check of a damaged disk exits with $status, not 4"
json_holds "[(f['kind'], f['offset'], f['repairable']) for f in d['findings']] == [('footer-copy-damaged', 0, True)]" \
  "check: not the damaged footer copy alone"
run check damaged.vhd
[ "$status" = 4 ] || fail "check (text) of a damaged disk exits with $status, not 4"
grep -qF "footer-copy-damaged" out || fail "check (text): no finding: $(cat out)"

# repair: the damaged footer copy rewritten from the footer, an undo file
# beside the disk, the disk then equal to the sound one; --undo gives back
# the damaged bytes and removes the undo file.
cp damaged.vhd damaged-before.vhd
run repair damaged.vhd --json
[ "$status" = 0 ] || fail "repair exits with $status: $(cat out) $(cat err)"
json_holds "[(a['kind'], a['offset'], a['length']) for a in d['actions']] == [('footer-copy-rewritten', 0, 512)] and d['clean']" \
  "repair: not the footer copy alone"
cmp -s damaged.vhd disk.vhd || fail "repair: the repaired disk is not the sound one"
[ -f damaged.vhd.repair-undo ] || fail "repair: no undo file"
run repair damaged.vhd --undo
[ "$status" = 0 ] || fail "repair --undo exits with $status: $(cat err)"
cmp -s damaged.vhd damaged-before.vhd || fail "repair --undo: not the damaged bytes again"
[ ! -e damaged.vhd.repair-undo ] || fail "repair --undo: the undo file is left"

# convert: VHD to raw, raw back to a dynamic VHD, dynamic to fixed, each
# the same disk to qemu-img.
run convert disk.vhd disk.raw --format raw
[ "$status" = 0 ] || fail "convert to raw exits with $status: $(cat err)"
qemu-img compare -q -f vpc -F raw disk.vhd disk.raw || fail "convert: the raw image differs"
run convert disk.raw again.vhd
[ "$status" = 0 ] || fail "convert from raw exits with $status: $(cat err)"
qemu-img compare -q -f raw -F vpc disk.raw again.vhd || fail "convert: the VHD made from raw differs"
run convert disk.vhd fixed-copy.vhd --type fixed
[ "$status" = 0 ] || fail "convert to fixed exits with $status: $(cat err)"
qemu-img compare -q -f vpc -F vpc disk.vhd fixed-copy.vhd || fail "convert: the fixed copy differs"
[ "$(stat -c %s fixed-copy.vhd)" = $((67125248 + 512)) ] || fail "convert: the fixed copy is not data and footer"

# -p: progress lines on standard error ending at 100 %, standard output as
# without it. merge and compact go through the platform's service, whose
# open Wine does not implement (120): they fail before any progress.
progress_ends_at_100() {
  python3 - "$1" <<'PY' || fail "$1 -p: not progress lines ending at 100 %: $(cat err)"
import re, sys
lines = open("err").read().splitlines()
percents = [int(m.group(1)) for m in (re.fullmatch(sys.argv[1] + r": +(\d+)% .* / .*", l) for l in lines) if m]
sys.exit(0 if lines and len(percents) == len(lines) and percents == sorted(percents) and percents[-1] == 100 else 1)
PY
}
run check disk.vhd --deep --json
cp out check.json
run check disk.vhd --deep --json -p
[ "$status" = 0 ] || fail "check -p exits with $status: $(cat err)"
cmp -s out check.json || fail "check -p: standard output differs: $(cat out)"
progress_ends_at_100 check
run convert disk.vhd progress.raw --format raw --progress
[ "$status" = 0 ] || fail "convert -p exits with $status: $(cat err)"
qemu-img compare -q -f vpc -F raw disk.vhd progress.raw || fail "convert -p: the raw image differs"
progress_ends_at_100 convert
for command in merge compact; do
  run "$command" disk.vhd -p
  [ "$status" = 1 ] || fail "$command -p under Wine exits with $status, not 1"
  [ ! -s out ] || fail "$command -p: standard output is not empty: $(cat out)"
  grep -qF "OpenVirtualDisk failed with error 120" err || fail "$command -p: $(cat err)"
  ! grep -qF "100%" err || fail "$command -p: progress of a failed open: $(cat err)"
done

# create through the engine: a fixed and a dynamic disk with exact sizes,
# as qemu-img sees them, each clean by check. (A dynamic disk of whole
# mebibytes in 2 MiB blocks is the library's KTVHD_Create, which calls the
# platform's CreateVirtualDisk: Wine has none. Blocks of 512 KiB are the
# engine's.)
for type in fixed dynamic; do
  options="--block-size 512K"
  [ "$type" = fixed ] && options=--fixed
  run create "$type.vhd" --size 5M $options
  [ "$status" = 0 ] || fail "create $type exits with $status: $(cat err)"
  qemu-img info -f vpc --output=json "$type.vhd" >info.json
  python3 - "$type" <<'PY' || fail "create $type: qemu-img sees $(cat info.json)"
import json, os, sys
info = json.load(open("info.json"))
disk_type = sys.argv[1]
file_size = os.path.getsize(disk_type + ".vhd")
# A fixed disk is its data and the footer; a new dynamic one only metadata.
sized = file_size == (5 << 20) + 512 if disk_type == "fixed" else file_size < (64 << 10)
sys.exit(0 if info["virtual-size"] == 5 << 20 and sized else 1)
PY
  run check "$type.vhd" --json
  [ "$status" = 0 ] || fail "check of the new $type disk exits with $status: $(cat out)"
  json_holds "d['clean'] and d['levels'][0]['type'] == '$type'" "check: the new $type disk"
done

# info: the facts of the disk qemu made, from its own footer and header.
run info disk.vhd --json
[ "$status" = 0 ] || fail "info exits with $status: $(cat err)"
json_holds "d['ok'] and d['service_available'] is False and d['attached'] is None" \
  "info: not the files' facts alone"
grep -qF 'ktvhd info: note: the virtual disk service does not answer, error 120 (ERROR_CALL_NOT_IMPLEMENTED)' err ||
  fail "info: no note that the service does not answer: $(cat err)"
python3 - "$windows_path" <<'PY' || fail "info: the facts are not the file's: $(cat out)"
import datetime, json, os, struct, sys, uuid
d = json.load(open("out"))
footer = open("disk.vhd", "rb").read()[-512:]
stamp = struct.unpack(">I", footer[24:28])[0]
created = datetime.datetime(2000, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(seconds=stamp)
expected = {
    "identifier": str(uuid.UUID(bytes=footer[68:84])).upper(),
    "type": "dynamic",
    "virtual_size": struct.unpack(">Q", footer[48:56])[0],
    "file_size": os.path.getsize("disk.vhd"),
    "block_size": 2 << 20,
    "allocated_blocks": 1,
    "created": created.strftime("%Y-%m-%dT%H:%M:%SZ"),
    "creator": {"application": footer[28:32].decode(), "version": "%d.%d" % struct.unpack(">HH", footer[32:36]),
                "host_os": footer[36:40].decode()},
    "chain_complete": True,
}
got = {k: d[k] for k in expected}
if got != expected:
    print(got, expected, file=sys.stderr)
    sys.exit(1)
sys.exit(0 if [l["path"] for l in d["chain"]] == [sys.argv[1]] else 1)
PY
cp out out.json
run info disk.vhd
[ "$status" = 0 ] || fail "info (text) exits with $status"
grep -qxF 'type:               dynamic' out && grep -qxF 'chain:              1 level, down to a base disk' out ||
  fail "info (text): $(cat out)"

# Through a text link to it: the link's target, and the same facts.
identifier=$(python3 -c 'import json; print(json.load(open("out.json"))["identifier"])' 2>/dev/null || true)
run link disk.ktl disk.vhd
[ "$status" = 0 ] || fail "link exits with $status: $(cat err)"
run info disk.ktl --json
[ "$status" = 0 ] || fail "info through a link exits with $status: $(cat err)"
json_holds "d['resolved'] == r'$windows_path' and d['identifier'] == '$identifier' and d['chain'][0]['path'] == r'$windows_path'" \
  "info through a link: not the disk's facts"
rm disk.ktl

# A differencing child of it, made from an empty disk qemu made: type 4, the
# parent's identifier and time stamp, and its name (no locators: the child
# finds it beside itself by name). Both copies of the footer and the header
# get their checksums again.
qemu-img create -q -f vpc -o subformat=dynamic child.vhd 64M
python3 - <<'PY' || fail "could not make the differencing child"
import os, struct
def checksum(record, at):
    record[at:at + 4] = b"\0\0\0\0"
    record[at:at + 4] = struct.pack(">I", ~sum(record) & 0xFFFFFFFF)
parent = open("disk.vhd", "rb").read()[-512:]
data = bytearray(open("child.vhd", "rb").read())
footer = bytearray(data[-512:])
footer[60:64] = struct.pack(">I", 4)
checksum(footer, 64)
header_at = struct.unpack(">Q", footer[16:24])[0]
header = bytearray(data[header_at:header_at + 1024])
header[40:56] = parent[68:84]
header[56:60] = struct.pack(">I", int(os.stat("disk.vhd").st_mtime) - 946684800)
header[64:576] = "disk.vhd".encode("utf-16-be").ljust(512, b"\0")
checksum(header, 36)
data[header_at:header_at + 1024] = header
data[0:512] = footer
data[-512:] = footer
open("child.vhd", "wb").write(data)
PY
windows_child="Z:$(pwd | tr / '\\')\\child.vhd"
run info child.vhd --json
[ "$status" = 0 ] || fail "info of the child exits with $status: $(cat out) $(cat err)"
json_holds "d['kind'] == 'differencing' and d['parent'] == r'$windows_path' and d['parent_identifier'] == d['chain'][1]['identifier']" \
  "info: the child's parent is not the disk"
json_holds "[(l['path'], l['type']) for l in d['chain']] == [(r'$windows_child', 'differencing'), (r'$windows_path', 'dynamic')]" \
  "info: the child's chain is not the child and the disk"
json_holds "d['chain'][0]['parent_identifier_agrees'] and d['chain'][0]['parent_timestamp_agrees']" \
  "info: the child's records do not agree with the disk"
run map child.vhd --json
[ "$status" = 0 ] || fail "map of the child exits with $status: $(cat err)"
json_holds "d['levels'] == [r'$windows_child', r'$windows_path']" "map: the child's levels"
run check child.vhd --json
[ "$status" = 0 ] || fail "check of the child exits with $status: $(cat out)"

# The chain broken both ways: another disk where the parent was, then none.
mv disk.vhd parent.vhd
qemu-img create -q -f vpc -o subformat=dynamic disk.vhd 64M
run info child.vhd --json
[ "$status" = 1 ] || fail "info of a child whose parent was replaced exits with $status, not 1"
json_holds "not d['ok'] and not d['chain_complete'] and d['chain'][0]['parent_identifier_agrees'] is False and d['error']['name'] == 'ERROR_VHD_CHILD_PARENT_ID_MISMATCH'" \
  "info: the replaced parent is not reported"
grep -qF "ktvhd info: cannot use the parent $windows_path of $windows_child: error 3225026574" err ||
  fail "info: no message for the replaced parent: $(cat err)"
rm disk.vhd
run info child.vhd
[ "$status" = 1 ] || fail "info of a child without its parent exits with $status, not 1"
grep -qF "level 1:            $windows_path: error 2 (ERROR_FILE_NOT_FOUND)" out ||
  fail "info: the missing parent is not listed: $(cat out)"
grep -qF "ktvhd info: cannot open the parent $windows_path of $windows_child: error 2 (ERROR_FILE_NOT_FOUND)" err ||
  fail "info: no message for the missing parent: $(cat err)"
mv parent.vhd disk.vhd

# resize: the qemu-made disk grown reads as before and then zeros (which
# qemu-img compare takes the extra space of a bigger disk to be), and the
# same once shrunk back; a fixed disk grown; each clean by check.
cp disk.vhd grown.vhd
run resize grown.vhd 128M --json
[ "$status" = 0 ] || fail "resize (grow) exits with $status: $(cat err)"
# qemu made it ("qemu"), so qemu reads its size from the geometry: the
# size goes up to the next one the geometry expresses, which qemu reads.
json_holds "d['requested_size'] == 128 << 20 and 128 << 20 <= d['new_size'] < (128 << 20) + 16 * 63 * 512 and d['type'] == 'dynamic'" \
  "resize: not grown to 128 MiB, rounded up to whole cylinders"
new_size=$(python3 -c "import json; print(json.load(open('out'))['new_size'])")
[ "$(qemu-img info --output=json grown.vhd | python3 -c 'import json,sys; print(json.load(sys.stdin)["virtual-size"])')" = "$new_size" ] ||
  fail "resize: qemu-img reads another size than $new_size"
qemu-img compare -q -f vpc -F vpc disk.vhd grown.vhd || fail "resize: the grown disk differs"
old_size=$(python3 -c "import json; print(json.load(open('out'))['old_size'])")
run resize grown.vhd "${old_size}B" -p
[ "$status" = 0 ] || fail "resize (shrink) exits with $status: $(cat err)"
progress_ends_at_100 resize
qemu-img compare -q -s -f vpc -F vpc disk.vhd grown.vhd || fail "resize: the shrunk disk differs"
run resize fixed.vhd 9M -p
[ "$status" = 0 ] || fail "resize of a fixed disk exits with $status: $(cat err)"
grep -q "^resize: 100% " err || fail "resize -p: no line at 100 %: $(cat err)"
[ "$(stat -c %s fixed.vhd)" = $((9 * 1048576 + 512)) ] || fail "resize: the fixed disk is not 9 MiB and its footer"
for disk in grown fixed; do
  run check "$disk.vhd" --json
  [ "$status" = 0 ] || fail "check of the resized $disk disk exits with $status: $(cat out)"
done

# A missing disk: exit 1, nothing on standard output, the cause on standard
# error.
for command in map check info; do
  run "$command" missing.vhd
  [ "$status" = 1 ] || fail "$command of a missing disk exits with $status, not 1"
  [ ! -s out ] || fail "$command of a missing disk: standard output is not empty: $(cat out)"
  grep -qF "error 2 (ERROR_FILE_NOT_FOUND)" err || fail "$command of a missing disk: $(cat err)"
done

[ "$failures" = 0 ] || exit 1
echo "ktvhd.exe shows, maps, checks, repairs, converts, creates and resizes real disks, with progress where it can"
