#!/usr/bin/env bash
# Installs every package the build, the tests, the fuzz targets, the benchmarks and the demo need, on Debian 12 as root.
# Packages already present are left alone, so a second run costs one dpkg query.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git dpkg-dev binutils
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev zlib1g-dev libisal-dev libsqlite3-dev sqlite3 libpugixml-dev
  nlohmann-json3-dev
  libsodium-dev libssl-dev
  libwxgtk3.2-dev
  nginx-light curl openssl gzip pigz isal aria2 coreutils procps iproute2 time
  xvfb xauth xdotool x11-apps x11-utils imagemagick fonts-noto-cjk xdg-utils desktop-file-utils
  python3
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root to install them" >&2
  exit 1
fi

# The packaged nginx would start a system-wide server on port 80; the tests start their own.
policy=/usr/sbin/policy-rc.d
created_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod +x "$policy"
  created_policy=1
fi
trap '[ $created_policy -eq 1 ] && rm -f "$policy"' EXIT

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
