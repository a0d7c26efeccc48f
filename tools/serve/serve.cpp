#include "tools/serve/serve.h"

#include <signal.h>
#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bench/libmodbus_link.h"
#include "tools/ctl_host.h"
#include "tools/serve/http_server.h"
#include "tools/serve/poller.h"
#include "tools/serve/serve_state.h"

namespace kp36ctl::serve {

const char* const kUsage =
    "kp36ctl serve (--port DEVICE [--baud B] [--parity N|E|O] [--slave ID] | --tcp HOST:PORT\n"
    "              [--slave ID]) [--settings FILE] [--listen ADDR:PORT] [--interval SECONDS]";
const char* const kHelp =
    "Polls the unit continuously and serves the last completed round over HTTP: the live\n"
    "page on /, Prometheus metrics on /metrics, /document.json, /alarms and /healthz.\n"
    "Read-only; a line fault never ends it (Ctrl-C or SIGTERM does).\n"
    "  --listen ADDR:PORT  where to serve (default 127.0.0.1:9726; port 0: a free one)\n"
    "  --interval SECONDS  pause between rounds (default 0: back to back)\n";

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

}  // namespace

const std::vector<OptionSpec>& Options() {
  static const std::vector<OptionSpec> options = {{"listen", true}, {"interval", true}};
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
  ServeState state(Describe(settings));
  Poller poller(plugin, settings, state, interval);
  HttpServer http(state);
  std::string error;
  if (!http.Bind(host, port, error)) throw Failure(error);

  std::thread serving([&] { http.Run(); });
  std::thread polling([&] { poller.Run(); });
  for (int i = 0; i < 500 && !http.running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("kp36ctl serve: http://%s:%d/ polling %s\n", UrlHost(host).c_str(), http.port(),
              Describe(settings).c_str());
  std::fflush(stdout);
  // Ready for a service manager once the HTTP front answers (no-op outside one).
  if (http.running()) sd_notify(0, "READY=1");

  int signal_number = 0;
  sigwait(&signals, &signal_number);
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
