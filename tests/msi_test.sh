#!/usr/bin/env bash
# The Windows installer under Wine, in a fresh prefix of its own. Installed
# silently: its files in Program Files\SW40913, the Start-menu entry on the
# window, the command line's version, the doctor naming the image folder in
# the user's profile. A rebuild of the same version, then a newer version
# installed over it: one product listed, the newer files in place. An older
# one refused. Removed: no file of ours left, the user's image kept.
# Usage: msi_test.sh BUILD_DIR MSI STAGE PRODUCT_WXS VERSION
# (the Windows build, its installer, the install tree the installer is
# made of, the product as build-msi.sh takes it, the project's version).
# No grep -q at a pipe's end: with pipefail, the writer it stops early would
# fail the pipeline.
set -euo pipefail
build=$1 msi=$2 stage=$3 product=$4 version=$5
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in wine wineserver wixl msiinfo strings; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (tools/setup.sh installs it)"
done

work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all
# Without winemenubuilder, the shortcuts stay inside the prefix (no menu
# entries of the Linux desktop).
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

cmake --build "$build" --target msi >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; fail "the msi target"; }
echo "installer: $(basename "$msi"), $(du -k "$msi" | cut -f1) KiB"
# Another build of this version, and a newer one with a changed read-me.
property() { msiinfo export "$msi" Property | tr -d '\r' | awk -F'\t' -v p="$1" '$1 == p { print $2 }'; }
msi_version=$(property ProductVersion)
name=$(property ProductName)
IFS=. read -r major minor patch <<<"$msi_version"
newer_version=$major.$minor.$((patch + 1))
"$here/../packaging/windows/build-msi.sh" "$product" "$stage" "$msi_version" "$work/rebuilt.msi"
cp -r "$stage" "$work/newer"
echo "newer test build" >>"$work/newer/README.txt"
"$here/../packaging/windows/build-msi.sh" "$product" "$work/newer" "$newer_version" "$work/newer.msi"

# Seconds since $1 (an $EPOCHREALTIME), to a tenth.
since() {
  local us=$((${EPOCHREALTIME/./} - ${1/./}))
  printf '%d.%d s' $((us / 1000000)) $((us % 1000000 / 100000))
}
# The prefix as the other Windows tests get theirs (made again when
# wineboot leaves it broken), then one Wine session for all runs.
start=$EPOCHREALTIME
"$here/../tools/wine-prefix.sh" "$WINEPREFIX" || fail "no Wine prefix"
wineserver -p >/dev/null 2>&1 || fail "wineserver"
echo "fresh prefix: $(since "$start")"

