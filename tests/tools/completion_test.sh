# Bash completion against the tool it completes for: every option of a
# subcommand, those with a short form too, each once; the values of the
# enumerated options after the long or the short form; nothing after an
# option that takes a number; file names where an option takes a file.
source "$(dirname "$0")/lib.sh"
completion=$(cd "$(dirname "$0")/../../deploy/bash-completion" && pwd)/kp36ctl
[[ -f /usr/share/bash-completion/bash_completion ]] || { echo "bash-completion is not installed"; exit 77; }
bash -n "$completion" || fail "bash -n $completion"

# The tool as completion calls it: one command, under the emulator if any.
tool=("${run_ctl[@]:0:${#run_ctl[@]}-1}" "$(realpath "$KP36CTL")")
printf '#!/bin/sh\nexec %s "$@"\n' "${tool[*]}" >"$work/kp36ctl"
chmod +x "$work/kp36ctl"

# complete_line WORDS...: what completing the last word offers, sorted, one line.
complete_line() {
  bash -c 'source /usr/share/bash-completion/bash_completion; source "$1"; tool=$2; shift 2
    COMP_WORDS=(kp36ctl "$@"); COMP_CWORD=$#; COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}
    _kp36ctl "$tool" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' _ "$completion" "$work/kp36ctl" "$@"
}

# case EXPECTED WORDS...: completing WORDS offers exactly EXPECTED.
case_() {
  local wanted=$1
  shift
  local got
  got=$(complete_line "$@")
  [[ $got == "$wanted" ]] || fail "kp36ctl $*<TAB>: '$got' instead of '$wanted'"
}

mkdir "$work/files" && touch "$work/files/site.json" "$work/files/site.txt"
cd "$work/files"

case_ "serve " se
case_ "--help --version " --
case_ "--listen " serve --li
# Options with short forms: -p/--port, -b/--baud, -s/--slave, -n/--rounds,
# -f/--format, -t/--timeout, -h/--help, -w/--watch.
case_ "--port " poll --por
case_ "--baud --busy-retries --busy-retry-wait-ms " poll --b
case_ "--settings --signal --slave --stop-bits " poll --s
case_ "--raw --retries --round-deadline-ms --rounds --rs485 --rtu-over-tcp " poll --r
case_ "--format " poll --fo
case_ "--tcp --timeout " poll --t
case_ "--help --history " poll --h
case_ "--watch " poll --wa
case_ "--rounds " demo --ro
# Enumerated values, after the long and the short form.
case_ "csv json text " poll --format ''
case_ "csv " poll -f c
case_ "E N O " poll --parity ''
case_ "E N O " read -P ''
case_ "down up " serve --rs485 ''
# A number or an address: nothing offered (an empty line), not the files of
# the folder.
case_ " " poll --rounds ''
case_ " " poll -n ''
case_ " " simulate --pace ''
# demo's --pace takes no value: the next word may be an option.
case_ "--pace " demo --pace --pa
# Files: settings take JSON files, a record any file.
case_ "site.json " serve --settings si
case_ "site.json site.txt " decode si

# Every option once: the options offered for "--" are the tool's, no more,
# and none twice.
for sub in demo poll read write simulate decode alarms serve; do
  offered=$(complete_line "$sub" -- | tr ' ' '\n' | sed '/^$/d')
  [[ $(sort <<<"$offered" | uniq -d) == "" ]] || fail "kp36ctl $sub --<TAB> offers twice: $(sort <<<"$offered" | uniq -d)"
  [[ $(sort <<<"$offered") == "$("$work/kp36ctl" --options "$sub" | cut -f1 | sort)" ]] ||
    fail "kp36ctl $sub --<TAB>: $offered"
  # And each is in the subcommand's help.
  help=$("$work/kp36ctl" "$sub" --help)
  for option in $offered; do
    grep -qE -- "(^|[ ,\[(|])$option([ =,]|\$)" <<<"$help" || fail "kp36ctl $sub --help does not list $option"
  done
done
echo "completion offers every option once, the enumerated values and files"
