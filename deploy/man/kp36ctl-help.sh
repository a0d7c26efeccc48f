#!/usr/bin/env bash
# kp36ctl's help texts arranged for help2man: the tool's usage lines as the
# synopsis, then every subcommand's own --help as a sub-section of
# SUBCOMMANDS, so that the manual page says what the tool itself says.
#   kp36ctl-help.sh --help|--version KP36CTL-COMMAND...
set -euo pipefail
what=$1
shift
if [[ $what == --version ]]; then
  "$@" --version | head -n 1 | sed -E 's/,.*//'
  exit 0
fi
overview=$("$@" --help)
# "usage: kp36ctl SUBCOMMAND [OPTIONS]   (kp36ctl SUBCOMMAND --help)" and the
# tool's own options ("  kp36ctl --version ...") become the synopsis.
sed -nE '1s/^usage: ([^(]*[^ (]) +\((.*)\)$/Usage: \1\n   or: \2/p' <<<"$overview"
sed -nE 's/^  (kp36ctl --.*)$/   or: \1/p' <<<"$overview"
printf '\n*Subcommands*\n'
for sub in $(sed -nE 's/^  kp36ctl ([a-z]+) .*/\1/p' <<<"$overview"); do
  help=$("$@" "$sub" --help)
  # The usage, continued over several lines, as one line under the heading.
  usage=$(sed -n '1,/^$/p' <<<"$help" | sed -E '1s/^usage: //; s/^ +//' | tr '\n' ' ' | sed -E 's/ +$//')
  printf '\nkp36ctl %s:\n %s\n\n' "$sub" "$usage"
  sed '1,/^$/d' <<<"$help"
done
