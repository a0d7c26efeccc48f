#!/bin/bash
# The service unit as shipped: systemd-analyze verify passes, and the
# device classes it allows cover every serial port the guides name and the
# common serial classes of hosts, but not the virtual consoles' own group.
# Usage: serve_unit_test.sh SOURCE_DIR KP36CTL
set -euo pipefail
source_dir=$1
kp36ctl=$2
unit=$source_dir/deploy/systemd/kp36ctl-serve@.service
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- systemd-analyze verify, in a root of its own ---
mkdir -p "$work/root/lib/systemd/system" "$work/root/usr/bin"
cp -r /lib/systemd/system/. "$work/root/lib/systemd/system/"
cp "$unit" "$work/root/lib/systemd/system/"
cp "$kp36ctl" "$work/root/usr/bin/kp36ctl"
systemd-analyze verify --man=no --root="$work/root" \
  "$work/root/lib/systemd/system/kp36ctl-serve@.service" >"$work/verify.log" 2>&1 ||
  { cat "$work/verify.log"; fail "systemd-analyze verify"; }
echo "verify: passes"

# --- the device classes ---
allowed=$(sed -nE 's/^DeviceAllow=char-([^ ]+) rw$/\1/p' "$unit")
[[ -n $allowed ]] || fail "the unit allows no device class"
# The class of a device file as /proc/devices names it: /dev/ttymxc1 -> ttymxc, /dev/pts/3 -> pts.
class_of() {
  case $1 in
    /dev/pts/*) echo pts ;;
    *) basename "$1" | sed -E 's/[0-9]+$//' ;;
  esac
}
named=$(grep -rhoE '/dev/(tty[A-Za-z]+[0-9]+|pts/[0-9]+|rfcomm[0-9]+)' \
  "$source_dir/docs" "$source_dir/README.md" "$source_dir/deploy" | sort -u)
[[ -n $named ]] || fail "the guides name no serial port"
common="ttyS ttyUSB ttyACM ttyAMA ttymxc ttyO ttySC ttyLP ttyXR ttyMSM ttyTHS ttySAC ttyPS pts rfcomm"
# Whether a device group's name matches one of the unit's patterns (as systemd globs them).
allows() {
  python3 -c 'import fnmatch, sys
sys.exit(0 if any(fnmatch.fnmatchcase(sys.argv[1], p) for p in sys.argv[2:]) else 1)' "$1" $allowed
}
checked=""
for class in $(for port in $named; do class_of "$port"; done | sort -u) $common; do
  allows "$class" || fail "class $class is not allowed by the unit (allowed: $allowed)"
  checked+=" $class"
done
# The virtual consoles' group and the controlling terminal stay closed.
for closed in tty /dev/tty /dev/console ptmx mem; do
  if allows "$closed"; then fail "the unit allows $closed"; fi
done
echo "device classes: the guides name $(echo $named); allowed:$checked"
