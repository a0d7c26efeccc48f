# Shared by the kp36ctl tests: runs the tool (under the emulator of a cross
# build), starts and stops the simulated unit, checks outputs. Every command
# is bounded in time; servers listen on 127.0.0.1 only.
set -euo pipefail

KP36CTL=$1
read -r -a run_ctl <<<"${KP36_EMULATOR:-}"
run_ctl+=("$KP36CTL")
work=$(mktemp -d)
sim_pid=
sim_pids=()

cleanup() {
  local pid
  for pid in "${sim_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

ctl() { timeout 120 "${run_ctl[@]}" "$@"; }

# start_simulator ARGS...: kp36ctl simulate in the background, waits for its
# first line (at most 20 s) and leaves it in $sim_line. Several may run; the
# last one started is $sim_pid.
start_simulator() {
  local n=${#sim_pids[@]}
  timeout 300 "${run_ctl[@]}" simulate "$@" >"$work/sim.$n.out" 2>"$work/sim.$n.err" &
  sim_pid=$!
  sim_pids+=("$sim_pid")
  for _ in $(seq 200); do
    if [[ -s $work/sim.$n.out ]]; then
      sim_line=$(head -n 1 "$work/sim.$n.out")
      return 0
    fi
    kill -0 "$sim_pid" 2>/dev/null || fail "simulate stopped: $(cat "$work/sim.$n.err")"
    sleep 0.1
  done
  fail "simulate did not start"
}

# Stops the simulator started last.
stop_simulator() {
  kill "$sim_pid"
  wait "$sim_pid" || fail "simulate did not stop cleanly"
  sim_pids=("${sim_pids[@]:0:${#sim_pids[@]}-1}")
  sim_pid=
  if ((${#sim_pids[@]} > 0)); then sim_pid=${sim_pids[-1]}; fi
}

# The TCP port the simulator printed.
sim_port() { sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' <<<"$sim_line"; }

expect_contains() {
  local text=$1 wanted=$2
  grep -qF -- "$wanted" <<<"$text" || fail "expected '$wanted' in: $text"
}

# The data document without "更新时间" (FastWriter writes the key escaped),
# which loading a record renews.
without_update_time() { sed 's/"\\u66f4\\u65b0\\u65f6\\u95f4":"[^"]*",\{0,1\}//' "$1"; }
