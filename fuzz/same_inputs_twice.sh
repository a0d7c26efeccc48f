#!/usr/bin/env bash
# Runs a fuzz target twice as the gated run does (same seed, same count,
# fresh work folder, addresses not randomised) and fails unless both runs
# kept the same new inputs: a gated run that cannot be repeated would let a
# submission fail on a finding that has nothing to do with it.
#   same_inputs_twice.sh BINARY CORPUS WORK SEED RUNS
set -euo pipefail
binary=$1 corpus=$2 work=$3 seed=$4 runs=$5
listing() {
  rm -rf "$work" && mkdir -p "$work"
  setarch "$(uname -m)" -R "$binary" -seed="$seed" -runs="$runs" -reload=0 "$work" "$corpus" \
    >"$work.log" 2>&1 || { cat "$work.log"; exit 1; }
  ls "$work" | sort | md5sum
}
first=$(listing)
second=$(listing)
echo "run 1: $first"
echo "run 2: $second"
[[ $first == "$second" ]] || { echo "two runs of seed $seed kept different inputs"; exit 1; }
echo "seed $seed, $runs executions: the same $(ls "$work" | wc -l) new inputs in both runs"
