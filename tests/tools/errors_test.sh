# The tool's doors: every failure is one line on standard error and the
# right exit code (2 for arguments, settings, scenario or record, 1 for the
# line or the unit), comes without waiting on the input, and leaves every
# file as it was: none made, none replaced, none removed. Every subcommand
# has --help.
source "$(dirname "$0")/lib.sh"

# Every file of the work folder with its inode, size, time and link target,
# the tool's own output and the simulators' logs aside.
snapshot() {
  find "$work" -mindepth 1 ! -name out ! -name err ! -name 'sim.*' \
    -printf '%P %y %i %s %T@ %l\n' | sort
}

# row EXIT LINE ARGS...: kp36ctl ARGS exits with EXIT within 60 s, its
# standard error is exactly LINE, and no file changed.
row() {
  local exit=$1 wanted=$2 rc=0 before
  shift 2
  before=$(snapshot)
  timeout 60 "${run_ctl[@]}" "$@" >"$work/out" 2>"$work/err" || rc=$?
  [[ $rc -ne 124 ]] || fail "kp36ctl $*: still running after 60 s"
  [[ $rc -eq $exit ]] || fail "kp36ctl $*: exit $rc instead of $exit: $(cat "$work/err")"
  [[ $(wc -l <"$work/err") -eq 1 ]] || fail "kp36ctl $*: not one line: $(cat "$work/err")"
  [[ $(cat "$work/err") == "$wanted" ]] ||
    fail "kp36ctl $*: '$(cat "$work/err")' instead of '$wanted'"
  [[ $(snapshot) == "$before" ]] ||
    fail "kp36ctl $*: files changed: $(diff <(echo "$before") <(snapshot) || true)"
}

w=$work
head -c 4198 /dev/zero >"$w/short.bin"
head -c 4200 /dev/zero >"$w/long.bin"
head -c 4199 /dev/zero >"$w/zero.bin"
truncate -s 1G "$w/huge.bin"  # sparse: read whole, it would take a GiB
mkfifo "$w/fifo"
mkdir "$w/dir"
echo "someone's document" >"$w/same.json"
echo '{"modbus": {"retries": 0}}' >"$w/no-retry.json"  # each fault shows
ln -s /dev/pts/999 "$w/user-link"
echo '{"feeders": {"A73": {}}}' >"$w/bad-scenario.json"
printf '{"feeders": {"\\u0000A01": {}}}' >"$w/zero-key.json"
printf '{"modbus": {"port": "/dev/x",}}' >"$w/bad-settings.json"
echo '{"modbus": {"port": "/dev/x", "speed": 9600}}' >"$w/unknown-key.json"
echo '{"appSetting": {"b_mode": {"x": 1}}}' >"$w/wrong-kind.json"
printf '{"modbus": {"port": "/dev/ttyS0\\u0000x"}}' >"$w/zero-port.json"
echo '{"port": "/dev/ttyUSB0", "modbus": {"baud": 9600}}' >"$w/top-port.json"
echo '{"modbus": {"port": "/dev/x"}, "units": [{"name": "cab01", "slave": 1}]}' >"$w/units.json"
echo '{"modbus": {"port": "/dev/x"}, "units": [{"name": "cab01", "slave": 1}, {"name": "cab02", "slave": 2, "cabinet": 2}]}' \
  >"$w/unit-key.json"
printf '{"modbus": {"port": "/dev/x"}}\0{"modbus": {"port": "/dev/y"}}' >"$w/after-zero.json"
printf '{"modbus": {"port": "/dev/x"}} {"modbus": {}}' >"$w/after-object.json"
{ printf '{"a":%.0s' {1..1500}; printf '1'; printf '}%.0s' {1..1500}; } >"$w/deep.json"
echo '{"timeline": [{"at": 1}, {"at": 2, "lines": {"C": {}}}]}' >"$w/bad-timeline.json"
echo '{"timeline": [{"at": 5}, {"at": 2}]}' >"$w/early-timeline.json"
echo '{"ramps": [{"field": "registers.10", "from": 0, "to": 70000, "over": 5}]}' >"$w/bad-ramp.json"
# A record whose time stamp (bytes 4192-4198: year word, month, day, hour,
# minute, second) names no time: 65535-13-00 99:99:99.
cp "$w/zero.bin" "$w/bad-time.bin"
printf '\xff\xff\x0d\x00\x63\x63\x63' | dd of="$w/bad-time.bin" bs=1 seek=4192 conv=notrunc status=none
head -c 1048577 /dev/zero | tr '\0' ' ' >"$w/big.json"
record_size="but a history record is exactly 4199 bytes"
settings_size="more than a settings file may hold (1 MiB)"
scenario_size="more than a scenario file may hold (1 MiB)"
not_regular="not a regular file"

