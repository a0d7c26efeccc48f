#!/usr/bin/env bash
# The newest runtime a released 32-bit ARM plug-in may ask its host for:
# every symbol version it needs (readelf -V, "Version needs") must be at or
# below the ceiling of its library. The ceiling is that of any glibc of the
# ARM EABI era and of libstdc++ from GCC 5.1 on (the first with the C++11
# string ABI that std::string across the host's interface needs). A version
# above it fails with the symbols that ask for it; the ceiling is raised on
# purpose, here and in docs/install.md's host table, never by accident.
#   check_runtime_ceiling.sh PLUGIN.so
set -euo pipefail
so=$1

declare -A ceiling=(
  [GLIBC]=2.4             # glibc 2.4 (2006): the first with the ARM EABI
  [GLIBCXX]=3.4.21        # libstdc++ of GCC 5.1
  [CXXABI]=1.3.9          # libstdc++ of GCC 5.1
  [CXXABI_ARM]=1.3.3      # the ARM EABI's C++ ABI additions (GCC 4.3)
  [GCC]=3.5               # libgcc_s's ARM EABI unwinder (GCC 3.5)
)

# "GLIBCXX_3.4.21" -> "GLIBCXX 3.4.21"
needed=$(readelf -V -W "$so" |
  awk '/^Version needs section/ {on = 1; next} /^Version (symbols|definition)/ {on = 0}
       on && $2 == "Name:" {print $3}' | sed -E 's/^(.*)_([0-9][0-9.]*)$/\1 \2/' | sort -u)
[[ -n $needed ]] || { echo "$so: no symbol versions needed (not a dynamic ELF file?)"; exit 1; }

# The symbols that ask for one version: what a raised ceiling would be for.
symbols_of() {
  readelf --dyn-syms -W "$so" | awk -v v="$1" '$8 ~ "@" v "( |$|\\()" {sub(/@.*/, "", $8); print "  " $8}' |
    sort -u | head -n 8
}

fail=0
highest=()
while read -r family version; do
  limit=${ceiling[$family]:-}
  if [[ -z $limit ]]; then
    echo "needs ${family}_$version, a library version with no ceiling here:"
    symbols_of "${family}_$version"
    fail=1
  elif [[ $(printf '%s\n%s\n' "$version" "$limit" | sort -V | tail -n 1) != "$limit" ]]; then
    echo "needs ${family}_$version, above the ceiling ${family}_$limit, for:"
    symbols_of "${family}_$version"
    fail=1
  fi
done <<<"$needed"

for family in "${!ceiling[@]}"; do
  top=$(awk -v f="$family" '$1 == f {print $2}' <<<"$needed" | sort -V | tail -n 1)
  [[ -n $top ]] && highest+=("${family}_$top")
done
if [[ $fail -eq 0 ]]; then
  echo "$(basename "$so"): needs at most $(printf '%s\n' "${highest[@]}" | sort | tr '\n' ' ')(ceiling kept)"
fi
exit $fail
