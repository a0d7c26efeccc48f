#!/usr/bin/env bash
# A plug-in-only tree for the target, configured so that neither GoogleTest
# nor pkg-config (libmodbus) can be found: it builds the plug-in, installs
# it alone into the plug-in directory, and packages it alone.
#   plugin_only_test.sh SOURCE_DIR TOOLCHAIN_FILE DEB_ARCH VERSION ELF_CHECK
set -euo pipefail
source_dir=$1 toolchain=$2 arch=$3 version=$4 elf_check=$5
source "$(dirname "$0")/lib.sh"

toolchain_args=()
if [[ -n $toolchain ]]; then toolchain_args=(-DCMAKE_TOOLCHAIN_FILE="$toolchain"); fi
if ! { cmake -S "$source_dir" -B "$work/build" "${toolchain_args[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKP36_PLUGIN_ONLY=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON &&
  cmake --build "$work/build" -j2 &&
  cmake --install "$work/build" --component plugin --strip --prefix "$work/target" &&
  cpack --config "$work/build/CPackConfig.cmake" -B "$work/packages"; } >"$work/log" 2>&1; then
  tail -n 40 "$work/log"
  fail "the plug-in-only build, install or packaging failed"
fi

installed=$(cd "$work/target" && find . -type f | sort | tr '\n' ' ')
expected="./lib/kp36/plugins/kp36hw7260.so ./share/doc/kp36hw7260-plugin/changelog.gz "
expected+="./share/doc/kp36hw7260-plugin/copyright "
[[ $installed == "$expected" ]] || fail "installed: $installed"
bash "$elf_check" "$work/target/lib/kp36/plugins/kp36hw7260.so"
packages=$(cd "$work/packages" && ls ./*.deb ./*.ddeb | sort | tr '\n' ' ')
expected="./kp36hw7260-plugin-dbgsym_${version}_${arch}.ddeb ./kp36hw7260-plugin_${version}_${arch}.deb "
[[ $packages == "$expected" ]] || fail "packages: $packages"
echo "plug-in-only $arch tree: built, installed and packaged alone in $((SECONDS - start)) s"
