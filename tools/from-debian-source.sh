# What tools/build-qt-windows.sh, build-openssl-windows.sh and
# build-libpq-windows.sh share: a cache folder outside the tree, one build
# of each at a time on a machine, and Debian's source packages through a
# private apt configuration.
# Sourced by them, not run.

# The cache of the builds: the machine's as root, otherwise the user's.
if [ "$(id -u)" -eq 0 ]; then
  cache=/var/cache/sw40913
else
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/sw40913
fi

# Progress on stderr, named by the script.
log() { echo "$(basename "$0" .sh): $*" >&2; }

# Sets prefix (the install folder NAME-KEY-sSCRIPT_VERSION in the cache)
# and prints it and ends the script when the build there is complete (its
# marker .complete is written last); otherwise waits for its turn, so a
# second caller waits for the first and then finds it complete, and sets
# work, the build's folder beside it (kept when a build fails, so the next
# call goes on from there), and start.
#   begin_build NAME KEY     (script_version set)
begin_build() {
  prefix="$cache/$1-$2-s$script_version"
  [ -f "$prefix/.complete" ] && { echo "$prefix"; exit 0; }
  mkdir -p "$cache"
  exec 9>"$cache/$1.lock"
  flock 9
  [ -f "$prefix/.complete" ] && { echo "$prefix"; exit 0; }
  work="$prefix.work"
  mkdir -p "$work"
  start=$(date +%s)
}

# Writes the marker with WHAT was built, removes the build's folder and
# prints the prefix.
#   finish_build WHAT
finish_build() {
  echo "$1, built in $(( $(date +%s) - start )) s" >"$prefix/.complete"
  rm -rf "$work"
  log "installed in $prefix"
  echo "$prefix"
}

# A private apt configuration in DIR/apt with bookworm's deb-src, its lists
# fetched: the machine's own sources, lists and caches stay untouched. Sets
# apt_opts, for apt-get and apt-cache.
#   private_apt DIR
private_apt() {
  local apt_dir=$1/apt
  rm -rf "$apt_dir"
  mkdir -p "$apt_dir/sources" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  cat >"$apt_dir/sources/debian-src.sources" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  apt_opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/sources"
            -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache")
  apt-get "${apt_opts[@]}" -qq update >&2
}

# The source package NAME unpacked into DIR/src once (a later call finds
# it there): the version VERSION when bookworm's deb-src still has it
# (that of the installed package WHOSE, built from it), otherwise
# bookworm's current one, saying which. Sets src and src_version.
#   fetch_source DIR NAME VERSION WHOSE
fetch_source() {
  src="$1/src"
  if [ ! -f "$src/.unpacked" ]; then
    private_apt "$1"
    if apt-cache "${apt_opts[@]}" showsrc "$2" | grep -qxF "Version: $3"; then
      log "fetching $2 $3 source ($4's own version)"
      unpack_source "$1" "$2=$3"
    else
      log "$2 $3 is no longer in bookworm: fetching bookworm's current source"
      unpack_source "$1" "$2"
    fi
  fi
  src_version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
}

# Downloads the source package NAME (or NAME=VERSION) into DIR/download
# and unpacks it into DIR/src: unpacking a "3.0 (quilt)" source applies
# Debian's patch series. After private_apt DIR.
#   unpack_source DIR NAME[=VERSION]
unpack_source() {
  rm -rf "$1/download" "$1/src"
  mkdir -p "$1/download"
  # _apt (apt's download user) cannot write into root's private folder.
  chmod 755 "$1/download"
  (cd "$1/download" && apt-get "${apt_opts[@]}" -qq source --download-only "$2" >&2)
  dpkg-source --no-check -x "$1"/download/"${2%%=*}"_*.dsc "$1/src" >&2
  touch "$1/src/.unpacked"
}
