#!/usr/bin/env bash
# Builds the released 32-bit ARM plug-ins in the Debian 11 build root
# (scripts/build-root.sh), with bullseye's GCC 10, glibc 2.31, jsoncpp 1.9.4
# and CMake 3.18:
#   build/release-armhf  the armhf plug-in, with the bench host and the
#                        plug-in's suites (KP36_TEST_SUITES=plugin) built
#                        against bullseye's armhf libraries
#   build/release-armel  the armel plug-in alone (KP36_PLUGIN_ONLY: Debian's
#                        registry has no bullseye armel libraries to build
#                        suites against; the armel preset tests this file)
# Both check their symbol versions against the runtime ceiling. -D options
# after the command go to both configures.
#   bash scripts/release-arm.sh [-DNAME=VALUE ...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build-root.sh ensure >/dev/null

configure_and_build() {
  local tree=$1
  shift
  local log=$tree.log
  mkdir -p "$(dirname "$tree")"
  if ! bash scripts/build-root.sh run bash -c "cmake -S . -B $tree -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKP36_WERROR=ON -DKP36_CHECK_RUNTIME_CEILING=ON $* && cmake --build $tree" >"$log" 2>&1; then
    grep -E 'error|Error' "$log" | head -n 20
    tail -n 20 "$log"
    echo "release-arm.sh: $tree failed (the whole log: $log)" >&2
    exit 1
  fi
}

configure_and_build build/release-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.toolchain.cmake \
  -DKP36_BUILD_TOOLS=OFF -DKP36_TEST_SUITES=plugin "$@"
configure_and_build build/release-armel -DCMAKE_TOOLCHAIN_FILE=cmake/armel.toolchain.cmake \
  -DKP36_PLUGIN_ONLY=ON "$@"
for arch in armhf armel; do
  echo "release-arm.sh: $PWD/build/release-$arch/plugin/kp36hw7260.so"
done
