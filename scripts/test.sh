#!/usr/bin/env bash
# The whole test suite, in stages. First the two that answer fast, one
# after the other; the command stops there when either fails:
#   format       clang-format over the tracked C and C++ sources and
#                cmake-format over the CMake files (no change allowed: the
#                committed .clang-format and .cmake-format.py are the layout)
#   native       x86_64: configure, build, and every test but serve's, the
#                soak's and the packages' (labels serve, crowd, soak,
#                packaging)
# Then the others, side by side within the machine's cores:
#   native-rest  the native tree's serve and packaging tests (labels serve,
#                crowd, packaging): serve end to end, its HTTP front against a
#                crowd, the Debian packages built, unpacked and run
#   release      the released 32-bit ARM plug-ins, built in the Debian 11 root
#                (scripts/release-arm.sh) and packaged, lintian-clean; the
#                armhf plug-in's suites under qemu-arm on Debian 11's armhf
#                runtime (jsoncpp 1.9.4), the runtime ceiling of both files,
#                and a plug-in-only build with a host SDK's toolchain file
#                (the root standing in for the SDK)
#   armhf        32-bit ARM, tests under qemu-arm; its Debian packages, and a
#                plug-in-only tree installed for the target
#   armhf-released  the armhf tree's loaded plug-in suite against the
#                released armhf file on Debian 12's armhf runtime (jsoncpp
#                1.9.5); after armhf and release
#   armel        the soft-float ABI: the plug-in's suites under qemu-arm on
#                Debian 12's armel runtime, loading the released armel file;
#                after release
#   asan         x86_64 under AddressSanitizer + UndefinedBehaviorSanitizer,
#                halting on the first report (options in CMakePresets.json)
#   tsan         x86_64 under ThreadSanitizer: the whole suite, so that every
#                test that starts a thread (the concurrent document reader, the
#                virtual cable, the unit servers) is covered whatever its name
#   fuzz         the libFuzzer targets, each a reproducible run: the committed
#                corpus replayed, then a fixed count of executions from a fixed
#                seed (longer exploration: scripts/fuzz.sh)
#   memcheck     kp36ctl demo of the native tree under valgrind memcheck
#   soak         the faulty-line soak of the native, asan and tsan trees (label
#                soak), all at once, once every other stage has ended: its
#                100 ms response timeouts hold only on a machine that the
#                test command leaves quiet (beside builds, every soak failed)
#
# Scheduling: the stages share a pool of job slots, one per core (nproc, or
# KP36_CI_JOBS). A stage starts, in the order above but the longest first,
# once the stages it needs have passed and a slot is free; it takes a share
# of the slots by its weight (below) and runs its builds and ctest with that
# many jobs (CMAKE_BUILD_PARALLEL_LEVEL, CTEST_PARALLEL_LEVEL). While no
# stage waits for a slot, a stage's next step may borrow free slots as well,
# up to its share again, but not those kept for the stages that wait for
# others. Each stage writes build/ci/STAGE.log, printed in full when it fails;
# the summary table at the end gives every stage's jobs, start and time. The
# command fails when any stage fails; a stage whose prerequisite failed is
# skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

cores=${KP36_CI_JOBS:-$(nproc)}
ci=build/ci
rm -rf "$ci"
mkdir -p "$ci"

# --- the pool of job slots (shared with the stages' subshells) ---

pool=$PWD/$ci/pool
echo "$cores" >"$pool"

# Takes up to $1 free slots, leaving $2 of them; prints how many it took.
pool_take() {
  (
    flock 9
    local free taken
    free=$(<"$pool")
    taken=$((free - ${2:-0}))
    taken=$((taken < 0 ? 0 : taken < $1 ? taken : $1))
    echo $((free - taken)) >"$pool"
    echo "$taken"
  ) 9>"$pool.lock"
}

# Takes every slot, or none while any is taken.
pool_take_all() {
  (
    flock 9
    if [[ $(<"$pool") -eq $cores ]]; then
      echo 0 >"$pool"
      echo "$cores"
    else
      echo 0
    fi
  ) 9>"$pool.lock"
}

