#!/usr/bin/env bash
# The Debian packages, into build/packages/:
#   kp36hw7260-plugin_VERSION_ARCH.deb  (amd64, armhf, armel)
#   kp36ctl_VERSION_ARCH.deb            (amd64, armhf)
#   and the -dbgsym package (.ddeb) of each
# The armhf and armel plug-ins are the released ones, built in the Debian 11
# root for the oldest runtime they claim (scripts/release-arm.sh).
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
# The released ARM plug-ins come from the Debian 11 root, not from this
# machine's toolchain: the armhf one replaces the tree's.
rm -f "$out"/kp36hw7260-plugin_*_armhf.deb "$out"/kp36hw7260-plugin-dbgsym_*_armhf.ddeb
log=build/package-release.log
if ! bash scripts/release-arm.sh --package "$@" >"$log" 2>&1; then
  tail -n 40 "$log"
  echo "package.sh: the released ARM plug-in packages failed (the whole log: $log)" >&2
  exit 1
fi
cp -f build/release-packages/*.deb build/release-packages/*.ddeb "$out"/
ls -1 "$PWD/$out"/*.deb "$PWD/$out"/*.ddeb
