#!/usr/bin/env bash
# Figures of kp36ctl serve against the simulated unit on a virtual serial
# cable (unpaced), all on 127.0.0.1: round time and CPU per round unloaded;
# HTTP latency (p50, p99) and requests/s of /metrics and of /api/state, each
# with 50 keep-alive clients for 10 s while rounds run, and the round time
# under that load; resident size before, during and after the load; CPU and
# bytes per /metrics scrape; memory of a running serve. Not a test: it
# prints figures and asserts nothing.
#   bash benchmarks/serve_load.sh [build/native/tools/kp36ctl]
set -euo pipefail
cd "$(dirname "$0")/.."
ctl=${1:-build/native/tools/kp36ctl}
# shellcheck source=benchmarks/serve_lib.sh
source benchmarks/serve_lib.sh

start_serve() { # NAME EXTRA-ARGS...: a simulated unit and a serve polling it
  local name=$1; shift
  start_unit "$ctl" "$work/$name-unit"
  "$ctl" serve --port "$work/$name-unit" --listen 127.0.0.1:0 "$@" >"$work/$name.out" 2>&1 &
  pids+=($!)
  eval "${name}_pid=$!"
  eval "${name}_port=$(port_of "$work/$name.out")"
}
# A sample by its family's name: samples carry the unit's cabinet label.
metric() { curl -s "http://127.0.0.1:$1/metrics" | awk -v s="$2" '
  { name = $1; sub(/\{.*/, "", name) } name == s && !n++ { print $2 }'; }
rounds() { # PORT: completed count and duration sum
  echo "$(metric "$1" 'kp36_round_duration_seconds_count') $(metric "$1" 'kp36_round_duration_seconds_sum')"
}
mean_ms() { awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " ");
  n = y[1] - x[1]; m = 0; if (n > 0) m = 1000 * (y[2] - x[2]) / n
  printf "%.2f ms mean over %d rounds", m, n }'; }
largest_bucket() { # PORT: the smallest bucket bound that holds every round so far
  curl -s "http://127.0.0.1:$1/metrics" | awk '
    /^kp36_round_duration_seconds_bucket/ { le = $1; sub(/.*le="/, "", le); sub(/".*/, "", le); n++; bound[n] = le; count[n] = $2 }
    /^kp36_round_duration_seconds_count/ { total = $2 }
    END { for (i = 1; i <= n; i++) if (count[i] == total) { print bound[i]; exit } }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " ");
  if (y[1] > x[1]) printf "%.4f", (y[2] - x[2]) / (y[1] - x[1]); else printf "0" }'; }
hz=$(getconf CLK_TCK)

start_serve loaded --interval 0  # back to back: the figures are per round, not per second
sleep 3
a=$(rounds "$loaded_port"); t0=$(cpu_ticks "$loaded_pid"); sleep 5
b=$(rounds "$loaded_port"); t1=$(cpu_ticks "$loaded_pid")
unloaded=$(ratio "$a" "$b")
echo "unloaded round: $(mean_ms "$a" "$b"); every round since the start within $(largest_bucket "$loaded_port") s"
awk -v t="$((t1 - t0))" -v hz="$hz" -v a="$a" -v b="$b" 'BEGIN { split(a, x, " "); split(b, y, " ");
  n = y[1] - x[1]; if (n > 0) printf "CPU of serve per round, no clients (the polling thread): %.2f ms over %d rounds\n", 1000 * t / hz / n, n }'
rss_before=$(rss_kib "$loaded_pid")
for path in /metrics /api/state; do
  a=$(rounds "$loaded_port")
  wrk -t 4 -c 50 -d 10s --latency "http://127.0.0.1:$loaded_port$path" >"$work/wrk.txt" &
  wrk_pid=$!
  sleep 5; rss_during=$(rss_kib "$loaded_pid")
  wait "$wrk_pid"
  b=$(rounds "$loaded_port")
  awk -v path="$path" '
    $1 == "50%" { p50 = $2 } $1 == "99%" { p99 = $2 } /^Requests\/sec/ { rps = $2 }
    /requests in/ { n = $1 } /Non-2xx/ { bad = $NF }
    END { printf "%s, 50 keep-alive clients for 10 s: p50 %s, p99 %s, %s requests/s (%s requests%s)\n",
          path, p50, p99, rps, n, bad ? ", " bad " not 2xx" : "" }' "$work/wrk.txt"
  loaded=$(ratio "$a" "$b")
  echo "  round under that load: $(mean_ms "$a" "$b"); loaded / unloaded $(awk -v l="$loaded" -v u="$unloaded" 'BEGIN { if (u > 0) printf "%.2f", l / u }')"
  echo "  resident size during the load: ${rss_during} KiB"
done
sleep 2
echo "resident size: ${rss_before} KiB before the loads, $(rss_kib "$loaded_pid") KiB after"

# Scrape cost on a serve that has one round and then waits an hour.
start_serve idle --interval 3600
sleep 2
bytes=$(curl -s "http://127.0.0.1:$idle_port/metrics" | wc -c)
t0=$(cpu_ticks "$idle_pid")
wrk -t 1 -c 1 -d 5s "http://127.0.0.1:$idle_port/metrics" >"$work/idle.txt"
t1=$(cpu_ticks "$idle_pid")
done_scrapes=$(awk '/requests in/ { print $1 }' "$work/idle.txt")
awk -v t="$((t1 - t0))" -v hz="$hz" -v n="$done_scrapes" -v bytes="$bytes" 'BEGIN {
  printf "per /metrics scrape: %d bytes, %.3f ms of CPU (%d scrapes in 5 s)\n", bytes, 1000 * t / hz / n, n }'
echo "memory of a running serve (one round, idle): $(rss_kib "$idle_pid") KiB resident"
