#!/usr/bin/env bash
# System calls of kp36ctl serve per polling round on a paced line: the
# simulated unit on a pseudo-terminal at BAUD (default 9600), one serve
# polling it back to back, counted by strace -c over every thread of serve
# while ROUNDS (default 3) rounds complete. Not a test: it prints figures.
#   bash benchmarks/serve_syscalls.sh [KP36CTL] [ROUNDS] [BAUD]
set -euo pipefail
cd "$(dirname "$0")/.."
ctl=${1:-build/native/tools/kp36ctl}
rounds=${2:-3}
baud=${3:-9600}
# shellcheck source=benchmarks/serve_lib.sh
source benchmarks/serve_lib.sh
start_unit "$ctl" "$work/unit" --pace "$baud"
"$ctl" serve --port "$work/unit" --baud "$baud" --listen 127.0.0.1:0 --interval 0 >"$work/serve.out" 2>&1 &
serve_pid=$!
pids+=("$serve_pid")
port=$(port_of "$work/serve.out")
# Samples carry the unit's cabinet label: the family's name is matched up to it.
rounds() { # completed count and duration sum
  curl -s "http://127.0.0.1:$port/metrics" | awk '
    $1 ~ /^kp36_round_duration_seconds_count/ && !c++ { n = $2 }
    $1 ~ /^kp36_round_duration_seconds_sum/ && !s++ { t = $2 }
    END { print n + 0, t + 0 }'
}
# The first round completes before counting starts, so that counting
# covers rounds of a running serve; nothing asks serve anything while
# strace counts (a scrape would add its own calls).
for _ in $(seq 600); do read -r n _ <<<"$(rounds)"; [[ $n -ge 1 ]] && break; sleep 0.2; done
before=$(rounds)
strace -c -f -o "$work/strace.txt" -p "$serve_pid" 2>/dev/null &
strace_pid=$!
seconds=$(awk -v n="$rounds" -v b="$baud" 'BEGIN { printf "%.0f", n * 5.8 * 9600 / b + 1 }')
sleep "$seconds"
kill -INT "$strace_pid"; wait "$strace_pid" 2>/dev/null || true
after=$(rounds)
total=$(awk '$NF == "total" { print $4 }' "$work/strace.txt")
awk -v t="$total" -v a="$before" -v b="$after" -v s="$seconds" -v baud="$baud" 'BEGIN {
  split(a, x, " "); split(b, y, " "); n = y[1] - x[1]; mean = n > 0 ? (y[2] - x[2]) / n : 0
  printf "serve on a paced %d baud line, one unit: %d system calls in %d s, %d rounds of %.2f s each: %.0f per round\n",
    baud, t, s, n, mean, (mean > 0 ? t * mean / s : 0) }'
awk '$NF != "total" && $4 ~ /^[0-9]+$/ { print $4, $NF }' "$work/strace.txt" | sort -rn | head -8 |
  awk '{ printf "  %-16s %s\n", $2, $1 }'
