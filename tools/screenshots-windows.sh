#!/usr/bin/env bash
# Pictures of the Windows build's main window and About window for the
# documentation (docs/main-window-windows.png, docs/about-windows.png):
# sw40913-grab.exe under Wine with Windows' own platform on a virtual X
# display. Needs the Windows build of tools/test.sh (build-win).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
win="$root/build-win"
cmake --build "$win" --target sw40913-grab -j2 >/dev/null
mkdir -p "$root/docs"
"$root/tools/wine-prefix.sh" "$win/wine"
# No debugger on a crash: the windows platform can stall at exit.
export WINEPREFIX="$win/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
# A Wine server started without a display keeps later windows invisible:
# this run gets a server of its own, ended afterwards for the headless runs.
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true
# Wine's drive Z: is the Linux root (asking winepath would start a server).
docs="Z:${root//\//\\}\\docs"
xvfb-run --auto-servernum --server-args="-screen 0 1024x768x24 -dpi 96" \
  timeout 120 wine "$win/ui/sw40913-grab.exe" "$docs" </dev/null
wineserver -k >/dev/null 2>&1 || true
echo "Wrote $root/docs/main-window-windows.png and $root/docs/about-windows.png"
