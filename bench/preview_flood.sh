#!/bin/sh
# What a person's normal GETs meet while other peers flood the server: the
# preview server and nginx at full strength (see nginx_and_preview.sh) serving
# the same folder in one run, under
#   6,000, 16,000 and 24,000 connections held open without a request (24,000
#     is past the preview's cap at an open-file limit of 20,000: the holders
#     it ends reconnect at once),
#   connects reset as soon as they are established, 4,000 in flight,
#   2,000 connections that each ask for a 5 MiB file and never read it,
# each flood kept whole by opening a new connection in place of every one the
# server ends (bench/flood_peers.py), and with no flood for reference. Run as
# root, the flood comes from another account (uid 65534). Under each, PROBES
# GETs of a 16 KiB file one after the other, each on a new connection: how
# many were answered within 10 s and within 1 s, and the median, 90th
# percentile and slowest answer in ms. ROUNDS rounds taken in turns, each
# round starting with the server that went second in the one before; the
# summary adds up the answers and takes the median of the rounds' medians
# and 90th percentiles, and the ratio of the medians preview / nginx (above
# 1: the preview is slower), with the load average before and after.
# The non-readers' unsent answers are kernel memory: with the server's
# buffers grown they can come near the machine's limit for TCP (tcp_mem), and
# connections of other programs on the machine then fail for a moment.
# Usage: [ROUNDS=n] [PROBES=n] [FLOODS="kind:count ..."] bench/preview_flood.sh [BUILD_DIR]
# (runs as root so that nginx may hold 24,000 connections: the open-file
# limits are raised to their hard limits, and a flood past one process's
# limit is held by several)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/nginx_and_preview.sh"
build=${1:-build}
rounds=${ROUNDS:-2}
probes=${PROBES:-100}
servers_need "$build" python3

head -c 16384 /dev/urandom >"$work/site/small.js"
head -c 5242880 /dev/urandom >"$work/site/large.js"
start_servers
peers="python3 $here/flood_peers.py"
flooders=$peers
if [ "$(id -u)" = 0 ]; then
  # The system's interpreter: one under root's home is not for another account.
  flooders="setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 $here/flood_peers.py"
fi
flood_pid=

end_flood() {
  [ -n "$flood_pid" ] || return 0
  kill "$flood_pid" 2>/dev/null || true
  wait "$flood_pid" 2>/dev/null || true
  flood_pid=
}
trap 'end_flood; stop_servers' EXIT

port_of() { echo "${1##*:}"; }
load() { cut -d' ' -f1 /proc/loadavg; }
# Descriptors the server holds: once the flood has gone, the next run waits
# for the server to have let go of it (at most 30 s).
open_fds() {  # nginx|preview
  if [ "$1" = preview ]; then pids=$preview_pid; else pids="$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"; fi
  for pid in $pids; do ls "/proc/$pid/fd" 2>/dev/null; done | wc -l
}

# "answered within_1s median p90 slowest established" of one probe run under a
# flood (for the resetting flood, its connects in its first second).
run() {  # server kind count
  if [ "$1" = preview ]; then port=$(port_of "$preview_url"); else port=$(port_of "$nginx_url"); fi
  established=0
  if [ "$2" != none ]; then
    # Emptied here, not by the background job's own redirection: that runs
    # after the fork, so the first look could find the last flood's "ready"
    # and read the count from a file emptied in between.
    : >"$work/flood.out"
    $flooders "$2" "$port" "$3" /large.js >>"$work/flood.out" &
    flood_pid=$!
    established=
    until [ -n "$established" ]; do
      kill -0 "$flood_pid" || { echo "the flood ended early" >&2; echo "0/0 0/0 0 0 0 0"; return; }
      sleep 0.2
      established=$(awk '$1 == "ready" { print $2 }' "$work/flood.out")
    done
  fi
  result=$($peers probe "$port" "$probes" /small.js)
  end_flood
  waited=0
  while [ "$(open_fds "$1")" -gt 200 ] && [ "$waited" -lt 150 ]; do sleep 0.2; waited=$((waited + 1)); done
  echo "$result $established"
}

answered() { echo "$1" | tr ' ' '\n' | awk -F/ 'NF { a += $1; n += $2 } END { print a "/" n }'; }
median() { awk 'NF' | sort -g | awk '{ v[NR] = $1 } END { print NR ? (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) : 0 }'; }

format='%-16s %-8s %9s %9s %10s %8s %8s %10s %11s\n'
printf "$format" flood server answered within_1s median_ms p90_ms max_ms flood load
summary=
for flood in ${FLOODS:-none:0 hold:6000 hold:16000 hold:24000 reset:4000 nonread:2000}; do
  kind=${flood%:*}
  count=${flood#*:}
  name="$kind $count"
  [ "$kind" = none ] && name="no flood"
  before=$(load)
  p= n= pa= na= pw= nw= pp= np= pmax= nmax=
  round=0
  while [ "$round" -lt "$rounds" ]; do
    if [ $((round % 2)) -eq 0 ]; then order="preview nginx"; else order="nginx preview"; fi
    for server in $order; do
      start_load=$(load)
      set -- $(run "$server" "$kind" "$count")
      printf "$format" "$name" "$server" "$1" "$2" "$3" "$4" "$5" "$6" "$start_load/$(load)"
      if [ "$server" = preview ]; then
        p="$p $3" pa="$pa $1" pw="$pw $2" pp="$pp $4" pmax="$pmax $5"
      else
        n="$n $3" na="$na $1" nw="$nw $2" np="$np $4" nmax="$nmax $5"
      fi
    done
    round=$((round + 1))
  done
  pm=$(echo "$p" | tr ' ' '\n' | median)
  nm=$(echo "$n" | tr ' ' '\n' | median)
  summary="$summary$(printf '%-16s %9s %9s %9s %9s %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %6.2f %11s' "$name" \
    "$(answered "$pa")" "$(answered "$na")" "$(answered "$pw")" "$(answered "$nw")" \
    "$pm" "$nm" "$(echo "$pp" | tr ' ' '\n' | median)" "$(echo "$np" | tr ' ' '\n' | median)" \
    "$(echo "$pmax" | tr ' ' '\n' | sort -g | tail -n1)" "$(echo "$nmax" | tr ' ' '\n' | sort -g | tail -n1)" \
    "$(awk -v a="$pm" -v b="$nm" 'BEGIN { print (b > 0 ? a / b : 0) }')" "$before/$(load)")
"
done
head='%-16s %9s %9s %9s %9s %8s %8s %8s %8s %8s %8s %6s %11s\n'
printf "\n$head" flood preview nginx preview nginx preview nginx preview nginx preview nginx median load
printf "$head" '' answered answered in_1s in_1s med_ms med_ms p90_ms p90_ms max_ms max_ms ratio before/after
printf '%s' "$summary"
