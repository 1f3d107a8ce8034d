#!/usr/bin/env bash
# Builds the C libraries of the Windows cross-build (OpenSSL, curl, brotli, SQLite) from Debian's
# source packages for x86_64-w64-mingw32: static, without programs, tests or documentation.
#
# Debian ships these libraries for the host only. The result goes to a folder outside the clone,
# keyed by the source versions and by this script and the toolchain file, so a machine builds them
# once and every later clone (and CI run) reuses them:
#   ${DROVELITH_WINDOWS_LIBS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/drovelith/windows-libs}/<key>
# The folder's path is the last line printed (cmake/windows-dependencies.cmake takes it as
# DROVELITH_WINDOWS_LIBS). A fresh machine's apt sources have no deb-src entry: one is added beside
# the existing Debian entry. The build runs at the lowest priority, beside the host builds.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
JOBS=${JOBS:-$(nproc)}
renice -n 19 -p $$ >/dev/null
log() { echo "windows-libs: $*" >&2; }
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# --- apt: source entries ------------------------------------------------------------------------
sources_added=0
add_deb_src() {
  local f=/etc/apt/sources.list.d/debian.sources
  if [ -f "$f" ]; then
    # deb822: the entries of the Debian archive that list binaries only gain the source type.
    if grep -q '^Types:' "$f" && ! grep -q '^Types:.*deb-src' "$f"; then
      log "adding deb-src to $f"
      $SUDO sed -i -E 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb deb-src/' "$f"
      sources_added=1
    fi
    return
  fi
  f=/etc/apt/sources.list
  if [ -f "$f" ] && ! grep -qE '^[[:space:]]*deb-src[[:space:]]' "$f"; then
    log "adding deb-src lines to $f"
    local tmp
    tmp=$(mktemp)
    awk '{ print } /^[[:space:]]*deb[[:space:]]/ { l = $0; sub(/deb/, "deb-src", l); print l }' "$f" >"$tmp"
    $SUDO cp "$tmp" "$f"
    rm -f "$tmp"
    sources_added=1
  fi
}

packages=(openssl curl brotli sqlite3)
# The source versions the lists offer, newest first, one "package version" a line.
offered() {
  local p
  for p in "${packages[@]}"; do
    apt-cache showsrc --only-source "$p" 2>/dev/null | awk -v p="$p" '/^Version:/ { print p, $2 }' | sort -k2,2rV -u
  done
}