# Records.
row 2 "kp36ctl decode: $w/short.bin: 4198 bytes, $record_size" decode "$w/short.bin"
row 2 "kp36ctl alarms: $w/long.bin: 4200 bytes, $record_size" alarms "$w/long.bin"
row 2 "kp36ctl decode: $w/huge.bin: 1073741824 bytes, $record_size" decode "$w/huge.bin"
row 2 "kp36ctl decode: $w/none.bin: cannot read: No such file or directory" decode "$w/none.bin"
row 2 "kp36ctl decode: $w/fifo: cannot read: a FIFO, $not_regular" decode "$w/fifo"
row 2 "kp36ctl alarms: /dev/zero: cannot read: a character device, $not_regular" alarms /dev/zero
row 2 "kp36ctl decode: $w/dir: cannot read: a directory, $not_regular" decode "$w/dir"
row 2 "kp36ctl decode: give one RECORD file" decode
# A time stamp that is no time is said to be one, on the one line.
row 0 "invalid record time (65535-13-00 99:99:99)" decode "$w/bad-time.bin"
row 0 "invalid record time (0000-00-00 00:00:00)" alarms "$w/zero.bin"

# Settings.
row 2 "kp36ctl poll: bad settings file $w/bad-settings.json: Line 1, Column 30: Missing '}' or object member name" \
  poll --settings "$w/bad-settings.json"
row 2 "kp36ctl poll: modbus.speed is not a setting (port, tcp, rtu_over_tcp, baud, parity, data_bits, stop_bits, slave, timeout_ms, byte_timeout_ms, round_deadline_ms, retries, busy_retries, busy_retry_wait_ms, pause_ms, pause_after_open_ms, rs485, echo)" \
  poll --settings "$w/unknown-key.json"
row 2 "kp36ctl decode: bad settings: Type is not convertible to string" \
  decode "$w/zero.bin" --settings "$w/wrong-kind.json"
row 2 "kp36ctl poll: bad settings file $w/deep.json: Exceeded stackLimit in readValue()." \
  poll --settings "$w/deep.json"
row 2 "kp36ctl poll: $w/fifo: cannot read: a FIFO, $not_regular" poll --settings "$w/fifo"
row 2 "kp36ctl decode: /dev/zero: cannot read: a character device, $not_regular" \
  decode "$w/zero.bin" --settings /dev/zero
row 2 "kp36ctl write: $w/big.json: 1048577 bytes, $settings_size" \
  write --settings "$w/big.json" 4245 1
row 2 'kp36ctl poll: modbus.port holds a zero byte: /dev/ttyS0\u0000x' poll --settings "$w/zero-port.json"
# A line setting beside "modbus", serve's "units" given to one unit's
# subcommand, a key no unit entry has, bytes after a zero byte, no line.
row 2 "kp36ctl poll: bad settings file $w/top-port.json: \"port\" goes inside \"modbus\": {\"modbus\": {\"port\": ...}}" \
  poll --settings "$w/top-port.json"
row 2 "kp36ctl poll: bad settings file $w/units.json: \"units\" is for kp36ctl serve; give --slave ID for one unit" \
  poll --settings "$w/units.json"
row 2 "kp36ctl serve: bad settings file $w/unit-key.json: units[1].cabinet is not a setting of a unit (name, slave)" \
  serve --settings "$w/unit-key.json"
row 2 "kp36ctl poll: bad settings file $w/after-zero.json: a zero byte at byte 30, where only JSON text may be" \
  poll --settings "$w/after-zero.json"
row 2 "kp36ctl poll: bad settings file $w/after-object.json: Line 1, Column 32: Extra non-whitespace after JSON value." \
  poll --settings "$w/after-object.json"
row 2 "kp36ctl read: give --port DEVICE, --tcp HOST:PORT or --rtu-over-tcp HOST:PORT, or \"port\", \"tcp\" or \"rtu_over_tcp\" in the \"modbus\" object of $w/no-retry.json" \
  read --settings "$w/no-retry.json" 0 1

# Scenarios.
row 2 "kp36ctl demo: bad scenario: $w/bad-scenario.json: feeders.A73: no such feeder (A01-A72, B01-B72, all)" \
  demo --scenario "$w/bad-scenario.json" --out "$w/demo"
row 2 "kp36ctl demo: bad scenario: $w/zero-key.json: feeders.\\u0000A01: no such feeder (A01-A72, B01-B72, all)" \
  demo --scenario "$w/zero-key.json" --out "$w/demo"
