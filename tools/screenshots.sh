#!/usr/bin/env bash
# Pictures for the documentation: the main window, the About window, an
# update in progress on a paced simulated adapter, and the doctor's output.
# Builds what it needs and runs the grabber on a virtual X display.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target sw40913-grab sw40913-cli adapter-sim -j2 >/dev/null
mkdir -p "$root/docs"

work=$(mktemp -d)
port="$work/ttySIM0"
"$build/sim/adapter-sim" --link "$port" --pace >/dev/null &
sim=$!
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 50); do [ -e "$port" ] && break; sleep 0.1; done

# The grabber's image lies in master/ beside it, as the window looks for it.
master="$build/ui/master"
mkdir -p "$master"
[ -e "$master/Sim40913.sim" ] || head -c 131072 /dev/urandom >"$master/Sim40913.sim"
command="sw40913-cli --port $port doctor --image $master/Sim40913.sim"
"$build/cli/sw40913-cli" --port "$port" doctor --image "$master/Sim40913.sim" \
  >"$work/doctor.txt" || true

xvfb-run --auto-servernum --server-args="-screen 0 1024x768x24 -dpi 96" \
  env QT_QPA_PLATFORM=xcb "$build/ui/sw40913-grab" "$root/docs" "$port" "$command" "$work/doctor.txt"
echo "Wrote main-window.png, about.png, update.png and doctor.png in $root/docs"
