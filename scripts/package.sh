#!/usr/bin/env bash
# The Debian packages of both architectures, into build/packages/:
#   kp36hw7260-plugin_VERSION_amd64.deb  kp36ctl_VERSION_amd64.deb   (native preset)
#   kp36hw7260-plugin_VERSION_armhf.deb  kp36ctl_VERSION_armhf.deb   (armhf preset)
# Installs what is missing first, configures (which takes the source revision
# anew), builds and packages each preset's tree; reuses the trees of the test
# command. KP36_JOBS sets the build's parallel jobs (default 4).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

out=build/packages
mkdir -p "$out"
for preset in native armhf; do
  echo "=== packages from the $preset preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "${KP36_JOBS:-4}" >/dev/null
  staging=$(mktemp -d "$PWD/build/cpack-$preset.XXXXXX")
  if ! cpack --config "build/$preset/CPackConfig.cmake" -B "$staging" >"$staging.log" 2>&1; then
    cat "$staging.log"
    exit 1
  fi
  mv -f "$staging"/*.deb "$out"/
  rm -rf "$staging" "$staging.log"
done

for deb in "$out"/*.deb; do
  printf '%s\n  %s\n' "$deb" "$(dpkg-deb --field "$deb" Depends)"
done
