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

# Raise this when the configuration below changes: a new cache folder.
script_version=1
qt_version=$(dpkg-query -W -f='${Version}' qt6-base-dev)   # e.g. 6.4.2+dfsg-10
if [ "$(id -u)" -eq 0 ]; then
  cache=/var/cache/sw40913
else
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/sw40913
fi
prefix="$cache/qt6-windows-$qt_version-s$script_version"
marker="$prefix/.complete"
[ -f "$marker" ] && { echo "$prefix"; exit 0; }

mkdir -p "$cache"
# One build at a time on a machine; a second caller waits and then finds it.
exec 9>"$cache/qt6-windows.lock"
flock 9
[ -f "$marker" ] && { echo "$prefix"; exit 0; }

log() { echo "build-qt-windows: $*" >&2; }
work="$cache/qt6-windows-$qt_version-s$script_version.work"
mkdir -p "$work"
start=$(date +%s)

# Debian's source package through a private apt configuration: the
# machine's own sources, lists and caches stay untouched.
src="$work/src"
if [ ! -f "$src/.unpacked" ]; then
  apt_dir="$work/apt"
  rm -rf "$apt_dir" "$src"
  mkdir -p "$apt_dir/sources" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$work/download"
  cat >"$apt_dir/sources/debian-src.sources" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  apt_opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/sources"
            -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache")
  log "fetching qt6-base $qt_version source"
  apt-get "${apt_opts[@]}" -qq update >&2
  # _apt (apt's download user) cannot write into root's private folder.
  chmod 755 "$work/download"
  (cd "$work/download" && apt-get "${apt_opts[@]}" -qq source --download-only "qt6-base=$qt_version" >&2)
  # Unpacking a "3.0 (quilt)" source applies Debian's patch series.
  dpkg-source --no-check -x "$work"/download/qt6-base_*.dsc "$src" >&2
  touch "$src/.unpacked"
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
echo "qt6-base $qt_version, built in $(( $(date +%s) - start )) s" >"$marker"
rm -rf "$work"
log "installed in $prefix"
echo "$prefix"
