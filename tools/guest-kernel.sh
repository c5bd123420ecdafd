#!/usr/bin/env bash
# Fetches what the tests' QEMU guest boots: Debian's kernel (the package that
# linux-image-amd64 depends on) and busybox-static for its initramfs. Once
# per machine: they go to a cache folder outside the tree, keyed by both
# packages' versions and this script's version, complete when its marker
# file exists; then the script only prints the path.
#   tools/guest-kernel.sh       prints the folder: vmlinuz, busybox, modules/
# Only the modules the guest loads are kept (tests/guest/init names them),
# a few MB of the package's 400.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/from-debian-source.sh"

# Raise this when what is kept below changes: a new cache folder.
script_version=1
kernel_package=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n1)
[ -n "$kernel_package" ] || { log "apt knows no linux-image-amd64 (run apt-get update)"; exit 1; }
candidate() { apt-cache policy "$1" | sed -n 's/^ *Candidate: //p'; }
kernel_version=$(candidate "$kernel_package")
busybox_version=$(candidate busybox-static)
begin_build guest-kernel "${kernel_package#linux-image-}-${kernel_version}-busybox-${busybox_version//:/_}"

download="$work/download"
rm -rf "$download" "$prefix"
mkdir -p "$download"
# _apt (apt's download user) cannot write into root's private folder.
chmod 755 "$download"
log "fetching $kernel_package $kernel_version and busybox-static $busybox_version"
(cd "$download" && apt-get -qq -o APT::Sandbox::User=root download "$kernel_package=$kernel_version" "busybox-static=$busybox_version" >&2)
dpkg -x "$download"/linux-image-*.deb "$work/kernel"
dpkg -x "$download"/busybox-static_*.deb "$work/busybox"

mkdir -p "$prefix/modules"
cp "$work"/kernel/boot/vmlinuz-* "$prefix/vmlinuz"
cp "$work/busybox/bin/busybox" "$prefix/busybox"
for module in $(sed -n 's/^modules="\(.*\)"$/\1/p' "$root/tests/guest/init"); do
  file=$(find "$work/kernel/lib/modules" -name "$module.ko" | head -n1)
  [ -n "$file" ] || { log "the kernel has no module $module"; exit 1; }
  cp "$file" "$prefix/modules/"
done
finish_build "$kernel_package $kernel_version, busybox-static $busybox_version"
