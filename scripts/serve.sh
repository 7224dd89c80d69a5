# Sourced by the demo and the benchmarks: a static file server of their own on 127.0.0.1.
#
#   free_port              prints a port of 127.0.0.1 that nothing listens on
#   wait_for_port PORT     waits up to five seconds for 127.0.0.1:PORT to accept connections
#   start_nginx ROOT DIR   serves ROOT with nginx on a free port, its configuration, logs and pid
#                          in DIR; sets nginx_pid and served_url ("http://127.0.0.1:PORT/")

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_for_port() {
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

start_nginx() {
  local root=$1 dir=$2 port user=""
  port=$(free_port)
  mkdir -p "$dir"
  # As root nginx would drop to an unprivileged user that cannot read a private work folder.
  [ "$(id -u)" = 0 ] && user="user root;"
  cat >"$dir/nginx.conf" <<CONF
$user
daemon off;
master_process off;
worker_processes 1;
error_log $dir/error.log;
pid $dir/nginx.pid;
events { worker_connections 512; }
http {
  access_log off;
  client_body_temp_path $dir/body; proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fcgi; uwsgi_temp_path $dir/uwsgi; scgi_temp_path $dir/scgi;
  default_type application/octet-stream;
  sendfile on;
  server { listen 127.0.0.1:$port; root $root; location / { } }
}
CONF
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
  nginx_pid=$!
  wait_for_port "$port" || { echo "nginx did not start; see $dir/error.log" >&2; return 1; }
  served_url="http://127.0.0.1:$port/"
}