row 2 "kp36ctl simulate: bad scenario: $w/deep.json: not JSON: Exceeded stackLimit in readValue()." \
  simulate --tcp 0 --scenario "$w/deep.json"
row 2 "kp36ctl demo: bad scenario: $w/fifo: cannot read: a FIFO, $not_regular" \
  demo --scenario "$w/fifo" --out "$w/demo"
row 2 "kp36ctl simulate: bad scenario: $w/big.json: 1048577 bytes, $scenario_size" \
  simulate --tcp 0 --scenario "$w/big.json"
# A timeline entry or a ramp is checked at load as the scenario is, by its index.
row 2 "kp36ctl simulate: bad scenario: $w/bad-timeline.json: timeline[1].lines.C: no such line (A, B)" \
  simulate --tcp 0 --scenario "$w/bad-timeline.json"
row 2 "kp36ctl demo: bad scenario: $w/early-timeline.json: timeline[1].at: comes before the entry above it (entries are in order)" \
  demo --scenario "$w/early-timeline.json" --out "$w/demo"
row 2 "kp36ctl simulate: bad scenario: $w/bad-ramp.json: ramps[0].registers.10: must be a whole number from 0 to 65535" \
  simulate --tcp 0 --scenario "$w/bad-ramp.json"

# Arguments and outputs.
row 2 "kp36ctl poll: give --port DEVICE, --tcp HOST:PORT or --rtu-over-tcp HOST:PORT" poll
row 2 "kp36ctl poll: give one of --port, --tcp and --rtu-over-tcp" \
  poll -T 127.0.0.1:1502 --rtu-over-tcp 127.0.0.1:1502
row 2 "kp36ctl write: give REGISTER and at least one VALUE" write --tcp 127.0.0.1:1502 4245
row 2 "kp36ctl write: VALUE must be a whole number from 0 to 65535, or from -32768 to -1 for a signed register (written as its two's complement), not '70000'" \
  write --tcp 127.0.0.1:1502 4245 70000
row 2 "kp36ctl write: VALUE must be a whole number from 0 to 65535, or from -32768 to -1 for a signed register (written as its two's complement), not '-32769'" \
  write --tcp 127.0.0.1:1502 4094 -32769
# A negative value is a VALUE, not an option; an option's value may be one.
row 2 "kp36ctl write: --timeout must be a whole number from 1 to 600000, not '-5'" \
  write --tcp 127.0.0.1:1502 --timeout -5 4094 -1
row 2 "kp36ctl simulate: unknown option --ptty" simulate --ptty "$w/x"
row 2 "kp36ctl simulate: unknown fault in 'slow@1' (no-answer, bad-crc, short, exception, delay, bad-echo, delay-drop, twice, noise, garbage, other-register, big-count, trickle, busy, ack, repeat, second-unit, late, stall, echo)" \
  simulate --tcp 0 --fault slow@1
row 2 "kp36ctl poll: --doc needs a value, not an empty one" poll --port "$w/tty" --doc ""
row 2 "kp36ctl poll: --history needs a value, not an empty one" poll --port "$w/tty" --history ""
row 2 "kp36ctl poll: --doc and --alarms name the same file $w/./same.json" \
  poll --port "$w/tty" --doc "$w/same.json" --alarms "$w/./same.json"
row 2 "kp36ctl poll: --doc $w/dir: a directory, $not_regular" poll --port "$w/tty" --doc "$w/dir"
row 2 "kp36ctl poll: --doc $w/none/doc.json: cannot write: No such file or directory" \
  poll --port "$w/tty" --doc "$w/none/doc.json"
row 2 "kp36ctl poll: --alarms $w/zero.bin/a.jsonl: cannot write: $w/zero.bin is not a directory" \
  poll --port "$w/tty" --alarms "$w/zero.bin/a.jsonl"
row 2 "kp36ctl poll: --alarms $w/user-link: a symbolic link, $not_regular" \
  poll --port "$w/tty" --alarms "$w/user-link"
row 2 "kp36ctl poll: --history $w/zero.bin: exists and is not a directory" \
  poll --port "$w/tty" --history "$w/zero.bin"
row 2 "kp36ctl demo: --out $w/zero.bin: exists and is not a directory" demo --out "$w/zero.bin"
row 2 "kp36ctl simulate: --pty $w/user-link exists; give a path where nothing is" \
  simulate --pty "$w/user-link"
row 2 "kp36ctl simulate: --pty $w/same.json exists; give a path where nothing is" \
  simulate --pty "$w/same.json"

