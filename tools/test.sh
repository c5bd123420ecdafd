#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds everything and runs every test: the
# Linux build, and the Windows build of the link, the command line and the
# window, whose tests run under Wine (the link's unit tests and the window's
# tests against the Linux adapter-sim, and the Windows command line driven
# from the Linux build's tests). Qt for Windows is built once per machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
qt_windows=$("$root/tools/build-qt-windows.sh")

win="$root/build-win"
cmake -S "$root" -B "$win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DSW40913_WITH_QT=ON \
  -DSW40913_QT_WINDOWS="$qt_windows" -DCMAKE_PREFIX_PATH="$qt_windows" \
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
cmake --build "$win" -j"$(nproc)"

# The Linux build: its adapter-sim serves the Windows window's tests.
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$root/build" -j"$(nproc)"

"$root/tools/wine-prefix.sh" "$win/wine"
export WINEPREFIX="$win/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
# One Wine session for all runs, its first start with output to nowhere.
wineserver -p30 >/dev/null 2>&1
timeout 60 wine "$win/cli/sw40913-cli.exe" --version >/dev/null 2>&1 </dev/null
(cd "$win" && ctest --output-on-failure --timeout 300)
cmake --build "$win" --target package   # the zip for Windows users

cd "$root/build"
QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j2 --timeout 300
cmake --build "$root/build" --target package   # the Debian package, tested by package_install
wineserver -k >/dev/null 2>&1 || true
