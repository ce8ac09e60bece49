#!/bin/sh
# Creates or removes the Wine prefix the cross-built tests run in: a private
# one in the build tree, so nothing is written to the user's own ~/.wine.
#
# usage: wine_prefix.sh create|remove WINE64 PREFIX
set -eu

if [ $# -ne 3 ]; then
  echo "usage: $0 create|remove WINE64 PREFIX" >&2
  exit 2
fi
action=$1
wine64=$2
prefix=$3
wineserver=$(dirname "$wine64")/wineserver64
[ -x "$wineserver" ] || wineserver=$(dirname "$wine64")/wineserver

export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
case "$action" in
  create)
    # Wine refuses a prefix owned by another user, so a stale one is replaced.
    if [ -e "$prefix" ] && [ "$(stat -c %u "$prefix")" != "$(id -u)" ]; then
      rm -rf "$prefix"
    fi
    mkdir -p "$prefix"
    # A wineserver that stays up until "remove", and the prefix's services
    # started once, with no descriptor of ours: otherwise every test program
    # would start them again, and CTest would wait each time until they quit.
    # A server left from listing the tests at build time runs without
    # persistence; it belongs to this private prefix, so it is replaced.
    log="$prefix.log"
    if ! { "$wineserver" -k 2>/dev/null; "$wineserver" -w &&
           "$wineserver" -p && "$wine64" wineboot --init; } </dev/null >"$log" 2>&1; then
      cat "$log"
      exit 1
    fi
    ;;
  remove)
    # Ends this prefix's wineserver only, then the prefix with every file the
    # tests left in its temporary folder.
    if [ -d "$prefix" ]; then
      "$wineserver" -k 2>/dev/null || true
      "$wineserver" -w 2>/dev/null || true
      rm -rf "$prefix"
    fi
    rm -f "$prefix.log"
    ;;
  *)
    echo "unknown action: $action" >&2
    exit 2
    ;;
esac
