#!/usr/bin/env bash
# Builds libpq for Windows (static, MinGW-w64 posix threads) from Debian's own
# postgresql-15 source package, for the Windows station's --db. Once per
# machine: the result goes to a cache folder outside the tree, keyed by the
# installed libpq-dev's version and this script's version, and is complete
# when its marker file exists; then the script only prints the path.
#   tools/build-libpq-windows.sh       prints the install prefix on stdout
# Progress goes to stderr; 5 to 6 minutes on 2 cores. It installs
# lib/libpq.a (libpq's objects with pgcommon's and pgport's, of which a
# program links what libpq calls) and include/ with libpq-fe.h,
# postgres_ext.h and pg_config_ext.h. Its TLS is OpenSSL's, from
# tools/build-openssl-windows.sh (run first, or it runs it): a program that
# links libpq links that OpenSSL's libssl and libcrypto too.
#
# The source is the postgresql-15 version of the installed libpq-dev when
# bookworm's deb-src still has it, otherwise bookworm's current one: the
# script says which, and the marker records it.
set -euo pipefail
. "$(dirname "$0")/from-debian-source.sh"

# Raise this when the configuration below changes: a new cache folder.
script_version=2
pq_version=$(dpkg-query -W -f='${Version}' libpq-dev)   # e.g. 15.18-0+deb12u1
# libpq is compiled against that OpenSSL's headers: a new OpenSSL, a new
# libpq (the key names OpenSSL's cache folder).
openssl=$("$(dirname "$0")/build-openssl-windows.sh")
begin_build libpq-windows "$pq_version-$(basename "$openssl")"

fetch_source "$work" postgresql-15 "$pq_version" libpq-dev

# Configure for MinGW-w64 with OpenSSL and without the other optional
# libraries: the station's client needs none of them, and MinGW has none of
# Debian's. No readline (psql is not built), no zlib, ICU or LDAP.
build="$work/build"
if [ ! -f "$build/config.status" ]; then
  log "configuring postgresql-15 $src_version for x86_64-w64-mingw32"
  mkdir -p "$build"
  (cd "$build" && "$src/configure" --host=x86_64-w64-mingw32 \
     CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar \
     --without-readline --without-zlib --without-icu --without-ldap \
     --with-ssl=openssl --without-gssapi --without-lz4 --without-zstd \
     --disable-nls \
     CPPFLAGS="-I$openssl/include" LDFLAGS="-L$openssl/lib" \
     LIBS="-lssl -lcrypto -lcrypt32 -lws2_32 -lbcrypt") >"$work/configure.log" 2>&1 \
    || { tail -40 "$work/configure.log" >&2; exit 1; }
fi

# Only what libpq needs: the generated headers, pgport and pgcommon (their
# shlib variants, built for a client library) and libpq's own objects. On
# Windows libpq's Makefile makes libpq.a the DLL's import library, so the
# objects are built by name (its OBJS, less the DLL's version resource) and
# no DLL is linked.
log "building (log: $work/build.log)"
jobs=${LIBPQ_BUILD_JOBS:-$(nproc)}
printf 'static-objects: $(filter-out $(WIN32RES),$(OBJS))\n\t@echo $^ >static-objects.txt\n' \
  >"$work/objects.mk"
{
  make -C "$build/src/backend" generated-headers &&
  make -C "$build/src/port" -j"$jobs" libpgport_shlib.a &&
  make -C "$build/src/common" -j"$jobs" libpgcommon_shlib.a &&
  make -C "$build/src/interfaces/libpq" -j"$jobs" -f Makefile -f "$work/objects.mk" static-objects
} >"$work/build.log" 2>&1 || { tail -40 "$work/build.log" >&2; exit 1; }

rm -rf "$prefix"
mkdir -p "$prefix/lib" "$prefix/include"
lib="$build/src/interfaces/libpq"
objects="$work/objects"
rm -rf "$objects"
mkdir -p "$objects/common" "$objects/port"
# One archive, so the program links one library: libpq's objects, then the
# pgcommon and pgport members, renamed by their library (`ar r` would let a
# member replace another of its name).
(cd "$objects/common" && x86_64-w64-mingw32-ar x "$build/src/common/libpgcommon_shlib.a")
(cd "$objects/port" && x86_64-w64-mingw32-ar x "$build/src/port/libpgport_shlib.a")
for o in "$objects"/common/*.o; do mv "$o" "$objects/common/common_$(basename "$o")"; done
for o in "$objects"/port/*.o; do mv "$o" "$objects/port/port_$(basename "$o")"; done
read -ra pq_objects <"$lib/static-objects.txt"
x86_64-w64-mingw32-ar rcs "$prefix/lib/libpq.a" "${pq_objects[@]/#/$lib/}" \
  "$objects"/common/*.o "$objects"/port/*.o
# libpq on Windows brings a few pthread functions of its own (its mutexes
# are critical sections). In a static program they would stand in for
# MinGW's winpthreads, whose mutexes the C++ library's std::mutex uses:
# libpq's keep their work under names of their own.
for f in self setspecific getspecific mutex_init mutex_lock mutex_unlock; do
  echo "pthread_$f pq_pthread_$f"
done >"$work/pthread.map"
x86_64-w64-mingw32-objcopy --redefine-syms="$work/pthread.map" "$prefix/lib/libpq.a"
cp "$src/src/interfaces/libpq/libpq-fe.h" "$src/src/include/postgres_ext.h" \
   "$build/src/include/pg_config_ext.h" "$prefix/include/"
finish_build "postgresql-15 $src_version (for libpq-dev $pq_version)"
