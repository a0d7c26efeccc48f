/*
 * Turns the parsed arguments into a running service and stays until a signal ends it. Units()
 * settles which units the line has, and Run() builds one ServeState for each; the poller writes
 * these states, while the site and the log loop read them. Two threads are started, one for HTTP
 * and one for polling, and the calling thread becomes the logger, taking a snapshot of every state
 * at each tick. What the threads use is built before they start and declared in an order that lets
 * it outlive its users. Stopping asks both threads to end, joins them, and only then adds up the
 * rounds.
 */
#include "tools/serve/serve.h"

#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "link/modbus_settings.h"
#include "tools/ctl_host.h"
#include "tools/ctl_version.h"
#include "tools/serve/http_server.h"
#include "tools/serve/metrics.h"
#include "tools/serve/modbus_front.h"
#include "tools/serve/poller.h"
#include "tools/serve/serve_state.h"
#include "tools/serve/site.h"
#include "tools/serve/state_log.h"

namespace kp36ctl::serve {

// The extern is needed: a const pointer at namespace scope would otherwise be private to this file
// and want an initialiser here.
extern const char* const kPage;  // tools/serve/page.html, built in

const char* const kUsage =
    "kp36ctl serve (--port DEVICE [--baud B] [--parity N|E|O] | --tcp HOST:PORT\n"
    "              | --rtu-over-tcp HOST:PORT)\n"
    "              ([--slave ID] [--name NAME] | --unit NAME=SLAVE [--unit NAME=SLAVE ...])\n"
    "              [--settings FILE] [--listen ADDR:PORT] [--interval SECONDS]\n"
    "              [--modbus-listen ADDR:PORT [--modbus-writes]]";
// The defaults quoted here are plain text. The working values are kDefaultListen, kDefaultInterval
// and the literals in Run(), so a changed default has to be changed in both places.
// KP36_MODBUS_HELP is joined on by the preprocessor and has to expand to a string literal.
const char* const kHelp =
    "Polls the unit continuously and serves the last completed round over HTTP: the live\n"
    "page on /, Prometheus metrics on /metrics, /document.json, /alarms and /healthz.\n"
    "Read-only over HTTP; a line fault never ends it (Ctrl-C or SIGTERM does).\n"
    "  --unit NAME=SLAVE   a unit of the line, polled in turn with the others; its page on\n"
    "                      /unit/NAME/, its series labelled cabinet=\"NAME\" (also the\n"
    "                      settings file's \"units\": [{\"name\": NAME, \"slave\": SLAVE}, ...]).\n"
    "                      With several, / is an overview of the units\n"
    "  --name NAME         the name of the one unit of --slave (default: the line and\n"
    "                      address, e.g. ttyUSB0-1); names have 1-64 of A-Z a-z 0-9 . _ -\n"
    "  --listen ADDR:PORT  where to serve (default 127.0.0.1:9726; port 0: a free one)\n"
    "  --interval SECONDS  a turn of the line starts at most once per SECONDS, counted\n"
    "                      from the start of the one before (default 1; 0: back to back)\n"
    "  --metrics FORM      compact (default: each feeder's current, state and raised\n"
    "                      flags) or full (every feeder value, one-hot states and flags)\n"
    "HTTP limits (what is over one is refused or closed, never queued):\n"
    "  --http-connections N    open connections in total (default 1024)\n"
    "  --http-per-client N     open connections from one client address (default 64)\n"
    "  --http-header-bytes N   request line, and all header lines together (default 8192)\n"
    "  --http-header-lines N   header lines of a request (default 100)\n"
    "  --http-idle SECONDS     a connection that sends or takes nothing for this long is\n"
    "                          closed (default 10)\n"
    "  --http-deadline SECONDS a request line and headers come whole within this, else the\n"
    "                          connection is closed (default 5). At the connection limit a\n"
    "                          new connection displaces the one that has waited longest\n"
    "                          without a whole request\n" KP36_MODBUS_HELP;

namespace {

// A loopback address: without --listen, only this machine can reach the page.
const char* const kDefaultListen = "127.0.0.1:9726";
// One round a second at most: a unit on its own Ethernet interface, or a
// gateway that others share, is not asked as fast as it answers.
constexpr double kDefaultInterval = 1.0;

// The line as polled for the unit at `slave`.
std::string Describe(const kp36::link::ModbusSettings& line, int slave) {
  // Changed in a copy, so the same line settings can describe one unit after another.
  kp36::link::ModbusSettings unit = line;
  unit.slave = slave;
  return unit.Describe();
}

std::string UrlHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string Stamp(time_t when) { return LogStamp(static_cast<double>(when)); }

// A unit as the user gave it. Name and address are unchecked until the loop at the end of Units()
// has passed them.
struct UnitName {
  std::string name;
  int slave = 1;
};

// "ttyUSB0-1", "10.0.0.7-502-1": the line and the address, in the characters of a name.
std::string DefaultName(const kp36::link::ModbusSettings& modbus) {
  // For "/dev/ttyUSB0" this keeps "ttyUSB0". Without a slash rfind() gives npos, and npos + 1
  // wraps to 0, so the whole text is kept.
  std::string where = modbus.is_tcp() ? modbus.tcp_host + "-" + std::to_string(modbus.tcp_port)
                                      : modbus.port.substr(modbus.port.rfind('/') + 1);
  for (char& c : where) {
    if (!UnitNameCharacter(c)) c = '_';
  }
  // Reached when the port is empty or ends in a slash; a name may not begin with nothing before
  // the address.
  if (where.empty()) where = "line";
  // 56 characters, the dash and an address of up to three digits make at most 60, within the 64 a
  // name may have.
  return where.substr(0, 56) + "-" + std::to_string(modbus.slave);
}

// The bounds are those of one byte. Whether the line in use can carry the address is tested later,
// in Units().
long SlaveNumber(const std::string& text, const std::string& what) {
  return ParseNumber(text, 0, 255, what);
}

// The units of the line: --unit NAME=SLAVE, else the settings file's
// "units", else the one unit of --slave named by --name.
std::vector<UnitName> Units(const Args& args, const Connection& connection) {
  std::vector<UnitName> units;
  // Read through a const value, a missing key gives null and is not inserted, so isNull() below
  // also covers a settings file without "units".
  const Json::Value& listed = connection.device_settings["units"];
  if (args.Has("unit")) {
    if (args.Has("slave") || args.Has("name")) {
      throw UsageError("--unit names its units and their addresses: give no --slave or --name");
    }
    for (const std::string& text : args.All("unit")) {
      // The first equals sign divides the text: "A=3" gives the name "A" and the number text "3".
      // An empty name, as in "=3", is left to ValidUnitName() below.
      const std::size_t equals = text.find('=');
      if (equals == std::string::npos) throw UsageError("--unit is NAME=SLAVE, not '" + text + "'");
      units.push_back({text.substr(0, equals),
                       static_cast<int>(SlaveNumber(text.substr(equals + 1), "SLAVE of --unit"))});
    }
  } else if (!listed.isNull()) {
    // An empty list is refused because callers count on at least one unit: Run() and the poller
    // both take the front of their lists unasked.
    if (!listed.isArray() || listed.empty()) {
      throw UsageError("\"units\" of the settings file is a list of {\"name\", \"slave\"}");
    }
    for (const Json::Value& unit : listed) {
      // isObject() has to come first, as jsoncpp throws when a text or a number is indexed by a
      // key. isInt() likewise keeps asInt() from throwing on a value that does not fit.
      if (!unit.isObject() || !unit["name"].isString() || !unit["slave"].isInt()) {
        throw UsageError("each of \"units\" is {\"name\": text, \"slave\": number}");
      }
      units.push_back({unit["name"].asString(), unit["slave"].asInt()});
    }
  } else {
    units.push_back({args.Text("name", DefaultName(connection.modbus)), connection.modbus.slave});
    // A name made by DefaultName() returns here, before the checks below; one typed with --name
    // goes through them.
    if (!args.Has("name")) return units;
  }
  std::set<std::string> names;
  std::set<int> slaves;
  for (const UnitName& unit : units) {
    std::string error;
    if (!ValidUnitName(unit.name, error)) throw UsageError(error);
    // insert().second is false when the value is already in the set, so the second of two equal
    // names is the one that throws.
    if (!names.insert(unit.name).second) throw UsageError("two units are named " + unit.name);
    // Addresses have to differ because Poller::WriteOnLine() looks a unit up by its address and
    // takes the first match.
    if (!slaves.insert(unit.slave).second) {
      throw UsageError("two units have the address " + std::to_string(unit.slave));
    }
    // Checked here, before the line opens: the link would send the address
    // as given, and a unit at an address the line cannot carry never answers.
    const kp36::link::ModbusSettings& line = connection.modbus;
    if (unit.slave < line.lowest_slave() || unit.slave > line.highest_slave()) {
      throw UsageError("unit " + unit.name + ": " +
                       (line.is_tcp() ? "a TCP unit identifier" : "an RTU address") + " is " +
                       std::to_string(line.lowest_slave()) + " to " +
                       std::to_string(line.highest_slave()) + ", not " +
                       std::to_string(unit.slave));
    }
  }
  return units;
}

// The state lines of one unit among several carry its name.
std::string Named(const std::string& line, const std::string& name) {
  // Must match the text in the log lines exactly, spaces included. "T kp36ctl serve: up" for unit
  // A becomes "T kp36ctl serve: A: up"; a line without this text passes unchanged and so carries
  // no name.
  const std::string tool = " kp36ctl serve: ";
  const std::size_t at = line.find(tool);
  if (at == std::string::npos) return line;
  return line.substr(0, at + tool.size()) + name + ": " + line.substr(at + tool.size());
}

}  // namespace

// Both lists are built once, at the first call, and live until the program ends, so the returned
// reference stays valid.
const std::vector<OptionSpec>& Options() {
  static const std::vector<OptionSpec> options = {{"listen", true},
                                                  {"interval", true},
                                                  {"http-connections", true},
                                                  {"http-per-client", true},
                                                  {"http-header-bytes", true},
                                                  {"http-header-lines", true},
                                                  {"http-idle", true},
                                                  {"http-deadline", true},
                                                  {"unit", true},
                                                  {"name", true},
                                                  {"metrics", true}};
  static const std::vector<OptionSpec> with_modbus = WithModbusOptions(options);
  return with_modbus;
}

// Returns 0 after SIGINT or SIGTERM. Bad arguments throw UsageError; an HTTP address that cannot
// be bound, or a line held by another master, throws Failure.
int Run(const Args& args, const Connection& connection) {
  std::string host;
  int port = 0;
  const std::string listen = args.Text("listen", kDefaultListen);
  if (!ParseListen(listen, host, port))
    throw UsageError("--listen must be ADDR:PORT, not '" + listen + "'");
  const double interval = args.Seconds("interval", kDefaultInterval);
  MetricsForm form = MetricsForm::kCompact;
  if (!ParseMetricsForm(args.Text("metrics", "compact"), form))
    throw UsageError("--metrics is compact or full, not '" + args.Text("metrics", "") + "'");
  // Set while this is still the only thread that Run() has, before anything can ask for metrics.
  SetMetricsForm(form);

  // The threads started below inherit the blocked signals; this thread takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // sigtimedwait() below needs the signals blocked; otherwise their default action would end the
  // process without the orderly stop. One that arrives during start-up stays pending and is taken
  // at the first tick.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a client gone mid-answer is the library's error, not ours

  const std::vector<UnitName> names = Units(args, connection);
  Connection line = connection;
  line.device_settings.removeMember("units");  // serve's, not the device's
  // Held by pointer so that a state keeps its address while the vector grows: line_units,
  // site_units and the poller refer to the states directly. Being declared earlier, they also
  // outlive the poller and the site.
  std::vector<std::unique_ptr<ServeState>> states;
  std::vector<LineUnit> line_units;
  std::vector<const ServeState*> site_units;
  // States and names share one order; the log loop below relies on it when it pairs states[i] with
  // names[i].
  for (const UnitName& unit : names) {
    states.push_back(std::make_unique<ServeState>(Describe(line.modbus, unit.slave),
                                                  BuildInfo{ToolVersion(), ToolRevision()},
                                                  interval, unit.name));
    line_units.push_back({unit.slave, states.back().get()});
    site_units.push_back(states.back().get());
  }
  std::vector<int> slaves;
  for (const UnitName& unit : names) slaves.push_back(unit.slave);
  ModbusFront modbus(args, slaves);  // before the poller: it outlives the polling thread
  const Plugin plugin(args.Text("plugin", DefaultPluginPath()));
  Poller poller(plugin, line, line_units, interval);
  // Has to precede the polling thread, which reads the pointer without a lock. Null means that
  // there is no share.
  poller.ShareWith(modbus.share());
  const Site site(site_units, kPage, modbus.Metrics());
  HttpLimits limits;
  limits.connections = static_cast<unsigned>(args.Number("http-connections", 1, 60000, 1024));
  limits.per_client = static_cast<unsigned>(args.Number("http-per-client", 1, 60000, 64));
  limits.request_line_bytes =
      static_cast<unsigned>(args.Number("http-header-bytes", 1024, 1 << 20, 8192));
  // One option sets two limits: with the default, 8192 bytes for the request line and another 8192
  // for the header lines together.
  limits.header_bytes = limits.request_line_bytes;
  limits.header_lines = static_cast<unsigned>(args.Number("http-header-lines", 1, 10000, 100));
  // Adding 0.5 before the cast rounds to the nearest second: 1.4 gives 1 and 1.5 gives 2. Anything
  // under 0.5 becomes 0 and is refused.
  limits.idle_seconds = static_cast<unsigned>(args.Seconds("http-idle", 10) + 0.5);
  if (limits.idle_seconds == 0) throw UsageError("--http-idle must be at least 1 second");
  limits.request_seconds = static_cast<unsigned>(args.Seconds("http-deadline", 5) + 0.5);
  if (limits.request_seconds == 0) throw UsageError("--http-deadline must be at least 1 second");
  HttpServer http(site, limits);
  // Registered before polling starts, so that no document is set unannounced. The callbacks refer
  // to http, which is destroyed before the states, so the polling thread has to be joined by then.
  for (const auto& state : states) state->OnDocumentSet([&http] { http.WakeWaiting(); });
  std::string error;
  if (!http.Bind(host, port, error)) throw Failure(error);
  // False only when another master holds the line. A line that merely fails to open passes here,
  // and Poller::Run() tries it again with its backoff.
  if (!poller.OpenUnlessHeld(error)) throw Failure(error);
  modbus.Bind();

  // The argument checks and the throws above come before the first thread: an exception that
  // destroyed a thread not yet joined would terminate the process.
  std::thread serving([&] { http.Run(); });
  std::thread polling([&] { poller.Run(); });
  // Waits at most 500 times 10 ms, about 5 s, and then goes on regardless; that is why running()
  // is asked again before READY is sent.
  for (int i = 0; i < 500 && !http.running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string polled = Describe(line.modbus, names.front().slave);
  if (names.size() > 1) {
    polled = line.modbus.DescribeLine() + ", units";
    for (const UnitName& unit : names) polled += " " + unit.name + "=" + std::to_string(unit.slave);
  }
  std::printf("kp36ctl serve: http://%s:%d/ polling %s\n", UrlHost(host).c_str(), http.port(),
              polled.c_str());
  // Output to a pipe or file is buffered in full, so without the flush a reader waiting for the
  // address might not see it until the end.
  std::fflush(stdout);
  std::fprintf(stderr,
               "%s kp36ctl serve: listening on %s:%d (at most %u connections, %u per client, "
               "%u s for a request)\n",
               Stamp(time(nullptr)).c_str(), UrlHost(host).c_str(), http.port(), limits.connections,
               limits.per_client, limits.request_seconds);
  modbus.Start();

  // Ready for a service manager once the HTTP front answers (no-op outside one).
  if (http.running()) sd_notify(0, "READY=1");

  // Until a signal comes, this thread writes the state changes to stderr.
  const bool colour = isatty(STDERR_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr;
  // One log for each unit, kept from tick to tick, at the same index as its state.
  std::vector<StateLog> logs(states.size(), StateLog(colour));
  TurnLog turn_log(colour);
  const timespec tick{0, 250 * 1000 * 1000};
  RefusalLog limit_log;
  for (bool stopping = false; !stopping;) {
    // Gives the signal's number, or -1 when the 250 ms pass without one. The body still runs once
    // after a signal, so changes up to that moment are logged.
    stopping = sigtimedwait(&signals, nullptr, &tick) > 0;
    for (std::size_t i = 0; i < states.size(); ++i) {
      const Snapshot snapshot = states[i]->Take();
      for (const std::string& line : logs[i].Observe(snapshot)) {
        const std::string said = states.size() > 1 ? Named(line, names[i].name) : line;
        std::fprintf(stderr, "%s\n", said.c_str());
      }
      if (i > 0) continue;  // the turn is the line's: one unit tells it
      for (const std::string& line : turn_log.Observe(snapshot, states.size())) {
        std::fprintf(stderr, "%s\n", line.c_str());
      }
    }
    const std::string refused = limit_log.Observe(http.refusals(), time(nullptr), stopping);
    if (!refused.empty()) std::fprintf(stderr, "%s\n", refused.c_str());
    modbus.Log(stopping);
    std::fflush(stderr);
  }
  // Sent before the joins, which may have to wait for a request already on the line.
  sd_notify(0, "STOPPING=1");
  // Both are asked to stop before either is joined, so they wind down side by side. The poller
  // lets the request under way finish and refuses the next ones.
  poller.Stop();
  http.Stop();
  polling.join();
  serving.join();
  // Only after the polling thread is joined, since that thread publishes to the share and carries
  // out its writes.
  modbus.Stop();
  long completed = 0;
  long abandoned = 0;
  for (const auto& state : states) {
    // Taken after the joins, so the counts are final. A round cut short by the stop is in neither
    // sum, as PollOnce() returns before recording it.
    const Snapshot last = state->Take();
    completed += last.link.completed;
    abandoned += last.link.abandoned;
  }
  std::printf("kp36ctl serve: stopped: %ld rounds completed, %ld abandoned\n", completed,
              abandoned);
  return 0;
}

}  // namespace kp36ctl::serve
