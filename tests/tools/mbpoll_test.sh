# A third-party Modbus master (Debian's mbpoll) reads and writes the
# simulated unit, over Modbus TCP and over Modbus RTU on the pseudo-terminal.
source "$(dirname "$0")/lib.sh"
command -v mbpoll >/dev/null || { echo "mbpoll is not installed"; exit 77; }

# mbpoll -0: register numbers as on the wire; -1: one poll; -o 5: a loaded
# machine may take longer than the default second to answer.
mb() { timeout 30 mbpoll -0 -a 1 -1 -o 5 "$@"; }

start_simulator --tcp 0
port=$(sim_port)
tcp=(-m tcp -p "$port")
out=$(mb "${tcp[@]}" -r 4245 -c 2 127.0.0.1)
expect_contains "$out" $'[4245]: \t231'
expect_contains "$out" $'[4246]: \t455'
# Line A frequency, a line value: high word 0, low word 5000.
expect_contains "$(mb "${tcp[@]}" -r 4 -c 2 127.0.0.1)" $'[5]: \t5000'
mb "${tcp[@]}" -r 100 127.0.0.1 4321 >/dev/null          # function 06
mb "${tcp[@]}" -r 200 127.0.0.1 1 2 3 >/dev/null         # function 16
out=$(mb "${tcp[@]}" -r 100 127.0.0.1)
expect_contains "$out" $'[100]: \t4321'
out=$(mb "${tcp[@]}" -r 200 -c 3 127.0.0.1)
expect_contains "$out" $'[202]: \t3'
stop_simulator

start_simulator --pty "$work/unit" --slave 5
rtu=(-m rtu -b 9600 -P none -a 5)
out=$(mb "${rtu[@]}" -r 7451 "$work/unit")
expect_contains "$out" $'[7451]: \t2'     # line A surge protector failed
mb "${rtu[@]}" -r 4245 "$work/unit" 250 >/dev/null
expect_contains "$(mb "${rtu[@]}" -r 4245 "$work/unit")" $'[4245]: \t250'
stop_simulator
[[ ! -e $work/unit ]] || fail "simulate left its symlink behind"
echo "mbpoll reads and writes the simulated unit over TCP and RTU"
