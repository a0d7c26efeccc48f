#!/usr/bin/env bash
# The main job: builds what is missing and runs the demo of the plug-in
# against the simulated unit.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null
cmake --preset native >/dev/null
cmake --build --preset native >/dev/null
exec build/native/tools/kp36ctl demo "$@"
