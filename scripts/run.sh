#!/usr/bin/env bash
# The main job, end to end on this machine: installs what is missing, builds the release build,
# generates a small sample game, publishes it as a release with zpmake, serves that release with
# nginx on 127.0.0.1 (its own configuration in a work folder, stopped at the end) and installs it
# into a fresh folder with zpupdate, showing its progress. Says at the end where everything is.
#
#   bash scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=$repo/build/release

install_deps() {
  bash scripts/install-deps.sh
}

build_project() {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZP_BUILD_TESTS=OFF \
    -DZP_BUILD_LAUNCHER=OFF
  cmake --build "$build" --target zpmake zpupdate
}

# Work folder with the sample game, the published release, nginx's files and the installation.
work=$(mktemp -d /tmp/zephane-run-XXXXXX)
nginx_pid=
stop_server() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=
  fi
}
trap stop_server EXIT

make_release() {
  bash scripts/make-sample-game.sh "$work/game"
  mkdir -p "$work/www"
  cat >"$work/make.xml" <<XML
<?xml version="1.0"?>
<Make>
	<Pair key="Input" value="$work/game/"/>
	<Pair key="Output" value="$work/www/"/>
	<Pair key="Remote" value="package.db"/>
	<Pair key="Require" value="require.pak"/>
	<Filter step="require" type="include" kind="suffix" value=".dll"/>
	<Filter step="compress" type="exclude" kind="suffix" value=".tex"/>
	<Filter step="compress" type="exclude" kind="suffix" value=".snd"/>
</Make>
XML
  "$build/bin/zpmake" "$work/make.xml" --manifest "$base_url"
}

# nginx on a free port of 127.0.0.1 with its own configuration; sets base_url.
start_server() {
  local port user=""
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  [ "$(id -u)" = 0 ] && user="user root;"
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
$user
daemon off;
master_process off;
worker_processes 1;
error_log $work/nginx/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 128; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/body; proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fcgi; uwsgi_temp_path $work/nginx/uwsgi; scgi_temp_path $work/nginx/scgi;
  default_type application/octet-stream;
  sendfile on;
  server { listen 127.0.0.1:$port; root $work/www; location / { } }
}
CONF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
  nginx_pid=$!
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
  base_url="http://127.0.0.1:$port/"
  echo "serving $work/www at $base_url"
}

# The update itself; the engine log Launcher.txt lands in the work folder.
run_update() {
  install_dir=$work/install/
  (cd "$work" && "$build/bin/zpupdate" "$base_url" "$install_dir")
}

install_deps
build_project
start_server
make_release
run_update
stop_server

echo
echo "The sample game is installed in $install_dir"
echo "  release published from: $work/www"
echo "  engine log:             $work/Launcher.txt"
