#!/usr/bin/env bash
# The Debian packages of both architectures, into build/packages/:
#   kp36hw7260-plugin_VERSION_ARCH.deb  kp36ctl_VERSION_ARCH.deb        (amd64 and armhf)
#   kp36hw7260-plugin-dbgsym_VERSION_ARCH.ddeb  kp36ctl-dbgsym_VERSION_ARCH.ddeb
# Installs what packaging needs (scripts/setup.sh --package), then for each
# architecture configures a tree of its own without the tests (configuring
# takes the source revision anew), builds the plug-in and kp36ctl, and
# packages them. Prints the packages' paths. KP36_JOBS sets the build's
# parallel jobs (default 4); -D options after the command go to CMake (such
# as -DKP36_MAINTAINER="NAME <MAIL>" -DKP36_HOMEPAGE=URL).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --package

out=build/packages
mkdir -p "$out"
rm -f "$out"/*.deb "$out"/*.ddeb
for arch in native armhf; do
  tree=build/package-$arch
  toolchain=()
  if [[ $arch == armhf ]]; then toolchain=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/armhf.toolchain.cmake"); fi
  log=build/package-$arch.log
  if ! { cmake -S . -B "$tree" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKP36_BUILD_TESTS=OFF -DKP36_BUILD_BENCHMARKS=OFF "$@" &&
    cmake --build "$tree" -j "${KP36_JOBS:-4}" &&
    cpack --config "$tree/CPackConfig.cmake" -B "$tree/cpack"; } >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "package.sh: the $arch packages failed (the whole log: $log)" >&2
    exit 1
  fi
  mv -f "$tree"/cpack/*.deb "$tree"/cpack/*.ddeb "$out"/
done
ls -1 "$PWD/$out"/*.deb "$PWD/$out"/*.ddeb
