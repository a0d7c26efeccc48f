#!/usr/bin/env bash
# Runs the outputs program and compares each file's SHA-256 with the
# reference digests: records, alarm reports, documents, metrics, error
# lines and console lines must be what the reference tree gave, byte for
# byte. On a difference it names the file; compare_with.sh shows the bytes.
#   outputs_test.sh PROGRAM REFERENCE.sha256
set -euo pipefail
program=$1
reference=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$program" "$work"
status=0
while read -r digest file; do
  actual=$(sha256sum "$work/$file" | awk '{ print $1 }')
  if [[ $actual != "$digest" ]]; then
    echo "$file differs from the reference ($(wc -c <"$work/$file") bytes, sha256 $actual)"
    status=1
  fi
done <"$reference"
[[ $status == 0 ]] && echo "every output as the reference: $(awk '{ printf "%s ", $2 }' "$reference")"
exit "$status"
