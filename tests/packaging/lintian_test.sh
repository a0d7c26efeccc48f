#!/usr/bin/env bash
# Lintian on every package of the build tree (the -dbgsym ones too): no error
# and no warning, and none of the informational tags of a build that is not
# hardened as Debian's are or ships the compilers' .comment.
#   lintian_test.sh PACKAGES_DIR
set -euo pipefail
packages=$1
source "$(dirname "$0")/lib.sh"

shopt -s nullglob
debs=("$packages"/*.deb "$packages"/*.ddeb)
[[ ${#debs[@]} -eq 4 ]] || fail "expected 4 packages in $packages, found ${#debs[@]}"
status=0
lintian --display-info --pedantic --fail-on error,warning "${debs[@]}" >"$work/lintian.log" 2>&1 || status=$?
grep -v '^running with root privileges' "$work/lintian.log" || true
[[ $status -eq 0 ]] || fail "lintian found errors or warnings"
! grep -E '^I: .*(hardening-|binary-has-unneeded-section|no-manual-page)' "$work/lintian.log" ||
  fail "lintian: build hardening, stripping or manual page missing"
echo "lintian $(lintian --version | sed 's/^Lintian v//'): ${#debs[@]} packages," \
  "$(grep -cE '^[EWIPX]: ' "$work/lintian.log" || true) tags (errors, warnings, info, pedantic)"
