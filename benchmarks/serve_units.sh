#!/usr/bin/env bash
# CPU and memory of kp36ctl serve per unit: the CPU of serve per unit-round
# against the simulated unit over Modbus TCP (127.0.0.1, back to back, no
# HTTP clients), and the resident size of serve polling 10 and then 100
# units of one unpaced virtual line, each after every unit has completed a
# round: what an added unit costs. Not a test: it prints figures.
#   bash benchmarks/serve_units.sh [KP36CTL]
set -euo pipefail
cd "$(dirname "$0")/.."
ctl=${1:-build/native/tools/kp36ctl}
# shellcheck source=benchmarks/serve_lib.sh
source benchmarks/serve_lib.sh
hz=$(getconf CLK_TCK)
# Completed rounds of every unit together; samples carry the cabinet label.
completed() { curl -s "http://127.0.0.1:$1/metrics" |
  awk '$1 ~ /^kp36_rounds_total\{/ && $1 ~ /result="completed"/ { n += $2; if ($2 > 0) units++ }
       END { print n + 0, units + 0 }'; }

# CPU per unit-round over TCP.
"$ctl" simulate --tcp 0 >"$work/tcp-sim.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q 127.0.0.1 "$work/tcp-sim.out" 2>/dev/null && break; sleep 0.05; done
sim_port=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/tcp-sim.out")
"$ctl" serve --tcp "127.0.0.1:$sim_port" --listen 127.0.0.1:0 --interval 0 >"$work/tcp.out" 2>&1 &
tcp_pid=$!
pids+=("$tcp_pid")
port=$(port_of "$work/tcp.out")
sleep 3
read -r a _ <<<"$(completed "$port")"; t0=$(cpu_ticks "$tcp_pid")
sleep 10
read -r b _ <<<"$(completed "$port")"; t1=$(cpu_ticks "$tcp_pid")
awk -v t="$((t1 - t0))" -v hz="$hz" -v n="$((b - a))" 'BEGIN {
  if (n > 0) printf "CPU of serve per unit-round, one unit over Modbus TCP, back to back: %.3f ms over %d rounds in 10 s\n", 1000 * t / hz / n, n }'

# Resident size with 10 and 100 units on one line.
resident_with() { # UNITS: the resident KiB once every unit has completed a round
  local units=$1 slaves=() names=()
  for k in $(seq "$units"); do slaves+=(-s "$k"); names+=(--unit "cab$k=$k"); done
  start_unit "$ctl" "$work/line-$units" "${slaves[@]}"
  "$ctl" serve --port "$work/line-$units" "${names[@]}" --listen 127.0.0.1:0 --interval 0 \
    >"$work/serve-$units.out" 2>&1 &
  local pid=$! port
  pids+=("$pid")
  port=$(port_of "$work/serve-$units.out")
  for _ in $(seq 1200); do
    read -r _ done_units <<<"$(completed "$port")"
    [[ $done_units -ge $units ]] && break
    sleep 0.1
  done
  sleep 2
  echo "$(rss_kib "$pid") $done_units"
}
read -r rss10 done10 <<<"$(resident_with 10)"
read -r rss100 done100 <<<"$(resident_with 100)"
awk -v a="$rss10" -v b="$rss100" -v d1="$done10" -v d2="$done100" 'BEGIN {
  printf "resident size of serve: %d KiB with 10 units (%d with a round), %d KiB with 100 (%d with a round): %.3f MiB per added unit\n",
    a, d1, b, d2, (b - a) / 90 / 1024 }'
