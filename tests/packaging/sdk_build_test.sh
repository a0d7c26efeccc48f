#!/usr/bin/env bash
# An integrator's build of the plug-in alone with their host's own SDK
# (cmake/arm-sdk.toolchain.cmake, their compilers and sysroot), here with
# the Debian 11 build root standing in for the SDK: it configures with that
# root's CMake, builds, and the file passes the ELF and runtime-ceiling
# checks of the released plug-ins.
#   sdk_build_test.sh BUILD_DIR TRIPLE SYSROOT
set -euo pipefail
build=$1 triple=$2 sysroot=$3
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
start=$SECONDS

rm -rf "$build"
if ! { cmake -S "$source_dir" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/arm-sdk.toolchain.cmake" \
  -DKP36_SDK_TRIPLE="$triple" -DKP36_SDK_SYSROOT="$sysroot" -DKP36_PLUGIN_ONLY=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKP36_WERROR=ON && cmake --build "$build"; } >"$build.log" 2>&1; then
  tail -n 30 "$build.log"
  echo "sdk_build_test: the plug-in-only build with the SDK toolchain failed"
  exit 1
fi
so=$build/plugin/kp36hw7260.so
bash "$source_dir/tests/foundation/check_plugin_elf.sh" "$so"
bash "$source_dir/tests/foundation/check_runtime_ceiling.sh" "$so"
echo "sdk_build_test: $triple plug-in built with the SDK toolchain ($(cmake --version | head -n 1)) in $((SECONDS - start)) s"
