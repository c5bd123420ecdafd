#!/bin/sh
# Runs the guest's tests ("$@"), and once more when QEMU itself crashed:
# QEMU 7.2 now and then dies of a signal when a USB device is pulled
# mid-transfer, a fault of the emulator, not of the guest or of ours. A
# test that fails, or QEMU that exits, fails the run as it is.
log=$(mktemp) || exit 1
trap 'rm -f "$log"' EXIT
"$@" >"$log" 2>&1
status=$?
cat "$log"
# The words tests/guest_vm.cpp writes for it.
if [ "$status" -ne 0 ] && grep -q "QEMU crashed: killed by signal " "$log"; then
  echo "$0: QEMU crashed (above); the guest's tests run once more" >&2
  "$@"
  exit $?
fi
exit "$status"
