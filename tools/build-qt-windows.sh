#!/usr/bin/env bash
# Builds Qt for Windows (static, MinGW-w64 posix threads) from Debian's own
# qt6-base source package, the same version as the Linux Qt whose host tools
# (moc, uic, rcc) it uses. Once per machine: the result goes to a cache folder
# outside the tree, keyed by Qt's version and this script's version, and is
# complete when its marker file exists; then the script only prints the path.
#   tools/build-qt-windows.sh          prints the install prefix on stdout
# Progress goes to stderr. About half an hour on 2 cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/from-debian-source.sh"

# Raise this when the configuration below changes: a new cache folder.
script_version=1
qt_version=$(dpkg-query -W -f='${Version}' qt6-base-dev)   # e.g. 6.4.2+dfsg-10
begin_build qt6-windows "$qt_version"

# Debian's source package, fetched once.
src="$work/src"
if [ ! -f "$src/.unpacked" ]; then
  log "fetching qt6-base $qt_version source"
  private_apt "$work"
  unpack_source "$work" "qt6-base=$qt_version"
fi

# Configure (again after an interrupted build: ninja then goes on where it
# stopped). Each switch off is a part the window and its tests do not use;
# the rest are what the cross build needs:
#  - INPUT_opengl=no: FEATURE_opengl=OFF alone leaves dynamic OpenGL on;
#  - tabletevent off: Debian's DFSG source drops src/3rdparty/wintab;
#  - freetype (bundled) on: the offscreen platform exists only with it;
#  - direct2d1_1 off, direct2d on: without direct2d 6.4.2's Windows platform
#    misses QWindowsDirectWriteFontDatabase at the application's link;
#  - bundled third-party libraries: MinGW has none of Debian's system ones;
#  - testlib on: the window's tests run under Wine;
#  - optimised for size (-Os, not Qt's -O3): a smaller program for a window
#    that waits on its user and its line, and a first build a quarter faster.
build="$work/build"
off=(opengl vulkan dbus network sql xml concurrent printsupport
     tabletevent direct2d1_1 fontconfig jpeg gif ico icu zstd
     system_zlib system_pcre2 system_png system_harfbuzz system_freetype system_doubleconversion
     graphicsview mdiarea dockwidget calendarwidget datetimeedit filedialog fontdialog
     colordialog wizard undoview undocommand columnview splashscreen lcdnumber dial
     fontcombobox keysequenceedit pdf textodfwriter textmarkdownreader textmarkdownwriter movie)
features=(-DFEATURE_freetype=ON -DFEATURE_testlib=ON -DFEATURE_optimize_size=ON)
for f in "${off[@]}"; do features+=("-DFEATURE_$f=OFF"); done
log "configuring"
cmake -G Ninja -S "$src" -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DBUILD_SHARED_LIBS=OFF \
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
  -DINPUT_opengl=no "${features[@]}" >"$work/configure.log" 2>&1 \
  || { tail -40 "$work/configure.log" >&2; exit 1; }

log "building (log: $work/build.log)"
cmake --build "$build" -j"${QT_BUILD_JOBS:-$(nproc)}" >"$work/build.log" 2>&1 \
  || { tail -40 "$work/build.log" >&2; exit 1; }
rm -rf "$prefix"
cmake --install "$build" >"$work/install.log" 2>&1 || { tail -20 "$work/install.log" >&2; exit 1; }
finish_build "qt6-base $qt_version"
