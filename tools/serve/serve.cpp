#include "tools/serve/serve.h"

#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "link/libmodbus_link.h"
#include "tools/ctl_host.h"
#include "tools/ctl_version.h"
#include "tools/serve/http_server.h"
#include "tools/serve/poller.h"
#include "tools/serve/serve_state.h"
#include "tools/serve/state_log.h"

namespace kp36ctl::serve {

const char* const kUsage =
    "kp36ctl serve (--port DEVICE [--baud B] [--parity N|E|O] [--slave ID] | --tcp HOST:PORT\n"
    "              [--slave ID] | --rtu-over-tcp HOST:PORT [--slave ID]) [--settings FILE] "
    "[--listen ADDR:PORT] [--interval SECONDS]";
const char* const kHelp =
    "Polls the unit continuously and serves the last completed round over HTTP: the live\n"
    "page on /, Prometheus metrics on /metrics, /document.json, /alarms and /healthz.\n"
    "Read-only; a line fault never ends it (Ctrl-C or SIGTERM does).\n"
    "  --listen ADDR:PORT  where to serve (default 127.0.0.1:9726; port 0: a free one)\n"
    "  --interval SECONDS  pause between rounds (default 0: back to back)\n"
    "HTTP limits (what is over one is refused or closed, never queued):\n"
    "  --http-connections N    open connections in total (default 1024)\n"
    "  --http-per-client N     open connections from one client address (default 64)\n"
    "  --http-header-bytes N   request line, and all header lines together (default 8192)\n"
    "  --http-header-lines N   header lines of a request (default 100)\n"
    "  --http-idle SECONDS     a connection that sends nothing for this long is closed\n"
    "                          (default 10)\n";

namespace {

const char* const kDefaultListen = "127.0.0.1:9726";

std::string Describe(const Json::Value& settings) {
  bench::ModbusSettings modbus;
  std::string error;
  bench::ParseModbusSettings(settings["modbus"], modbus, error);
  return modbus.Describe();
}

std::string UrlHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string Stamp(time_t when) {
  tm parts{};
  gmtime_r(&when, &parts);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return stamp;
}

// The HTTP limits that were hit, summed up at most once a minute.
class HttpLimitLog {
 public:
  /// `final`: serve is stopping, say what is left.
  void Observe(const HttpServer& http, bool final) {
    const long requests = http.refused();
    const long connections = http.connections_refused();
    const time_t now = time(nullptr);
    if (requests == requests_ && connections == connections_) return;
    if (said_ != 0 && now - said_ < 60 && !final) return;
    std::fprintf(stderr,
                 "%s kp36ctl serve: HTTP limits hit: %ld request(s) refused (request line or "
                 "headers too large), %ld connection(s) closed (connection limit) since %s\n",
                 Stamp(now).c_str(), requests - requests_, connections - connections_,
                 said_ == 0 ? "the start" : Stamp(said_).c_str());
    requests_ = requests;
    connections_ = connections;
    said_ = now;
  }

 private:
  long requests_ = 0;
  long connections_ = 0;
  time_t said_ = 0;
};

}  // namespace

const std::vector<OptionSpec>& Options() {
  static const std::vector<OptionSpec> options = {
      {"listen", true},          {"interval", true},          {"http-connections", true},
      {"http-per-client", true}, {"http-header-bytes", true}, {"http-header-lines", true},
      {"http-idle", true}};
  return options;
}

int Run(const Args& args, const Json::Value& settings) {
  std::string host;
  int port = 0;
  const std::string listen = args.Text("listen", kDefaultListen);
  if (!ParseListen(listen, host, port))
    throw UsageError("--listen must be ADDR:PORT, not '" + listen + "'");
  const double interval = args.Seconds("interval", 0.0);

  // The threads started below inherit the blocked signals; this thread takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a client gone mid-answer is the library's error, not ours

  const Plugin plugin(args.Text("plugin", DefaultPluginPath()));
  ServeState state(Describe(settings), {ToolVersion(), ToolRevision()}, interval);
  Poller poller(plugin, settings, state, interval);
  HttpLimits limits;
  limits.connections = static_cast<unsigned>(args.Number("http-connections", 1, 60000, 1024));
  limits.per_client = static_cast<unsigned>(args.Number("http-per-client", 1, 60000, 64));
  limits.request_line_bytes =
      static_cast<unsigned>(args.Number("http-header-bytes", 1024, 1 << 20, 8192));
  limits.header_bytes = limits.request_line_bytes;
  limits.header_lines = static_cast<unsigned>(args.Number("http-header-lines", 1, 10000, 100));
  limits.idle_seconds = static_cast<unsigned>(args.Seconds("http-idle", 10) + 0.5);
  if (limits.idle_seconds == 0) throw UsageError("--http-idle must be at least 1 second");
  HttpServer http(state, limits);
  std::string error;
  if (!http.Bind(host, port, error)) throw Failure(error);
  if (!poller.OpenUnlessHeld(error)) throw Failure(error);

  std::thread serving([&] { http.Run(); });
  std::thread polling([&] { poller.Run(); });
  for (int i = 0; i < 500 && !http.running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("kp36ctl serve: http://%s:%d/ polling %s\n", UrlHost(host).c_str(), http.port(),
              Describe(settings).c_str());
  std::fflush(stdout);
  std::fprintf(stderr,
               "%s kp36ctl serve: listening on %s:%d (at most %u connections, %u per client)\n",
               Stamp(time(nullptr)).c_str(), UrlHost(host).c_str(), http.port(), limits.connections,
               limits.per_client);

  // Ready for a service manager once the HTTP front answers (no-op outside one).
  if (http.running()) sd_notify(0, "READY=1");

  // Until a signal comes, this thread writes the state changes to stderr.
  StateLog log(isatty(STDERR_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr);
  const timespec tick{0, 250 * 1000 * 1000};
  HttpLimitLog limit_log;
  for (bool stopping = false; !stopping;) {
    stopping = sigtimedwait(&signals, nullptr, &tick) > 0;
    for (const std::string& line : log.Observe(state.Take())) {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
    limit_log.Observe(http, stopping);
    std::fflush(stderr);
  }
  sd_notify(0, "STOPPING=1");
  poller.Stop();
  http.Stop();
  polling.join();
  serving.join();
  const Snapshot last = state.Take();
  std::printf("kp36ctl serve: stopped: %ld rounds completed, %ld abandoned\n", last.link.completed,
              last.link.abandoned);
  return 0;
}

}  // namespace kp36ctl::serve
