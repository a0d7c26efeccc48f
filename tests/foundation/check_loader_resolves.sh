#!/usr/bin/env bash
# The runtime's own dynamic loader resolves the plug-in: every library it
# needs is found and every symbol version it asks for is there, as on a host
# of that runtime (`ld.so --list kp36hw7260.so` on the host itself).
# KP36_PLUGIN_UNDER_TEST names another file than the built one.
#   check_loader_resolves.sh RUNTIME_ROOT LOADER PLUGIN.so
set -euo pipefail
runtime=$1 loader=$2 so=${KP36_PLUGIN_UNDER_TEST:-$3}

if ! out=$(qemu-arm -L "$runtime" "$runtime/lib/$loader" --list "$so" 2>&1); then
  echo "$out"
  echo "the loader of $runtime refuses $so"
  exit 1
fi
if grep -q 'not found' <<<"$out"; then
  echo "$out"
  echo "the loader of $runtime cannot resolve $so"
  exit 1
fi
echo "$out"
echo "$(basename "$so"): resolved by $runtime/lib/$loader"
