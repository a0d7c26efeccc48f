#!/usr/bin/env bash
# The Debian packages of a build tree, as an integrator gets them: built by
# cpack, their control fields and contents, their debug symbols packages,
# unpacked into a scratch root, and the unpacked kp36ctl run from there
# against the unpacked plug-in (under the emulator for a cross build). The
# packages stay in PACKAGES_DIR for the tests that check them further.
#   packages_test.sh BUILD_DIR DEB_ARCH VERSION BUILT_PLUGIN ELF_CHECK PACKAGES_DIR
set -euo pipefail
build=$1 arch=$2 version=$3 built_plugin=$4 elf_check=$5 packages=$6
read -r -a emulator <<<"${KP36_EMULATOR:-}"
source "$(dirname "$0")/lib.sh"

rm -rf "$packages"
cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
mkdir -p "$packages"
mv "$work"/cpack/*.deb "$work"/cpack/*.ddeb "$packages"/
plugin_deb=$packages/kp36hw7260-plugin_${version}_${arch}.deb
ctl_deb=$packages/kp36ctl_${version}_${arch}.deb
plugin_dbgsym=$packages/kp36hw7260-plugin-dbgsym_${version}_${arch}.ddeb
ctl_dbgsym=$packages/kp36ctl-dbgsym_${version}_${arch}.ddeb
[[ $(ls "$packages" | wc -l) -eq 4 && -f $plugin_deb && -f $ctl_deb && -f $plugin_dbgsym && -f $ctl_dbgsym ]] ||
  fail "expected two packages and their -dbgsym packages, got: $(ls "$packages")"
echo "packages built in $((SECONDS - start)) s"

field() { dpkg-deb --field "$1" "$2"; }
# The package names of a Depends field, sorted, without versions.
depends_names() { field "$1" Depends | tr ',' '\n' | sed -E 's/^ *([^ ]+).*/\1/' | sort | tr '\n' ' '; }
contents() { dpkg-deb --contents "$1" | awk '$1 !~ /^d/ {print $NF}' | LC_ALL=C sort | tr '\n' ' '; }

for deb in "$plugin_deb" "$ctl_deb"; do
  [[ $(field "$deb" Architecture) == "$arch" ]] || fail "$deb: Architecture $(field "$deb" Architecture)"
  [[ $(field "$deb" Version) == "$version" ]] || fail "$deb: Version $(field "$deb" Version)"
done

# The plug-in alone, needing the C++ runtime only; the tool needs its
# libraries as packaged and the plug-in of exactly its own version.
expected_files="./usr/lib/kp36/plugins/kp36hw7260.so ./usr/share/doc/kp36hw7260-plugin/changelog.gz "
expected_files+="./usr/share/doc/kp36hw7260-plugin/copyright "
[[ $(contents "$plugin_deb") == "$expected_files" ]] || fail "plug-in package holds: $(contents "$plugin_deb")"
[[ $(depends_names "$plugin_deb") == "libc6 libgcc-s1 libstdc++6 " ]] ||
  fail "plug-in package depends on: $(field "$plugin_deb" Depends)"
# The alert rules are whatever deploy/prometheus/ holds; the rest is fixed.
expected_files="./etc/kp36/cabinet.json ./lib/systemd/system/kp36ctl-serve@.service ./usr/bin/kp36ctl "
expected_files+="./usr/lib/kp36/libkp36bench.so ./usr/lib/sysusers.d/kp36ctl.conf "
expected_files+="./usr/share/bash-completion/completions/kp36ctl ./usr/share/doc/kp36ctl/README.md "
expected_files+="./usr/share/doc/kp36ctl/changelog.gz ./usr/share/doc/kp36ctl/copyright "
for guide in design.md install.md kp36ctl.md performance.md serve-fresh.png serve-no-data.png \
  serve-overview-1366.png serve-overview-390.png serve-stale.png serve-trouble.png serve.md \
  testing.md; do
  expected_files+="./usr/share/doc/kp36ctl/docs/$guide "
