#!/usr/bin/env bash
# tools/wine-prefix.sh on throwaway prefixes: one that a failed wineboot left
# (a registry, no system DLLs) is made afresh and then starts programs with
# COM8 mapped; one that Wine cannot make says so with Wine's own words.
# Usage: wine_prefix_test.sh SOURCE_DIR
set -euo pipefail
script="$1/tools/wine-prefix.sh"
work=$(mktemp -d)
trap 'WINEPREFIX="$work/prefix" wineserver -k >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v wine >/dev/null || fail "wine is not installed (tools/setup.sh installs it)"

# What wineboot left on a new machine: the registry, no kernel32.dll.
mkdir -p "$work/prefix/dosdevices" "$work/prefix/drive_c/windows/system32"
echo "WINE REGISTRY Version 2" >"$work/prefix/system.reg"
"$script" "$work/prefix" 2>"$work/remade.err" || { cat "$work/remade.err" >&2; fail "not remade"; }
grep -q "making it afresh" "$work/remade.err" || fail "no word of the remake: $(cat "$work/remade.err")"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all
(unset DISPLAY; wine reg query 'HKLM\Software\Wine\Ports' /v COM8 </dev/null 2>&1) |
  grep -q "$work/prefix/com8-line" || fail "COM8 is not mapped in the remade prefix"

# A Wine that never makes a working prefix: two tries, then its output.
mkdir "$work/bin"
cat >"$work/bin/wine" <<'FAKE'
#!/bin/sh
echo "wine: could not load kernel32.dll, status c0000135" >&2
exit 53
FAKE
cat >"$work/bin/wineboot" <<'FAKE'
#!/bin/sh
mkdir -p "$WINEPREFIX/dosdevices" && echo made >>"$WINEPREFIX/../boots" && : >"$WINEPREFIX/system.reg"
FAKE
printf '#!/bin/sh\n' >"$work/bin/wineserver"
chmod +x "$work/bin/"*
status=0
PATH="$work/bin:$PATH" "$script" "$work/never/prefix" 2>"$work/never.err" || status=$?
[ "$status" -eq 1 ] || fail "exit $status, not 1, for a prefix that never works"
[ "$(wc -l <"$work/never/boots")" -eq 2 ] || fail "made $(wc -l <"$work/never/boots") times, not twice"
grep -q "could not load kernel32.dll" "$work/never.err" || fail "Wine's words not shown: $(cat "$work/never.err")"
echo "wine-prefix: remade a broken prefix; a prefix that never works fails with Wine's output"
