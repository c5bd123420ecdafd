#!/usr/bin/env bash
# The main job: a full firmware update. With PORT set (PORT=ttyUSB0) it uses
# that adapter; otherwise it starts the simulated adapter. Where there is a
# display the window opens; without one the command line runs the update.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
"$root/tools/setup.sh"
(cd "$root" && cmake --preset linux >/dev/null && cmake --build --preset linux -j"$(nproc)" >/dev/null)

# A demonstration image where the programs look for the firmware, unless a
# real one is there already.
for dir in "$build/ui" "$build/cli"; do
  if [ -d "$dir" ] && [ ! -e "$dir/master/Sim40913.sim" ]; then
    mkdir -p "$dir/master"
    head -c 131072 /dev/urandom > "$dir/master/Sim40913.sim"
  fi
done

port=${PORT:-}
if [ -z "$port" ]; then
  port=/tmp/sw40913-sim-$$
  "$build/sim/adapter-sim" --link "$port" --pace > /dev/null &
  sim=$!
  trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null || true' EXIT
  for _ in $(seq 50); do [ -e "$port" ] && break; sleep 0.1; done
  echo "Simulated adapter on $port"
fi

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$build/ui/sw40913" ]; then
  echo "The window has $port chosen: press Init, then Update Firmware."
  "$build/ui/sw40913" --port "$port"
else
  echo "No display: the command line runs the update."
  "$build/cli/sw40913-cli" --port "$port" update
fi