add_deb_src
avail=""
if [ "$sources_added" = 0 ]; then avail=$(offered); fi
if [ "$(echo "$avail" | awk '{ print $1 }' | sort -u | grep -c . || true)" -ne ${#packages[@]} ]; then
  log "apt-get update (source lists)"
  $SUDO apt-get update -qq >&2
  avail=$(offered)
fi
[ "$(echo "$avail" | awk '{ print $1 }' | sort -u | grep -c .)" -eq ${#packages[@]} ] ||
  { log "apt-get source finds not all of ${packages[*]}"; exit 1; }

cache=${DROVELITH_WINDOWS_LIBS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/drovelith/windows-libs}
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
work=$(mktemp -d "$cache/.work-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"

# The newest offered version of each package whose files the archive serves: a mirror may list a
# version (a security update) whose source files it does not hold. What was chosen for these
# lists is remembered, so a machine with the libraries built downloads nothing.
fetch() { (cd "$work/src" && apt-get source -qq --only-source "$@" >>"$work/apt-source.log" 2>&1); }
chosen_file=$cache/chosen-$(echo "$avail" | sha256sum | cut -c1-16)
fetched=0
if [ ! -f "$chosen_file" ]; then
  : >"$work/chosen"
  for p in "${packages[@]}"; do
    for v in $(echo "$avail" | awk -v p="$p" '$1 == p { print $2 }'); do
      rm -rf "$work/src"/*
      if fetch --download-only "$p=$v"; then echo "$p=$v" >>"$work/chosen"; break; fi
      log "$p $v is listed but not served; trying an older one"
    done
    grep -q "^$p=" "$work/chosen" || { cat "$work/apt-source.log" >&2; log "no source of $p can be fetched"; exit 1; }
  done
  rm -rf "$work/src"/*
  mv "$work/chosen" "$chosen_file"
fi
chosen=$(cat "$chosen_file")

key=$( { echo "$chosen"; cat "$0" "$here/cmake/toolchain-mingw64.cmake"; } | sha256sum | cut -c1-16)
prefix=$cache/$key
if [ -f "$prefix/versions.txt" ]; then
  log "reusing $prefix"
  echo "$prefix"
  exit 0
fi

# --- build --------------------------------------------------------------------------------------
out=$work/prefix
mkdir -p "$out/include" "$out/lib"
cross=x86_64-w64-mingw32
seconds() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(seconds)" 'BEGIN { printf "%.1f", b - a }'; }
t_all=$(seconds)

t=$(seconds)
# shellcheck disable=SC2086
fetch $chosen || { cat "$work/apt-source.log" >&2; exit 1; }
log "sources fetched in $(elapsed "$t")s"
srcdir() { find "$work/src" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -1; }

# A toolchain file for the libraries' own CMake builds: the project's compilers, and nothing
# searched outside the folder being built.
cat >"$work/toolchain.cmake" <<EOF
include($here/cmake/toolchain-mingw64.cmake)
set(CMAKE_FIND_ROOT_PATH $out /usr/$cross)
set(CMAKE_CROSSCOMPILING_EMULATOR "")
EOF
cmake_lib() {
  cmake -G Ninja -S "$1" -B "$2" -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_INSTALL_PREFIX="$out" "${@:3}" >"$2.configure.log" 2>&1 ||
    { cat "$2.configure.log" >&2; return 1; }
}
quiet() { "$@" >"$work/last.log" 2>&1 || { tail -50 "$work/last.log" >&2; return 1; }; }

# OpenSSL: libcrypto and libssl only (build_libs), the headers with them.
t=$(seconds)
src=$(srcdir openssl)
(cd "$src" &&
  quiet ./Configure mingw64 no-shared no-tests --cross-compile-prefix=$cross- --prefix="$out" --libdir=lib &&
  quiet make -j "$JOBS" build_libs &&
  cp libcrypto.a libssl.a "$out/lib/" &&
  cp -r include/openssl "$out/include/")
log "openssl built in $(elapsed "$t")s"

# curl: the library alone, HTTP(S) only, on OpenSSL (whose Windows side reads the system's
# certificate store when asked, CURLSSLOPT_NATIVE_CA); no bundle path is compiled in.
t=$(seconds)
src=$(srcdir curl)
cmake_lib "$src" "$work/curl-build" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
  -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$out" \
  -DOPENSSL_USE_STATIC_LIBS=ON -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_NGHTTP2=OFF \
  -DUSE_LIBIDN2=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
quiet cmake --build "$work/curl-build" -j "$JOBS" --target libcurl
cp "$work"/curl-build/lib/libcurl*.a "$out/lib/libcurl.a"
cp -r "$src/include/curl" "$out/include/"
log "curl built in $(elapsed "$t")s"

# brotli: the static encoder, decoder and their common part.
t=$(seconds)
src=$(srcdir brotli)
cmake_lib "$src" "$work/brotli-build" -DBUILD_TESTING=OFF -DBROTLI_DISABLE_TESTS=ON
quiet cmake --build "$work/brotli-build" -j "$JOBS" --target brotlicommon-static brotlidec-static brotlienc-static
for l in common dec enc; do cp "$work/brotli-build/libbrotli$l-static.a" "$out/lib/libbrotli$l.a"; done
cp -r "$src/c/include/brotli" "$out/include/"
log "brotli built in $(elapsed "$t")s"

# SQLite: the amalgamation, made from the source tree with the host's tools (tclsh), then compiled
# for the target with the options of Debian's own build that the program relies on (FTS5).
t=$(seconds)
src=$(srcdir sqlite3)
mkdir -p "$work/sqlite-build"
if [ -f "$src/sqlite3.c" ]; then
  cp "$src/sqlite3.c" "$src/sqlite3.h" "$work/sqlite-build/"
else
  (cd "$work/sqlite-build" && quiet "$src/configure" --disable-tcl && quiet make -j "$JOBS" sqlite3.c)
fi
(cd "$work/sqlite-build" &&
  quiet $cross-gcc -O2 -DNDEBUG -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_FTS5 -DSQLITE_ENABLE_FTS4 \
    -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_RTREE -DSQLITE_ENABLE_COLUMN_METADATA \
    -DSQLITE_ENABLE_MATH_FUNCTIONS -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_ENABLE_DBSTAT_VTAB \
    -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_OMIT_LOAD_EXTENSION -c sqlite3.c -o sqlite3.o &&
  $cross-ar rcs "$out/lib/libsqlite3.a" sqlite3.o &&
  cp sqlite3.h "$out/include/")
log "sqlite built in $(elapsed "$t")s"

echo "$chosen" >"$out/versions.txt"
rm -rf "$prefix"
mv "$out" "$prefix"
log "all built in $(elapsed "$t_all")s into $prefix"
echo "$prefix"