pool_give() {
  (
    flock 9
    echo $(($(<"$pool") + $1)) >"$pool"
  ) 9>"$pool.lock"
}

# Inside a stage: $share slots are its own; set_jobs gives its next step
# those plus any it may borrow now, done_step returns the borrowed ones.
# Slots are lent only while no stage waits for one: the scheduler writes
# $ci/lend with the slots it keeps back for the stages that wait for others.
borrowed=0
set_jobs() {
  if [[ -f $PWD/$ci/lend && $borrowed -eq 0 ]]; then
    borrowed=$(pool_take "$share" "$(<"$PWD/$ci/lend")")
  fi
  export CMAKE_BUILD_PARALLEL_LEVEL=$((share + borrowed)) CTEST_PARALLEL_LEVEL=$((share + borrowed))
  echo "--- $* with $((share + borrowed)) jobs ($(date -u +%T), load $(cut -d' ' -f1 /proc/loadavg))"
}
done_step() {
  if [[ $borrowed -gt 0 ]]; then pool_give "$borrowed"; fi
  borrowed=0
}

# --- the stages' steps ---

# A preset's tree; one made by another generator is made anew (CMake refuses
# to switch a tree's generator).
configure() {
  local preset=$1 tree=build/$1
  if [[ -f $tree/CMakeCache.txt ]] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$tree/CMakeCache.txt"; then
    echo "$tree was made by another generator: made anew"
    rm -rf "$tree"
  fi
  cmake --preset "$preset"
}

# Builds run niced: beside them, the tests of other stages that wait on a
# line's timeouts keep the processor when they need it.
build_preset() {
  set_jobs "build $1"
  configure "$1"
  nice -n 10 cmake --build --preset "$1"
  touch "$PWD/$ci/built-$1"
  done_step
}

test_preset() {
  local preset=$1
  shift
  set_jobs "ctest $preset $*"
  nice -n "${niceness:-0}" ctest --preset "$preset" "$@"
  done_step
}

stage_format() {
  git ls-files -z '*.cpp' '*.h' '*.c' '*.cc' | xargs -0 clang-format --dry-run -Werror
  echo "C and C++ sources: as clang-format lays them out"
  local cmake_files
  mapfile -d '' cmake_files < <(git ls-files -z CMakeLists.txt '*/CMakeLists.txt' '*.cmake')
  if ! cmake-format --check "${cmake_files[@]}"; then
    local file
    for file in "${cmake_files[@]}"; do
      cmake-format "$file" | diff -u --label "$file" --label "$file (cmake-format)" "$file" - || true
    done
    echo "CMake files: not as cmake-format lays them out (cmake-format -i FILE...)"
    return 1
  fi
  echo "CMake files: as cmake-format lays them out (${#cmake_files[@]} files)"
}

stage_native() {
  build_preset native
  test_preset native -LE '^(serve|crowd|soak|packaging)$'
}

stage_native_rest() {
  test_preset native -L '^(serve|crowd|packaging)$'
}

stage_release() {
  set_jobs "release-arm.sh --package"
  nice -n 10 bash scripts/release-arm.sh --package
  bash tests/packaging/lintian_test.sh build/release-packages
  bash scripts/build-root.sh run bash -c "cd build/release-armhf &&
    ctest -j $CTEST_PARALLEL_LEVEL --timeout 600 --output-on-failure --no-tests=error"
  bash tests/foundation/check_plugin_elf.sh "$release_armel"
  bash tests/foundation/check_runtime_ceiling.sh "$release_armel"
  bash scripts/build-root.sh run bash tests/packaging/sdk_build_test.sh build/sdk-armhf \
    arm-linux-gnueabihf /
  done_step
}

stage_armhf() {
  build_preset armhf
  test_preset armhf
}

stage_armhf_released() {
  KP36_PLUGIN_UNDER_TEST=$release_armhf test_preset armhf -L loaded_plugin
}

stage_armel() {
  build_preset armel
  KP36_PLUGIN_UNDER_TEST=$release_armel test_preset armel
}

stage_asan() {
  build_preset asan
  test_preset asan -LE '^soak$'
}

stage_tsan() {
  build_preset tsan
  test_preset tsan -LE '^soak$'
}

