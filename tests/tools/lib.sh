# Shared by the kp36ctl tests: runs the tool (under the emulator of a cross
# build), starts and stops the simulated unit, checks outputs. Every command
# is bounded in time; servers listen on 127.0.0.1 only.
set -euo pipefail

KP36CTL=$1
read -r -a run_ctl <<<"${KP36_EMULATOR:-}"
run_ctl+=("$KP36CTL")
work=$(mktemp -d)
# What the kp36ctl runs that failed said, apart from $work (whose files
# some scripts compare): shown when the script fails, for a failure that
# its own check does not name (a command stopped by `set -e`).
notes=$(mktemp -d)
sim_pid=
sim_pids=()
reported=

show_failed_runs() {
  [[ -s $notes/failed ]] || return 0
  echo "kp36ctl runs that failed (expected ones too), the latest last:" >&2
  tail -n 30 "$notes/failed" >&2
}

cleanup() {
  local rc=$? pid
  if ((rc != 0 && rc != 77)) && [[ -z $reported ]]; then
    echo "FAIL: $(basename "$0") stopped with exit status $rc" >&2
    show_failed_runs
  fi
  for pid in "${sim_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work" "$notes"
}
trap cleanup EXIT

fail() {
  reported=1
  echo "FAIL: $*" >&2
  show_failed_runs
  exit 1
}

# A command of the script itself that failed unchecked (`set -e` stops the
# script there): named with its line and exit status.
on_error() {
  reported=1
  echo "FAIL: $(basename "$0") line $2 exited with $1: $(sed -n "$2{s/^ *//;p}" "$0")" >&2
  show_failed_runs
}
trap 'on_error $? $LINENO' ERR

# kp36ctl, at most 120 s; a failed run leaves its arguments, exit status,
# time taken and the end of its standard error in the notes. Its standard
# error is passed on once it has ended.
ctl() {
  local rc=0 started=$SECONDS err
  err=$(mktemp -p "$notes")
  timeout 120 "${run_ctl[@]}" "$@" 2>"$err" || rc=$?
  cat "$err" >&2
  if ((rc != 0)); then
    {
      echo "kp36ctl $* exited with $rc after $((SECONDS - started)) s$( ((rc != 124)) || echo ' (stopped at 120 s)'):"
      tail -n 5 "$err" | sed 's/^/  /'
    } >>"$notes/failed"
  fi
  rm -f "$err"
  return "$rc"
}

# start_simulator ARGS...: kp36ctl simulate in the background, waits for its
# first line, whole (at most 20 s: a file that is no longer empty may hold
# only the beginning of the line being written), and leaves it in
# $sim_line. Several may run; the last one started is $sim_pid.
start_simulator() {
  local n=${#sim_pids[@]}
  timeout 300 "${run_ctl[@]}" simulate "$@" >"$work/sim.$n.out" 2>"$work/sim.$n.err" &
  sim_pid=$!
  sim_pids+=("$sim_pid")
  for _ in $(seq 200); do
    if (($(wc -l <"$work/sim.$n.out") > 0)); then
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
