#!/bin/sh
# Requests per second of the preview server and of nginx (8 workers, sendfile)
# serving the same folder on 127.0.0.1, each on a port of its own, measured
# with wrk in one run: a 10 KiB and a 5 MiB file at 1 and 8 connections,
# ROUNDS rounds taken in turns, each round starting with the server that went
# second in the one before. For each server the best run (so that other load
# on the machine counts against neither) and the median run, the ratios
# preview / nginx of both, and the load average before and after. At 5 MiB
# and one connection wrk's one thread, reading 8 KiB a call, is the limit: a
# server is faster there only by leaving wrk less of the work of the transfer.
# Usage: [ROUNDS=n] [SECONDS_PER_RUN=s] [RUNS=1] bench/preview_vs_nginx.sh [BUILD_DIR]
# (RUNS=1 lists every run; needs the Debian packages wrk and nginx)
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
best() { tr ' ' '\n' | awk 'NF { if ($1 > m) m = $1 } END { print m + 0 }'; }
median() { tr ' ' '\n' | awk 'NF' | sort -g | awk '{ v[NR] = $1 } END { print NR ? (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) : 0 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { print (b > 0 ? a / b : 0) }'; }
load() { cut -d' ' -f1 /proc/loadavg; }

printf '%-10s %5s %10s %10s %6s %10s %10s %6s %11s\n' file conns preview nginx best preview nginx median load
printf '%-10s %5s %10s %10s %6s %10s %10s %6s %11s\n' '' '' best_req_s best_req_s ratio med_req_s med_req_s ratio before/after
for file in small.js large.js; do
  for conns in 1 8; do
    p=
    n=
    round=0
    before=$(load)
    while [ "$round" -lt "$rounds" ]; do
      if [ $((round % 2)) -eq 0 ]; then
        p="$p $(measure "$preview/$file" "$conns")"
        n="$n $(measure "http://127.0.0.1:$nginx_port/$file" "$conns")"
      else
        n="$n $(measure "http://127.0.0.1:$nginx_port/$file" "$conns")"
        p="$p $(measure "$preview/$file" "$conns")"
      fi
      round=$((round + 1))
    done
    pb=$(echo "$p" | best)
    nb=$(echo "$n" | best)
    pm=$(echo "$p" | median)
    nm=$(echo "$n" | median)
    printf '%-10s %5s %10.0f %10.0f %6.2f %10.0f %10.0f %6.2f %11s\n' "$file" "$conns" "$pb" "$nb" "$(ratio "$pb" "$nb")" \
      "$pm" "$nm" "$(ratio "$pm" "$nm")" "$before/$(load)"
    [ -z "${RUNS:-}" ] || printf '  runs preview:%s\n  runs nginx:  %s\n' "$p" "$n"
  done
done
