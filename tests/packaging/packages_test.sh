#!/usr/bin/env bash
# The Debian packages of a build tree, as an integrator gets them: built by
# cpack, their control fields and contents, unpacked into a scratch root,
# and the unpacked kp36ctl run from there against the unpacked plug-in
# (under the emulator for a cross build).
#   packages_test.sh BUILD_DIR DEB_ARCH VERSION BUILT_PLUGIN ELF_CHECK
set -euo pipefail
build=$1 arch=$2 version=$3 built_plugin=$4 elf_check=$5
read -r -a emulator <<<"${KP36_EMULATOR:-}"
source "$(dirname "$0")/lib.sh"

cpack --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
plugin_deb=$work/packages/kp36hw7260-plugin_${version}_${arch}.deb
ctl_deb=$work/packages/kp36ctl_${version}_${arch}.deb
[[ -f $plugin_deb && -f $ctl_deb ]] || fail "expected two packages, got: $(ls "$work/packages")"
echo "packages built in $((SECONDS - start)) s"

field() { dpkg-deb --field "$1" "$2"; }
# The package names of a Depends field, sorted, without versions.
depends_names() { field "$1" Depends | tr ',' '\n' | sed -E 's/^ *([^ ]+).*/\1/' | sort | tr '\n' ' '; }
contents() { dpkg-deb --contents "$1" | awk '$1 !~ /^d/ {print $NF}' | sort | tr '\n' ' '; }

for deb in "$plugin_deb" "$ctl_deb"; do
  [[ $(field "$deb" Architecture) == "$arch" ]] || fail "$deb: Architecture $(field "$deb" Architecture)"
  [[ $(field "$deb" Version) == "$version" ]] || fail "$deb: Version $(field "$deb" Version)"
done

# The plug-in alone, needing the C++ runtime only; the tool needs its
# libraries as packaged and the plug-in of exactly its own version.
[[ $(contents "$plugin_deb") == "./usr/lib/kp36/plugins/kp36hw7260.so " ]] ||
  fail "plug-in package holds: $(contents "$plugin_deb")"
[[ $(depends_names "$plugin_deb") == "libc6 libgcc-s1 libstdc++6 " ]] ||
  fail "plug-in package depends on: $(field "$plugin_deb" Depends)"
expected_files="./usr/bin/kp36ctl ./usr/lib/kp36/libkp36bench.so ./usr/share/doc/kp36ctl/README.md "
expected_files+="./usr/share/kp36/scenarios/default.json ./usr/share/kp36/scenarios/moving.json "
[[ $(contents "$ctl_deb") == "$expected_files" ]] || fail "kp36ctl package holds: $(contents "$ctl_deb")"
[[ $(depends_names "$ctl_deb") == "kp36hw7260-plugin libc6 libcpp-httplib0.11 libgcc-s1 libjsoncpp25 libmodbus5 libstdc++6 " ]] ||
  fail "kp36ctl package depends on: $(field "$ctl_deb" Depends)"
field "$ctl_deb" Depends | grep -qF "kp36hw7260-plugin (= $version)" ||
  fail "kp36ctl must depend on the plug-in of version $version: $(field "$ctl_deb" Depends)"

root=$work/root
dpkg -x "$plugin_deb" "$root"
dpkg -x "$ctl_deb" "$root"
plugin=$root/usr/lib/kp36/plugins/kp36hw7260.so
ctl=$root/usr/bin/kp36ctl

# The files are of the package's architecture.
case $arch in
  amd64) machine="Advanced Micro Devices X86-64" ;;
  armhf) machine="ARM" ;;
  *) fail "no machine known for $arch" ;;
esac
for file in "$plugin" "$ctl" "$root/usr/lib/kp36/libkp36bench.so"; do
  [[ $(readelf -h "$file" | sed -nE 's/^ *Machine: *//p') == "$machine" ]] || fail "$file is not $machine"
done
# The unpacked tool takes its bench host library from the unpacked tree.
[[ $(readelf -d "$ctl" | sed -nE 's/.*\((RUNPATH|RPATH)\).*\[(.*)\]/\2/p') == '$ORIGIN/../lib/kp36' ]] ||
  fail "kp36ctl's library path: $(readelf -d "$ctl" | grep -E 'RUNPATH|RPATH')"

bash "$elf_check" "$plugin"

# What readelf reads from the installed file, and what --version says.
notes=$(readelf -n "$plugin")
build_id=$(sed -nE 's/^ *Build ID: ([0-9a-f]+)$/\1/p' <<<"$notes")
metadata=$(sed -nE 's/^ *Packaging Metadata: //p' <<<"$notes")
revision=$(sed -nE 's/.*"revision":"([^"]*)".*/\1/p' <<<"$metadata")
[[ -n $build_id && -n $revision ]] || fail "readelf -n shows no build id or revision: $notes"
grep -qF "\"version\":\"$version\"" <<<"$metadata" || fail "note version: $metadata"
grep -qF "\"architecture\":\"$arch\"" <<<"$metadata" || fail "note architecture: $metadata"
# Stripping for the package keeps the build id: the host's file names its build tree.
[[ $(readelf -n "$built_plugin" | sed -nE 's/^ *Build ID: //p') == "$build_id" ]] ||
  fail "the packaged plug-in's build id differs from the built one"

run() { (cd "$work" && timeout 120 "${emulator[@]}" "$ctl" "$@"); }
version_out=$(run --version)
expected="kp36ctl $version, revision $revision, build id "
[[ $(head -n 1 <<<"$version_out") == "$expected"* ]] || fail "tool line: $version_out"
expected="plug-in $(realpath "$plugin"): kp36hw7260-plugin $version, "
expected+="revision $revision, build id $build_id"
[[ $(sed -n 2p <<<"$version_out") == "$expected" ]] || fail "plug-in line: $version_out (expected $expected)"
[[ $(run --version --plugin "$plugin" | sed -n 2p) == "plug-in $plugin: "* ]] ||
  fail "--version --plugin names another file"

demo_out=$(run demo --rounds 1 --out "$work/demo")
grep -qF "round 1: completed" <<<"$demo_out" || fail "installed demo: $demo_out"
grep -qF "active alarms: 2 of 84" <<<"$demo_out" || fail "installed demo: $demo_out"
[[ $(wc -l <"$work/demo/alarms.jsonl") -eq 84 ]] || fail "installed demo: expected 84 alarm reports"
echo "$arch packages: fields, contents and dependencies as expected; installed kp36ctl identifies and polls the installed plug-in (build id $build_id)"
