/*
 * Runs a Modbus TCP server inside serve, on a thread of its own, and turns the modbus options into
 * its address, answer rules and limits. Without --modbus-listen the constructor creates nothing,
 * and the methods below test for the null server_ and do nothing. When on, Bind() comes first,
 * then Start(), which runs ModbusServer::Run() on thread_, and at the end Stop(), which ends and
 * joins it. Metrics() and Log() read the server's running counts, Log() as the difference from its
 * last summary.
 */
#include "tools/serve/modbus_front.h"

#include <chrono>
#include <cstdio>

#include "tools/serve/http_server.h"
#include "tools/serve/serve_state.h"
#include "tools/serve/state_log.h"

namespace kp36ctl::serve {

// modbus-writes, marked false, is a switch tested with Has(); the others are read for a value.
// Each name but modbus-listen also stands in the constructor's list of options that need
// --modbus-listen, so a new one goes in both.
std::vector<OptionSpec> WithModbusOptions(std::vector<OptionSpec> options) {
  options.insert(options.end(), {{"modbus-listen", true},
                                 {"modbus-writes", false},
                                 {"modbus-max-age", true},
                                 {"modbus-connections", true},
                                 {"modbus-per-client", true},
                                 {"modbus-idle", true},
                                 {"modbus-request-deadline", true}});
  return options;
}

namespace {

// Why the server closed connections, as the log names them (ModbusClosings' order).
const char* const kClosingNames[kModbusClosingKinds] = {"total limit",      "per-client limit",
                                                        "malformed header", "idle",
                                                        "request deadline", "unread answers"};

// "1502" is loopback's port 1502; anything else is ADDR:PORT as --listen takes it.
void ParseModbusListen(const std::string& text, std::string& host, int& port) {
  // At most five digits keep std::stoi from overflowing. "70000" passes the digit tests but is
  // above 65535, so it goes on to ParseListen like any other text.
  if (!text.empty() && text.size() <= 5 &&
      text.find_first_not_of("0123456789") == std::string::npos && std::stoi(text) <= 65535) {
    host = "127.0.0.1";
    port = std::stoi(text);
    return;
  }
  if (!ParseListen(text, host, port)) {
    throw UsageError("--modbus-listen must be ADDR:PORT or PORT, not '" + text + "'");
  }
}

double Seconds(const Args& args, const char* name, double fallback, double low, double high) {
  const double seconds = args.Seconds(name, fallback);
  if (seconds < low || seconds > high) {
    char text[160];
    std::snprintf(text, sizeof text, "--%s must be %g to %g seconds", name, low, high);
    throw UsageError(text);
  }
  return seconds;
}

// An IPv6 address has colons of its own, so brackets keep the port apart: "::1" becomes "[::1]".
std::string UrlHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

ModbusFront::ModbusFront(const Args& args, const std::vector<int>& slaves) {
  if (!args.Has("modbus-listen")) {
    for (const char* option : {"modbus-writes", "modbus-max-age", "modbus-connections",
                               "modbus-per-client", "modbus-idle", "modbus-request-deadline"}) {
      if (args.Has(option))
        throw UsageError(std::string("--") + option + " goes with --modbus-listen");
    }
    return;
  }
  ParseModbusListen(args.Text("modbus-listen"), host_, port_);
  AnswerRules rules;
  rules.writes = writes_ = args.Has("modbus-writes");
  // kStaleAfterSeconds is default and upper bound at once, so the option can only shorten the age
  // at which a round is refused.
  rules.max_age_seconds =
      Seconds(args, "modbus-max-age", kStaleAfterSeconds, 1, kStaleAfterSeconds);
  ModbusLimits limits;
  limits.connections = static_cast<unsigned>(args.Number("modbus-connections", 1, 10000, 64));
  limits.per_client = static_cast<unsigned>(args.Number("modbus-per-client", 1, 10000, 8));
  limits.idle_seconds = Seconds(args, "modbus-idle", 60, 1, 86400);
  limits.request_seconds = Seconds(args, "modbus-request-deadline", 5, 0.1, 600);
  // The server keeps a reference to the share, so the share is created first; as the member
  // declared first, it is also destroyed after the server.
  share_ = std::make_unique<LineShare>(slaves);
  server_ = std::make_unique<ModbusServer>(*share_, rules, limits);
}

// Destroying a std::thread that is still joinable ends the process, so it is joined here if nobody
// called Stop().
ModbusFront::~ModbusFront() { Stop(); }

std::function<std::string()> ModbusFront::Metrics() const {
  if (!server_) return nullptr;
  // The returned function holds a plain pointer and must not be called once this front is
  // destroyed.
  const ModbusServer* server = server_.get();
  return [server] { return ModbusExposition(server->counters()); };
}

void ModbusFront::Bind() {
  std::string error;
  if (server_ && !server_->Bind(host_, port_, error)) throw Failure("--modbus-listen: " + error);
}

void ModbusFront::Start() {
  if (!server_) return;
  thread_ = std::thread([this] { server_->Run(); });
  // The port comes from the server, not from port_: when port 0 was asked for, port_ stays 0.
  std::printf("kp36ctl serve: modbus tcp://%s:%d/ answers from completed rounds, writes %s\n",
              UrlHost(host_).c_str(), server_->port(), writes_ ? "on" : "off");
  std::fflush(stdout);
}

void ModbusFront::Log(bool final) {
  if (!server_) return;
  const ModbusCounters& counters = server_->counters();
  const ModbusClosings& closings = server_->closings();
  const std::array<long, kModbusClosingKinds> closed = {
      closings.over_total,  closings.over_per_client, closings.malformed,
      closings.idle.load(), closings.late_request,    closings.unread};
  // One flat table, a row per function label and a column per result, so a single == tells whether
  // anything changed.
  std::array<long, kModbusFunctionLabels.size() * kModbusResultCount> now{};
  for (std::size_t f = 0; f < kModbusFunctionLabels.size(); ++f) {
    for (std::size_t r = 0; r < kModbusResultCount; ++r) {
      now[f * kModbusResultCount + r] = counters.Of(f, static_cast<ModbusResult>(r));
    }
  }
  const time_t at = time(nullptr);
  if (now == said_ && closed == closed_said_) return;
  // Returning here leaves said_ untouched, so counts held back go into the next summary: 3
  // refusals 20 seconds after the last line and 2 more at 50 come out as 5. The first summary does
  // not wait, since said_at_ is still 0.
  if (said_at_ != 0 && at - said_at_ < 60 && !final) return;
  long answered = 0;
  std::array<long, kModbusResultCount> refused{};
  for (std::size_t f = 0; f < kModbusFunctionLabels.size(); ++f) {
    for (std::size_t r = 0; r < kModbusResultCount; ++r) {
      const long more = now[f * kModbusResultCount + r] - said_[f * kModbusResultCount + r];
      // Result 0 is the answered one; the refusals are summed from 1 on.
      if (r == 0) answered += more;
      refused[r] += more;
    }
  }
  std::string closing;
  long closings_seen = 0;
  for (std::size_t k = 0; k < kModbusClosingKinds; ++k) {
    const long more = closed[k] - closed_said_[k];
    if (more == 0) continue;
    closing +=
        std::string(closing.empty() ? "" : ", ") + kClosingNames[k] + " " + std::to_string(more);
    closings_seen += more;
  }
  std::string why;
  long refusals = 0;
  for (std::size_t r = 1; r < kModbusResultCount; ++r) {
    if (refused[r] == 0) continue;
    why += std::string(why.empty() ? "" : ", ") + kModbusResults[r].label + " " +
           std::to_string(refused[r]);
    refusals += refused[r];
  }
  std::fprintf(stderr,
               "%s kp36ctl serve: Modbus TCP: %ld request(s) answered, %ld refused%s, %ld "
               "connection(s) closed%s since %s\n",
               LogStamp(static_cast<double>(at)).c_str(), answered, refusals,
               why.empty() ? "" : (" (" + why + ")").c_str(), closings_seen,
               closing.empty() ? "" : (" (" + closing + ")").c_str(),
               said_at_ == 0 ? "the start" : LogStamp(static_cast<double>(said_at_)).c_str());
  said_ = now;
  closed_said_ = closed;
  said_at_ = at;
}

void ModbusFront::Stop() {
  // joinable() is false before Start() and after a first Stop(), so a repeated call does nothing.
  // The server is told to stop before the join, which would otherwise wait on a running loop.
  if (!server_ || !thread_.joinable()) return;
  server_->Stop();
  thread_.join();
}

}  // namespace kp36ctl::serve
