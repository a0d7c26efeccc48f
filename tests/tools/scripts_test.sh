# kp36ctl in scripts: data on standard output (--doc -, --alarms -, --format
# json and csv) parsed back and compared with the document of the same
# round, `read` against mbpoll, a simulated unit that moves, and one that
# serves several masters at once over TCP.
source "$(dirname "$0")/lib.sh"
command -v python3 >/dev/null || { echo "python3 is not installed"; exit 77; }

start_simulator --tcp 0
port=$(sim_port)
unit=127.0.0.1:$port

# --doc - : stdout is the document exactly as --doc FILE holds it (the same
# round: one round each, the default cabinet stands still but for the time).
ctl poll -T "$unit" --doc - >"$work/doc.out" 2>"$work/doc.err"
ctl poll --tcp="$unit" --doc "$work/doc.json" >/dev/null
[[ $(without_update_time "$work/doc.out") == "$(without_update_time "$work/doc.json")" ]] ||
  fail "--doc - is not the document"
expect_contains "$(cat "$work/doc.err")" "round 1: completed"
expect_contains "$(cat "$work/doc.err")" "A相电流                  120.5       216.4  A"
ctl poll --tcp "$unit" --alarms - 2>/dev/null >"$work/alarms.out"
[[ $(wc -l <"$work/alarms.out") -eq 84 ]] || fail "--alarms - holds $(wc -l <"$work/alarms.out") lines"
python3 - "$work/alarms.out" <<'PY' || fail "--alarms - is not one JSON object per line"
import json, sys
reports = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
assert sum(r["active"] for r in reports) == 2, reports
PY

# --format json: one line per completed round; with --raw the last is the
# document --doc wrote. --format csv: the header, a row per round, the
# values of that round.
ctl poll -T "$unit" -n 3 -f json --raw --doc "$work/last.json" >"$work/rounds.ndjson" \
  2>"$work/rounds.err"
[[ $(wc -l <"$work/rounds.ndjson") -eq 3 ]] || fail "--format json: not one line per round"
[[ $(tail -n 1 "$work/rounds.ndjson") == "$(cat "$work/last.json")" ]] ||
  fail "--format json --raw: the last line is not the last round's document"
expect_contains "$(cat "$work/rounds.err")" "feeders with alarms: 3 of 144"
# Measured values come at their scale: the scenario's registers over their
# divisors (independent of the tool); --raw gives the document's own forms.
signals=(--signal A路进线-A相电流 --signal=B12电流 --signal 系统总告警状态 --signal 环境温度
  --signal B12功率因数 --signal A路进线-中性电流)
ctl poll -T "$unit" --rounds=2 --format=csv --doc "$work/csv.json" "${signals[@]}" \
  >"$work/rounds.csv" 2>/dev/null
ctl poll -T "$unit" --format csv --raw --doc "$work/raw.json" "${signals[@]}" >"$work/raw.csv" 2>/dev/null
ctl poll -T "$unit" -f csv --doc "$work/default.json" >"$work/default.csv" 2>/dev/null
ctl poll -T "$unit" -f json >"$work/scaled.ndjson" 2>/dev/null
ctl poll -T "$unit" -f json --raw --doc "$work/raw-json.json" >"$work/raw.ndjson" 2>/dev/null
scenario=$(dirname "$0")/../../sim/scenarios/default.json
python3 - "$work" "$scenario" <<'PY' || fail "--format csv and json do not hold the round's values"
import csv, json, sys
work, scenario = sys.argv[1], json.load(open(sys.argv[2], encoding="utf-8"))
lines, fields = scenario["lines"], scenario["fields"]
b12 = dict(scenario["feeders"]["all"], **scenario["feeders"]["B12"])
def text(value):  # the decimal as written: 120.5, 50, 0.95
    return ("%.4f" % value).rstrip("0").rstrip(".")
rows = list(csv.reader(open(work + "/rounds.csv", encoding="utf-8")))
assert rows[0] == ["time", "A路进线-A相电流", "B12电流", "系统总告警状态", "环境温度", "B12功率因数",
                   "A路进线-中性电流"], rows[0]
assert len(rows) == 3, rows
doc = json.load(open(work + "/csv.json", encoding="utf-8"))
last = rows[-1]
assert last[1:] == [text(lines["A"]["current_a"] / 100), text(b12["current"] / 100), doc["系统总告警状态"],
                    text(fields["env_temperature"] / 10), text(b12["power_factor"] / 10000),
                    text(lines["A"]["neutral_current"] / 100)], last
assert last[0][:4] == doc["更新时间"][:4] and len(last[0]) == 19, last[0]
raw = list(csv.reader(open(work + "/raw.csv", encoding="utf-8")))
doc = json.load(open(work + "/raw.json", encoding="utf-8"))
assert raw[1][1:] == [str(doc["A路进线-A相电流"]), str(doc["B12电流"]), doc["系统总告警状态"],
                      repr(doc["环境温度"]), str(doc["B12功率因数"]), str(doc["A路进线-中性电流"])], raw[1]
rows = list(csv.reader(open(work + "/default.csv", encoding="utf-8")))
keys = ("frequency", "voltage_a", "voltage_b", "voltage_c", "current_a", "current_b", "current_c")
names = [line + "路进线-" + q for line in "AB" for q in ("频率", "A相电压", "B相电压", "C相电压", "A相电流", "B相电流", "C相电流")]
assert rows[0] == ["time"] + names, rows[0]
assert rows[1][1:] == [text(lines[line][key] / 100) for line in "AB" for key in keys], rows[1]
# json rows: the document with the measured values at their scale; --raw
# the document as --doc holds it.
scaled = json.loads(open(work + "/scaled.ndjson", encoding="utf-8").readline())
assert scaled["A路进线-A相电压"] == lines["A"]["voltage_a"] / 100, scaled["A路进线-A相电压"]
assert scaled["环境温度"] == fields["env_temperature"] / 10, scaled["环境温度"]
assert scaled["B12电流"] == b12["current"] / 100 and scaled["系统总告警状态"] == "告警"
raw_doc = json.load(open(work + "/raw-json.json", encoding="utf-8"))
assert json.loads(open(work + "/raw.ndjson", encoding="utf-8").readline()) == raw_doc
assert set(scaled) == set(raw_doc), set(scaled) ^ set(raw_doc)
PY

