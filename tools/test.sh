#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds everything and runs every test: the
# Linux build, and the Windows build of the link, the command line and the
# window, whose tests run under Wine (the link's unit tests and the window's
# tests against the Linux adapter-sim, the Windows installer installed,
# upgraded and removed, and the Windows command line driven from the Linux
# build's tests). Qt and libpq for Windows are built once per machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/tools/failed-step.sh"
cd "$root"   # the builds are CMakePresets.json's
"$root/tools/setup.sh"
SW40913_QT_WINDOWS=$("$root/tools/build-qt-windows.sh")
SW40913_OPENSSL_WINDOWS=$("$root/tools/build-openssl-windows.sh")
SW40913_LIBPQ_WINDOWS=$("$root/tools/build-libpq-windows.sh")
export SW40913_QT_WINDOWS SW40913_OPENSSL_WINDOWS SW40913_LIBPQ_WINDOWS

win="$root/build-win"
cmake --preset windows
cmake --build --preset windows -j"$(nproc)"

# The Linux build: its adapter-sim serves the Windows window's tests.
cmake --preset linux
cmake --build --preset linux -j"$(nproc)"

"$root/tools/wine-prefix.sh" "$win/wine"
export WINEPREFIX="$win/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
# One Wine session for all runs, its first start with output to nowhere.
wineserver -p30 >/dev/null 2>&1
timeout 60 wine "$win/cli/sw40913-cli.exe" --version >/dev/null 2>&1 </dev/null
ctest --preset windows
cmake --build "$win" --target package msi   # the zip and the installer for Windows users

ctest --preset linux
cmake --build "$root/build" --target package   # the Debian package, tested by package_install
wineserver -k >/dev/null 2>&1 || true
