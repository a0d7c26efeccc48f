#!/usr/bin/env bash
# Exploratory fuzzing, outside the test command: each target (or the ones
# named) runs for N minutes from a fresh random seed, printed so that a run
# can be repeated, starting from the committed corpus. New inputs go to
# build/fuzz-explore/<target>/, findings (crashes, timeouts, failed checks)
# to build/fuzz-explore/findings/. A finding is fixed and then lands as a
# regression input: copy it to fuzz/corpus/<target>/regression-<what>.<ext>,
# where the gated run of `bash scripts/test.sh` replays it every time.
#
#   bash scripts/fuzz.sh --minutes 10              every target, 10 minutes each
#   bash scripts/fuzz.sh --minutes 5 device scenario
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=5
targets=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --minutes) minutes=${2:?--minutes needs a number}; shift 2 ;;
    --minutes=*) minutes=${1#--minutes=}; shift ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[[ $minutes =~ ^[1-9][0-9]*$ ]] || { echo "fuzz.sh: --minutes must be a whole number of minutes" >&2; exit 2; }
if [[ ${#targets[@]} -eq 0 ]]; then targets=(settings command device scenario modbus_request); fi

bash scripts/setup.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

out=build/fuzz-explore
mkdir -p "$out/findings"
status=0
for target in "${targets[@]}"; do
  binary=build/fuzz/fuzz/$target
  [[ -x $binary ]] || { echo "fuzz.sh: no target $target" >&2; exit 2; }
  seed=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
  dict=()
  [[ -f fuzz/$target.dict ]] && dict=(-dict="fuzz/$target.dict")
  max_len=()
  [[ $target == device ]] && max_len=(-max_len=16384)
  mkdir -p "$out/$target"
  echo "=== $target: seed $seed, $minutes min ==="
  if ! UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$binary" -seed="$seed" \
    -max_total_time=$((minutes * 60)) -timeout=30 "${max_len[@]}" "${dict[@]}" \
    -artifact_prefix="$out/findings/$target-" -print_final_stats=1 \
    "$out/$target" "fuzz/corpus/$target" 2>"$out/$target.log"; then
    status=1
    echo "$target: finding, see $out/$target.log and $out/findings/"
  fi
  grep -E '^(INFO: Seed|Done [0-9]+ runs|stat::new_units_added)' "$out/$target.log" || true
done
exit $status