# read: what mbpoll reads of the same registers (0-based, -0), in decimal;
# --hex the same values.
mb() { timeout 30 mbpoll -0 -a 1 -1 -o 5 -m tcp -p "$port" "$@" 127.0.0.1 | grep '^\['; }
for range in "4245 3" "4 12" "7424 45"; do
  set -- $range
  [[ $(ctl read -T "$unit" "$1" "$2") == "$(mb -r "$1" -c "$2")" ]] ||
    fail "read $1 $2 differs from mbpoll: $(ctl read -T "$unit" "$1" "$2")"
done
[[ $(ctl read -T "$unit" 4245 2 --hex) == $'[4245]: \t0x00E7\n[4246]: \t0x01C7' ]] ||
  fail "read --hex: $(ctl read -T "$unit" 4245 2 --hex)"

# Several masters at once: mbpoll reads while a poll holds its connection
# (it has completed its first round and holds it for seven more, longer
# than mbpoll waits for an answer), and two polls at once both complete.
timeout 120 "${run_ctl[@]}" poll -T "$unit" -n 8 -i 1 >"$work/held.out" 2>&1 &
held=$!
for _ in $(seq 300); do grep -q '^round 1: completed' "$work/held.out" && break; sleep 0.1; done
grep -q '^round 1: completed' "$work/held.out" ||
  fail "the poll to hold a connection did not complete a round in 30 s: $(cat "$work/held.out")"
expect_contains "$(mb -r 4245)" $'[4245]: \t231'
ctl poll -T "$unit" -n 3 -f csv >"$work/one.csv" 2>/dev/null &
one=$!
ctl poll -T "$unit" -n 3 -f csv >"$work/two.csv" 2>/dev/null || fail "the second poll at once failed"
wait "$one" || fail "the first poll at once failed"
wait "$held" || fail "the poll holding a connection failed: $(cat "$work/held.out")"
[[ $(wc -l <"$work/one.csv") -eq 4 && $(wc -l <"$work/two.csv") -eq 4 ]] ||
  fail "a poll at once lost rounds"
stop_simulator

# Behind one TCP gateway, three units: each address answers its own read
# (a write to unit 2 shows only there), one no unit has is refused.
start_simulator --tcp 0 --slave 3 --slave 1 --slave 2
expect_contains "$sim_line" "(units 3, 1, 2)"
port=$(sim_port)
ctl write -T "127.0.0.1:$port" --slave 2 4094 -2 >/dev/null || fail "the write to unit 2 failed"
for slave in 1 2 3; do
  wanted=$'[4094]: \t0'
  [[ $slave -eq 2 ]] && wanted=$'[4094]: \t65534 (-2)'
  [[ $(ctl read -T "127.0.0.1:$port" --slave "$slave" 4094 1) == "$wanted" ]] ||
    fail "unit $slave: $(ctl read -T "127.0.0.1:$port" --slave "$slave" 4094 1 2>&1)"
  [[ $(ctl read -T "127.0.0.1:$port" --slave "$slave" 4245 1) == $'[4245]: \t231' ]] ||
    fail "unit $slave does not answer its read"
done
[[ $(ctl read -T "127.0.0.1:$port" --slave 4 4245 1 2>&1) == "kp36ctl read: exception 11"* ]] ||
  fail "unit 4, which is not there: $(ctl read -T "127.0.0.1:$port" --slave 4 4245 1 2>&1)"
stop_simulator

# A unit that moves: a timeline entry at 25 s (line A phase A current to
# 300.00 A) and a ramp of line B's phase A current (100 A up by 1 A a
# second). A poll at once sees the start, one after 25 s the entry, and the
# ramp in between has risen.
cat >"$work/moving.json" <<'JSON'
{"lines": {"A": {"current_a": 12000}},
 "timeline": [{"at": 25, "lines": {"A": {"current_a": 30000}}}],
 "ramps": [{"field": "lines.B.current_a", "from": 10000, "to": 100000, "over": 900}]}
JSON
start_simulator --tcp 0 --scenario "$work/moving.json"
port=$(sim_port)
started=$SECONDS
signals=(--signal A路进线-A相电流 --signal B路进线-A相电流)
before=$(ctl poll -T "127.0.0.1:$port" -f csv --raw "${signals[@]}" 2>/dev/null | tail -n 1)
((SECONDS - started < 24)) || fail "the first poll took past the entry's time"
sleep $((27 - (SECONDS - started)))
after=$(ctl poll -T "127.0.0.1:$port" -f csv --raw "${signals[@]}" 2>/dev/null | tail -n 1)
IFS=, read -r _ a_before b_before <<<"$before"
IFS=, read -r _ a_after b_after <<<"$after"
[[ $a_before == 120 && $a_after == 300 ]] || fail "timeline: line A $a_before then $a_after"
((b_before >= 100 && b_before < 125 && b_after >= 125 && b_after <= 160)) ||
  fail "ramp: line B $b_before then $b_after"
stop_simulator
echo "stdout outputs and json/csv hold the round's document, read equals mbpoll, the unit moves and serves several masters"
