#!/usr/bin/env bash
# The main job, end to end on this machine: installs what is missing, builds the release build,
# generates a small sample game, publishes it as a release with zpmake, signed with a key made for
# the demo (which the launcher and zpupdate then trust), serves that release with
# nginx on 127.0.0.1 (its own configuration in a work folder, stopped at the end; a small Python
# server when nginx is missing) and updates from it. With a display ($DISPLAY set) the launcher
# window does the update: it is installed into a staging folder beside its Resources/, its launch
# configuration points at the demo server, and it runs until its window is closed. Without a
# display zpupdate installs into a fresh folder in the terminal, showing its progress. Says at the
# end where everything is.
#
#   bash scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
. scripts/serve.sh
build=$repo/build/release

install_deps() {
  bash scripts/install-deps.sh
}

with_window=OFF
[ -n "${DISPLAY:-}" ] && with_window=ON

# Both presets build in build/release; the headless one leaves the window out.
build_project() {
  if [ "$with_window" = ON ]; then
    cmake --preset release
    cmake --build --preset release --target zpmake zpupdate ZephaneLauncher
  else
    cmake --preset release-headless
    cmake --build --preset release-headless --target zpmake zpupdate
  fi
}

# Work folder with the sample game, the published release, nginx's files and the installation.
work=$(mktemp -d /tmp/zephane-run-XXXXXX)
nginx_pid=
server_pid=
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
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
  # A publisher's key, made for the demo; installations trust only what it signed.
  public_key=$("$build/bin/zpmake" --keygen "$work/publisher.key")
  "$build/bin/zpmake" "$work/make.xml" --manifest "$base_url" --sign "$work/publisher.key"
}

# nginx on a free port of 127.0.0.1 with its own configuration, or Python's small file server
# when there is no nginx; sets base_url.
start_server() {
  local port
  port=$(free_port)
  mkdir -p "$work/www"
  if ! command -v nginx >/dev/null 2>&1; then
    python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/www" \
      >"$work/http-server.log" 2>&1 &
    server_pid=$!
    wait_for_port "$port"
    base_url="http://127.0.0.1:$port/"
    echo "nginx is missing; serving $work/www with Python's http.server at $base_url"
    return
  fi
  start_nginx "$work/www" "$work/nginx"
  base_url=$served_url
  echo "serving $work/www at $base_url"
}

# The launcher as `cmake --install` lays it out (bin/, lib/, share/zephane/Resources/), its launch
# configuration pointing at the demo server, started in the user's display with a home of its own
# under the work folder. Reports go nowhere (the report host 127.0.0.1 switches them off); the
# confirm button opens a small welcome page of the demo server. An installed launcher writes its
# engine log Launcher.txt into the data root's Zephane/ folder.
run_launcher() {
  launcher_dir=$work/launcher/
  cmake --install "$build" --prefix "$launcher_dir" >/dev/null
  cat >"$work/www/welcome.html" <<HTML
<!doctype html><meta charset="utf-8"><title>Zephane</title>
<p>The sample game is installed. This page is the launcher's demo "openUrl".</p>
HTML
  cat >"$launcher_dir/share/zephane/Resources/cfg.xml" <<XML
<?xml version="1.0" encoding="utf-8"?>
<Launch>
	<Pair key="launchName" value="ZephaneLauncher"/>
	<Pair key="cdnUrl" value="$base_url"/>
	<Pair key="dataUrl" value="127.0.0.1"/>
	<Pair key="openUrl" value="${base_url}welcome.html"/>
	<Pair key="newDown" value="1"/>
	<Pair key="trustedKeys" value="$public_key"/>
</Launch>
XML
  demo_home=$work/home
  mkdir -p "$demo_home/Desktop" "$demo_home/.config" "$demo_home/.local/share" \
    "$demo_home/.cache" "$demo_home/.local/state"
  # The desktop folder comes from user-dirs.dirs, as on a desktop whose language renamed it.
  echo 'XDG_DESKTOP_DIR="$HOME/Desktop"' >"$demo_home/.config/user-dirs.dirs"
  install_dir=$demo_home/.local/share/Zephane/ZephaneLauncher/
  echo "starting the launcher on display $DISPLAY with its home in $demo_home;"
  echo "close its window or press its button to end"
  # The display's cookie stays where the user's session keeps it.
  local xauthority=${XAUTHORITY:-$HOME/.Xauthority}
  env HOME="$demo_home" XDG_DATA_HOME="$demo_home/.local/share" \
    XDG_CONFIG_HOME="$demo_home/.config" XDG_CACHE_HOME="$demo_home/.cache" \
    XDG_STATE_HOME="$demo_home/.local/state" XAUTHORITY="$xauthority" \
    "${launcher_dir}bin/ZephaneLauncher"
}

# The update itself; the engine log Launcher.txt lands in the work folder.
run_update() {
  install_dir=$work/install/
  (cd "$work" && "$build/bin/zpupdate" --trusted-key "$public_key" "$base_url" "$install_dir")
}

install_deps
build_project
start_server
make_release
if [ "$with_window" = ON ] && run_launcher; then
  log=$demo_home/.local/share/Zephane/Launcher.txt
else
  if [ "$with_window" = ON ]; then
    echo "the launcher could not run on display $DISPLAY; updating in the terminal instead"
    with_window=OFF
  fi
  run_update
  log=$work/Launcher.txt
fi
stop_server

echo
echo "The sample game is installed in $install_dir"
echo "  release published from: $work/www (signed: release.json, key $work/publisher.key)"
echo "  engine log:             $log"
if [ "$with_window" = ON ]; then
  echo "  launcher:               $launcher_dir"
  echo
  echo "The launcher ran with its own home, $demo_home (HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and"
  echo "the desktop folder of its user-dirs.dirs); nothing was written into $HOME. To see what it"
  echo "made there:"
  echo "  find $demo_home -type f                           # everything"
  echo "  ls $demo_home/Desktop                             # desktop shortcuts"
  echo "  ls $demo_home/.local/share/applications           # menu entries, URL handler"
  echo "  cat $demo_home/.config/mimeapps.list              # the URL scheme's default"
  echo "  cat $demo_home/.local/share/Zephane/uninstall/*   # the uninstall record"
fi
true
