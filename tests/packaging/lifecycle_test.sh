#!/usr/bin/env bash
# The packages' life in a scratch root, with dpkg's own database there
# (dpkg --root): install, upgrade (the same version again) keeping a site's
# edit of its settings, remove leaving only the conffile, purge leaving
# nothing. The maintainer scripts run as dpkg runs them for another root
# (DPKG_ROOT set, not chrooted): the service user is made in that root.
# The scratch database starts as a copy of the system's, so that the
# packages' dependencies are checked against what this system has.
#   lifecycle_test.sh PACKAGES_DIR DEB_ARCH VERSION
set -euo pipefail
packages=$1 arch=$2 version=$3
source "$(dirname "$0")/lib.sh"
if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: dpkg installs (and chowns to root) as root only; run the suite as root for this test"
  exit 77
fi

plugin_deb=$packages/kp36hw7260-plugin_${version}_${arch}.deb
ctl_deb=$packages/kp36ctl_${version}_${arch}.deb
root=$work/root
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers" "$root/etc"
cp /var/lib/dpkg/status "$admin/status"
if [[ -f /var/lib/dpkg/arch ]]; then cp /var/lib/dpkg/arch "$admin/arch"; fi
touch "$admin/available"
cp /etc/passwd /etc/group "$root/etc/"
files() { (cd "$root" && find . -path ./var/lib/dpkg -prune -o \( -type f -o -type l \) -print | sort); }
files >"$work/before"

scratch_dpkg() {
  dpkg --root="$root" --force-script-chrootless --log=/dev/null "$@" >>"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; fail "dpkg $*"; }
}
state() { dpkg-query --admindir="$admin" -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null | tr -d ' ' || true; }

# Install.
scratch_dpkg --install "$plugin_deb" "$ctl_deb"
[[ $(state kp36hw7260-plugin) == ii && $(state kp36ctl) == ii ]] ||
  fail "installed: plug-in '$(state kp36hw7260-plugin)', kp36ctl '$(state kp36ctl)'"
for file in usr/bin/kp36ctl usr/lib/kp36/plugins/kp36hw7260.so etc/kp36/cabinet.json \
  lib/systemd/system/kp36ctl-serve@.service; do
  [[ -e $root/$file ]] || fail "not installed: /$file"
done
user=$(grep '^kp36:' "$root/etc/passwd") || fail "postinst made no kp36 user"
[[ $(cut -d: -f7 <<<"$user") == */nologin ]] || fail "the service user can log in: $user"
grep -qE '^dialout:.*[:,]kp36(,|$)' "$root/etc/group" || fail "kp36 is not in dialout: $(grep '^dialout:' "$root/etc/group")"
! grep -q '^kp36:' /etc/passwd || echo "note: this system has a kp36 user of its own"

# Upgrade: the same version again; the site's edit of the conffile stays.
printf '{"modbus": {"port": "/dev/ttyS1"}}\n' >"$root/etc/kp36/cabinet.json"
scratch_dpkg --install "$plugin_deb" "$ctl_deb"
[[ $(state kp36ctl) == ii ]] || fail "after the upgrade kp36ctl is '$(state kp36ctl)'"
grep -q ttyS1 "$root/etc/kp36/cabinet.json" || fail "the upgrade replaced the site's settings"
[[ $(grep -c '^kp36:' "$root/etc/passwd") -eq 1 ]] || fail "the upgrade made a second kp36 user"

# Remove: the conffile stays, and nothing else of the packages.
scratch_dpkg --remove kp36ctl kp36hw7260-plugin
[[ $(state kp36ctl) == rc ]] || fail "removed kp36ctl is '$(state kp36ctl)', not rc"
[[ $(state kp36hw7260-plugin) != ii ]] || fail "the plug-in is still installed"
left=$(comm -13 "$work/before" <(files) | grep -vE '^\./etc/((passwd|group|shadow|gshadow)-?|\.pwd\.lock)$' || true)
[[ $left == "./etc/kp36/cabinet.json" ]] || fail "after remove, left: $left"

# Purge: nothing left but the service user (Debian leaves system users).
scratch_dpkg --purge kp36ctl kp36hw7260-plugin
[[ -z $(state kp36ctl) || $(state kp36ctl) == pn ]] || fail "purged kp36ctl is '$(state kp36ctl)'"
left=$(comm -13 "$work/before" <(files) | grep -vE '^\./etc/((passwd|group|shadow|gshadow)-?|\.pwd\.lock)$' || true)
[[ -z $left ]] || fail "after purge, left: $left"
[[ ! -e $root/etc/kp36 ]] || fail "after purge /etc/kp36 is still there"
echo "$arch packages in a scratch root: installed (user kp36 in dialout), upgraded keeping the" \
  "site's settings, removed leaving the conffile, purged leaving nothing, in $((SECONDS - start)) s"
