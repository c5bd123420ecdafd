#!/bin/sh
# Makes the guest's initramfs: busybox, the kernel modules that
# tools/guest-kernel.sh kept, and tests/guest/init as /init.
#   initramfs.sh KERNEL_FOLDER OUT
set -eu
kernel=$1
out=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/modules"
cp "$kernel/busybox" "$work/bin/busybox"
cp "$kernel"/modules/*.ko "$work/modules/"
cp "$(dirname "$0")/init" "$work/init"
chmod 755 "$work/init" "$work/bin/busybox"
(cd "$work" && find . | cpio --quiet -o -H newc) >"$out"
