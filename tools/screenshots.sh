#!/usr/bin/env bash
# Pictures of the main window and of the About window for the documentation:
# builds the grabber if needed and runs it on a virtual X display.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target sw40913-grab -j2 >/dev/null
mkdir -p "$root/docs"
xvfb-run --auto-servernum --server-args="-screen 0 1024x768x24 -dpi 96" \
  env QT_QPA_PLATFORM=xcb "$build/ui/sw40913-grab" "$root/docs"
echo "Wrote $root/docs/main-window.png and $root/docs/about.png"
