# What the serve scripts share (sourced, not run): a work folder and the
# processes they start, both gone when the script ends, and readings of a
# running process.
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
rss_kib() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# The HTTP port serve printed into FILE once it listens.
port_of() {
  for _ in $(seq 200); do grep -q http "$1" 2>/dev/null && break; sleep 0.05; done
  sed -n 's/.*127\.0\.0\.1:\([0-9]*\)\/.*/\1/p' "$1"
}
# The simulated unit on a pseudo-terminal at PATH (more simulate options
# after it), started in the background; returns once the device is there.
start_unit() { # CTL PATH [SIMULATE-OPTIONS...]
  local ctl=$1 path=$2
  shift 2
  "$ctl" simulate --pty "$path" "$@" >"$path.sim.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [[ -e $path ]] && break; sleep 0.05; done
}
