# Sourced by the ktvhd.exe scripts under Wine (ktvhd_output.sh,
# ktvhd_toolkit.sh), whose arguments it reads: WINE64 PREFIX KTVHD_EXE
# KTVHD_DLL. Leaves the caller in a fresh folder holding ktvhd.exe and
# KTVHD.dll (removed on exit), with a failure count and run().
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
