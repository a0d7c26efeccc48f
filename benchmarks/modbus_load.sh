#!/usr/bin/env bash
# Figures of serve's Modbus TCP server through a whole serve: serve polls
# the simulated unit on a virtual cable paced at 9600 baud (real rounds of
# about 5.7 s), all on 127.0.0.1. First SECONDS with no outside master:
# the round time and serve's CPU; then SECONDS with MASTERS masters (one
# process and connection each) reading 125 registers back to back: reads
# answered, their latency (p50, p99, max) as a master sees it, serve's CPU
# added per 1,000 reads, and the round time under that load; last, mbpoll
# reading a window once a second while the rounds go on. Not a test: it
# prints figures and asserts nothing.
#   bash benchmarks/modbus_load.sh [build/native/tools/kp36ctl] [SECONDS] [MASTERS]
set -euo pipefail
cd "$(dirname "$0")/.."
ctl=${1:-build/native/tools/kp36ctl}
seconds=${2:-30}
masters=${3:-4}
# shellcheck source=benchmarks/serve_lib.sh
source benchmarks/serve_lib.sh

start_unit "$ctl" "$work/unit" --pace 9600
"$ctl" serve --port "$work/unit" --interval 0 --listen 127.0.0.1:0 --modbus-listen 127.0.0.1:0 \
  >"$work/serve.out" 2>"$work/serve.err" &
serve_pid=$!
pids+=($serve_pid)
for _ in $(seq 200); do grep -q modbus "$work/serve.out" 2>/dev/null && break; sleep 0.05; done
http_port=$(sed -n 's/.*http:\/\/127\.0\.0\.1:\([0-9]*\)\/.*/\1/p' "$work/serve.out")
modbus_port=$(sed -n 's/.*modbus tcp:\/\/127\.0\.0\.1:\([0-9]*\)\/.*/\1/p' "$work/serve.out")
metric() {
  curl -s "http://127.0.0.1:$http_port/metrics" |
    awk -v s="$1" '{ l = $1; sub(/cabinet="[^"]*",?/, "", l); sub(/\{\}/, "", l) } l == s { print $2 }'
}
hz=$(getconf CLK_TCK)
rounds() { echo "$(metric kp36_round_duration_seconds_count) $(metric kp36_round_duration_seconds_sum)"; }
mean_round() { awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " "); n = y[1] - x[1]
  if (n > 0) printf "%.3f s mean over %d rounds", (y[2] - x[2]) / n, n; else printf "no round" }'; }

# A master: reads of 125 registers from register 4 for SECONDS, back to
# back or RATE a second; the latency of each in microseconds, one a line.
master() {
  /usr/bin/python3 - "$modbus_port" "$seconds" "${1:-0}" <<'PY'
import socket, struct, sys, time
port, seconds, rate = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
s = socket.create_connection(("127.0.0.1", port))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
answer = 7 + 2 + 250
out, t, end = [], 0, time.monotonic() + seconds
while time.monotonic() < end:
    t = (t + 1) & 0xFFFF
    start = time.perf_counter()
    s.sendall(struct.pack(">HHHBBHH", t, 0, 6, 1, 3, 4, 125))
    got = b""
    while len(got) < answer:
        chunk = s.recv(answer - len(got))
        if not chunk:
            sys.exit("closed")
        got += chunk
    out.append((time.perf_counter() - start) * 1e6)
    if got[7] != 3:
        sys.exit("exception %d" % got[8])
    if rate > 0:
        time.sleep(max(0.0, 1.0 / rate - (time.perf_counter() - start)))
print("\n".join("%.1f" % v for v in out))
PY
}

for _ in $(seq 600); do [[ -n $(metric kp36_round_duration_seconds_count) ]] && [[ $(metric kp36_round_duration_seconds_count) != 0 ]] && break; sleep 0.1; done
echo "serve $(git rev-parse --short HEAD 2>/dev/null || echo '?'), $(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)"

a=$(rounds); t0=$(cpu_ticks "$serve_pid"); sleep "$seconds"; b=$(rounds); t1=$(cpu_ticks "$serve_pid")
idle_ticks=$((t1 - t0))
echo "no outside master, $seconds s: round $(mean_round "$a" "$b"); serve's CPU $(awk -v t=$idle_ticks -v hz=$hz 'BEGIN { printf "%.0f ms", 1000 * t / hz }')"

# MASTERS masters for SECONDS, at RATE reads a second each (0: back to back).
load() {
  local rate=$1 what=$2
  a=$(rounds); t0=$(cpu_ticks "$serve_pid")
  loaders=()
  for m in $(seq "$masters"); do master "$rate" >"$work/latency-$m" & loaders+=($!); done
  wait "${loaders[@]}"
  b=$(rounds); t1=$(cpu_ticks "$serve_pid")
  cat "$work"/latency-* | sort -n >"$work/latency"
  reads=$(wc -l <"$work/latency")
  echo "$masters masters reading 125 registers $what, $seconds s: $reads reads ($(awk -v n=$reads -v s=$seconds 'BEGIN { printf "%.0f", n / s }')/s)"
  awk '{ v[NR] = $1 } END { printf "  latency as a master sees it: p50 %.0f us, p99 %.0f us, max %.0f us\n", v[int(NR * 0.5)], v[int(NR * 0.99)], v[NR] }' "$work/latency"
  awk -v t=$((t1 - t0)) -v i=$idle_ticks -v hz=$hz -v n="$reads" 'BEGIN {
    printf "  serve CPU %.0f ms (%.0f ms without masters): %.1f ms added per 1,000 reads\n", 1000 * t / hz, 1000 * i / hz, 1000 * (t - i) / hz / n * 1000 }'
  echo "  round under that load: $(mean_round "$a" "$b"); abandoned rounds so far: $(metric 'kp36_rounds_total{result="abandoned"}')"
}
load 0 "back to back"
load 50 "50 times a second each"
echo "  $(metric 'kp36_modbus_server_requests_total{function="03",result="ok"}') reads answered ok in all"

echo "mbpoll once a second for 12 s (a window of line B, registers 74-143) while rounds go on:"
a=$(rounds)
mbpoll -0 -1 -p "$modbus_port" -r 74 -c 4 127.0.0.1 | sed -n '/^\[/p' | sed 's/^/  /'
for _ in $(seq 11); do sleep 1; mbpoll -0 -1 -p "$modbus_port" -r 74 -c 70 127.0.0.1 >/dev/null && printf '.'; done
echo
b=$(rounds)
echo "  round meanwhile: $(mean_round "$a" "$b")"
