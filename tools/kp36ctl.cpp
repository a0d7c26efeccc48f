// kp36ctl: the plug-in on the bench. Polls a real unit or the simulated
// one, writes registers, serves the simulated unit to any Modbus master,
// and reads stored history records.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "link/libmodbus_link.h"
#include "sim/faults.h"
#include "sim/scenario.h"
#include "sim/unit_servers.h"
#include "sim/virtual_cable.h"
#include "tools/ctl_args.h"
#include "tools/ctl_console.h"
#include "tools/ctl_files.h"
#include "tools/ctl_help.h"
#include "tools/ctl_host.h"
#include "tools/ctl_output.h"
#include "tools/ctl_settings.h"
#include "tools/ctl_values.h"
#include "tools/ctl_version.h"
#include "tools/serve/serve.h"
#include "unit/command_codes.h"
#include "unit/modbus.h"
#include "unit/record_access.h"
#include "unit/signal_formats.h"
#include "unit/signal_name.h"
#include "wire/codec.h"

namespace kp36ctl {

// A const at namespace scope has internal linkage by default; extern lets these name the
// definitions in another source file.
extern const char* const kDefaultScenario;  // sim/scenarios/default.json, built in
extern const char* const kMovingScenario;   // sim/scenarios/moving.json, built in

namespace {

// The data id for a device on a line. A stored record is attached under the id it carries instead
// (see Loaded).
constexpr unsigned int kDataId = 1;
constexpr int kDefaultBaud = 9600;
constexpr int kDefaultSlave = 1;

// --- usage -------------------------------------------------------------------------

struct Subcommand {
  const char* name;
  const char* usage;
  const char* help;
  // One table for three uses: parsing the arguments, choosing the help sections and listing for
  // --options. An option added here reaches all three.
  std::vector<OptionSpec> options;
  // Returns the exit code. It may also throw: Main turns UsageError into 2 and other standard
  // exceptions into 1.
  int (*run)(const Args&);
};

// An output path of "-": standard output.
const char* const kStdout = "-";

// Each entry is the name, whether it takes a value, and an optional one-letter form.
const std::vector<OptionSpec> kCommon = {
    {"help", false, 'h'}, {"plugin", true}, {"verbose", false, 'v'}};
// Shared by poll, read, write and serve, whose values ConnectionSettings merges into the settings.
const std::vector<OptionSpec> kConnection = {
    {"port", true, 'p'},          {"baud", true, 'b'},    {"parity", true, 'P'},
    {"data-bits", true},          {"stop-bits", true},    {"slave", true, 's'},
    {"tcp", true, 'T'},           {"rtu-over-tcp", true}, {"settings", true},
    {"timeout", true, 't'},       {"retries", true},      {"busy-retries", true},
    {"busy-retry-wait-ms", true}, {"pause-ms", true},     {"pause-after-open-ms", true},
    {"round-deadline-ms", true},  {"rs485", true},        {"echo", false}};
const std::vector<OptionSpec> kFaultOptions = {{"fault", true}, {"seed", true}, {"delay-ms", true}};

// --- shared pieces -----------------------------------------------------------------

std::vector<OptionSpec> Join(std::initializer_list<std::vector<OptionSpec>> lists) {
  // The order of the lists is kept, and with it the order in which --options prints them.
  std::vector<OptionSpec> all;
  for (const auto& list : lists) all.insert(all.end(), list.begin(), list.end());
  return all;
}

void Print(const std::string& text) {
  // Written by length, so the text may hold any byte, and flushed at once, so a reader at the
  // other end of a pipe sees a round when it completes and not when the buffer fills.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The unit's registers and how they move; `built_in` when no --scenario.
struct ScenarioSetup {
  sim::UnitModel unit;
  // Filled by ApplyScenarioText beside the registers; it takes effect when handed to the server's
  // Move().
  sim::Motion motion;
};

ScenarioSetup Scenario(const Args& args, const char* built_in = kDefaultScenario) {
  ScenarioSetup setup;
  sim::UnitModel& unit = setup.unit;
  std::string error;
  if (!args.Has("scenario")) {
    // A built-in scenario that does not apply is the tool's failure (exit 1); a bad file given by
    // the user is a usage error (exit 2).
    if (!sim::ApplyScenarioText(built_in, unit, error, &setup.motion)) throw Failure(error);
    return setup;
  }
  const std::string path = args.Text("scenario");
  std::vector<std::uint8_t> bytes;
  try {
    bytes = ReadInputFile(
        path, kScenarioFileLimit,
        std::string("more than a scenario file may hold (") + kJsonFileLimitText + ")");
  } catch (const UsageError& e) {
    // Caught and thrown again to put "bad scenario" in front, so an unreadable file and a
    // malformed one are reported alike.
    throw UsageError(std::string("bad scenario: ") + e.what());
  }
  if (!sim::ApplyScenarioText(std::string(bytes.begin(), bytes.end()), unit, error,
                              &setup.motion)) {
    throw UsageError("bad scenario: " + path + ": " + error);
  }
  return setup;
}

sim::FaultPlan Faults(const Args& args) {
  // The upper bound is the largest 32-bit value, so the cast loses nothing. Without --seed the
  // seed is 1, which keeps runs alike unless asked otherwise.
  sim::FaultPlan plan(static_cast<std::uint32_t>(args.Number("seed", 0, 4294967295L, 1)));
  plan.delay_ms = static_cast<int>(args.Number("delay-ms", 1, 600000, 1500));
  for (const std::string& text : args.All("fault")) {
    sim::FaultRule rule;
    std::string error;
    // The first rule that does not parse ends the run, before a server is started with part of the
    // plan.
    if (!sim::ParseFaultRule(text, rule, error)) throw UsageError(error);
    plan.Add(rule);
  }
  return plan;
}

// A serial device the user may not open: the group that may, to join.
std::string OpenError(const kp36::link::ModbusSettings& line, const std::string& error) {
  // The link reports errors as text, so a refused permission is recognised by the system's own
  // wording for EACCES. Sockets have no device file and keep the plain error.
  if (line.is_socket() || error.find(std::strerror(EACCES)) == std::string::npos) return error;
  struct stat info {};
  // getgrgid() gives null for a group id without an entry; the name then falls back to "dialout".
  const group* owner = stat(line.port.c_str(), &info) == 0 ? getgrgid(info.st_gid) : nullptr;
  const std::string name = owner != nullptr ? owner->gr_name : "dialout";
  return error + ": add the user to the " + name + " group, which may open " + line.port +
         " (sudo usermod -aG " + name + " $USER, then log in again)";
}

// A device of the plug-in with its link, attached with `settings`; the link
// opens from the settings the device's transport kept.
struct Connected {
  Connected(const Args& args, const Json::Value& settings, ToolObserver& observer)
      : plugin(args.Text("plugin", DefaultPluginPath())), session(plugin, &link, observer) {
    // Attach comes before Open because the line settings are read back from the attached device's
    // transport.
    session.Attach(kDataId, settings);
    std::string error;
    if (!link.Open(session.host().transport_settings(session.device()), error)) {
      throw Failure(OpenError(link.settings(), error));
    }
    // --verbose: every request sent again, on standard error with the
    // device's own lines.
    if (args.Has("verbose")) {
      // The handler stays with the link for all later requests. It is set once the line is open,
      // so it reports on requests and not on the opening.
      link.OnRetry([](kp36::link::LibmodbusLink::RetryKind kind, const std::string& what) {
        std::cerr << "sent again (" << kp36::link::LibmodbusLink::RetryKindName(kind)
                  << "): " << what << std::endl;
      });
    }
  }
  // The order of these members matters. The session is built from the plug-in and the link, so it
  // comes last; destruction runs in reverse, so the device goes while its link and plug-in still
  // exist.
  Plugin plugin;
  kp36::link::LibmodbusLink link;
  Session session;
};

struct RoundOutputs {
  // Here and in `alarms`, an empty path means the output is not wanted and "-" means standard
  // output.
  std::string doc;
  std::string alarms;
};

// Like Print, but to a chosen stream, for lines that move to standard error when standard output
// holds data.
void PrintTo(std::FILE* to, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

// What a completed round puts on standard output with --format json or csv.
void PrintRound(Connected& connected, ToolObserver& observer, const PollOutput& output,
                bool first) {
  // Returns before the document is asked for, so text output costs no extra command to the device
  // in each round.
  if (output.format == Format::kText) return;
  Print(RoundRows(connected.session.DocumentText(), observer.last_record(), output, first));
}

// "2026-12-18 12:02:02, 2 of 84 alarms active": a completed round in one
// line, for --watch.
std::string RoundBrief(const ToolObserver& observer) {
  const std::vector<std::uint8_t>& record = observer.last_record();
  int active = 0;
  // Adds the flag as 0 or 1, so the sum is the number of active reports.
  for (const bench::AlarmReport& report : observer.completed_alarms()) active += report.active;
  return (record.size() == kRecordBytes ? RecordTimeText(record.data()) + ", " : "") +
         std::to_string(active) + " of " + std::to_string(observer.completed_alarms().size()) +
         " alarms active";
}

// How many rounds and how: `rounds` 0 polls until a signal asks to stop.
struct PollPlan {
  int rounds = 1;
  double interval = 0;  // seconds from the start of one round to the next
  // Drops just the standard error line about an abandoned round; the text status line still gives
  // the reason.
  bool quiet_errors = false;
};

// How the rounds went.
struct PollResult {
  // Rounds begun, completed or not. Comparing it with `completed` is how poll picks its exit code.
  int polled = 0;
  int completed = 0;
  bool stopped = false;  // by SIGINT or SIGTERM
};

// Polls the rounds of `plan`; says how each went (on stdout, or on stderr
// when stdout holds data) and on stderr why one was abandoned. A signal
// stops it after the round under way.
PollResult PollRounds(Connected& connected, ToolObserver& observer, const PollPlan& plan,
                      const PollOutput& output = PollOutput()) {
  // Chosen once for the whole poll, so status lines cannot land between rows of data on standard
  // output.
  std::FILE* const status = output.data_on_stdout ? stderr : stdout;
  const bool watch = plan.rounds == 0;
  PollResult result;
  std::chrono::steady_clock::time_point started;
  for (int round = 1; watch || round <= plan.rounds; ++round) {
    if (round > 1 && plan.interval > 0) {
      // The wait runs from start to start: with an interval of 1 s and a round that took 0.3 s,
      // 0.7 s remain. The first round starts without a wait.
      const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - started;
      StopOnSignal::SleepUnlessStopped(plan.interval - taken.count());
    }
    // Tested after the wait, so a signal that arrives during it ends the poll without another
    // round. `polled` is still 0 if the signal came before the first.
    if (StopOnSignal::StopRequested()) break;
    // The last round: a request that fails in it is followed by nothing.
    connected.link.SetNothingFollows(!watch && round == plan.rounds);
    started = std::chrono::steady_clock::now();
    // Counted before polling, so an abandoned round shows as polled but not completed.
    ++result.polled;
    if (connected.session.PollRound(round)) {
      ++result.completed;
      if (output.format == Format::kText) {
        PrintTo(status, "round " + std::to_string(round) + ": completed" +
                            (watch ? ": " + RoundBrief(observer) : "") + "\n");
      }
      // The heading goes with the first completed round, not with round 1: if round 1 is
      // abandoned, it stands above the row of round 2.
      PrintRound(connected, observer, output, result.completed == 1);
    } else {
      // The transport may leave no reason behind; the message then says "no answer".
      const std::string why = observer.last_error().empty() ? "no answer" : observer.last_error();
      if (output.format == Format::kText) {
        PrintTo(status, "round " + std::to_string(round) + ": abandoned: " + why + "\n");
      }
      if (!plan.quiet_errors) {
        std::fprintf(stderr, "kp36ctl poll: round %d abandoned: %s\n", round, why.c_str());
      }
    }
    // A record that cannot be stored ends the poll at once, even after a completed round, so that
    // a long run does not go on losing its history.
    if (!observer.history_error().empty()) throw Failure(observer.history_error());
  }
  // Read again after the loop, so a signal during the last planned round is reported too.
  result.stopped = StopOnSignal::StopRequested();
  observer.EndProgress();
  return result;
}

// Writes the document and the alarm lines of the last completed round (a
// path of "-": to standard output), and prints the summary.
void Finish(Connected& connected, ToolObserver& observer, const std::string& heading,
            const RoundOutputs& outputs, bool data_on_stdout = false) {
  // Fetched once, so the stored document and the summary show the same text.
  const std::string text = connected.session.DocumentText();
  Json::Value document;
  Json::Reader reader;
  // The result is kept and acted on after the files are written, so a document that does not parse
  // can still be looked at.
  const bool parsed = reader.parse(text, document);
  std::string lines;
  for (const bench::AlarmReport& report : observer.completed_alarms()) {
    lines += AlarmLine(report) + "\n";
  }
  std::string error;
  // The document goes first, then the alarms; a failure on the first file throws before the second
  // is touched.
  const std::pair<const std::string*, const std::string*> outputs_and_texts[] = {
      {&outputs.doc, &text}, {&outputs.alarms, &lines}};
  for (const auto& [path, content] : outputs_and_texts) {
    if (*path == kStdout) {
      Print(*content);
    } else if (!path->empty() && !WriteFileAtomically(*path, *content, error)) {
      throw Failure(error);
    }
  }
  // The files hold what the device returned either way; a summary of a
  // document that does not parse would show a cabinet of nothing.
  if (!parsed) throw Failure("the device's document is not JSON: " + FirstParseError(reader));
  // The same choice of stream as in PollRounds, so the summary stays out of piped data.
  PrintTo(data_on_stdout ? stderr : stdout,
          "\n" + Summary(heading, document, observer.last_record(), observer.completed_alarms()));
}

// Outputs are checked before a round is polled, so that a long poll does not
// end in nothing written, or in one output written over the other.
void CheckOutputs(const RoundOutputs& outputs, const std::string& history) {
  // Two outputs on one stream would run into each other with nothing to tell them apart.
  if (outputs.doc == kStdout && outputs.alarms == kStdout) {
    throw UsageError("--doc and --alarms cannot both go to standard output");
  }
  if (!outputs.doc.empty() && outputs.doc != kStdout) CheckOutputFile("--doc", outputs.doc);
  if (!outputs.alarms.empty() && outputs.alarms != kStdout) {
    CheckOutputFile("--alarms", outputs.alarms);
  }
  // Two different paths can lead to one file, so SameFile decides here and not a comparison of the
  // strings.
  if (!outputs.doc.empty() && !outputs.alarms.empty() && outputs.doc != kStdout &&
      outputs.alarms != kStdout && SameFile(outputs.doc, outputs.alarms)) {
    throw UsageError("--doc and --alarms name the same file " + outputs.alarms);
  }
  if (!history.empty()) CheckOutputDirectory("--history", history);
}

std::vector<std::uint8_t> ReadRecord(const Args& args) {
  if (args.positional().size() != 1) throw UsageError("give one RECORD file");
  const std::string& path = args.positional()[0];
  // The number is spelled out here while the test uses kRecordBytes; a new record size means
  // changing both.
  const std::string exactly = "but a history record is exactly 4199 bytes";
  std::vector<std::uint8_t> record = ReadInputFile(path, kRecordBytes, exactly);
  // A longer file is already refused by the limit given to ReadInputFile; this catches a shorter
  // one.
  if (record.size() != kRecordBytes) {
    throw UsageError(path + ": " + std::to_string(record.size()) + " bytes, " + exactly);
  }
  return record;
}

// A device that has loaded the record as a cached round.
struct Loaded {
  // The session gets no link, since a stored record is decoded without a line. The observer is
  // declared ahead of it and so exists when the session takes its reference.
  explicit Loaded(const Args& args)
      : plugin(args.Text("plugin", DefaultPluginPath())), session(plugin, nullptr, observer) {
    const std::vector<std::uint8_t> record = ReadRecord(args);
    const Json::Value settings = args.Has("settings") ? ReadSettingsFile(args.Text("settings"))
                                                      : Json::Value(Json::objectValue);
    // The id comes from the record itself, and the device must be attached before it can load.
    session.Attach(kp36::ReadDeviceId(record.data()), settings);
    session.LoadRecord(record);
    // Taken from the bytes of the file, not from the device's copy, whose time has changed by now.
    record_time = RecordTimeLine(record.data());
  }
  // Loading stamps the device's copy with the time of loading, as the
  // device must; the record's own time is this one ("record time ...").
  std::string record_time;
  ToolObserver observer;
  Plugin plugin;
  Session session;
};

// --- the subcommands ---------------------------------------------------------------

int RunDemo(const Args& args) {
  const int rounds = static_cast<int>(args.Number("rounds", 1, 100000, 1));
  const std::string out = args.Text("out", "out/demo");
  const bool pace = args.Has("pace");
  const RoundOutputs outputs{out + "/document.json", out + "/alarms.jsonl"};
  // Checked before anything is created, so a bad --out leaves no cable or server behind.
  CheckOutputDirectory("--out", out);
  // Paced, the demo takes long enough to show change: the moving cabinet.
  const ScenarioSetup scenario = Scenario(args, pace ? kMovingScenario : kDefaultScenario);
  const sim::FaultPlan faults = Faults(args);
  std::string error;
  if (!MakeDirectories(out, error)) throw Failure(error);
  // Done after the directory is made, since the paths checked here lie inside it.
  CheckOutputs(outputs, out + "/history");

  // A baud of 0 leaves the cable unpaced, so a demo without --pace runs as fast as both ends
  // allow.
  auto cable = sim::VirtualCable::Open(pace ? kDefaultBaud : 0, error);
  if (!cable) throw Failure(error);
  // The simulated unit takes one end of the cable and the device the other (master_path() below).
  // Baud and slave address must agree with the settings given to the device.
  auto server = sim::UnitServer::StartRtu(cable->unit_path(), {kDefaultBaud, 'N', 8, 1},
                                          kDefaultSlave, scenario.unit, error);
  if (!server) throw Failure(error);
  // The faults are put in place before the device connects, so they apply from its first request.
  server->With([&](sim::UnitModel&, sim::FaultPlan& plan) { plan = faults; });
  server->Move(scenario.motion);

  Json::Value settings(Json::objectValue);
  // Indexing creates the "modbus" object on first use. The settings are built here directly, as
  // demo takes no connection options.
  settings["modbus"]["port"] = cable->master_path();
  settings["modbus"]["baud"] = kDefaultBaud;
  settings["modbus"]["slave"] = kDefaultSlave;
  ToolObserver observer;
  observer.StoreHistoryIn(out + "/history");
  // Progress is for a terminal; in a redirected log the repeated line would be clutter.
  observer.ShowProgress(isatty(STDERR_FILENO) != 0);
  // Declared after the cable and the server, so the device and its link are gone before the other
  // end of the line closes.
  Connected connected(args, settings, observer);
  Print("kp36hw7260.so against the simulated unit on a virtual serial cable (" +
        std::string(pace ? "paced at 9600 baud" : "unpaced") + ")\n");
  // Must stay in scope while PollRounds runs, which asks it whether to stop.
  const StopOnSignal stop;
  PollPlan plan;
  plan.rounds = rounds;
  plan.quiet_errors = true;
  // One completed round is enough for success: with faults injected, abandoned rounds are part of
  // the demo. RunPoll is stricter.
  if (PollRounds(connected, observer, plan).completed == 0) throw Failure("no round completed");
  Finish(connected, observer, "KP36HW7260 " + connected.link.settings().Describe(), outputs);
  Print("\nwrote " + out + "/document.json, " + out + "/alarms.jsonl and " +
        std::to_string(observer.history_files().size()) + " history record(s) in " + out +
        "/history\n");
  return 0;
}

// The line values a csv shows when no --signal is given: both lines'
// frequency, phase voltages and phase currents.
std::vector<std::string> DefaultSignals() {
  kp36::SignalName name;
  std::vector<std::string> signals;
  for (const char* line : {"A", "B"}) {
    // Seven values for each of two lines make 14 columns after the time.
    for (const int index : {0, 1, 2, 3, 7, 8, 9}) {
      signals.push_back(name.FormatString(kp36::formats::kInline[index], "", line));
    }
  }
  return signals;
}

PollOutput ReadPollOutput(const Args& args, const RoundOutputs& outputs) {
  PollOutput output;
  const std::string format = args.Choice("format", {"text", "json", "csv"}, "text");
  output.format = format == "json" ? Format::kJson : format == "csv" ? Format::kCsv : Format::kText;
  // Options that would have no effect in the chosen format are refused instead of being ignored.
  if (args.Has("signal") && output.format != Format::kCsv) {
    throw UsageError("--signal is for --format csv");
  }
  if (args.Has("raw") && output.format == Format::kText) {
    throw UsageError("--raw is for --format json or csv");
  }
  output.raw = args.Has("raw");
  // Rows and a "-" output would share standard output, and a script could not part them again.
  if (output.format != Format::kText && (outputs.doc == kStdout || outputs.alarms == kStdout)) {
    throw UsageError("--format " + format +
                     " holds standard output; give --doc and --alarms files");
  }
  // Set for the other formats too, where nothing reads it; RoundRows uses the list for csv rows.
  output.signals = args.Has("signal") ? args.All("signal") : DefaultSignals();
  // True as soon as one output claims standard output. Status lines and the summary then go to
  // standard error.
  output.data_on_stdout =
      output.format != Format::kText || outputs.doc == kStdout || outputs.alarms == kStdout;
  return output;
}

int RunPoll(const Args& args) {
  PollPlan plan;
  plan.rounds = static_cast<int>(args.Number("rounds", 0, 1000000, 1));
  // --watch is the same as --rounds 0, so the two may be given together; another number of rounds
  // contradicts it.
  if (args.Has("watch")) {
    if (args.Has("rounds") && plan.rounds != 0) {
      throw UsageError("--watch polls until stopped; leave out --rounds " + args.Text("rounds"));
    }
    plan.rounds = 0;
  }
  // Until stopped, one round a second at most unless asked otherwise, as
  // mbpoll's continuous mode: a watch is not a load test of the unit.
  plan.interval = args.Seconds("interval", plan.rounds == 0 ? 1.0 : 0.0);
  const RoundOutputs outputs{args.Text("doc"), args.Text("alarms")};
  const PollOutput output = ReadPollOutput(args, outputs);
  // Outputs and settings are checked before the plug-in is loaded or the line opened, so a mistake
  // there costs no traffic.
  CheckOutputs(outputs, args.Text("history"));
  const Connection connection = ConnectionSettings(args);
  ToolObserver observer;
  if (args.Has("history")) observer.StoreHistoryIn(args.Text("history"));
  observer.ShowProgress(isatty(STDERR_FILENO) != 0);
  // In place before the connection is made, so a signal while the line opens is noticed before
  // round 1 and does not cut the tool off midway.
  const StopOnSignal stop;
  Connected connected(args, connection.device_settings, observer);
  const PollResult result = PollRounds(connected, observer, plan, output);
  // With no completed round there is no document or alarm list to write, so Finish is skipped. The
  // reasons were printed round by round; a stop before the first round needs its own message.
  if (result.completed == 0) {
    if (result.stopped && result.polled == 0) throw Failure("stopped before the first round");
    return 1;
  }
  Finish(connected, observer, "KP36HW7260 " + connected.link.settings().Describe(), outputs,
         output.data_on_stdout);
  // Stopped by a signal, the rounds polled are the poll: 0 when all completed.
  return result.completed == result.polled ? 0 : 1;
}

// A register's value: 0 to 65535, or -32768 to -1 for a signed register,
// written as its 16-bit two's complement (-1 is 0xFFFF).
std::uint16_t RegisterValue(const std::string& text) {
  long value = 0;
  try {
    // One range covers both readings of a register, and the general message is replaced below by
    // one that explains them.
    value = ParseNumber(text, -32768, 65535, "VALUE");
  } catch (const UsageError&) {
    throw UsageError(
        "VALUE must be a whole number from 0 to 65535, or from -32768 to -1 for a "
        "signed register (written as its two's complement), not '" +
        text + "'");
  }
  // Adding 65536 gives the two's complement: -2 becomes 65534 (0xFFFE) and -32768 becomes 32768
  // (0x8000).
  return static_cast<std::uint16_t>(value < 0 ? value + 65536 : value);
}

int RunWrite(const Args& args) {
  const std::vector<std::string>& words = args.positional();
  if (words.size() < 2) throw UsageError("give REGISTER and at least one VALUE");
  // The register is among the words too, hence the 1 added to the limit on values.
  if (words.size() > 1 + kp36::modbus::kMaxWriteRegisters) {
    throw UsageError("at most " + std::to_string(kp36::modbus::kMaxWriteRegisters) +
                     " values go in one write");
  }
  const int first =
      static_cast<int>(ParseNumber(words[0], 0, kp36::modbus::kLastAddress, "REGISTER"));
  std::vector<std::uint16_t> values;
  // Every value is parsed before the line is opened, so a bad one at the end cannot leave a write
  // half done.
  for (std::size_t i = 1; i < words.size(); ++i) values.push_back(RegisterValue(words[i]));
  // The last register written: three values from register 10 end at 10 + 3 - 1 = 12.
  const long last = first + static_cast<long>(values.size()) - 1;
  if (last > kp36::modbus::kLastAddress) {
    throw UsageError(std::to_string(values.size()) + " values from register " +
                     std::to_string(first) + " run past register " +
                     std::to_string(kp36::modbus::kLastAddress) + " (to " + std::to_string(last) +
                     ")");
  }
  const Connection connection = ConnectionSettings(args);
  ToolObserver observer;
  Connected connected(args, connection.device_settings, observer);
  // The write is the one request of this run, as the last round is for a poll.
  connected.link.SetNothingFollows(true);
  const int status = connected.session.Write(first, values);
  // The code by the number of values, the same split Session::Write makes: one value or several.
  const std::string what = std::to_string(values.size() == 1 ? kp36::kWriteOne : kp36::kWriteMany);
  const std::string shown = "write status " + std::to_string(status) + ": ";
  // The single way to exit code 0: the unit repeated the write as it was sent.
  if (status == kp36::kWriteEchoMatched) {
    Print(shown + "command " + what + " echoed as written\n");
    return 0;
  }
  // A write whose echo the transport refused ends with the same status as
  // one whose echo differed; the error line tells them apart.
  if (status == kp36::kWriteEchoDiffered && observer.last_error().empty()) {
    Print(shown + "command " + what + " echoed something else\n");
    std::fprintf(stderr, "kp36ctl write: the unit's echo does not match the write\n");
    return 1;
  }
  // The status goes to standard output and the reason, through the exception, to standard error
  // with exit code 1.
  Print("write status " + std::to_string(status) + ": no echo\n");
  // The request went out: the unit may have carried it out and its echo
  // been lost on the way back.
  throw Failure("no echo: " +
                (observer.last_error().empty() ? std::string("no answer") : observer.last_error()) +
                "; the write may have been carried out: read the register back (kp36ctl read ... " +
                std::to_string(first) + " " + std::to_string(values.size()) + ")");
}

// "exception 02 (illegal data address)".
std::string ExceptionText(std::uint8_t code) {
  // Codes outside these three are shown by number alone: 4 gives "exception 04".
  const char* what = code == kp36::modbus::kIllegalFunction      ? " (illegal function)"
                     : code == kp36::modbus::kIllegalDataAddress ? " (illegal data address)"
                     : code == kp36::modbus::kIllegalDataValue   ? " (illegal data value)"
                                                                 : "";
  char text[48];
  std::snprintf(text, sizeof text, "exception %02u%s", code, what);
  return text;
}

int RunRead(const Args& args) {
  const std::vector<std::string>& words = args.positional();
  if (words.size() != 2) throw UsageError("give START and COUNT");
  const long start = ParseNumber(words[0], 0, kp36::modbus::kLastAddress, "START");
  const long count = ParseNumber(words[1], 1, kp36::modbus::kMaxReadRegisters, "COUNT");
  // The last register is start + count - 1, so 3 registers from 100 end at 102. Checking the sum
  // here also keeps the request within the address range.
  if (start + count - 1 > kp36::modbus::kLastAddress) {
    throw UsageError(std::to_string(count) + " registers from " + std::to_string(start) +
                     " run past register " + std::to_string(kp36::modbus::kLastAddress));
  }
  const bool hex = args.Has("hex");
  const Connection connection = ConnectionSettings(args);
  // The link is used directly, without plug-in or session: a plain read needs no device, just the
  // line settings.
  kp36::link::LibmodbusLink link;
  std::string error;
  if (!link.Open(connection.modbus, error)) throw Failure(OpenError(connection.modbus, error));
  link.SetNothingFollows(true);
  const kp36::link::Pdu request =
      kp36::wire::ReadRequest(static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(count));
  kp36::link::Pdu answer;
  if (link.Transact(request, answer, error) != kp36::link::LinkStatus::kOk) throw Failure(error);
  // An exception is a valid answer to the link, so it arrives with kOk. It is two bytes, the
  // function code with its high bit set and the exception code, and is tested before the length
  // check that would reject it.
  if (answer.size() == 2 &&
      answer[0] == (kp36::modbus::ExceptionFunction(kp36::modbus::kReadHoldingRegisters))) {
    throw Failure(ExceptionText(answer[1]));
  }
  // Two bytes a register, after the function code and the byte count: 3 registers make 6 bytes of
  // data and an answer of 8.
  const std::size_t bytes = 2 * static_cast<std::size_t>(count);
  // Length, function and byte count must all fit the request, since the loop below indexes the
  // answer by `count` without further checks.
  if (answer.size() != 2 + bytes || answer[0] != kp36::modbus::kReadHoldingRegisters ||
      answer[1] != bytes) {
    throw Failure("not the answer to the read: " + std::to_string(answer.size()) + " bytes");
  }
  std::string lines;
  for (long i = 0; i < count; ++i) {
    // Registers arrive high byte first: 0x01 0x2C is 1 * 256 + 44 = 300.
    const unsigned value = answer[2 + 2 * i] << 8 | answer[3 + 2 * i];
    char line[64];
    if (hex) {
      std::snprintf(line, sizeof line, "[%ld]: \t0x%04X\n", start + i, value);
    } else if (value > 0x7FFF) {  // as mbpoll: the word read as signed beside it
      // 65535 is shown as "65535 (-1)", since 65535 - 65536 = -1.
      std::snprintf(line, sizeof line, "[%ld]: \t%u (%d)\n", start + i, value,
                    static_cast<int>(value) - 0x10000);
    } else {
      std::snprintf(line, sizeof line, "[%ld]: \t%u\n", start + i, value);
    }
    lines += line;
  }
  // Printed in one piece after the whole answer has been decoded.
  Print(lines);
  return 0;
}

// A new symlink at `path`; whatever is there already (a link of an earlier
// run, or a user's) belongs to someone else and stays.
void RefuseExisting(const std::string& path) {
  struct stat info {};
  // lstat() looks at the link itself, so a symlink whose target is gone still counts as existing.
  if (lstat(path.c_str(), &info) == 0) {
    throw UsageError("--pty " + path + " exists; give a path where nothing is");
  }
}

void LinkDevice(const std::string& device, const std::string& path) {
  // symlink() refuses an existing path by itself, so something that appeared since the check at
  // the start is not overwritten; EEXIST then gets the same message as that check.
  if (symlink(device.c_str(), path.c_str()) == 0) return;
  if (errno == EEXIST) RefuseExisting(path);
  throw Failure(path + ": cannot create the symlink: " + std::strerror(errno));
}

// The --slave addresses in the order given (the first one alone when none
// is given twice); a repeated one is refused.
std::vector<std::uint8_t> SimulatedAddresses(const Args& args) {
  std::vector<std::uint8_t> addresses;
  for (const std::string& text : args.All("slave")) {
    // 1 to 247 are the addresses Modbus gives to single units, with 0 left for broadcast, and they
    // fit the 8-bit type.
    const auto address = static_cast<std::uint8_t>(ParseNumber(text, 1, 247, "--slave"));
    if (std::find(addresses.begin(), addresses.end(), address) != addresses.end()) {
      throw UsageError("--slave " + text + " is given twice");
    }
    // Order counts: the server is started with the first address, and the scenario's motion goes
    // to that unit.
    addresses.push_back(address);
  }
  if (addresses.empty()) addresses.push_back(kDefaultSlave);
  return addresses;
}

// "slave 1", "slaves 1, 2, 3" ("unit" over Modbus TCP, where the address is
// the unit identifier).
std::string AddressesText(const std::vector<std::uint8_t>& addresses, const char* word) {
  // Used for the start line; {1, 2} with "slave" gives "slaves 1, 2".
  std::string text = std::string(word) + (addresses.size() > 1 ? "s " : " ");
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    text += (i == 0 ? "" : ", ") + std::to_string(addresses[i]);
  }
  return text;
}

// The server's further units (after the first), each with the scenario's
// registers and the fault plan, and the motion for the first.
void SetUpUnits(sim::UnitServer& server, const std::vector<std::uint8_t>& addresses,
                const ScenarioSetup& scenario, const sim::FaultPlan& faults) {
  server.With([&](sim::UnitModel&, sim::FaultPlan& plan) { plan = faults; });
  server.Move(scenario.motion);
  // Starts at 1 because the server already holds addresses[0] from its start. Each further unit
  // gets its own fault plan, so a plan's progress on one unit does not have to touch another.
  for (std::size_t i = 1; i < addresses.size(); ++i) {
    server.AddUnit(addresses[i], scenario.unit);
    server.With(addresses[i], [&](sim::UnitModel&, sim::FaultPlan& plan) { plan = faults; });
  }
}

int RunSimulate(const Args& args) {
  // Each flag adds 0 or 1, so a sum other than 1 means none or several were given.
  const int lines = args.Has("pty") + args.Has("tcp") + args.Has("rtu-over-tcp");
  if (lines != 1) throw UsageError("give --pty PATH, --tcp PORT or --rtu-over-tcp PORT");
  if (!args.Has("pty") && args.Has("pace")) throw UsageError("--pace is for --pty");
  const ScenarioSetup scenario = Scenario(args);
  const sim::UnitModel& unit = scenario.unit;
  const sim::FaultPlan faults = Faults(args);
  const std::vector<std::uint8_t> addresses = SimulatedAddresses(args);
  // 0 stands for "not given" and means unpaced; the option itself must be at least 1.
  const int pace = static_cast<int>(args.Number("pace", 1, 4000000, 0));
  // An early check, so a taken path is reported before a cable or a server exists. LinkDevice
  // still handles one that appears later.
  if (args.Has("pty")) RefuseExisting(args.Text("pty"));

  // The threads started below inherit the blocked signals; this thread takes them.
  const sigset_t signals = BlockTerminationSignals();

  std::string error;
  if (!args.Has("pty")) {
    const bool rtu = args.Has("rtu-over-tcp");
    const char* flag = rtu ? "rtu-over-tcp" : "tcp";
    // Port 0 leaves the choice to the system, which is why the line printed below takes the number
    // from the server.
    const int port = static_cast<int>(args.Number(flag, 0, 65535, 0));
    auto server = rtu ? sim::UnitServer::StartRtuOverTcp(port, addresses[0], unit, error)
                      : sim::UnitServer::StartTcp(port, addresses[0], unit, error);
    if (!server) throw Failure(error);
    SetUpUnits(*server, addresses, scenario, faults);
    Print("simulated KP36HW7260 (" + AddressesText(addresses, rtu ? "slave" : "unit") +
          ") on 127.0.0.1:" + std::to_string(server->port()) +
          (rtu ? ", RTU frames over TCP" : "") + "\n");
    // The server runs on its own threads while this one waits; returning destroys it and ends the
    // simulation.
    WaitForSignal(signals);
    return 0;
  }
  const std::string path = args.Text("pty");
  auto cable = sim::VirtualCable::Open(pace, error);
  if (!cable) throw Failure(error);
  // The unit needs a baud even on an unpaced cable, so the default stands in for 0.
  auto server = sim::UnitServer::StartRtu(cable->unit_path(), {pace > 0 ? pace : kDefaultBaud},
                                          addresses[0], unit, error);
  if (!server) throw Failure(error);
  SetUpUnits(*server, addresses, scenario, faults);
  // The link is made last, so by the time the path can be opened the units behind it are set up.
  LinkDevice(cable->master_path(), path);
  Print("simulated KP36HW7260 (" + AddressesText(addresses, "slave") + ") on " + path + " -> " +
        cable->master_path() + (pace > 0 ? ", paced at " + std::to_string(pace) + " baud" : "") +
        "\n");
  WaitForSignal(signals);
  // readlink() adds no terminating zero; the cleared buffer and the length of one less provide it.
  char target[256] = {};
  // The link is removed only if it still points to this cable, so one that someone put in its
  // place stays.
  if (readlink(path.c_str(), target, sizeof target - 1) > 0 && cable->master_path() == target) {
    unlink(path.c_str());
  }
  return 0;
}

void PrintRecordTime(const Loaded& loaded) {
  // Standard error, because standard output carries the document or the alarm lines.
  std::fprintf(stderr, "%s\n", loaded.record_time.c_str());
}

int RunDecode(const Args& args) {
  Loaded loaded(args);
  PrintRecordTime(loaded);
  // The device's text goes out as it is, with no line break added and no parsing.
  Print(loaded.session.DocumentText());
  return 0;
}

int RunAlarms(const Args& args) {
  Loaded loaded(args);
  PrintRecordTime(loaded);
  std::string lines;
  // Loading the record filled this list, active and inactive reports alike, in the order the
  // device made them.
  for (const bench::AlarmReport& report : loaded.observer.completed_alarms()) {
    lines += AlarmLine(report) + "\n";
  }
  Print(lines);
  return 0;
}

const std::vector<Subcommand>& Subcommands() {
  // Built on the first call, after the option lists above have been initialised, and then kept, so
  // references to its entries hold for the whole run.
  static const std::vector<Subcommand> subcommands = {
      {"demo", kDemoHelp.usage, kDemoHelp.help,
       Join({kCommon,
             kFaultOptions,
             {{"rounds", true, 'n'}, {"pace", false}, {"scenario", true}, {"out", true}}}),
       RunDemo},
      {"poll", kPollHelp.usage, kPollHelp.help,
       Join({kCommon,
             kConnection,
             {{"rounds", true, 'n'},
              {"interval", true, 'i'},
              {"doc", true},
              {"alarms", true},
              {"history", true},
              {"format", true, 'f'},
              {"signal", true},
              {"raw", false},
              {"watch", false, 'w'}}}),
       RunPoll},
      {"read", kReadHelp.usage, kReadHelp.help, Join({kCommon, kConnection, {{"hex", false}}}),
       RunRead},
      {"write", kWriteHelp.usage, kWriteHelp.help, Join({kCommon, kConnection}), RunWrite},
      {"simulate", kSimulateHelp.usage, kSimulateHelp.help,
       Join({kCommon,
             kFaultOptions,
             {{"pty", true},
              {"tcp", true, 'T'},
              {"rtu-over-tcp", true},
              {"scenario", true},
              {"slave", true, 's'},
              {"pace", true}}}),
       RunSimulate},
      {"decode", kDecodeHelp.usage, kDecodeHelp.help, Join({kCommon, {{"settings", true}}}),
       RunDecode},
      {"alarms", kAlarmsHelp.usage, kAlarmsHelp.help, Join({kCommon, {{"settings", true}}}),
       RunAlarms},
      {"serve", serve::kUsage, serve::kHelp, Join({kCommon, kConnection, serve::Options()}),
       [](const Args& args) { return serve::Run(args, ConnectionSettings(args, true)); }},
  };
  return subcommands;
}

std::string OptionsHelp(const Subcommand& sub) {
  std::string help = sub.help;
  const auto has = [&](const char* name) {
    for (const OptionSpec& o : sub.options) {
      if (std::strcmp(o.name, name) == 0) return true;
    }
    return false;
  };
  // simulate has --tcp too, but as a port to listen on; asking for --baud as well keeps the
  // connection help off its page.
  if (has("tcp") && has("baud")) help += kConnectionHelp;
  if (has("fault")) help += kFaultHelp;
  return help + kCommonHelp;
}

void PrintOverview(std::FILE* to) {
  // The usage lines come from the subcommand table, so a new entry appears here without further
  // change.
  std::string text = "usage: kp36ctl SUBCOMMAND [OPTIONS]   (kp36ctl SUBCOMMAND --help)\n\n";
  for (const Subcommand& sub : Subcommands()) text += "  " + std::string(sub.usage) + "\n";
  text += "  kp36ctl --version [--plugin PATH]   (-V)\n";
  text +=
      "  kp36ctl --options SUBCOMMAND   (its options, one a line: --name, -x or -, value or "
      "flag)\n";
  std::fputs(text.c_str(), to);
}

// The options a subcommand takes, from the table its arguments are read
// with: what shell completion offers.
int PrintOptions(int argc, char** argv) {
  for (const Subcommand& sub : Subcommands()) {
    // With a wrong number of arguments each entry is skipped before argv[0] is read, and the loop
    // ends in the usage error below.
    if (argc != 1 || sub.name != std::string(argv[0])) continue;
    std::string lines;
    for (const OptionSpec& option : sub.options) {
      // Tab-separated for easy splitting: "--port", "-p", "value", or "--raw", "-", "flag".
      lines += "--" + std::string(option.name) + "\t" +
               (option.short_name != 0 ? std::string("-") + option.short_name : "-") + "\t" +
               (option.takes_value ? "value" : "flag") + "\n";
    }
    Print(lines);
    return 0;
  }
  std::fprintf(stderr, "kp36ctl: --options takes one SUBCOMMAND (kp36ctl --help)\n");
  return 2;
}

}  // namespace

int Main(int argc, char** argv) {
  // The count is tested first, so argv[1] is not read when absent. No arguments is an error
  // (standard error, 2); asked-for help is not (standard output, 0).
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
      std::strcmp(argv[1], "help") == 0) {
    PrintOverview(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  if (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0) {
    return RunVersion(argc - 2, argv + 2);
  }
  if (std::strcmp(argv[1], "--options") == 0) return PrintOptions(argc - 2, argv + 2);
  for (const Subcommand& sub : Subcommands()) {
    if (sub.name != std::string(argv[1])) continue;
    try {
      // Parsed inside the try, so a bad option is reported under the subcommand's name. Arguments
      // start after the program and subcommand names.
      const Args args(argc - 2, argv + 2, sub.options);
      // Handled before run(), so --help works without the arguments the subcommand would insist
      // on.
      if (args.Has("help")) {
        Print("usage: " + std::string(sub.usage) + "\n\n" + OptionsHelp(sub));
        return 0;
      }
      // Declared before `diagnostics`, which holds a pointer to it, and so destroyed after it.
      NullBuffer nowhere;
      const DiagnosticsTo diagnostics(args.Has("verbose") ? std::cerr.rdbuf() : &nowhere);
      return sub.run(args);
    } catch (const UsageError& e) {
      // Exit code 2 means the command line or an input was wrong; 1, below, that the work itself
      // failed.
      std::fprintf(stderr, "kp36ctl %s: %s\n", sub.name, e.what());
      return 2;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kp36ctl %s: %s\n", sub.name, e.what());
      return 1;
    }
  }
  // Reached when no entry bears the name, since a match returns from inside the loop on each path.
  std::fprintf(stderr, "kp36ctl: no subcommand '%s' (kp36ctl --help)\n", argv[1]);
  return 2;
}

}  // namespace kp36ctl

int main(int argc, char** argv) { return kp36ctl::Main(argc, argv); }
