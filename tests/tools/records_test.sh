# poll stores history records; decode and alarms on such a record give the
# round's document (but for "更新时间") and its alarm reports. write reports
# the unit's echo.
source "$(dirname "$0")/lib.sh"

start_simulator --pty "$work/unit"
out=$(ctl poll --port "$work/unit" --rounds 2 --doc "$work/doc.json" --alarms "$work/alarms.jsonl" \
  --history "$work/history")
expect_contains "$out" "round 2: completed"
expect_contains "$out" "active alarms: 2 of 84"
records=("$work"/history/*.bin)
[[ ${#records[@]} -eq 2 ]] || fail "expected 2 history records, found ${#records[@]}"
for record in "${records[@]}"; do
  [[ $(stat -c %s "$record") -eq 4199 ]] || fail "$record is not 4199 bytes"
done
last=${records[-1]}  # glob order: stamp, then process, then count

ctl decode "$last" >"$work/decoded.json"
cmp <(without_update_time "$work/doc.json") <(without_update_time "$work/decoded.json") ||
  fail "decode gives another document than the round that stored the record"
grep -q '"\\u66f4\\u65b0\\u65f6\\u95f4"' "$work/decoded.json" || fail "no 更新时间 in the document"
ctl alarms "$last" >"$work/decoded.jsonl"
cmp "$work/alarms.jsonl" "$work/decoded.jsonl" ||
  fail "alarms gives other reports than the round that stored the record"
[[ $(wc -l <"$work/decoded.jsonl") -eq 84 ]] || fail "expected 84 alarm reports"
expect_contains "$(sed -n 7p "$work/decoded.jsonl")" \
  '{"kind":2,"id":"406400101007","id2":"406400101007","name":"A路进线防雷器失效告警","name2":"A路进线防雷器失效告警","active":true,"seq":7}'
# In alarm mode 2 the device reports nothing.
echo '{"appSetting": {"b_mode": 2}}' >"$work/mode2.json"
[[ -z $(ctl alarms "$last" --settings "$work/mode2.json") ]] || fail "mode 2 reported alarms"

out=$(ctl write --port "$work/unit" 4245 300)
expect_contains "$out" "write status 1"
out=$(ctl write --port "$work/unit" 4247 1 2 3)
expect_contains "$out" "write status 1: command 210"
stop_simulator

start_simulator --tcp 0 --fault bad-echo@1
if out=$(ctl write --tcp "127.0.0.1:$(sim_port)" 4245 300 2>"$work/err"); then
  fail "write succeeded on a wrong echo"
fi
expect_contains "$out" "write status 3"
expect_contains "$(cat "$work/err")" "kp36ctl write: the unit's echo does not match the write"
stop_simulator
echo "records, decode, alarms and write agree with the rounds"