done
expected_files+="./usr/share/doc/kp36ctl/examples/cabinet.json ./usr/share/doc/kp36ctl/sim/SCENARIO.md "
expected_files+="./usr/share/kp36/scenarios/default.json "
expected_files+="./usr/share/kp36/scenarios/moving.json "
expected_files+="./usr/share/kp36ctl/monitoring/kp36-cabinet.json ./usr/share/man/man1/kp36ctl.1.gz "
[[ $(contents "$ctl_deb" | tr ' ' '\n' | grep -v '^./usr/share/kp36ctl/monitoring/.*\.yml$' | tr '\n' ' ') == "$expected_files" ]] ||
  fail "kp36ctl package holds: $(contents "$ctl_deb")"
[[ $(dpkg-deb --ctrl-tarfile "$ctl_deb" | tar -xO ./conffiles) == "/etc/kp36/cabinet.json" ]] ||
  fail "kp36ctl's conffiles: $(dpkg-deb --ctrl-tarfile "$ctl_deb" | tar -xO ./conffiles)"
expected_depends="kp36hw7260-plugin libc6 libgcc-s1 libjsoncpp25 "
expected_depends+="libmodbus5 libstdc++6 libsystemd0 systemd zlib1g "
[[ $(depends_names "$ctl_deb") == "$expected_depends" ]] ||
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

# Shipped stripped, without the compilers' .comment, as Debian hardens a
# build (full RELRO, immediate binding, stack protector, fortified calls);
# each file's debug information is in its -dbgsym package under its build id.
dbgroot=$work/dbgsym
dpkg -x "$plugin_dbgsym" "$dbgroot"
dpkg -x "$ctl_dbgsym" "$dbgroot"
for file in "$plugin" "$ctl" "$root/usr/lib/kp36/libkp36bench.so"; do
  sections=$(readelf -S -W "$file")
  ! grep -qE ' \.(comment|debug_info|symtab) ' <<<"$sections" || fail "$file keeps .comment, debug info or symbols"
  readelf -l -W "$file" | grep -q GNU_RELRO || fail "$file: no RELRO segment"
  readelf -d -W "$file" | grep -qE 'FLAGS.*BIND_NOW|FLAGS_1.*NOW' || fail "$file: not bound at load time"
  symbols=$(readelf --dyn-syms -W "$file")
  grep -q '__stack_chk_fail' <<<"$symbols" || fail "$file: no stack protector"
  grep -qE '__[a-z_]+_chk@' <<<"$symbols" || fail "$file: no fortified calls"
  id=$(readelf -n "$file" | sed -nE 's/^ *Build ID: ([0-9a-f]+)$/\1/p')
  debug=$dbgroot/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  [[ -f $debug ]] || fail "$file: no debug file for build id $id in the -dbgsym packages"
  [[ $(readelf -n "$debug" 2>/dev/null | sed -nE 's/^ *Build ID: ([0-9a-f]+)$/\1/p') == "$id" ]] ||
    fail "$debug carries another build id"
  readelf -S -W "$debug" | grep -q ' \.debug_info ' || fail "$debug holds no debug information"
done
[[ $(find "$dbgroot/usr/lib/debug" -name '*.debug' | wc -l) -eq 3 ]] ||
  fail "the -dbgsym packages hold: $(find "$dbgroot" -type f)"
# gdb finds them by the build id: a function of the shipped tool gets its
# source line only with the -dbgsym packages' folder as debug directory.
if [[ $arch == "$(dpkg --print-architecture)" ]]; then
  where() { gdb -nx -batch "$@" -ex "file $ctl" -ex 'info line kp36ctl::serve::Run' 2>&1; }
  grep -q '^Line [0-9]* of "./tools/serve/serve.cpp"' <<<"$(where -ex "set debug-file-directory $dbgroot/usr/lib/debug")" ||
    fail "gdb finds no debug information for kp36ctl: $(where -ex "set debug-file-directory $dbgroot/usr/lib/debug")"
  ! grep -q '^Line [0-9]* of' <<<"$(where)" || fail "the shipped kp36ctl carries its own line information"
fi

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
