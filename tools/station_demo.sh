#!/usr/bin/env bash
# The production station's demo: prepares /tmp/station-demo (an image of 32
# blocks, a MAC pool, a folder for the ports) and returns; in the background
# three simulated adapters at 115200 baud plug in 3 s, 8 s and 14 s later,
# and all are unplugged after two minutes. Then start the station (docs/station.md).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sim="$root/build/sim/adapter-sim"
demo=/tmp/station-demo
[ -x "$sim" ] || { echo "build first: cmake -S . -B build && cmake --build build" >&2; exit 1; }

rm -rf "$demo"
mkdir -p "$demo/ports"
head -c 4096 /dev/urandom > "$demo/Sim40913.sim"
printf 'next 0x001122330000\nlast 0x0011223300FF\n' > "$demo/pool"

(
  pids=()
  trap 'kill "${pids[@]}" 2>/dev/null' EXIT
  for plug in "3 a" "5 b" "6 c"; do
    set -- $plug
    sleep "$1"
    "$sim" --pace --link "$demo/ports/adapter-$2" > /dev/null &
    pids+=($!)
  done
  sleep 106
) > /dev/null 2>&1 &
echo "Three simulated adapters plug into $demo/ports/ within 15 s; unplugged after 2 min."
