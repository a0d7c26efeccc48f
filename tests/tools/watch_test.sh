# poll until stopped: --watch (and -n 0) stopped by SIGINT, and a poll of
# many rounds stopped by SIGTERM, each write the document of the last
# completed round (the last history record) and print the summary; a
# one-shot read of a unit that never answers ends after one timeout.
source "$(dirname "$0")/lib.sh"

start_simulator --pty "$work/unit"

# poll_until_records COUNT SIGNAL DIR ARGS...: polls into DIR's history,
# sends SIGNAL once COUNT records are there, and leaves the exit code in $rc.
poll_until_records() {
  local count=$1 signal=$2 dir=$3 poll
  shift 3
  mkdir -p "$dir"
  "${run_ctl[@]}" poll --port "$work/unit" --history "$dir/history" --doc "$dir/doc.json" \
    --alarms "$dir/alarms.jsonl" "$@" >"$dir/out" 2>"$dir/err" &
  poll=$!
  for _ in $(seq 600); do
    (($(find "$dir/history" -name 'record-*' 2>/dev/null | wc -l) >= count)) && break
    sleep 0.1
  done
  kill "-$signal" "$poll"
  rc=0
  wait "$poll" || rc=$?
}

# check_stopped DIR: the document is the last record's, one round line per
# record, the summary printed, the alarms written.
check_stopped() {
  local dir=$1 records last
  records=$(find "$dir/history" -name 'record-*' | wc -l)
  last=$dir/history/$(ls "$dir/history" | sort -t- -k5,5n | tail -n 1)  # by count
  [[ $(grep -c ': completed' "$dir/out") -eq $records ]] ||
    fail "$records records but these round lines: $(cat "$dir/out")"
  expect_contains "$(cat "$dir/out")" "active alarms: 2 of 84"
  ctl decode "$last" >"$dir/last.json" 2>/dev/null
  [[ $(without_update_time "$dir/doc.json") == "$(without_update_time "$dir/last.json")" ]] ||
    fail "the document written is not the last completed round's"
  [[ $(wc -l <"$dir/alarms.jsonl") -eq 84 ]] || fail "the alarms of the last round are not written"
}

poll_until_records 3 INT "$work/watch" --watch --interval 0.2
[[ $rc -eq 0 ]] || fail "poll --watch stopped by SIGINT: exit $rc: $(cat "$work/watch/err")"
check_stopped "$work/watch"
# A line per round: its time and the active alarms.
grep -qE '^round 2: completed: [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}, 2 of 84 alarms active$' \
  "$work/watch/out" || fail "no round line with time and alarms: $(cat "$work/watch/out")"

poll_until_records 3 TERM "$work/many" -n 100 -i 2
[[ $rc -eq 0 ]] || fail "poll -n 100 stopped by SIGTERM: exit $rc: $(cat "$work/many/err")"
check_stopped "$work/many"
(($(grep -c ': completed' "$work/many/out") < 100)) || fail "SIGTERM did not stop the rounds"

# -n 0 is --watch; csv rows until stopped.
mkdir "$work/rows"
"${run_ctl[@]}" poll --port "$work/unit" -n 0 -f csv --history "$work/rows/history" \
  >"$work/rows/out" 2>"$work/rows/err" &
poll=$!
for _ in $(seq 600); do (($(wc -l <"$work/rows/out") >= 3)) && break; sleep 0.1; done
kill -INT "$poll"
wait "$poll" || fail "poll -n 0 -f csv stopped by SIGINT failed: $(cat "$work/rows/err")"
(($(wc -l <"$work/rows/out") == 1 + $(ls "$work/rows/history" | wc -l))) ||
  fail "not a csv row per record: $(cat "$work/rows/out")"
stop_simulator

# A unit that never answers: a one-shot read or write waits one timeout
# (2 s here), not the resynchronising reads after it (another 2 s each, so
# a run under 4 s waited none; the rest is the tool's start, which under
# the emulator on a busy machine takes more than a second).
start_simulator --tcp 0 --fault no-answer%100
port=$(sim_port)
for command in "read 4245 2" "write 4094 1"; do
  started=$(date +%s%N)
  ctl $command --tcp "127.0.0.1:$port" --timeout 2000 >/dev/null 2>&1 && fail "$command answered"
  took=$((($(date +%s%N) - started) / 1000000))
  ((took >= 2000 && took < 4000)) || fail "$command of a silent unit took $took ms for a 2000 ms timeout"
done
stop_simulator
echo "poll stops on SIGINT and SIGTERM with the last round's document and summary; a one-shot read of a silent unit takes one timeout"
