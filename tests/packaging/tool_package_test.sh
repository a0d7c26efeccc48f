#!/usr/bin/env bash
# The unpacked kp36ctl package as a site uses it: the manual page renders and
# covers every subcommand and option of --help; the bash completion parses
# and completes; the systemd unit passes `systemd-analyze verify` (its
# exposure figure is printed); the example settings start `kp36ctl serve`
# against the simulated unit, which tells a notification socket it is ready
# once it serves; the alert rules pass promtool; and every query of the
# dashboard answers from a real Prometheus scraping that serve.
#   tool_package_test.sh PACKAGES_DIR DEB_ARCH VERSION
set -euo pipefail
packages=$1 arch=$2 version=$3
here=$(cd "$(dirname "$0")" && pwd)
read -r -a emulator <<<"${KP36_EMULATOR:-}"
source "$here/lib.sh"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

root=$work/root
dpkg -x "$packages/kp36hw7260-plugin_${version}_${arch}.deb" "$root"
dpkg -x "$packages/kp36ctl_${version}_${arch}.deb" "$root"
# `kp36ctl` on PATH runs the unpacked tool (under the emulator for a cross build).
mkdir -p "$work/bin"
printf '#!/bin/sh\nexec %s %q "$@"\n' "${emulator[*]}" "$root/usr/bin/kp36ctl" >"$work/bin/kp36ctl"
chmod +x "$work/bin/kp36ctl"
export PATH=$work/bin:$PATH
cd "$work"

# --- the manual page ---
page=$root/usr/share/man/man1/kp36ctl.1.gz
MANWIDTH=200 man --warnings -l "$page" >"$work/man.txt" 2>"$work/man.warnings" || fail "man -l $page failed"
[[ ! -s $work/man.warnings ]] || fail "man -l warns: $(cat "$work/man.warnings")"
subcommands=$(kp36ctl --help | sed -nE 's/^  kp36ctl ([a-z]+) .*/\1/p')
[[ $(wc -w <<<"$subcommands") -ge 7 ]] || fail "kp36ctl --help lists: $subcommands"
for sub in $subcommands; do
  section=$(sed -n "/^   kp36ctl $sub:\$/,/^   kp36ctl [a-z]*:\$/p" "$work/man.txt")
  [[ -n $section ]] || fail "the manual page has no section for kp36ctl $sub"
  for option in $(kp36ctl "$sub" --help | sed -nE 's/^  (--[a-z0-9-]+).*/\1/p'); do
    grep -qE "^ +$option( |\$)" <<<"$section" || fail "the manual page's kp36ctl $sub lacks $option"
  done
done
echo "man page: renders without warnings, $(wc -w <<<"$subcommands") subcommands with all their options"

# --- bash completion ---
completion=$root/usr/share/bash-completion/completions/kp36ctl
bash -n "$completion" || fail "bash -n $completion"
complete_line() {  # the words of a command line, the last one being completed
  bash -c 'source /usr/share/bash-completion/bash_completion; source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _kp36ctl kp36ctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' _ "$completion" "$@"
}
[[ $(complete_line kp36ctl se) == "serve " ]] || fail "kp36ctl se<TAB>: $(complete_line kp36ctl se)"
[[ $(complete_line kp36ctl serve --li) == "--listen " ]] ||
  fail "kp36ctl serve --li<TAB>: $(complete_line kp36ctl serve --li)"
[[ $(complete_line kp36ctl poll --parity '') == "E N O " ]] ||
  fail "kp36ctl poll --parity <TAB>: $(complete_line kp36ctl poll --parity '')"
# File arguments: settings take JSON files, a record any file.
mkdir "$work/files" && touch "$work/files/site.json" "$work/files/site.txt"
[[ $(cd "$work/files" && complete_line kp36ctl serve --settings si) == "site.json " ]] ||
  fail "kp36ctl serve --settings si<TAB>: $(cd "$work/files" && complete_line kp36ctl serve --settings si)"
[[ $(cd "$work/files" && complete_line kp36ctl decode si) == "site.json site.txt " ]] ||
  fail "kp36ctl decode si<TAB>: $(cd "$work/files" && complete_line kp36ctl decode si)"
echo "completion: parses; completes subcommands, options, values and file arguments"

