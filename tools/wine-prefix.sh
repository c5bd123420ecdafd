#!/usr/bin/env bash
# Makes the Wine prefix that the Windows program's tests run in (headless),
# with COM8 at a fixed path that each test points at its simulator:
#   tools/wine-prefix.sh build-win/wine
# A prefix that cannot start a Windows program (wineboot can leave one
# without its system DLLs, and with a registry that looks complete) is made
# afresh, at most twice in a run; when that fails, Wine's own output says
# why.
set -euo pipefail
source "$(dirname "$0")/failed-step.sh"
prefix=$(realpath -m "$1")
export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
wine_output=$(mktemp)
trap 'rm -f "$wine_output"' EXIT

# Runs Wine's `command...` with its output kept for the report; on a
# failure says what failed, shows that output and ends the script.
wine_step() {
  local status=0
  "$@" >>"$wine_output" 2>&1 </dev/null || status=$?
  [ "$status" -eq 0 ] && return
  echo "wine-prefix: '$*' failed with exit $status in $prefix; Wine said:" >&2
  cat "$wine_output" >&2
  exit 1
}
# Whether the prefix starts a Windows program (its cmd).
starts_programs() {
  [ -f "$prefix/system.reg" ] && timeout 120 wine cmd /c ver >>"$wine_output" 2>&1 </dev/null
}

made=0
until starts_programs; do
  if [ "$made" -eq 2 ]; then
    echo "wine-prefix: made twice, the prefix $prefix still does not start Windows programs; Wine said:" >&2
    cat "$wine_output" >&2
    exit 1
  fi
  if [ -e "$prefix" ]; then
    # Only a prefix (or an empty folder) is ours to remove.
    if [ -n "$(ls -A "$prefix")" ] && ! [ -e "$prefix/dosdevices" ] && ! [ -e "$prefix/system.reg" ]; then
      echo "wine-prefix: $prefix is not a Wine prefix; not replacing it" >&2
      exit 1
    fi
    echo "wine-prefix: the prefix $prefix does not start Windows programs; making it afresh" >&2
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$prefix"
  fi
  # Its success is judged by what it made, below.
  { wineboot -i && wineserver -w; } >"$wine_output" 2>&1 </dev/null || true
  made=$((made + 1))
done
wine_step wine reg add 'HKLM\Software\Wine\Ports' /v COM8 /d "$prefix/com8-line" /f
# A crash is one line, not a debugger's dump.
wine_step wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger \
  /d nodebugger /f
# Wine reads the ports when a session starts: end this one, registry saved.
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true
