// kp36ctl's help texts: the usage line and the help of each subcommand, and
// the texts of the option groups several subcommands share.
#include "tools/ctl_help.h"

namespace kp36ctl {

// The braces fill usage first, then help. Usage ends without a line break and help with one, so an
// option group can follow help directly but not usage. A namespace-scope const is normally local
// to its file; these are reachable elsewhere because ctl_help.h declares them extern, so a new
// text needs a declaration there too. The 1 MiB is typed out, and a change of kScenarioFileLimit
// has to be repeated here by hand. --fault, --seed and --delay-ms are explained in kFaultHelp.
const CommandHelp kDemoHelp = {
    "kp36ctl demo [--rounds N] [--pace] [--scenario FILE] [--out DIR] [--fault RULE ...]\n"
    "             [--seed N] [--delay-ms MS]",
    "Starts the simulated unit on a virtual serial cable, loads kp36hw7260.so the way the\n"
    "host does, polls, prints a summary, and writes document.json, alarms.jsonl and the\n"
    "history records into DIR (default out/demo).\n"
    "  -n, --rounds N      polling rounds (default 1)\n"
    "  --pace              carry the bytes at 9600 baud, as a real line (a round takes ~6 s);\n"
    "                      without --scenario the cabinet moves (the built-in moving.json,\n"
    "                      installed in /usr/share/kp36/scenarios/)\n"
    "  --scenario FILE     the unit's registers (JSON, at most 1 MiB; default: the built-in\n"
    "                      healthy cabinet)\n"};

// The literal that stops after "[--settings FILE] " has no line break, so the next one continues
// the same printed line. With --interval 5, a round that took 2 s is followed by a 3 s wait, and
// one that took 7 s by none. The --raw figures show two effects: 219.8 loses its fraction and
// becomes 219, not 220, and 23.1 held as a 32-bit float prints as 23.100000381469727 at double
// precision. The file name pattern repeats what HistoryName builds.
const CommandHelp kPollHelp = {
    "kp36ctl poll (--port DEVICE [--baud B] [--parity N|E|O] [--slave ID] | --tcp HOST:PORT\n"
    "             [--slave ID] | --rtu-over-tcp HOST:PORT [--slave ID]) [--settings FILE] "
    "[--rounds N] [--interval SECONDS]\n"
    "             [--watch] [--doc FILE] [--alarms FILE] [--history DIR]\n"
    "             [--format text|json|csv [--signal NAME ...] [--raw]]",
    "Polls a real unit and prints a summary of the last completed round. Where standard\n"
    "output holds data (--doc -, --alarms -, --format json or csv), the round lines and\n"
    "the summary go to standard error. Ctrl-C or SIGTERM stops it after the round under\n"
    "way (a second one at once): the document and alarms of the last completed round are\n"
    "written, the summary printed, and the exit status is that of the rounds polled.\n"
    "  -n, --rounds N      polling rounds (default 1; 0: until stopped, as --watch)\n"
    "  -w, --watch         poll until stopped, a line per round (its time and active\n"
    "                      alarms; with --format csv, a row)\n"
    "  -i, --interval SECONDS  a round starts at most once per SECONDS, counted from the\n"
    "                      start of the one before (default 0: back to back; 1 for --watch)\n"
    "  --doc FILE          the data document of the last completed round (-: stdout)\n"
    "  --alarms FILE       its alarm reports, one JSON object per line (-: stdout)\n"
    "  -f, --format F      text: a line per round and the summary (default); json: the\n"
    "                      document of every completed round, one line each (NDJSON);\n"
    "                      csv: a header (time, then the signals) and a row per round\n"
    "  --signal NAME       a csv column, by document name (repeatable; default: both\n"
    "                      lines' frequency, phase voltages and phase currents)\n"
    "                      json and csv rows carry measured values at their scale\n"
    "                      (219.8 V, 23.1 °C), with the decimals their registers hold\n"
    "  --raw               the rows in the document's own forms instead (219, 23.100000381469727)\n"
    "  --history DIR       one 4199-byte record per completed round, each a new file:\n"
    "                      record-YYYYMMDD-HHMMSS-PID-N.bin (round time, process, count)\n"};

// Session::Write picks between the two commands by the count of values, so one value goes out as
// the single write. The last register is the start plus the count less one: from 65534 two values
// fit, from 65535 one. A negative value has 65536 added, which makes -32768 0x8000 and -1 0xFFFF.
const CommandHelp kWriteHelp = {
    "kp36ctl write (--port DEVICE ... | --tcp HOST:PORT ... | --rtu-over-tcp HOST:PORT ...)\n"
    "              REGISTER VALUE [VALUE ...]",
    "Writes one register (command 206) or several from REGISTER on (command 210), prints the\n"
    "write status, and fails unless the unit's echo matched. Registers are counted from 0,\n"
    "as on the wire (mbpoll -0); the values must end at register 65535 or before. Numbers\n"
    "may be 0x... hex; a value from -32768 to -1, for a signed register, is written as its\n"
    "16-bit two's complement (-1: 0xFFFF). The request is sent once; with no echo the write\n"
    "may still have been carried out (read the register back).\n"};

// The signed reading is the word less 65536: 38120 - 65536 = -27416. 125 is the Modbus limit for
// function 03, whose answer gives its length in one byte (125 registers are 250 bytes). --timeout
// and --retries are described in kConnectionHelp, not here.
const CommandHelp kReadHelp = {
    "kp36ctl read (--port DEVICE ... | --tcp HOST:PORT ... | --rtu-over-tcp HOST:PORT ...)\n"
    "             START COUNT [--hex]",
    "Reads COUNT holding registers (1 to 125) from START on (function 03) and prints one\n"
    "per line as \"[ADDR]: VALUE\", as mbpoll does (a word above 32767 also read as signed:\n"
    "\"[13]: 38120 (-27416)\"). Registers are counted from 0, as on the wire (mbpoll -0).\n"
    "Numbers may be 0x... hex. A unit that does not answer is reported after --timeout;\n"
    "a damaged answer is read again (--retries) once the line is back in step.\n"
    "  --hex               the values as 0x... hex\n"};

// Some flags mean something else here than in kConnectionHelp: --tcp and --rtu-over-tcp take a
// bare PORT to listen on instead of HOST:PORT, and --slave may be repeated. That is why --slave
// has its own entry in this text. --pace takes a speed here, while in kDemoHelp it is a plain
// switch at 9600 baud.
const CommandHelp kSimulateHelp = {
    "kp36ctl simulate (--pty PATH | --tcp PORT | --rtu-over-tcp PORT) [--scenario FILE]\n"
    "                 [--slave ID ...] [--pace BAUD] [--fault RULE ...] [--seed N]\n"
    "                 [--delay-ms MS]",
    "Serves the simulated unit to any Modbus master until interrupted: Modbus RTU on a\n"
    "pseudo-terminal (PATH becomes a symlink to it, removed at the end; PATH must not\n"
    "exist), Modbus TCP on 127.0.0.1:PORT (0: a free port, printed), or RTU frames over\n"
    "TCP on 127.0.0.1:PORT, as a serial device server passes them.\n"
    "Over TCP several masters are served at once (up to 8 connections), each its own.\n"
    "  --scenario FILE     the unit's registers and how they move (JSON, at most 1 MiB;\n"
    "                      default: the built-in healthy cabinet)\n"
    "  -s, --slave ID      the unit's address (default 1); given again, more units on the\n"
    "                      one line, or behind the one gateway (--tcp: unit identifiers),\n"
    "                      each with the scenario's registers and the faults\n"
    "  --pace BAUD         carry the bytes at this speed, as a real line\n"};

// The literal ending after the quoted Chinese key has no line break, so "is" prints on the same
// line. The key has to match the document's own spelling, byte for byte, for a reader to find it.
// With the record's time on standard error, redirected standard output holds the document alone.
const CommandHelp kDecodeHelp = {
    "kp36ctl decode RECORD [--settings FILE]",
    "Loads a stored history record (exactly 4199 bytes) as the host loads a cached record and\n"
    "prints the data document (command 801) exactly as the device returns it. Its \"更新时间\" "
    "is\n"
    "the time of this decode (loading stamps the record anew, as the device does); the time\n"
    "the record itself carries goes to standard error: \"record time 2026-12-18 12:02:02\"\n"
    "(\"invalid record time (...)\" when it names no date or time that exists).\n"
    "  --settings FILE     device settings (JSON, at most 1 MiB), such as the alarm mode\n"};

// The field list follows the order in which AlarmLine writes its keys; a key added or moved there
// has to be changed here as well.
const CommandHelp kAlarmsHelp = {
    "kp36ctl alarms RECORD [--settings FILE]",
    "Loads a stored history record and prints its alarm reports, one JSON object per line in\n"
    "call order: kind, id, id2, name, name2, active, seq. The time the record carries goes to\n"
    "standard error: \"record time 2026-12-18 12:02:02\".\n"
    "  --settings FILE     device settings (JSON, at most 1 MiB), such as the alarm mode\n"};

// Option groups begin at the option column and end with a line break, so they can be joined after
// a help text in sequence. Descriptions start at column 22, or two spaces after a longer flag.
// Retry counts exclude the first attempt: --retries 1 allows two sends of a read, and three busy
// retries at 100 ms add up to 300 ms of waiting. kWriteHelp promises a single send, so --retries
// speaks of reads only.
const char* const kConnectionHelp =
    "  -p, --port DEVICE   Modbus RTU on a serial device\n"
    "  -b, --baud B        its speed (default 9600)\n"
    "  -P, --parity N|E|O  its parity (default N)\n"
    "  --data-bits 5-8     its data bits (default 8)\n"
    "  --stop-bits 1|2     its stop bits (default 1)\n"
    "  -T, --tcp HOST:PORT Modbus TCP instead\n"
    "  --rtu-over-tcp HOST:PORT  RTU frames over TCP instead (a serial device server);\n"
    "                      --baud names the line behind it (for the round deadline)\n"
    "  -s, --slave ID      the unit's address (default 1)\n"
    "  -t, --timeout MS    response timeout (default 1000)\n"
    "  --retries N         send a failed read again up to N times (default 1)\n"
    "  --busy-retries N    ask a busy unit (exception 6 or 5) again up to N times (default 3)\n"
    "  --busy-retry-wait-ms MS  the wait before that (default 100)\n"
    "  --pause-ms MS       least time between an answer and the next request (default 0)\n"
    "  --pause-after-open-ms MS  wait after the line opens (default 0)\n"
    "  --round-deadline-ms MS  how long a round may take (default from the wire time)\n"
    "  --rs485 up|down     the kernel's RS-485 mode, RTS up or down while sending\n"
    "  --echo              the line echoes each request (RS-485 receiver on while sending):\n"
    "                      read and check the echo before the answer\n"
    "  --settings FILE     device settings (JSON, at most 1 MiB); the flags above override\n"
    "                      its \"modbus\"\n";
// For example, bad-crc@3,7 damages the answers to requests 3 and 7, and delay%10+200 delays a
// tenth of them by 200 ms. The seed matters only to the percent form, since @N names its requests
// outright. The default delay of 1500 ms is longer than the default --timeout of 1000 ms, so a
// delayed answer misses the deadline unless one of them is changed.
const char* const kFaultHelp =
    "  --fault RULE        inject faults: KIND@N[,N...] (requests N) or KIND%P (P percent),\n"
    "                      +MS after either: the fault's time; KIND: no-answer, bad-crc,\n"
    "                      short, exception, delay, bad-echo, delay-drop, twice, noise,\n"
    "                      garbage, other-register, big-count, trickle, busy, ack, repeat,\n"
    "                      second-unit, late, stall, echo\n"
    "  --seed N            seed of the KIND%P draws (default 1)\n"
    "  --delay-ms MS       how late a delayed answer comes (default 1500)\n";
// The closing sentence on how options take values applies to the groups printed before it too, so
// this text reads correctly only at the end.
const char* const kCommonHelp =
    "  --plugin PATH       the plug-in to load (default: the one built with kp36ctl)\n"
    "  -v, --verbose       show the device's diagnostic lines on standard error\n"
    "  -h, --help          this text\n"
    "Options take their value as --name VALUE or --name=VALUE (-x VALUE for a short one).\n";

}  // namespace kp36ctl
