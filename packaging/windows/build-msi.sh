#!/usr/bin/env bash
# Builds the Windows installer with Debian's wixl from an install tree:
#   build-msi.sh PRODUCT.wxs STAGE VERSION OUTPUT.msi
# PRODUCT.wxs is sw40913.wxs.in as CMake filled it in, STAGE the folder
# whose every file goes into the product's folder under the same path, and
# VERSION the installer's version, three numbers
# (cmake/windows_package.cmake maps the project's onto it).
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: $0 PRODUCT.wxs STAGE VERSION OUTPUT.msi" >&2; exit 2; }
product=$1 stage=$(cd "$2" && pwd) version=$3 output=$4
command -v wixl >/dev/null || { echo "wixl is not installed (tools/setup.sh installs it)" >&2; exit 1; }
[[ $version =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)$ ]] ||
  { echo "version \"$version\" is not three numbers" >&2; exit 1; }
# Installers up to this version are replaced, this one's own rebuilds too:
# wixl drops UpgradeVersion's IncludeMaximum, so the range ends below the
# next version (the third number is the last an upgrade compares).
next="${BASH_REMATCH[1]}.${BASH_REMATCH[2]}.$((BASH_REMATCH[3] + 1))"

xml() { sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' -e 's/"/\&quot;/g' <<<"$1"; }
# An identifier of the installer's tables from a path in the stage: the
# same path gives the same one in every build.
id() { printf '%s_%s' "$1" "$(printf '%s' "$2" | md5sum | cut -c1-32)"; }

# The files of the stage's folder $1 ("" for the top), one component each
# (its GUID wixl's, from the installed path), its folders nested.
components=()
shopt -s nullglob
files_of() {
  local entry path
  for entry in "$stage${1:+/$1}"/*; do
    path=${entry#"$stage/"}
    if [ -d "$entry" ]; then
      echo "<Directory Id=\"$(id d "$path")\" Name=\"$(xml "${entry##*/}")\">"
      files_of "$path"
      echo "</Directory>"
    else
      components+=("$(id c "$path")")
      echo "<Component Id=\"${components[-1]}\" Guid=\"*\" Win64=\"yes\">"
      echo "  <File Id=\"$(id f "$path")\" Source=\"$(xml "$from/$path")\" KeyPath=\"yes\"/>"
      echo "</Component>"
    fi
  done
}

# wixl takes a file's path relative to the .wxs that names it, never whole.
list=$(mktemp -d)
trap 'rm -rf "$list"' EXIT
from=$(realpath --relative-to="$list" "$stage")
files=$list/files.wxs
{
  echo '<?xml version="1.0" encoding="utf-8"?>'
  echo '<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi"><Fragment>'
  echo '<DirectoryRef Id="INSTALLDIR">'
  files_of ""
  echo '</DirectoryRef>'
  echo '<ComponentGroup Id="Files">'
  printf '<ComponentRef Id="%s"/>\n' "${components[@]}"
  echo '</ComponentGroup>'
  echo '</Fragment></Wix>'
} >"$files"
wixl --arch x64 -D Version="$version" -D NextVersion="$next" -o "$output" "$product" "$files"