# The soaks of the trees that were built, all at once: a soak waits on the
# line most of its time (25 s of processor in its 222 s under
# ThreadSanitizer), so three of them load even two cores lightly. A tree
# whose build failed has failed its own stage.
stage_soak() {
  set_jobs "the soaks"
  local preset status=0
  local -A pid
  for preset in native asan tsan; do
    if [[ ! -f $PWD/$ci/built-$preset ]]; then
      echo "--- soak of $preset: no tree"
      continue
    fi
    echo "--- soak of $preset started at $(date -u +%T), load $(cut -d' ' -f1 /proc/loadavg)"
    ctest --preset "$preset" -L '^soak$' >"$PWD/$ci/soak-$preset.log" 2>&1 &
    pid[$preset]=$!
  done
  for preset in "${!pid[@]}"; do
    if wait "${pid[$preset]}"; then
      echo "--- soak of $preset: passed at $(date -u +%T)"
    else
      status=1
      echo "--- soak of $preset: FAILED at $(date -u +%T)"
    fi
    cat "$PWD/$ci/soak-$preset.log"
  done
  done_step
  return $status
}

# The fuzz runs count executions, not time: niced like the builds.
stage_fuzz() {
  build_preset fuzz
  niceness=10 test_preset fuzz
  fuzz_summary | tee "$PWD/$ci/fuzz.notes"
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
stage_memcheck() {
  local ctl=build/native/tools/kp36ctl
  local log=build/memcheck-demo.log
  if [[ ! -x $ctl ]]; then
    echo "memcheck: $ctl is not built in this tree"
    return 1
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
  echo "memcheck: kp36ctl demo clean (no invalid access, no definite leak)"
}

# The released plug-ins, each from its build root, in the suites of the
# runtimes they claim.
release_armhf=$PWD/build/release-armhf/plugin/kp36hw7260.so
release_armel=$PWD/build/release-armel/plugin/kp36hw7260.so

# --- the scheduler ---

# Per stage: its weight (slots out of 15), the stages it needs, and (in
# `rest` below) its place in the queue. The sanitizers' suites are the
# longest (over 700 s of tests each, serve's end-to-end cases waiting out
# their boundaries), then armhf under the emulator and serve's cases of the
# native tree. The soak runs alone: it takes every slot once all are free,
# and keeps none back before that.
declare -A weight=(
  [format]=1 [native]=15
  [asan]=4 [tsan]=4 [native-rest]=2 [armhf]=2 [release]=2 [fuzz]=1 [memcheck]=1
  [armel]=1 [armhf-released]=1 [soak]=15
)
declare -A needs=([armel]=release [armhf-released]="armhf release")
declare -A alone=([soak]=1)
declare -A share_of start_of time_of result_of pid_of
t0=$SECONDS
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)

share_for() {
  local share=$(((${weight[$1]} * cores + 7) / 15))
  echo $((share < 1 ? 1 : share))
}

start_stage() {
  local name=$1 share=$2
  share_of[$name]=$share
  start_of[$name]=$((SECONDS - t0))
  echo "=== $name: started with $share jobs at $(date -u +%T) ==="
  (
    set +e
    (
      set -e
      trap done_step EXIT # a failed step's borrowed slots go back too
      echo "=== $name: $share jobs of $cores, started $(date -u '+%F %T') UTC, load $(cut -d' ' -f1-3 /proc/loadavg)"
      "stage_${name//-/_}"
    ) >"$ci/$name.log" 2>&1 </dev/null
    echo $? >"$ci/$name.rc"
  ) &
  pid_of[$name]=$!
}

# The last lines that say what a stage's tests did (ctest's closing lines).
closing_lines() {
  grep -hE '^(100% tests passed|[0-9]+% tests passed)|^Total Test time' "$ci/$1.log" 2>/dev/null || true
}

