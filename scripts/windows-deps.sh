#!/usr/bin/env bash
# The Windows tool chain and the libraries the Windows build links, all from Debian's registry:
# the MinGW-w64 cross compiler (posix threads: the win32 thread model has no std::mutex), its
# zlib, Wine to run the result, and SQLite, pugixml, libcurl, libsodium, nlohmann_json and
# GoogleTest built from Debian's own source packages at pinned versions (the newest security
# version of a source package is not always kept in the archive).
#
# The libraries go into a cache folder outside the checkout, one per version stamp, and are
# reused while the stamp matches: $ZP_WINDOWS_DEPS (default ~/.cache/zephane-windows), with
# "current" pointing at the folder of this stamp. Run as root on Debian 12; prints the prefix.
set -euo pipefail

cache=${ZP_WINDOWS_DEPS:-$HOME/.cache/zephane-windows}
host=x86_64-w64-mingw32
jobs=$(nproc)

# Source package versions, pinned. Changing one changes the stamp and rebuilds everything.
sources=(
  "sqlite3=3.40.1-2+deb12u2"
  "pugixml=1.13-0.2"
  "curl=7.88.1-10+deb12u15"
  "libsodium=1.0.18-1+deb12u1"
  "nlohmann-json3=3.11.2-2"
  "googletest=1.12.1-0.2"
)
stamp_text="$(printf '%s\n' "${sources[@]}"; sed -n '/^build_/,$p' "$0" | sha256sum)"

log() { echo "windows-deps: $*" >&2; }

install_packages() {
  local wanted=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
    libz-mingw-w64-dev mingw-w64-tools wine wine64 fonts-wine fonts-liberation dpkg-dev tcl
    make autoconf automake libtool cmake ninja-build pkg-config xvfb xauth x11-utils imagemagick zip nginx)
  local missing=()
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    log "installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
  fi
}

# apt-get source needs deb-src lines for the same suites as the binary ones.
enable_sources() {
  local list=/etc/apt/sources.list.d/zephane-src.sources
  [[ -f $list ]] && return
  log "adding deb-src entries for bookworm"
  cat >"$list" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  apt-get update -qq
}

# Unpacks a source package with its Debian patches applied; echoes the folder.
unpack() {
  local pinned=$1 name=${1%%=*}
  (cd "$work" && apt-get source -qq "$pinned" >/dev/null 2>&1) || {
    log "apt-get source $pinned failed"
    exit 1
  }
  find "$work" -maxdepth 1 -type d -name "$name-*" | head -n1
}

cmake_cross() {
  local src=$1
  shift
  cmake -S "$src" -B "$src/build-win" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DZP_WINDOWS_DEPS="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
  cmake --build "$src/build-win" -j "$jobs" >/dev/null
  cmake --install "$src/build-win" >/dev/null
}

build_sqlite() {
  local src
  src=$(unpack "${sources[0]}")
  # The amalgamation is made by native tools; only the one C file is cross-compiled.
  (cd "$src" && ./configure -q >/dev/null && make -s -j "$jobs" sqlite3.c >/dev/null)
  "$host-gcc-posix" -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_FTS5 -DSQLITE_DQS=0 \
    -c "$src/sqlite3.c" -o "$src/sqlite3.o"
  "$host-ar" rcs "$prefix/lib/libsqlite3.a" "$src/sqlite3.o"
  cp "$src/sqlite3.h" "$src/sqlite3ext.h" "$prefix/include/"
}

build_pugixml() {
  cmake_cross "$(unpack "${sources[1]}")" -DPUGIXML_BUILD_TESTS=OFF
}

build_curl() {
  local src
  src=$(unpack "${sources[2]}")
  # HTTP and HTTPS only, TLS from Windows itself, zlib for compressed bodies.
  (cd "$src" && ./configure -q --host="$host" --prefix="$prefix" --disable-shared --enable-static \
    CC="$host-gcc-posix" --with-schannel --with-zlib=/usr/$host --without-libpsl \
    --without-brotli --without-zstd --without-libidn2 --without-nghttp2 --without-libssh2 \
    --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp \
    --disable-pop3 --disable-imap --disable-smb --disable-smtp --disable-gopher --disable-mqtt \
    --disable-ftp --disable-file --disable-manual >/dev/null &&
    make -s -j "$jobs" -C lib >/dev/null && make -s -C lib install >/dev/null &&
    make -s -C include install >/dev/null && install -m 644 libcurl.pc "$prefix/lib/pkgconfig/")
}

build_sodium() {
  local src
  src=$(unpack "${sources[3]}")
  # The Debian source keeps only configure.ac.
  (cd "$src" && autoreconf -fi >/dev/null 2>&1 && ./configure -q --host="$host" --prefix="$prefix" --disable-shared --enable-static \
    CC="$host-gcc-posix" >/dev/null && make -s -j "$jobs" >/dev/null && make -s install >/dev/null)
}

build_json() {
  cmake_cross "$(unpack "${sources[4]}")" -DJSON_BuildTests=OFF
}

build_googletest() {
  cmake_cross "$(unpack "${sources[5]}")" -Dgtest_disable_pthreads=OFF
}

install_packages
enable_sources
stamp=$(echo "$stamp_text" | sha256sum | cut -c1-16)
prefix=$cache/$stamp
if [[ -f $prefix/.complete ]]; then
  ln -sfn "$stamp" "$cache/current"
  echo "$prefix"
  exit 0
fi

root=$(cd "$(dirname "$0")/.." && pwd)
toolchain=$root/cmake/mingw-w64.cmake
log "building the Windows libraries into $prefix"
rm -rf "$prefix"
mkdir -p "$prefix/lib/pkgconfig" "$prefix/include"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
start=$SECONDS
for step in sqlite pugixml curl sodium json googletest; do
  log "$step"
  "build_$step"
done
touch "$prefix/.complete"
ln -sfn "$stamp" "$cache/current"
log "done in $((SECONDS - start)) s"
echo "$prefix"
