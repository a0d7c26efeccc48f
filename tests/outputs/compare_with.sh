#!/usr/bin/env bash
# Builds the outputs program in the tree of COMMIT (this program's source
# added to it) and in this worktree, runs both and compares their files
# byte for byte; with --digests it writes this worktree's digests into
# reference.sha256 instead of comparing (after a change of the outputs
# that is meant).
#   bash tests/outputs/compare_with.sh [COMMIT]   (default 34b772d)
#   bash tests/outputs/compare_with.sh --digests
set -euo pipefail
cd "$(dirname "$0")/../.."
here=$PWD
jobs=${KP36_JOBS:-6}
build_outputs() { # SOURCE-TREE BUILD-FOLDER
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$2" --target kp36_round_outputs -j"$jobs" >/dev/null
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build_outputs "$here" "$work/here-build"
mkdir "$work/here"
"$work/here-build/tests/outputs/kp36_round_outputs" "$work/here"
if [[ ${1:-} == --digests ]]; then
  (cd "$work/here" && sha256sum records.bin alarms.txt documents.txt metrics.txt errors.txt \
    console.txt) >tests/outputs/reference.sha256
  cat tests/outputs/reference.sha256
  exit 0
fi
commit=${1:-34b772d}
mkdir "$work/tree"
git archive "$commit" | tar -x -C "$work/tree"
mkdir -p "$work/tree/tests/outputs"
cp tests/outputs/round_outputs.cpp tests/outputs/CMakeLists.txt "$work/tree/tests/outputs/"
grep -q 'add_subdirectory(outputs)' "$work/tree/tests/CMakeLists.txt" ||
  echo 'add_subdirectory(outputs)' >>"$work/tree/tests/CMakeLists.txt"
build_outputs "$work/tree" "$work/tree-build"
mkdir "$work/there"
"$work/tree-build/tests/outputs/kp36_round_outputs" "$work/there"
status=0
for file in records.bin alarms.txt documents.txt metrics.txt errors.txt console.txt; do
  if cmp -s "$work/here/$file" "$work/there/$file"; then
    echo "$file: identical ($(wc -c <"$work/here/$file") bytes)"
  else
    echo "$file: differs from $commit"; cmp "$work/here/$file" "$work/there/$file" || true
    status=1
  fi
done
exit "$status"
