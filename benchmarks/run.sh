#!/usr/bin/env bash
# Builds the benchmark preset and runs the whole suite once.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null
cmake --preset bench >/dev/null
cmake --build --preset bench --target kp36_benchmarks >/dev/null
exec build/bench/benchmarks/kp36_benchmarks --benchmark_counters_tabular=true "$@"
