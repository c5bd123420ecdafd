#!/usr/bin/env bash
# Builds OpenSSL for Windows (static, MinGW-w64) from Debian's own openssl
# source package: libpq for Windows takes its TLS from it
# (tools/build-libpq-windows.sh). Once per machine: the result goes to a
# cache folder outside the tree, keyed by the installed openssl's version and
# this script's version, and is complete when its marker file exists; then
# the script only prints the path.
#   tools/build-openssl-windows.sh     prints the install prefix on stdout
# Progress goes to stderr. It installs lib/libssl.a, lib/libcrypto.a,
# include/openssl/ and LICENSE.txt (OpenSSL's licence, which the Windows
# packages carry).
#
# The source is the version of the installed openssl when bookworm's deb-src
# still has it, otherwise bookworm's current one: the script says which, and
# the marker records it.
set -euo pipefail
. "$(dirname "$0")/from-debian-source.sh"

# Raise this when the configuration below changes: a new cache folder.
script_version=1
ssl_version=$(dpkg-query -W -f='${Version}' openssl)   # e.g. 3.0.19-1~deb12u2
begin_build openssl-windows "$ssl_version"

fetch_source "$work" openssl "$ssl_version" openssl

# The folders OpenSSL would read a configuration, engines and providers
# from are compiled in. A Unix path there would mean the current drive's
# \usr\local\ssl on Windows, a folder any user may create; these are under
# Program Files, which only administrators may write. (Perl on Linux takes
# C:/ for a relative path: an --openssldir of C:/... would be appended to
# the prefix, so it is given relative to it.) The programs read
# none of them all the same: they load no configuration (line/pg.cpp),
# and with no engines and no loadable providers nothing is looked up there.
#
# Off: what a libpq client does not use. No shared libraries, tests,
# engines, loadable providers or legacy provider; no automatic
# configuration; protocols and algorithms libpq never negotiates.
build="$work/build"
if [ ! -f "$build/Makefile" ]; then
  log "configuring openssl $src_version for mingw64"
  mkdir -p "$build"
  (cd "$build" && "$src/Configure" mingw64 --cross-compile-prefix=x86_64-w64-mingw32- \
     "--prefix=C:/Program Files/SW40913/OpenSSL" --openssldir=ssl \
     no-shared no-tests no-engine no-module no-legacy no-dso no-autoload-config \
     no-ssl3 no-dtls no-srp no-psk no-srtp no-nextprotoneg no-comp no-ct no-ocsp no-cms \
     no-cmp no-ts no-rfc3779 no-idea no-mdc2 no-rc2 no-rc4 no-seed no-camellia no-aria \
     no-sm2 no-sm3 no-sm4 no-gost no-whirlpool no-bf no-cast no-md4 no-siphash no-ec2m) \
    >"$work/configure.log" 2>&1 || { tail -40 "$work/configure.log" >&2; exit 1; }
fi

# The libraries and the generated headers only: no programs, no manuals.
log "building (log: $work/build.log)"
make -C "$build" -j"${OPENSSL_BUILD_JOBS:-$(nproc)}" build_libs >"$work/build.log" 2>&1 \
  || { tail -40 "$work/build.log" >&2; exit 1; }

rm -rf "$prefix"
mkdir -p "$prefix/lib" "$prefix/include/openssl"
cp "$build/libssl.a" "$build/libcrypto.a" "$prefix/lib/"
cp "$src"/include/openssl/*.h "$build"/include/openssl/*.h "$prefix/include/openssl/"
cp "$src/LICENSE.txt" "$prefix/"
finish_build "openssl $src_version (for openssl $ssl_version)"
