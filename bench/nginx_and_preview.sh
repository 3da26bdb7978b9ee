# Sourced by the benches that set the preview server beside nginx: serves one
# folder from both on 127.0.0.1, each on a port of its own, and ends both when
# the bench ends. nginx runs at full strength: as many workers as the preview
# has network threads, connections never retired for their number of
# requests, sendfile, and room for the flood benches' tens of thousands of
# connections.
# Sets: work (a scratch folder; the site is $work/site), nginx_pid, nginx_url,
# preview_pid, preview_url. Needs the Debian packages nginx and wrk
# (apt-get install nginx wrk); nginx's own service need not run.
#   start_servers BUILD_DIR    after the site is in $work/site
#   cpu_ticks nginx|preview    user and system time of every process of that server so far, in ticks
#   ticks_per_second

serve_bin=
nginx_pid=
preview_pid=

servers_need() {  # BUILD_DIR extra tools...
  serve_bin="$1/bench/bench_preview_serve"
  shift
  for tool in nginx "$serve_bin" "$@"; do
    command -v "$tool" >/dev/null 2>&1 || [ -x "$tool" ] || {
      echo "missing: $tool (nginx and wrk: apt-get install nginx wrk; the bench: scripts/build --target bench_preview_serve)" >&2
      exit 2
    }
  done
}

stop_servers() {
  [ -n "$preview_pid" ] && kill "$preview_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null || true
  # nginx's workers leave with their master; wait for the port to be free of it.
  [ -n "$nginx_pid" ] && while kill -0 "$nginx_pid" 2>/dev/null; do sleep 0.1; done
  rm -rf "$work"
}

work=$(mktemp -d)
mkdir "$work/site" "$work/tmp"
trap stop_servers EXIT
trap 'exit 130' INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
ticks_per_second() { getconf CLK_TCK; }

start_servers() {
  chmod -R a+rX "$work"
  workers=$(nproc)
  [ "$workers" -gt 8 ] && workers=8  # the preview's most network threads
  nginx_port=$(free_port)
  cat >"$work/nginx.conf" <<CONF
worker_processes $workers;
worker_rlimit_nofile $(ulimit -Hn);
pid $work/nginx.pid;
error_log $work/nginx-error.log crit;
$( [ "$(id -u)" = 0 ] && echo "user root;" )
events { worker_connections $(($(ulimit -Hn) - 100)); }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 10000000;
  reset_timedout_connection on;
  types { text/javascript js; }
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$nginx_port backlog=4096;
    root $work/site;
    add_header Cache-Control no-store;
  }
}
CONF
  nginx -c "$work/nginx.conf" -p "$work" -g 'daemon off;' &
  nginx_pid=$!
  nginx_url="http://127.0.0.1:$nginx_port"

  "$serve_bin" "$work/site" >"$work/preview.address" &
  preview_pid=$!
  until [ -s "$work/preview.address" ]; do
    kill -0 "$preview_pid" || { echo "the preview did not start" >&2; exit 1; }
    sleep 0.1
  done
  preview_url=$(head -n1 "$work/preview.address")
  preview_url=${preview_url%/}
  until python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $nginx_port), 1)" 2>/dev/null; do
    kill -0 "$nginx_pid" || { cat "$work/nginx-error.log" >&2; exit 1; }
    sleep 0.1
  done
}

cpu_ticks() {  # nginx|preview
  if [ "$1" = preview ]; then
    pids=$preview_pid
  else
    pids="$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"
  fi
  for pid in $pids; do
    # After the command's name in parentheses: utime and stime are the 12th and 13th fields.
    sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null
  done | awk '{ t += $12 + $13 } END { print t + 0 }'
}