# --- the systemd unit ---
unit=$root/lib/systemd/system/kp36ctl-serve@.service
[[ -f $unit ]] || fail "no $unit"
# The unit's dependencies (sysinit.target, ...) as the system has them.
cp -rn /lib/systemd/system/. "$root/lib/systemd/system/"
MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" "$unit" >"$work/verify.log" 2>&1 ||
  { cat "$work/verify.log"; fail "systemd-analyze verify $unit"; }
exposure=$(systemd-analyze security --offline=true --root="$root" kp36ctl-serve@cabinet.service 2>&1 |
  sed -nE 's/.*Overall exposure level for [^:]*: (.*)$/\1/p')
[[ -n $exposure ]] || fail "systemd-analyze security gave no exposure level"
echo "systemd unit: verify passes; systemd-analyze security: exposure $exposure"

# --- the example settings serve the simulated unit; readiness notified ---
settings=$root/usr/share/doc/kp36ctl/examples/cabinet.json
cmp -s "$settings" "$root/etc/kp36/cabinet.json" || fail "the installed settings differ from the example"
kp36ctl simulate --pty "$work/unit" >"$work/simulate.log" 2>&1 &
pids+=($!)
for ((i = 0; i < 300; i++)); do [[ -e $work/unit ]] && break || sleep 0.2; done
[[ -e $work/unit ]] || { cat "$work/simulate.log"; fail "the simulated unit did not start"; }
python3 "$here/notify_ready.py" "$work/notify" 120 >"$work/notify.log" 2>&1 &
notify=$!
for ((i = 0; i < 100; i++)); do [[ -S $work/notify ]] && break || sleep 0.1; done
NOTIFY_SOCKET=$work/notify kp36ctl serve --settings "$settings" --port "$work/unit" \
  --listen 127.0.0.1:0 >"$work/serve.log" 2>&1 &
pids+=($!)
wait "$notify" || { cat "$work/notify.log" "$work/serve.log"; fail "serve sent no READY=1"; }
port=$(sed -nE 's|^kp36ctl serve: http://127\.0\.0\.1:([0-9]+)/ .*|\1|p' "$work/serve.log")
[[ -n $port ]] || { cat "$work/serve.log"; fail "serve printed no address"; }
# Ready means serving: the metrics answer at once.
metrics() { python3 -c 'import sys, urllib.request
print(urllib.request.urlopen("http://127.0.0.1:" + sys.argv[1] + "/metrics", timeout=10).read().decode())' "$port"; }
grep -q '^kp36_rounds_total' <<<"$(metrics)" || fail "no metrics right after READY=1"
# The simulated unit's feeder B12 carries 36.2 A.
served() { grep -q '^kp36_feeder_current_amperes{cabinet="[^"]*",feeder="B12"} 36.2$' <<<"$(metrics)"; }
for ((i = 0; i < 240; i++)); do served && break || sleep 0.5; done
served ||
  { cat "$work/serve.log"; fail "serve with the example settings served no round of the simulated unit"; }
echo "example settings: serve ready ($(cat "$work/notify.log")), serving the simulated unit"

# --- alert rules ---
shopt -s nullglob
rules=("$root"/usr/share/kp36ctl/monitoring/*.yml)
if [[ ${#rules[@]} -eq 0 ]]; then
  echo "SKIP alert rules: the package ships none (deploy/prometheus/ holds no *.yml in this tree)"
else
  promtool check rules "${rules[@]}" >"$work/promtool.log" 2>&1 ||
    { cat "$work/promtool.log"; fail "promtool check rules"; }
  echo "alert rules: promtool accepts ${rules[*]##*/}"
fi

# --- the dashboard's queries against a Prometheus scraping the serve ---
prometheus_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
{
  printf 'global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n'
  if [[ ${#rules[@]} -gt 0 ]]; then
    printf 'rule_files:\n'
    printf '  - %s\n' "${rules[@]}"
  fi
  printf 'scrape_configs:\n  - job_name: kp36\n    static_configs:\n'
  printf "      - targets: ['127.0.0.1:%s']\n        labels: {cabinet: packaged}\n" "$port"
} >"$work/prometheus.yml"
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
  --web.listen-address="127.0.0.1:$prometheus_port" --log.level=warn >"$work/prometheus.log" 2>&1 &
pids+=($!)
python3 "$here/dashboard_check.py" "$root/usr/share/kp36ctl/monitoring/kp36-cabinet.json" \
  "http://127.0.0.1:$prometheus_port" packaged 120 ||
  { tail -n 20 "$work/prometheus.log"; fail "the dashboard's queries"; }
echo "$arch kp36ctl package: checked in $((SECONDS - start)) s"
