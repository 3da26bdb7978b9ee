#!/bin/sh
# Requests per second and CPU per request of the preview server and of nginx
# at full strength (see nginx_and_preview.sh) serving the same folder, measured
# with wrk in one run: a 10 KiB file at 1, 8 and 100 connections and a 5 MiB
# file at 1 and 8, wrk at one thread per connection and at 4 threads, ROUNDS
# rounds taken in turns, each round starting with the server that went second
# in the one before. For each server the best run (so that other load on the
# machine counts against neither) and the median run, the ratios preview /
# nginx of both; the median CPU time (user and system, every process of the
# server) per request and its ratio preview / nginx (below 1: the preview is
# cheaper); and the load average before and after. At 5 MiB and one
# connection wrk's one thread, reading 8 KiB a call, is the limit: a server
# is faster there only by leaving wrk less of the work of the transfer.
# Usage: [ROUNDS=n] [SECONDS_PER_RUN=s] [RUNS=1] bench/preview_vs_nginx.sh [BUILD_DIR]
# (RUNS=1 lists every run as requests/s:CPU µs per request)
set -eu
here=$(dirname "$0")
. "$here/nginx_and_preview.sh"
build=${1:-build}
seconds=${SECONDS_PER_RUN:-5}
rounds=${ROUNDS:-5}
servers_need "$build" wrk

head -c 10240 /dev/urandom >"$work/site/small.js"
head -c 5242880 /dev/urandom >"$work/site/large.js"
start_servers
until wrk -t1 -c1 -d1s "$nginx_url/small.js" >/dev/null 2>&1; do sleep 0.1; done
tick_us=$(awk -v t="$(ticks_per_second)" 'BEGIN { print 1e6 / t }')

# "requests/s:CPU µs per request" of one wrk run; a run with any error or
# non-2xx answer counts as 0 requests/s.
measure() {  # server url connections threads
  cpu_before=$(cpu_ticks "$1")
  out=$(wrk -t"$4" -c"$3" -d"${seconds}s" "$2")
  cpu_after=$(cpu_ticks "$1")
  if echo "$out" | grep -q -e 'Non-2xx' -e 'Socket errors'; then echo 0:0; return; fi
  echo "$out" | awk -v ticks=$((cpu_after - cpu_before)) -v tick_us="$tick_us" '
    / requests in / { requests = $1 }
    /^Requests\/sec:/ { rate = $2 }
    END { printf "%s:%.2f\n", rate, (requests > 0 ? ticks * tick_us / requests : 0) }'
}
rates() { tr ' ' '\n' | awk -F: 'NF { print $1 }'; }
costs() { tr ' ' '\n' | awk -F: 'NF { print $2 }'; }
best() { awk 'NF { if ($1 > m) m = $1 } END { print m + 0 }'; }
median() { awk 'NF' | sort -g | awk '{ v[NR] = $1 } END { print NR ? (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) : 0 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { print (b > 0 ? a / b : 0) }'; }
load() { cut -d' ' -f1 /proc/loadavg; }

format='%-9s %5s %7s %10s %10s %6s %10s %10s %6s %8s %8s %6s %11s\n'
printf "$format" file conns threads preview nginx best preview nginx median preview nginx cpu load
printf "$format" '' '' '' best_req_s best_req_s ratio med_req_s med_req_s ratio cpu_us cpu_us ratio before/after
for run in small.js:1:1 small.js:8:8 small.js:8:4 small.js:100:100 small.js:100:4 \
           large.js:1:1 large.js:8:8 large.js:8:4; do
  file=${run%%:*}
  conns=${run#*:}
  threads=${conns#*:}
  conns=${conns%:*}
  p=
  n=
  round=0
  before=$(load)
  while [ "$round" -lt "$rounds" ]; do
    if [ $((round % 2)) -eq 0 ]; then
      p="$p $(measure preview "$preview_url/$file" "$conns" "$threads")"
      n="$n $(measure nginx "$nginx_url/$file" "$conns" "$threads")"
    else
      n="$n $(measure nginx "$nginx_url/$file" "$conns" "$threads")"
      p="$p $(measure preview "$preview_url/$file" "$conns" "$threads")"
    fi
    round=$((round + 1))
  done
  pb=$(echo "$p" | rates | best)
  nb=$(echo "$n" | rates | best)
  pm=$(echo "$p" | rates | median)
  nm=$(echo "$n" | rates | median)
  pc=$(echo "$p" | costs | median)
  nc=$(echo "$n" | costs | median)
  printf '%-9s %5s %7s %10.0f %10.0f %6.2f %10.0f %10.0f %6.2f %8.2f %8.2f %6.2f %11s\n' "$file" "$conns" "$threads" \
    "$pb" "$nb" "$(ratio "$pb" "$nb")" "$pm" "$nm" "$(ratio "$pm" "$nm")" "$pc" "$nc" "$(ratio "$pc" "$nc")" \
    "$before/$(load)"
  [ -z "${RUNS:-}" ] || printf '  runs preview:%s\n  runs nginx:  %s\n' "$p" "$n"
done
