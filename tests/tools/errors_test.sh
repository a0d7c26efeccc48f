# Every failure is one line on standard error and a non-zero exit, and
# leaves no file behind; every subcommand has --help.
source "$(dirname "$0")/lib.sh"

# expect_error WANTED_LINE ARGS...: kp36ctl ARGS fails with exactly that line.
expect_error() {
  local wanted=$1
  shift
  if ctl "$@" >"$work/out" 2>"$work/err"; then fail "kp36ctl $* succeeded"; fi
  [[ $(wc -l <"$work/err") -eq 1 ]] || fail "kp36ctl $*: not one line: $(cat "$work/err")"
  [[ $(cat "$work/err") == "$wanted" ]] || fail "kp36ctl $*: '$(cat "$work/err")' instead of '$wanted'"
}

head -c 4198 /dev/zero >"$work/short.bin"
head -c 4200 /dev/zero >"$work/long.bin"
echo '{"feeders": {"A73": {}}}' >"$work/bad-scenario.json"
printf '{"modbus": {"port": "/dev/x",}}' >"$work/bad-settings.json"
echo '{"modbus": {"port": "/dev/x", "speed": 9600}}' >"$work/unknown-key.json"

expect_error "kp36ctl decode: $work/short.bin: 4198 bytes, but a history record is exactly 4199 bytes" \
  decode "$work/short.bin"
expect_error "kp36ctl alarms: $work/long.bin: 4200 bytes, but a history record is exactly 4199 bytes" \
  alarms "$work/long.bin"
expect_error "kp36ctl decode: $work/none.bin: cannot read: No such file or directory" \
  decode "$work/none.bin"
expect_error "kp36ctl demo: bad scenario: $work/bad-scenario.json: feeders.A73: no such feeder (A01-A72, B01-B72, all)" \
  demo --scenario "$work/bad-scenario.json" --out "$work/demo"
expect_error "kp36ctl poll: cannot open /nonexistent/tty: No such file or directory" \
  poll --port /nonexistent/tty --doc "$work/doc.json"
expect_error "kp36ctl poll: bad settings file $work/bad-settings.json: Line 1, Column 30: Missing '}' or object member name" \
  poll --settings "$work/bad-settings.json"
expect_error "kp36ctl poll: modbus.speed is not a setting (port, tcp, baud, parity, data_bits, stop_bits, slave, timeout_ms, byte_timeout_ms, late_answer_factor)" \
  poll --settings "$work/unknown-key.json"
echo '{"appSetting": {"b_mode": {"x": 1}}}' >"$work/wrong-kind.json"
head -c 4199 /dev/zero >"$work/zero.bin"
expect_error "kp36ctl decode: bad settings: Type is not convertible to string" \
  decode "$work/zero.bin" --settings "$work/wrong-kind.json"
expect_error "kp36ctl poll: give --port DEVICE or --tcp HOST:PORT" poll
expect_error "kp36ctl write: give REGISTER and at least one VALUE" write --tcp 127.0.0.1:1502 4245
expect_error "kp36ctl write: VALUE must be a whole number from 0 to 65535, not '70000'" \
  write --tcp 127.0.0.1:1502 4245 70000
expect_error "kp36ctl simulate: unknown option --ptty" simulate --ptty "$work/x"
expect_error "kp36ctl simulate: unknown fault in 'late@1' (no-answer, bad-crc, short, exception, delay, bad-echo, delay-drop, twice, noise, garbage, other-register, big-count)" \
  simulate --tcp 0 --fault late@1

# A unit that never answers: each round abandoned, nothing written.
start_simulator --tcp 0 --fault no-answer%100
port=$(sim_port)
expect_error "kp36ctl simulate: 127.0.0.1:$port: Address already in use" simulate --tcp "$port"
expect_error "kp36ctl poll: round 1 abandoned: no answer within 200 ms" \
  poll --tcp "127.0.0.1:$port" --timeout 200 --doc "$work/doc.json" --alarms "$work/alarms.jsonl" \
  --history "$work/history"
stop_simulator
expect_error "kp36ctl poll: cannot open 127.0.0.1:$port: Connection refused" poll --tcp "127.0.0.1:$port"
expect_error "kp36ctl poll: cannot open nosuch.invalid:502: name not resolved" \
  poll --tcp nosuch.invalid:502

# What the line brought, named: an answer cut short (the first answer of a
# round is 149 bytes over TCP), bytes that are no Modbus frame, the echo of
# another register.
start_simulator --tcp 0 --fault short@1 --fault garbage@2 --fault other-register@3
port=$(sim_port)
expect_error "kp36ctl poll: round 1 abandoned: incomplete answer: 74 of 149 bytes" \
  poll --tcp "127.0.0.1:$port" --timeout 500
expect_error "kp36ctl poll: round 1 abandoned: not a Modbus frame: protocol identifier 14128 in the MBAP header, 9 bytes (3a 30 37 30 33 0d 0a ff 00)" \
  poll --tcp "127.0.0.1:$port" --timeout 500
expect_error "kp36ctl write: no echo: echo names register 4345, not 4245" \
  write --tcp "127.0.0.1:$port" --timeout 500 4245 287
stop_simulator
[[ -z $(ls -A "$work" | grep -v -e '\.bin$' -e '\.json$' -e '^out$' -e '^err$' -e '^sim\.') ]] ||
  fail "files left behind: $(ls -A "$work")"
[[ ! -e $work/doc.json && ! -e $work/alarms.jsonl ]] || fail "a failed poll wrote its outputs"

for sub in demo poll write simulate decode alarms; do
  out=$(ctl "$sub" --help)
  expect_contains "$out" "usage: kp36ctl $sub"
  expect_contains "$out" "--help"
done
echo "errors are one line and a non-zero exit"