# Options: refused by the flag as written, in either form, before the line
# opens (nothing listens on 127.0.0.1:1502, and /dev/x does not exist).
row 2 "kp36ctl poll: --parity must be N, E or O, not 'X'" poll --port /dev/x --parity X
row 2 "kp36ctl poll: --data-bits must be a whole number from 5 to 8, not '9'" \
  poll --port=/dev/x --data-bits=9
row 2 "kp36ctl poll: --stop-bits must be a whole number from 1 to 2, not '3'" \
  poll -p /dev/x --stop-bits 3
row 2 "kp36ctl poll: --baud must be a whole number from 1 to 4000000, not 'fast'" poll -p /dev/x -b fast
row 2 "kp36ctl poll: --timeout must be a whole number from 1 to 600000, not '0'" poll -p /dev/x -t0
row 2 "kp36ctl poll: --retries must be a whole number from 0 to 10, not '11'" poll -p /dev/x --retries 11
row 2 "kp36ctl poll: --rs485 must be up or down, not 'left'" poll -p /dev/x --rs485 left
row 2 "kp36ctl serve: modbus.rs485 is for a serial device (\"port\"), not \"tcp\"" \
  serve -T 127.0.0.1:1502 --rs485 up
row 2 "kp36ctl poll: --parity, --data-bits and --stop-bits are for --port" \
  poll -T 127.0.0.1:1502 --stop-bits 2
row 2 "kp36ctl read: --parity, --data-bits and --stop-bits are for --port" \
  read --rtu-over-tcp 127.0.0.1:1502 --parity E 0 1
row 2 "kp36ctl poll: --baud is for --port and --rtu-over-tcp" poll -T 127.0.0.1:1502 -b 9600
row 2 "kp36ctl serve: modbus.rs485 is for a serial device (\"port\"), not \"rtu_over_tcp\"" \
  serve --rtu-over-tcp 127.0.0.1:1502 --rs485 up
row 2 "kp36ctl poll: --rounds needs a value" poll -p /dev/x -n
row 2 "kp36ctl poll: --help takes no value" poll --help=yes
row 2 "kp36ctl poll: ambiguous option --p (--plugin, --port, --parity, --pause-ms, --pause-after-open-ms)" \
  poll --p /dev/x
row 2 "kp36ctl poll: unknown option -x" poll -x
row 2 "kp36ctl poll: --format must be text, json or csv, not 'xml'" poll -p /dev/x --format xml
row 2 "kp36ctl poll: --signal is for --format csv" poll -p /dev/x --signal A路进线-频率
row 2 "kp36ctl poll: --raw is for --format json or csv" poll -p /dev/x --raw
row 2 "kp36ctl poll: --watch polls until stopped; leave out --rounds 5" poll -p /dev/x --watch -n 5
row 2 "kp36ctl poll: --doc and --alarms cannot both go to standard output" \
  poll -p /dev/x --doc - --alarms -
row 2 "kp36ctl poll: --format json holds standard output; give --doc and --alarms files" \
  poll -p /dev/x -f json --doc -
row 2 "kp36ctl demo: --rounds must be a whole number from 1 to 100000, not '0'" demo --rounds=0
# Ranges past the last register, refused before the line opens.
row 2 "kp36ctl write: 3 values from register 65534 run past register 65535 (to 65536)" \
  write --tcp 127.0.0.1:1502 65534 1 2 3
row 2 "kp36ctl read: 2 registers from 65535 run past register 65535" read -T 127.0.0.1:1502 65535 2
row 2 "kp36ctl read: COUNT must be a whole number from 1 to 125, not '126'" \
  read -T 127.0.0.1:1502 0 126
row 2 "kp36ctl read: give START and COUNT" read -T 127.0.0.1:1502 4245

# The line and the unit.
row 1 "kp36ctl poll: cannot open /nonexistent/tty: No such file or directory" \
  poll --port /nonexistent/tty --doc "$w/doc.json"
# A serial device the user may not open: the group to join. Root opens
# anything, so there the tool runs as nobody.
touch "$w/locked-tty"
chmod 600 "$w/locked-tty"
tty_group=$(stat -c %G "$w/locked-tty")
if getent group dialout >/dev/null && chgrp dialout "$w/locked-tty" 2>/dev/null; then tty_group=dialout; fi
saved_run=("${run_ctl[@]}")
if [[ $(id -u) -eq 0 ]]; then
  chmod 711 "$work"
  run_ctl=(setpriv --reuid=65534 --regid=65534 --clear-groups "${run_ctl[@]}")
