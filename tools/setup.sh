#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with. Does
# nothing when they are all there; needs root (or sudo) otherwise.
set -euo pipefail

packages=(
  cmake make g++ googletest      # build, and GoogleTest's sources
  qt6-base-dev libgl-dev         # the window
  clang libclang-rt-14-dev       # fuzz targets
  libcli11-dev                   # the command line's argument parser
  nlohmann-json3-dev             # JSON: the --json output, the journal, the database's records
  libpq-dev postgresql           # the line's database, and a server for its tests
  pgbouncer                      # ... and a pooler in transaction mode, which stations are told of
  libgcrypt20-dev                # signatures and digests: Ed25519, SHA-256
  libgcrypt-mingw-w64-dev        # ... and the same for the Windows build
  libboost-dev                   # the line's web page (db serve): Boost.Beast
  chromium                       # ... and the browser its tests open it in
  xvfb xauth                     # a display for the window where there is none
  g++-mingw-w64-x86-64-posix     # the Windows build of the link and the command line
  wine wine64                    # ... and its tests
  wixl msitools binutils         # ... its installer (wixl), and msiinfo and strings for its test
  dpkg-dev lintian               # the Debian package: its library dependencies, its check
  man-db                         # ... and reading its manual page in the package test
  ninja-build                    # Qt for Windows, built from Debian's source
  perl                           # ... and libpq and OpenSSL for Windows (their generated headers)
  openssl                        # the tests' certificates for the line's server over TLS
  procps                         # CI: pgrep, to end its background builds on a failure
  fonts-dejavu-core              # ... and the fonts its offscreen tests lay text out with
  qemu-system-x86 cpio           # the tests' guest on Linux's own USB serial driver, its initramfs
  udev                           # ... and the real udev there, for the package's rule
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