# A path as Windows programs see it, and the Linux path of a C: path.
windows_path() { local p=Z:$1; echo "${p//\//\\}"; }
linux_path() { local p=${1#C:}; p=${p//\\//}; echo "$WINEPREFIX/drive_c$p"; }
# msiexec, silent, with a log; its exit code as Wine hands it on (the low
# eight bits: 1603, a failed installation, is 67).
msiexec() {
  local log=$1
  shift
  local start=$EPOCHREALTIME status=0
  wine msiexec "$@" /qn /l*v "$(windows_path "$work/$log.log")" >/dev/null 2>&1 || status=$?
  echo "msiexec $1 ($log): exit $status, $(since "$start")" >&2
  echo "$status"
}
# Our products in the prefix's uninstall list, one "{code}|||name" a line.
products() { wine uninstaller --list 2>/dev/null | tr -d '\r' | grep -F "|||$name" || true; }
cli() { wine "C:\\Program Files\\SW40913\\sw40913-cli.exe" "$@" 2>&1 | tr -d '\r'; }
# The installed files are the stage's, byte for byte.
same_files() {
  diff <(cd "$1" && find . -type f | sort) <(cd "$installed" && find . -type f | sort) ||
    fail "the installed files are not those of $1"
  local differing
  differing=$(cd "$1" && find . -type f ! -exec cmp -s {} "$installed/{}" \; -print)
  [ -z "$differing" ] || fail "installed files differ from those of $1: $differing"
}

installed="$WINEPREFIX/drive_c/Program Files/SW40913"
local_windows=$(wine cmd /c echo %LOCALAPPDATA% | tr -d '\r')
local_data=$(linux_path "$local_windows")
image_folder="$local_windows\SW40913\master"

[ "$(msiexec install /i "$(windows_path "$msi")")" = 0 ] || fail "install"
same_files "$stage"
[ "$(products | wc -l)" = 1 ] || fail "products after the install: $(products)"
code=$(products | cut -d'|' -f1)
wine reg query "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$code" \
  /v InstallLocation 2>/dev/null | grep -F 'C:\Program Files\SW40913\' >/dev/null ||
  fail "the uninstall entry names no install location"
# The Start-menu entry, where msiexec put it (Wine: the user's Start menu
# even for a per-machine installation), on the window with its icon.
menu=$(grep -a 'ProgramMenuFolder = ' "$work/install.log" | head -n 1 | sed 's/.* = //' | tr -d '\r')
entry="$(linux_path "$menu")$name.lnk"
[ -f "$entry" ] || fail "no Start-menu entry $entry"
strings -a "$entry" | grep -xF 'C:\Program Files\SW40913\sw40913.exe' >/dev/null ||
  fail "the Start-menu entry does not start the window"
icon=$(strings -a -el "$entry" | grep -o 'C:\\.*\\sw40913\.ico') || fail "the Start-menu entry has no icon"
cmp "$(linux_path "$icon")" "$(dirname "$product")/sw40913.ico" || fail "the entry's icon"

cli --version | grep -xF "sw40913-cli $version" >/dev/null || fail "sw40913-cli --version: $(cli --version)"
# The doctor looks for the image in the user's folder and makes it there.
doctor=$(cli doctor --port COM99 || true)
echo "$doctor"
grep -qF "there is no readable image $image_folder\\Sim40913.sim" <<<"$doctor" ||
  fail "the doctor does not name the image in the user's folder"
grep -qF "image-folder: $image_folder takes the read-back file" <<<"$doctor" ||
  fail "the doctor does not find the user's image folder writable"
head -c 1000 /dev/urandom >"$local_data/SW40913/master/Sim40913.sim"
cp "$local_data/SW40913/master/Sim40913.sim" "$work/image"
doctor=$(cli doctor --port COM99 || true)
grep -qF "ok       image: $image_folder\\Sim40913.sim: 1000 bytes" <<<"$doctor" ||
  fail "the doctor does not take the image in the user's folder: $doctor"

[ "$(msiexec rebuilt /i "$(windows_path "$work/rebuilt.msi")")" = 0 ] || fail "a rebuild"
[ "$(products | wc -l)" = 1 ] || fail "products after a rebuild of the same version: $(products)"
[ "$(products | cut -d'|' -f1)" != "$code" ] || fail "the rebuild did not replace the product"

[ "$(msiexec upgrade /i "$(windows_path "$work/newer.msi")")" = 0 ] || fail "upgrade"
[ "$(products | wc -l)" = 1 ] || fail "products after the upgrade: $(products)"
same_files "$work/newer"
[ -f "$entry" ] || fail "no Start-menu entry after the upgrade"

[ "$(msiexec downgrade /i "$(windows_path "$msi")")" = 67 ] || fail "the older version was not refused"
grep -aq 'NEWER_PRODUCT = {' "$work/downgrade.log" || fail "the downgrade found no newer product"
[ "$(products | wc -l)" = 1 ] || fail "products after the refused downgrade: $(products)"
same_files "$work/newer"

[ "$(msiexec remove /x "$(windows_path "$work/newer.msi")")" = 0 ] || fail "remove"
[ ! -e "$installed" ] || fail "left in Program Files: $(find "$installed")"
[ ! -e "$entry" ] || fail "the Start-menu entry is left"
[ -z "$(products)" ] || fail "still listed: $(products)"
cmp "$local_data/SW40913/master/Sim40913.sim" "$work/image" || fail "the user's image is gone"
echo "installer installed, upgraded, refused an older one and removed: ok"
