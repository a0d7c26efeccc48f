#!/usr/bin/env bash
# The main job: builds what is missing and runs the demo of the plug-in
# against the simulated unit. It installs and builds only the plug-in and
# kp36ctl (in build/demo, without the tests), not the test, cross, fuzz or
# benchmark toolchains.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --demo >/dev/null
cmake --preset native -B build/demo -DKP36_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo --target kp36ctl --parallel "$(nproc)" >/dev/null
exec build/demo/tools/kp36ctl demo "$@"
