#!/usr/bin/env bash
# Builds the Debian package from a built tree, checks it with lintian (no
# error allowed), installs it into a throwaway root and runs the installed
# programs: the command line, its doctor on the installed simulator's port,
# and the window on Qt's offscreen platform.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
sim=""
cleanup() {
  [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The package, built as the build's "package" target builds it.
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" >cpack.log 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$work"/*.deb)
echo "package: $(basename "$deb")"

command -v lintian >/dev/null || fail "lintian is not installed (tools/setup.sh installs it)"
lintian --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 || true
cat "$work/lintian.txt"
if grep -q '^E: ' "$work/lintian.txt"; then fail "lintian found errors"; fi

dpkg-deb -f "$deb" Description | grep -q ';' && fail "the description has list separators"

root="$work/root"
dpkg -x "$deb" "$root"
for file in usr/bin/sw40913 usr/bin/sw40913-cli usr/bin/adapter-sim \
    usr/share/applications/sw40913.desktop usr/share/icons/hicolor/scalable/apps/sw40913.svg \
    usr/share/icons/hicolor/48x48/apps/sw40913.png usr/share/man/man1/sw40913-cli.1.gz \
    usr/share/bash-completion/completions/sw40913-cli lib/udev/rules.d/60-sw40913.rules \
    usr/share/doc/sw40913/copyright; do
  [ -e "$root/$file" ] || fail "$file is not in the package"
done
grep -q 'ENV{ID_MM_DEVICE_IGNORE}="1"' "$root/lib/udev/rules.d/60-sw40913.rules" ||
  fail "the udev rule does not tell ModemManager to ignore the adapter"

# The manual page reads with man.
MANPATH="$root/usr/share/man" man -P cat sw40913-cli 2>/dev/null | grep -q "sw40913-cli doctor" ||
  fail "man sw40913-cli"

# The completion offers the commands.
completions=$(bash -c '
  _init_completion() { cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]};
                       words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD; }
  source "$1"; COMP_WORDS=(sw40913-cli d); COMP_CWORD=1; _sw40913_cli; echo "${COMPREPLY[@]}"' \
  _ "$root/usr/share/bash-completion/completions/sw40913-cli")
[ "$completions" = "doctor db" ] || fail "completion of \"d\": \"$completions\""

bin="$root/usr/bin"
"$bin/sw40913-cli" --version | grep -q '^sw40913-cli ' || fail "sw40913-cli --version"

# The installed simulator and the doctor on its port; the image in the
# user's data folder, where an installed program looks for it.
export HOME="$work/home" XDG_DATA_HOME="$work/home/data"
port="$work/sim-port"
"$bin/adapter-sim" --link "$port" >/dev/null &
sim=$!
for _ in $(seq 50); do [ -e "$port" ] && break; sleep 0.1; done
doctor=$("$bin/sw40913-cli" --port "$port" doctor || true)
echo "$doctor"
echo "$doctor" | grep -q "there is no readable image $XDG_DATA_HOME/sw40913/master/Sim40913.sim" ||
  fail "the doctor does not name the image in the user's data folder"
mkdir -p "$XDG_DATA_HOME/sw40913/master"
head -c 1000 /dev/urandom >"$XDG_DATA_HOME/sw40913/master/Sim40913.sim"
"$bin/sw40913-cli" --port "$port" doctor >"$work/doctor.txt" ||
  { cat "$work/doctor.txt" >&2; fail "doctor on the simulator's port"; }
grep -q "boot-loader: the boot loader answered" "$work/doctor.txt" || fail "no boot loader"

# The window starts and runs until it is ended.
QT_QPA_PLATFORM=offscreen "$bin/sw40913" --port "$port" >"$work/window.log" 2>&1 &
window=$!
sleep 3
kill -0 "$window" 2>/dev/null || { cat "$work/window.log" >&2; fail "the window did not keep running"; }
kill "$window"
wait "$window" 2>/dev/null || true
QT_QPA_PLATFORM=offscreen "$bin/sw40913" --version | grep -q "sw40913" || fail "sw40913 --version"
echo "package installed and run: ok"
