# The demo end to end: simulated unit on the virtual serial cable, the
# plug-in loaded as the host loads it, summary and outputs.
source "$(dirname "$0")/lib.sh"

out=$(ctl demo --rounds 2 --out "$work/demo")
expect_contains "$out" "round 2: completed"
expect_contains "$out" "active alarms: 2 of 84"
expect_contains "$out" "406400101007  A路进线防雷器失效告警"
expect_contains "$out" "406400101021  B路进线A相电流过流一级"
expect_contains "$out" "feeders with alarms: 3 of 144"
expect_contains "$out" "A07  开关告警"
expect_contains "$out" "B12  电流过流一级"
[[ -s $work/demo/document.json ]] || fail "no document"
[[ $(wc -l <"$work/demo/alarms.jsonl") -eq 84 ]] || fail "expected 84 alarm reports"
[[ $(ls "$work"/demo/history/*.bin | wc -l) -eq 2 ]] || fail "expected 2 history records"

# A fault in the first round abandons it; the second completes.
out=$(ctl demo --rounds 2 --fault exception@3 --out "$work/faulty")
expect_contains "$out" "round 1: abandoned: exception 4"
expect_contains "$out" "round 2: completed"
[[ $(ls "$work"/faulty/history/*.bin | wc -l) -eq 1 ]] || fail "expected 1 history record"
echo "the demo polls, summarises and stores"
