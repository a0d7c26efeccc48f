#!/usr/bin/env bash
# Builds the benchmark preset and runs the whole suite once.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null
cmake --preset benchmarks >/dev/null
cmake --build --preset benchmarks --target kp36_benchmarks >/dev/null
exec build/benchmarks/benchmarks/kp36_benchmarks --benchmark_counters_tabular=true "$@"
