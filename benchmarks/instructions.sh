#!/usr/bin/env bash
# Instructions of one polling round (plug-in and bench host, answers
# replayed: no simulated unit inside the span), one rebuild of the data
# document, one command 801 and one metrics render, counted
#   armhf:  under qemu-arm with a small TCG counting plug-in
#           (benchmarks/qemu_count_plugin.c) that counts between the
#           driver's marker calls;
#   x86_64: under callgrind, collecting inside the same span function.
# Counts are of the code as built here (Release); they hold under load,
# where times on a shared machine do not. Not a test: it prints figures.
#   bash benchmarks/instructions.sh [SPANS]   (default 20 of each)
set -euo pipefail
cd "$(dirname "$0")/.."
spans=${1:-20}
# armhf: the driver alone (no Google Benchmark for armhf), optimised as the
# benchmark preset is; x86_64: the benchmark preset itself.
arm_dir=build/armhf-count
x86_dir=build/benchmarks
cmake -S . -B "$arm_dir" -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.toolchain.cmake \
  -DCMAKE_BUILD_TYPE=Release -DKP36_BUILD_TESTS=OFF -DKP36_BUILD_TOOLS=ON -DKP36_BUILD_BENCHMARKS=ON \
  -DKP36_INSTRUCTION_DRIVER_ONLY=ON >/dev/null
cmake --build "$arm_dir" --target kp36_instructions -j4 >/dev/null
cmake --preset benchmarks >/dev/null
cmake --build --preset benchmarks --target kp36_instructions kp36ctl >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -shared -fPIC -O2 -Wall -Wextra -Werror benchmarks/qemu_count_plugin.c -o "$work/count.so"

per_span() { awk -v n="$1" -v k="$2" 'BEGIN { printf "%.0f", n / k }'; }

kinds=(round rebuild 801 metrics)
names=("per round" "per rebuild" "per 801" "per metrics render")
for i in "${!kinds[@]}"; do
  kind=${kinds[$i]}
  line=$(qemu-arm -L "${KP36_ARMHF_SYSROOT:-/}" -plugin "$work/count.so" -d plugin \
    "$arm_dir/benchmarks/kp36_instructions" "$kind" "$spans" 2>&1 | grep '^counted' || true)
  read -r _ total _ _ counted _ <<<"$line"
  if [[ -z ${total:-} || ${counted:-0} != "$spans" ]]; then
    echo "armhf: $kind not counted (${line:-no output})"
  else
    echo "armhf: $(per_span "$total" "$spans") instructions ${names[$i]}"
    [[ $kind == round ]] && arm_round=$(per_span "$total" "$spans")
  fi
done
# The link's own instructions per read: the bench host's RTU link to the
# simulated unit on a virtual serial line, the unit in a process of its own.
"$x86_dir/tools/kp36ctl" simulate --pty "$work/unit" >/dev/null 2>&1 &
unit_pid=$!
for _ in $(seq 100); do [[ -e $work/unit ]] && break; sleep 0.05; done
valgrind --tool=callgrind --toggle-collect=kp36_counted_span --callgrind-out-file="$work/link.cg" \
  "$x86_dir/benchmarks/kp36_instructions" link "$spans" "$work/unit" >/dev/null 2>&1 || true
kill "$unit_pid"; wait "$unit_pid" 2>/dev/null || true
link_total=$(awk '/^summary:/ { print $2 }' "$work/link.cg" 2>/dev/null || true)
for i in "${!kinds[@]}"; do
  kind=${kinds[$i]}
  valgrind --tool=callgrind --toggle-collect=kp36_counted_span \
    --callgrind-out-file="$work/$kind.cg" "$x86_dir/benchmarks/kp36_instructions" "$kind" "$spans" \
    >/dev/null 2>&1
  total=$(awk '/^summary:/ { print $2 }' "$work/$kind.cg")
  echo "x86_64: $(per_span "$total" "$spans") instructions ${names[$i]}"
  if [[ $kind == round ]]; then
    # The plug-in's own share: what the host's calls into the device cost,
    # less the host's own callbacks inside them (the alarm service, read
    # requests), which are the bench host's.
    inclusive() { callgrind_annotate --inclusive=yes "$work/round.cg" 2>/dev/null |
      awk -v f="$1" 'index($0, f) { gsub(",", "", $1); print $1; exit }'; }
    device=$(inclusive 'KP36HW7260::process_payload(')
    alarms=$(inclusive 'SMDVDevice::CheckThresholdBool(')
    reads=$(inclusive 'SPModbus::modbus_read_registers(')
    own=$(( ${device:-0} - ${alarms:-0} - ${reads:-0} ))
    echo "x86_64: $(per_span "$own" "$spans") instructions per round of the plug-in's own" \
      "($(awk -v a="$own" -v b="$total" 'BEGIN { printf "%.0f", 100 * a / b }') % of the round;" \
      "the rest is the bench host: its alarm service alone $(per_span "${alarms:-0}" "$spans"))"
  fi
done
if [[ -n ${link_total:-} ]]; then
  echo "x86_64: $(per_span "$link_total" "$spans") instructions per read of the link (RTU, user space)"
else
  echo "x86_64: the link's reads not counted"
fi
# A 32-bit ARM core of the monitoring host at about 5e8 instructions a
# second, one round of a cabinet every 5.717 s (the line at 9600 baud).
if [[ -n ${arm_round:-} ]]; then
  echo "cabinets per ARM core at 5e8 instructions/s: $(awk -v r="$arm_round" 'BEGIN { printf "%.0f", 5e8 * 5.717 / r }') (the round alone)"
fi