fi
row 1 "kp36ctl read: cannot open $w/locked-tty: Permission denied: add the user to the $tty_group group, which may open $w/locked-tty (sudo usermod -aG $tty_group \$USER, then log in again)" \
  read --port "$w/locked-tty" 0 1
run_ctl=("${saved_run[@]}")
# A unit that never answers: each round abandoned, nothing written.
start_simulator --tcp 0 --fault no-answer%100
port=$(sim_port)
row 1 "kp36ctl simulate: 127.0.0.1:$port: Address already in use" simulate --tcp "$port"
# With no round to follow, the failure is told after the timeout, without
# resynchronising reads.
row 1 "kp36ctl poll: round 1 abandoned: window 0 (registers 4-73): no answer within 200 ms" \
  poll --tcp "127.0.0.1:$port" --timeout 200 --doc "$w/doc.json" --alarms "$w/alarms.jsonl" \
  --history "$w/history"
row 1 "kp36ctl write: no echo: the write of register 4094: no answer within 200 ms; the write may have been carried out: read the register back (kp36ctl read ... 4094 1)" \
  write --tcp "127.0.0.1:$port" --timeout 200 4094 -1
stop_simulator
row 1 "kp36ctl poll: cannot open 127.0.0.1:$port: Connection refused" poll --tcp "127.0.0.1:$port"
row 1 "kp36ctl poll: cannot open nosuch.invalid:502: name not resolved" poll --tcp nosuch.invalid:502
row 1 "kp36ctl read: cannot open 127.0.0.1:$port: Connection refused" read --tcp "127.0.0.1:$port" 0 1

# A gateway that takes the connection and closes it at once: said so, not
# "cannot send: Broken pipe".
python3 -c '
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
print("closing on 127.0.0.1:%d" % s.getsockname()[1], flush=True)
for _ in range(20):
    s.accept()[0].close()
' >"$work/sim.closing" &
sim_pids+=($!)
for _ in $(seq 200); do (($(wc -l <"$work/sim.closing") > 0)) && break; sleep 0.1; done
closing=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/sim.closing")
[[ -n $closing ]] || fail "the closing gateway did not start in 20 s: $(cat "$work/sim.closing")"
# A long timeout: the close must come before it even on a loaded machine.
row 1 "kp36ctl poll: round 1 abandoned: window 0 (registers 4-73): the unit or gateway closed the connection" \
  poll --tcp "127.0.0.1:$closing" --timeout 10000
row 1 "kp36ctl read: the read of registers 4245-4246: the unit or gateway closed the connection" \
  read --tcp "127.0.0.1:$closing" --timeout 10000 4245 2

# What the line brought, named: an answer cut short (the first answer of a
# round is 149 bytes over TCP), bytes that are no Modbus frame, the echo of
# another register. Nothing follows each failed request (one round, no
# retries; a write), so no resynchronising read comes between them.
start_simulator --tcp 0 --fault short@1 --fault garbage@2 --fault other-register@3
port=$(sim_port)
row 1 "kp36ctl poll: round 1 abandoned: window 0 (registers 4-73): incomplete answer: 74 of 149 bytes" \
  poll --tcp "127.0.0.1:$port" --timeout 500 --settings "$w/no-retry.json"
row 1 "kp36ctl poll: round 1 abandoned: window 0 (registers 4-73): not a Modbus frame: protocol identifier 14128 in the MBAP header, 9 bytes (3a 30 37 30 33 0d 0a ff 00)" \
  poll --tcp "127.0.0.1:$port" --timeout 500 --settings "$w/no-retry.json"
row 1 "kp36ctl write: no echo: echo names register 4194, not 4094; the write may have been carried out: read the register back (kp36ctl read ... 4094 1)" \
  write --tcp "127.0.0.1:$port" --timeout 500 4094 1
stop_simulator

for sub in demo poll read write simulate decode alarms; do
  out=$(ctl "$sub" --help)
  expect_contains "$out" "usage: kp36ctl $sub"
  expect_contains "$out" "--help"
done
expect_contains "$(ctl poll --help)" "device settings (JSON, at most 1 MiB)"
expect_contains "$(ctl demo --help)" "the unit's registers (JSON, at most 1 MiB"
for sub in decode alarms; do expect_contains "$(ctl "$sub" --help)" '"record time '; done
for sub in read write; do expect_contains "$(ctl "$sub" -h)" "counted from 0"; done
expect_contains "$(ctl -h)" "kp36ctl read"
expect_contains "$(ctl -V --plugin "$(dirname "$KP36CTL")/../plugin/kp36hw7260.so")" "kp36ctl "
echo "errors are one line and the right exit code, and touch no file"
