#!/usr/bin/env bash
# The whole test suite, in stages that stop at the first failure, cheapest
# first:
#   format   clang-format over the tracked C and C++ sources (no change
#            allowed: the committed .clang-format is the layout)
#   native   x86_64, with its Debian packages built, unpacked and run
#   release  the released 32-bit ARM plug-ins, built in the Debian 11 root
#            (scripts/release-arm.sh) and packaged, lintian-clean: the armhf
#            plug-in's suites under
#            qemu-arm on Debian 11's armhf runtime (jsoncpp 1.9.4), the
#            runtime ceiling of both files, and a plug-in-only build with
#            a host SDK's toolchain file (the root standing in for the SDK)
#   armhf    32-bit ARM, tests under qemu-arm; its Debian packages, and a
#            plug-in-only tree installed for the target; then the loaded
#            plug-in's suite against the released armhf file on Debian 12's
#            armhf runtime (jsoncpp 1.9.5)
#   armel    the soft-float ABI: the plug-in's suites under qemu-arm on
#            Debian 12's armel runtime, loading the released armel file
#   asan     x86_64 under AddressSanitizer + UndefinedBehaviorSanitizer,
#            halting on the first report (options in CMakePresets.json)
#   tsan     x86_64 under ThreadSanitizer: the whole suite, so that every
#            test that starts a thread (the concurrent document reader, the
#            virtual cable, the unit servers) is covered whatever its name
#   fuzz     the libFuzzer targets, each a reproducible run: the committed
#            corpus replayed, then a fixed count of executions from a fixed
#            seed (longer exploration: scripts/fuzz.sh)
#   memcheck kp36ctl demo under valgrind memcheck
# Every step is bounded; on 2 cores the whole command takes well under the
# CI limit.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# Builds and test runs take every core of the machine they run on.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}

check_format() {
  local start=$SECONDS
  echo "=== format ==="
  git ls-files -z '*.cpp' '*.h' '*.c' '*.cc' | xargs -0 clang-format --dry-run -Werror
  echo "=== format: clean in $((SECONDS - start)) s ==="
}

run_preset() {
  local preset=$1
  local start=$SECONDS
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
  echo "=== $preset: passed in $((SECONDS - start)) s ==="
}

# One line per fuzz target: executions, time and new inputs of its run.
fuzz_summary() {
  local log=build/fuzz/Testing/Temporary/LastTest.log
  [[ -f $log ]] || return 0
  awk '
    / Testing: fuzz_/ { name = $NF; sub(/^fuzz_/, "", name) }
    /^INFO: Seed: / { seed[name] = $3 }
    /^Done [0-9]+ runs in/ { runs[name] = $2; secs[name] = $5 }
    /stat::new_units_added:/ { added[name] = $2 }
    END { for (n in runs) printf "fuzz %-9s seed %s, %8d executions in %3d s, %d new inputs\n", n, seed[n], runs[n], secs[n], added[n] }
  ' "$log" | sort
}

# kp36ctl demo under memcheck: no invalid access and no definite leak, over
# completed rounds and rounds abandoned to every kind of line fault.
memcheck_demo() {
  local ctl=build/native/tools/kp36ctl
  local log=build/memcheck-demo.log
  echo "=== memcheck ==="
  if [[ ! -x $ctl ]]; then
    echo "memcheck: skipped, $ctl is not built in this tree"
    return 0
  fi
  if ! valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
    --errors-for-leak-kinds=definite --show-leak-kinds=definite --track-origins=yes -q \
    "$ctl" demo --rounds 8 --out build/memcheck-demo \
    --fault bad-crc@3 --fault short@70 --fault exception@140 --fault no-answer@200 \
    --fault delay@265 --delay-ms 1500 >"$log" 2>&1; then
    cat "$log"
    echo "memcheck: kp36ctl demo failed under valgrind"
    return 1
  fi
  grep '^round ' "$log"
  echo "=== memcheck: kp36ctl demo clean (no invalid access, no definite leak) ==="
}

# The released plug-ins, each from its build root, in the suites of the
# runtimes they claim.
release_armhf=$PWD/build/release-armhf/plugin/kp36hw7260.so
release_armel=$PWD/build/release-armel/plugin/kp36hw7260.so

release_stage() {
  local start=$SECONDS
  echo "=== release ==="
  bash scripts/release-arm.sh --package
  bash tests/packaging/lintian_test.sh build/release-packages
  bash scripts/build-root.sh run bash -c "cd build/release-armhf &&
    ctest -j $CTEST_PARALLEL_LEVEL --timeout 600 --output-on-failure --no-tests=error" |
    grep -vE '^ +(Start|[0-9]+/[0-9]+ Test)'
  bash tests/foundation/check_plugin_elf.sh "$release_armel"
  bash tests/foundation/check_runtime_ceiling.sh "$release_armel"
  bash scripts/build-root.sh run bash tests/packaging/sdk_build_test.sh build/sdk-armhf \
    arm-linux-gnueabihf /
  echo "=== release: passed in $((SECONDS - start)) s ==="
}

# The loaded plug-in's suite of a tree, against another file.
run_loaded_plugin() {
  local preset=$1 plugin=$2
  local start=$SECONDS
  echo "=== $preset, loading $plugin ==="
  KP36_PLUGIN_UNDER_TEST=$plugin ctest --preset "$preset" -L loaded_plugin
  echo "=== $preset with the released file: passed in $((SECONDS - start)) s ==="
}

check_format
run_preset native
release_stage
run_preset armhf
run_loaded_plugin armhf "$release_armhf"
(
  export KP36_PLUGIN_UNDER_TEST=$release_armel
  run_preset armel
)
run_preset asan
run_preset tsan
run_preset fuzz
fuzz_summary
memcheck_demo
