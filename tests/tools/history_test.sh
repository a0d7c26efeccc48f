# History records never replace one another: polls in a row and polls of two
# units at once into one folder keep every record, and a name that is taken
# is skipped, the file under it left as it was.
source "$(dirname "$0")/lib.sh"

name_form='^record-[0-9]{8}-[0-9]{6}-[0-9]+-[0-9]+\.bin$'

# check_records DIR COUNT: DIR holds exactly COUNT records, each 4199 bytes,
# named by the time it carries.
check_records() {
  local dir=$1 count=$2 record name stamp
  local records=("$dir"/*)
  [[ ${#records[@]} -eq $count ]] || fail "expected $count records in $dir: $(ls -A "$dir")"
  for record in "${records[@]}"; do
    name=$(basename "$record")
    [[ $name =~ $name_form ]] || fail "$name is not a record name"
    [[ $(stat -c %s "$record") -eq 4199 ]] || fail "$name is not 4199 bytes"
    stamp=$(ctl decode "$record" 2>&1 >/dev/null)  # "record time 2026-12-18 12:02:02"
    stamp=$(tr -d -- '-:' <<<"${stamp#record time }")
    [[ $name == "record-${stamp/ /-}-"* ]] || fail "$name holds a record of $stamp"
  done
}

start_simulator --pty "$work/unit-a"
start_simulator --pty "$work/unit-b" --slave 2

# Three polls in a row, very likely within one second.
for _ in 1 2 3; do
  ctl poll --port "$work/unit-a" --rounds 1 --history "$work/in-a-row" >/dev/null
done
check_records "$work/in-a-row" 3

# Two units at once, two rounds each.
ctl poll --port "$work/unit-a" --rounds 2 --history "$work/at-once" >"$work/a.out" &
poll_a=$!
ctl poll --port "$work/unit-b" --slave 2 --rounds 2 --history "$work/at-once" >"$work/b.out" &
poll_b=$!
wait "$poll_a" || fail "the poll of unit a failed"
wait "$poll_b" || fail "the poll of unit b failed"
check_records "$work/at-once" 4

# The names this process would take first (count 1) for the next minute are
# someone's files: the tool must skip them and leave them as they were.
mkdir "$work/taken"
timeout 120 bash -c '
  dir=$1; shift
  now=$(date +%s)
  for s in $(seq 0 60); do
    echo "not a record" >"$dir/record-$(date -d "@$((now + s))" +%Y%m%d-%H%M%S)-$$-1.bin"
  done
  exec "$@"' _ "$work/taken" "${run_ctl[@]}" poll --port "$work/unit-a" --rounds 1 \
  --history "$work/taken" >/dev/null
new=$(ls "$work/taken" | grep -- '-2\.bin$') || fail "no record stored under count 2"
[[ $(stat -c %s "$work/taken/$new") -eq 4199 ]] || fail "$new is not 4199 bytes"
[[ $(ls "$work/taken" | wc -l) -eq 62 ]] || fail "expected 61 files kept and 1 record"
for file in "$work"/taken/*-1.bin; do
  [[ $(cat "$file") == "not a record" ]] || fail "$file was replaced"
done

# A killed poll leaves at most a hidden temporary that no record glob takes;
# the next poll into the folder removes it, and leaves a running one's.
mkdir "$work/killed"
true &
gone=$!
wait "$gone"
touch "$work/killed/.incoming-$gone.tmp-AbC123" "$work/killed/.incoming-$$.tmp-XyZ789"
ctl poll --port "$work/unit-a" --rounds 1 --history "$work/killed" >/dev/null
[[ ! -e $work/killed/.incoming-$gone.tmp-AbC123 ]] || fail "a dead poll's temporary is still there"
[[ -e $work/killed/.incoming-$$.tmp-XyZ789 ]] || fail "a running process's temporary was removed"
rm "$work/killed/.incoming-$$.tmp-XyZ789"
check_records "$work/killed" 1
# Killed in the middle of its rounds, a poll leaves no file a record glob takes
# that is not a whole record.
"${run_ctl[@]}" poll --port "$work/unit-a" --rounds 1000 --history "$work/killed" >/dev/null 2>&1 &
poll=$!
for _ in $(seq 100); do (($(ls "$work/killed" | wc -l) >= 3)) && break; sleep 0.1; done
kill -KILL "$poll"
wait "$poll" 2>/dev/null || true
for record in "$work"/killed/record*; do
  [[ $(stat -c %s "$record") -eq 4199 ]] || fail "$(basename "$record") is not 4199 bytes after a kill"
done

stop_simulator
stop_simulator
echo "history records never replace a file, and a kill leaves none half-written"