finish_stage() {
  local name=$1 rc
  rc=$(<"$ci/$name.rc")
  wait "${pid_of[$name]}" || true
  time_of[$name]=$((SECONDS - t0 - ${start_of[$name]}))
  pool_give "${share_of[$name]}"
  if [[ $rc -eq 0 ]]; then
    result_of[$name]=passed
    echo "=== $name: passed in ${time_of[$name]} s ==="
    closing_lines "$name" | sed 's/^/    /'
  else
    result_of[$name]=FAILED
    echo "=== $name: FAILED in ${time_of[$name]} s (exit $rc); its log, $ci/$name.log: ==="
    cat "$ci/$name.log"
    echo "=== end of $name's log ==="
  fi
}

# Runs the named stages until all have ended: each starts when its needs
# have passed and a slot is free; one whose needs failed is skipped.
run_stages() {
  local -a pending=("$@")
  local -a running=()
  while [[ ${#pending[@]} -gt 0 || ${#running[@]} -gt 0 ]]; do
    local -a still=()
    local name
    for name in "${running[@]}"; do
      if [[ -f $ci/$name.rc ]]; then finish_stage "$name"; else still+=("$name"); fi
    done
    running=("${still[@]}")
    local -a waiting=()
    local want_slots=false keep=0
    for name in "${pending[@]}"; do
      local need ready=true skipped=
      for need in ${needs[$name]:-}; do
        case ${result_of[$need]:-} in
          passed) ;;
          FAILED | skipped) skipped=$need ;;
          *) ready=false ;;
        esac
      done
      if [[ -n $skipped ]]; then
        result_of[$name]=skipped
        echo "=== $name: skipped, $skipped did not pass ==="
        continue
      fi
      local share=0
      if $ready && [[ -n ${alone[$name]:-} ]]; then
        share=$(pool_take_all)
      elif $ready; then
        share=$(pool_take "$(share_for "$name")")
      fi
      if [[ $share -gt 0 ]]; then
        start_stage "$name" "$share"
        running+=("$name")
      else
        waiting+=("$name")
        if [[ -n ${alone[$name]:-} ]]; then
          :
        elif $ready; then
          want_slots=true
        else
          keep=$((keep + $(share_for "$name")))
        fi
      fi
    done
    pending=("${waiting[@]}")
    if $want_slots; then
      rm -f "$ci/lend"
    else
      echo "$keep" >"$ci/lend.new" && mv -f "$ci/lend.new" "$ci/lend"
    fi
    if [[ ${#running[@]} -gt 0 ]]; then sleep 1; fi
  done
  rm -f "$ci/lend"
}

# A stage still running when the command is stopped is stopped with it.
stop_stages() {
  local name
  for name in "${!pid_of[@]}"; do
    [[ -f $ci/$name.rc ]] || kill_tree "${pid_of[$name]}"
  done
}
kill_tree() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
trap 'stop_stages; exit 130' INT TERM

summary() {
  echo
  printf '%-15s %5s %7s %7s  %s\n' stage jobs start time result
  local name
  for name in "$@"; do
    if [[ -n ${start_of[$name]:-} ]]; then
      printf '%-15s %5s %6ss %6ss  %s\n' "$name" "${share_of[$name]}" "${start_of[$name]}" \
        "${time_of[$name]}" "${result_of[$name]}"
    else
      printf '%-15s %5s %7s %7s  %s\n' "$name" - - - "${result_of[$name]:-not run}"
    fi
  done
  [[ -f $ci/fuzz.notes ]] && cat "$ci/fuzz.notes"
  echo "whole command: $((SECONDS - t0)) s on $cores cores ($(nproc) online), $(date -u '+%F %T') UTC;" \
    "load $load_at_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"
}

first=(format native)
rest=(asan tsan native-rest armhf release fuzz memcheck armel armhf-released soak)
all=("${first[@]}" "${rest[@]}")

failed() {
  local name
  for name in "$@"; do
    [[ ${result_of[$name]:-} == passed ]] || return 0
  done
  return 1
}

run_stages format
run_stages native
if failed "${first[@]}"; then
  summary "${all[@]}"
  echo "test.sh: the first stages failed; the others did not run"
  exit 1
fi
echo "=== first verdict after $((SECONDS - t0)) s: format and native passed ==="
run_stages "${rest[@]}"
summary "${all[@]}"
if failed "${rest[@]}"; then
  echo "test.sh: a stage failed"
  exit 1
fi
echo "test.sh: every stage passed"
