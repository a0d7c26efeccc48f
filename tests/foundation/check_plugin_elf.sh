#!/usr/bin/env bash
# Checks the built plug-in file as the host's loader sees it: its soname, the
# libraries it needs (the C++ runtime only; the host process supplies the
# framework and the JSON library) and the symbols it defines dynamically
# (the entry point and the providers' type information, nothing else).
set -euo pipefail
so=$1
fail=0

soname=$(readelf -d "$so" | sed -nE 's/.*\(SONAME\).*\[(.*)\]/\1/p')
if [[ "$soname" != "kp36hw7260.so" ]]; then
  echo "soname is '$soname', expected kp36hw7260.so"; fail=1
fi
if [[ "$(basename "$so")" != "kp36hw7260.so" ]]; then
  echo "file is named $(basename "$so")"; fail=1
fi

# On 32-bit ARM the stack protector's guard value lives in the dynamic
# loader (part of libc6 as well), so a hardened build needs it by name:
# ld-linux-armhf.so.3 on armhf, ld-linux.so.3 on armel.
allowed=" libstdc++.so.6 libm.so.6 libgcc_s.so.1 libc.so.6 ld-linux-armhf.so.3 ld-linux.so.3 "
while read -r lib; do
  if [[ "$allowed" != *" $lib "* ]]; then echo "unexpected DT_NEEDED: $lib"; fail=1; fi
done < <(readelf -d "$so" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p')

expected=$(printf '%s\n' get_providers _ZTI8Provider _ZTS8Provider _ZTI19SMDSPDeviceProvider \
  _ZTS19SMDSPDeviceProvider _ZTI18KP36HW7260Provider _ZTS18KP36HW7260Provider | sort)
defined=$(readelf --dyn-syms -W "$so" |
  awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $4 != "SECTION" && $4 != "FILE" && NF >= 8 {print $8}' |
  sed 's/@.*//' | sort -u)
if [[ "$defined" != "$expected" ]]; then
  echo "dynamic symbols defined by the plug-in differ from the expected set:"
  diff <(echo "$expected") <(echo "$defined") || true
  fail=1
fi

if [[ $fail -eq 0 ]]; then echo "kp36hw7260.so: soname, dependencies and exports as expected"; fi
exit $fail
