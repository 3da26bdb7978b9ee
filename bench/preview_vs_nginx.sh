#!/bin/sh
# Requests per second of the preview server and of nginx (8 workers, sendfile)
# serving the same folder on 127.0.0.1, each on a port of its own, measured
# with wrk in one run: a 10 KiB and a 5 MiB file at 1 and 8 connections,
# ROUNDS rounds taken in turns (the best of each is kept, so that other load
# on the machine counts against neither), and the ratio preview / nginx.
# Usage: bench/preview_vs_nginx.sh [BUILD_DIR]   (needs the Debian packages wrk and nginx)
set -eu
build=${1:-build}
seconds=${SECONDS_PER_RUN:-5}
rounds=${ROUNDS:-3}
serve="$build/bench/bench_preview_serve"
for tool in wrk nginx "$serve"; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "$tool" ] || { echo "missing: $tool" >&2; exit 2; }
done

work=$(mktemp -d)
nginx_pid=
preview_pid=
cleanup() {
  [ -n "$preview_pid" ] && kill "$preview_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null || true
  # nginx's workers leave with their master; wait for the port to be free of it.
  [ -n "$nginx_pid" ] && while kill -0 "$nginx_pid" 2>/dev/null; do sleep 0.1; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir "$work/site"
head -c 10240 /dev/urandom >"$work/site/small.js"
head -c 5242880 /dev/urandom >"$work/site/large.js"
chmod -R a+rX "$work"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
nginx_port=$(free_port)
cat >"$work/nginx.conf" <<CONF
worker_processes 8;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
$( [ "$(id -u)" = 0 ] && echo "user root;" )
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  types { text/javascript js; }
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/site;
    add_header Cache-Control no-store;
  }
}
CONF
mkdir "$work/tmp"
nginx -c "$work/nginx.conf" -p "$work" -g 'daemon off;' &
nginx_pid=$!

"$serve" "$work/site" >"$work/preview.address" &
preview_pid=$!
until [ -s "$work/preview.address" ]; do
  kill -0 "$preview_pid" || { echo "the preview did not start" >&2; exit 1; }
  sleep 0.1
done
preview=$(head -n1 "$work/preview.address")
preview=${preview%/}
until wrk -t1 -c1 -d1s "http://127.0.0.1:$nginx_port/small.js" >/dev/null 2>&1; do
  kill -0 "$nginx_pid" || { cat "$work/nginx-error.log" >&2; exit 1; }
  sleep 0.1
done

# Requests per second of one wrk run; a run with any error or non-2xx answer counts as 0.
measure() {  # url connections
  out=$(wrk -t"$2" -c"$2" -d"${seconds}s" "$1")
  if echo "$out" | grep -q -e 'Non-2xx' -e 'Socket errors'; then echo 0; return; fi
  echo "$out" | awk '/^Requests\/sec:/ { print $2 }'
}
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b ? a : b) }'; }

printf '%-10s %5s %14s %14s %8s\n' file conns preview_req_s nginx_req_s ratio
for file in small.js large.js; do
  for conns in 1 8; do
    p=0
    n=0
    round=0
    while [ "$round" -lt "$rounds" ]; do
      p=$(best "$p" "$(measure "$preview/$file" "$conns")")
      n=$(best "$n" "$(measure "http://127.0.0.1:$nginx_port/$file" "$conns")")
      round=$((round + 1))
    done
    printf '%-10s %5s %14.0f %14.0f %8.2f\n' "$file" "$conns" "$p" "$n" "$(awk -v a="$p" -v b="$n" 'BEGIN { print (b > 0 ? a / b : 0) }')"
  done
done
