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
# Both check their symbol versions against the runtime ceiling. With
# --package, the plug-in packages of both (and their -dbgsym packages) go
# to build/release-packages/, made by this machine's cpack from the trees
# as built (the root's CPack predates the scripts that strip the compiler's
# note and repack the debug symbols). -D options go to both configures.
#   bash scripts/release-arm.sh [--package] [-DNAME=VALUE ...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build-root.sh ensure >/dev/null
package=false
if [[ ${1:-} == --package ]]; then
  package=true
  shift
fi

# The trees regenerate only here, by the root's CMake: this machine's cpack
# must not regenerate them with its own CMake when it packages them.
configure_and_build() {
  local tree=$1
  shift
  local log=$tree.log
  mkdir -p "$(dirname "$tree")"
  if ! bash scripts/build-root.sh run cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKP36_WERROR=ON -DKP36_CHECK_RUNTIME_CEILING=ON -DCMAKE_SUPPRESS_REGENERATION=ON "$@" >"$log" 2>&1 ||
    ! bash scripts/build-root.sh run cmake --build "$tree" >>"$log" 2>&1; then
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
if $package; then
  # The trees name the root's CMake templates; this machine's stand in.
  cmake_root=$(cmake --system-information 2>/dev/null | sed -nE 's/^CMAKE_ROOT "(.*)"$/\1/p')
  out=build/release-packages
  rm -rf "$out" && mkdir -p "$out"
  for arch in armhf armel; do
    tree=build/release-$arch
    if ! cpack --config "$tree/CPackConfig.cmake" -B "$tree/cpack" \
      -D CPACK_PACKAGE_DESCRIPTION_FILE="$cmake_root/Templates/CPack.GenericDescription.txt" \
      >"$tree-cpack.log" 2>&1; then
      tail -n 30 "$tree-cpack.log"
      echo "release-arm.sh: packaging $tree failed (the whole log: $tree-cpack.log)" >&2
      exit 1
    fi
    mv -f "$tree"/cpack/*.deb "$tree"/cpack/*.ddeb "$out"/
  done
  ls -1 "$PWD/$out"/*
fi
