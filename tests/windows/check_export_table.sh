#!/bin/sh
# Checks the export table of KTVHD.dll: exactly the library's 22 functions,
# each pointing into a code section, and its 2 data symbols, each pointing
# outside code, all under undecorated names, with no forwarder, no
# ordinal-only entry and nothing else.
#
# The boundary string class is deliberately absent: on Windows its members
# are inline in the public header (include/ktvhd_string_inline.h), so none of
# them is exported.
#
# usage: check_export_table.sh OBJDUMP KTVHD.dll EXPORT_TABLE
# where EXPORT_TABLE lists "name kind" lines (export_table.txt).
set -eu

if [ $# -ne 3 ]; then
  echo "usage: $0 OBJDUMP DLL EXPORT_TABLE" >&2
  exit 2
fi
objdump=$1
dll=$2
table=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$objdump" -h "$dll" >"$work/sections"
"$objdump" -p "$dll" >"$work/headers"

# Prints "name kind" per exported name; kind is function (its address lies in
# a CODE section), data (in another section), forwarder, or unmapped. A line
# "ordinal-only N" reports address-table entries that no name refers to.
awk '
  function hex(text,    i, n, digit) {
    n = 0
    text = tolower(text)
    for (i = 1; i <= length(text); i++) {
      digit = index("0123456789abcdef", substr(text, i, 1))
      if (digit == 0) return -1
      n = n * 16 + digit - 1
    }
    return n
  }
  FNR == 1 { file++ }
  # objdump -h: "  0 .text  size vma lma offset align", flags on the next line.
  file == 1 && $1 ~ /^[0-9]+$/ && $2 ~ /^\./ {
    sections++
    section_vma[sections] = hex($4)
    section_size[sections] = hex($3)
    getline flags
    section_code[sections] = (flags ~ /CODE/)
    next
  }
  file == 2 && $1 == "ImageBase" { image_base = hex($2); next }
  file == 2 && /^Export Address Table -- / { in_addresses = 1; next }
  file == 2 && /^\[Ordinal\/Name Pointer\] Table/ { in_names = 1; next }
  file == 2 && (in_addresses || in_names) && NF == 0 { in_addresses = 0; in_names = 0; next }
  file == 2 && in_addresses {
    line = $0
    sub(/^[ \t]*\[ */, "", line)
    slot = line
    sub(/\].*/, "", slot)
    sub(/.*\+base\[ *[0-9]+\] /, "", line)
    split(line, parts, " ")
    address_rva[slot + 0] = hex(parts[1])
    address_kind[slot + 0] = parts[2]
    addresses++
    next
  }
  file == 2 && in_names {
    line = $0
    sub(/^[ \t]*\[ */, "", line)
    slot = line
    sub(/\].*/, "", slot)
    sub(/^[0-9]+\] /, "", line)
    names++
    name_text[names] = line
    name_slot[names] = slot + 0
    named[slot + 0] = 1
    next
  }
  END {
    for (i = 1; i <= names; i++) {
      slot = name_slot[i]
      kind = "unmapped"
      if (address_kind[slot] == "Forwarder") {
        kind = "forwarder"
      } else if (slot in address_rva) {
        where = image_base + address_rva[slot]
        for (s = 1; s <= sections; s++) {
          if (where >= section_vma[s] && where < section_vma[s] + section_size[s]) {
            kind = section_code[s] ? "function" : "data"
          }
        }
      }
      print name_text[i], kind
    }
    unnamed = 0
    for (slot in address_rva) if (!(slot in named)) unnamed++
    if (unnamed > 0) print "ordinal-only", unnamed
  }
' "$work/sections" "$work/headers" | LC_ALL=C sort >"$work/actual"

grep -v '^#' "$table" | grep -v '^ *$' | LC_ALL=C sort >"$work/expected"
# The table itself is fixed: 22 functions and 2 data symbols.
if [ "$(grep -c ' function$' "$work/expected")" -ne 22 ] ||
   [ "$(grep -c ' data$' "$work/expected")" -ne 2 ] ||
   [ "$(wc -l <"$work/expected")" -ne 24 ]; then
  echo "FAIL: $table does not list 22 functions and 2 data symbols"
  exit 1
fi

if ! grep -q "There is an export table" "$work/headers"; then
  echo "FAIL: $dll has no export table"
  exit 1
fi
if diff -u "$work/expected" "$work/actual" >"$work/diff"; then
  echo "OK: $dll exports exactly these 22 functions and 2 data symbols:"
  cat "$work/actual"
  exit 0
fi
echo "FAIL: the export table of $dll differs from the library's table"
echo "(- expected, + found; kind = where the address points)"
tail -n +3 "$work/diff"
exit 1
