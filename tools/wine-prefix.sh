#!/usr/bin/env bash
# Makes the Wine prefix that the Windows program's tests run in (headless),
# with COM8 at a fixed path that each test points at its simulator:
#   tools/wine-prefix.sh build-win/wine
set -euo pipefail
prefix=$(realpath -m "$1")
export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
[ -f "$prefix/system.reg" ] || wineboot -i >/dev/null 2>&1
wine reg add 'HKLM\Software\Wine\Ports' /v COM8 /d "$prefix/com8-line" /f >/dev/null 2>&1
# A crash is one line, not a debugger's dump.
wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger \
  /d nodebugger /f >/dev/null 2>&1
# Wine reads the ports when a session starts: end this one, registry saved.
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true
