// The harness of serve's end-to-end tests: the tool as a child process on
// the simulated unit's virtual cable, an HTTP client, a headless browser and
// a real Prometheus, all on loopback.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/json.h"
#include "sim/faults.h"
#include "sim/scenario.h"
#include "sim/unit_servers.h"
#include "sim/virtual_cable.h"
#include "tests/serve/serve_child.h"

namespace kp36::serve_testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kp36::testing::Child;

// `line` without its cabinet label (the first label of a unit's series).
inline std::string WithoutCabinet(const std::string& line, std::string* cabinet = nullptr) {
  const std::string label = "{cabinet=\"";
  const std::size_t at = line.find(label);
  if (at == std::string::npos) return line;
  const std::size_t end = line.find('"', at + label.size());
  if (cabinet != nullptr) *cabinet = line.substr(at + label.size(), end - at - label.size());
  if (line[end + 1] == '}') return line.substr(0, at) + line.substr(end + 2);
  return line.substr(0, at + 1) + line.substr(end + 2);
}

// The value of the sample `series` (name and labels exactly as exposed,
// but for the cabinet label) of `cabinet` (any when empty); NaN when absent.
inline double Sample(const std::string& exposition, const std::string& series,
                     const std::string& cabinet = "") {
  std::istringstream lines(exposition);
  std::string raw;
  while (std::getline(lines, raw)) {
    std::string of;
    const std::string line = WithoutCabinet(raw, &of);
    if (!cabinet.empty() && of != cabinet) continue;
    if (line.compare(0, series.size(), series) == 0 && line.size() > series.size() &&
        line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return std::nan("");
}

inline Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  Json::parseFromStream(builder, in, &value, &errors);
  return value;
}

inline bool OnPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

inline int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

inline std::string TempDir() {
  char path[] = "/tmp/kp36-serve-test-XXXXXX";
  return mkdtemp(path) != nullptr ? path : "";
}

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
  std::string allow;
  std::string last_modified;
  std::string data_state;  // Kp36-Data-State
};

inline Answer Fetch(int port, const std::string& method, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(10, 0);
  client.set_read_timeout(30, 0);
  httplib::Request request;
  request.method = method;
  request.path = path;
  const httplib::Result result = client.send(request);
  if (!result) return {};
  return {result->status, result->body, result->get_header_value("Allow"),
          result->get_header_value("Last-Modified"), result->get_header_value("Kp36-Data-State")};
}

// Waits until `done` holds, at most `limit`.
inline bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// Starts kp36ctl serve with `arguments` on a free loopback port; its port
// from the first line it prints, 0 when it said none.
// `runner`: the command that runs it (another user's, say), none by default.
inline int StartServe(std::unique_ptr<Child>& serve, const std::vector<std::string>& arguments,
                      const std::string& error_file = "", std::string* start_line = nullptr,
                      const std::vector<std::string>& runner = {}) {
  std::vector<std::string> argv = runner;
  argv.insert(argv.end(), {KP36CTL_PATH, "serve"});
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.insert(argv.end(), {"--listen", "127.0.0.1:0"});
  serve = std::make_unique<Child>(argv, error_file);
  if (!serve->started()) return 0;
  const std::string first = serve->ReadLine(30s);
  if (start_line != nullptr) *start_line = first;
  const std::size_t at = first.find("http://127.0.0.1:");
  return at == std::string::npos ? 0 : std::stoi(first.substr(at + 17));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Where the page's screenshots go when a run is asked to take them
// (KP36_SCREENSHOT_DIR, e.g. docs/ to renew the serve guide's figures).
inline std::string ScreenshotPath(const std::string& name) {
  const char* dir = std::getenv("KP36_SCREENSHOT_DIR");
  return dir == nullptr ? "" : std::string(dir) + "/" + name;
}

// The page in headless Chromium, opened once and asked JavaScript questions.
class Browser {
 public:
  explicit Browser(int port, const std::string& path = "/")
      : probe_({"python3", KP36_PAGE_PROBE, "http://127.0.0.1:" + std::to_string(port) + path}) {}
  ~Browser() {
    probe_.CloseInput();
    probe_.Wait(30s);
  }
  bool started() const { return probe_.started(); }
  /// The value of a JavaScript expression that yields JSON text.
  Json::Value Ask(const std::string& expression) {
    probe_.WriteLine(expression);
    return ParseJson(ParseJson(probe_.ReadLine(60s)).asString());
  }
  /// Lays the page out as a window of `width` x `height` CSS pixels.
  bool Viewport(int width, int height) {
    probe_.WriteLine("!viewport " + std::to_string(width) + " " + std::to_string(height));
    return probe_.ReadLine(60s) == "true";
  }
  void Screenshot(const std::string& name) {
    const std::string path = ScreenshotPath(name);
    if (path.empty()) return;
    probe_.WriteLine("!screenshot " + path);
    EXPECT_EQ(probe_.ReadLine(60s), "true") << path;
  }

 private:
  Child probe_;
};

// What the page shows of the data's state: the body's state, the badge and
// header sentence, the tiles that carry a state, the "last known" marks.
const char* const kStateQuestion =
    "JSON.stringify({state: document.body.dataset.state, badge: $('health').textContent,"
    " status: $('status').textContent,"
    " tiles: document.querySelectorAll('#feeders-a .cell[data-state], #feeders-b "
    ".cell[data-state]')"
    ".length, first_tile: getComputedStyle($('feeder-A01')).backgroundColor,"
    " asof: document.querySelector('.asof').textContent,"
    " asof_shown: getComputedStyle(document.querySelector('.asof')).display !== 'none',"
    " dimmed: Number(getComputedStyle(document.querySelector('#feeders-a').parentNode).opacity),"
    " updates: Number(document.body.dataset.updates || 0), marker: window.kp36Marker || null})";

constexpr const char* kClosedColour = "rgb(0, 158, 115)";

// No answer from the unit from now on.
inline void SilenceAll(sim::UnitServer& unit, std::uint8_t address = 1) {
  unit.With(address, [&](sim::UnitModel&, sim::FaultPlan& plan) {
    sim::FaultRule all;
    all.fault = sim::Fault::kNoAnswer;
    all.probability = 1.0;
    plan.Add(all);
  });
}

// The simulated unit (default scenario) at address 1 on the virtual cable,
// in the test's process so that the test can change its registers and
// faults while it is polled.
class UnitOnCableTest : public ::testing::Test {
 protected:
  void StartUnit() {
    std::string error;
    sim::UnitModel unit;
    ASSERT_TRUE(sim::LoadScenarioFile(KP36_DEFAULT_SCENARIO_PATH, unit, error)) << error;
    cable_ = sim::VirtualCable::Open(0, error);
    ASSERT_TRUE(cable_) << error;
    unit_ = sim::UnitServer::StartRtu(cable_->unit_path(), {}, 1, unit, error);
    ASSERT_TRUE(unit_) << error;
  }

  std::unique_ptr<sim::VirtualCable> cable_;
  std::unique_ptr<sim::UnitServer> unit_;
};

class ServeTest : public UnitOnCableTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartUnit());
    std::vector<std::string> flags = {"--port", cable_->master_path()};
    flags.insert(flags.end(), more_flags_.begin(), more_flags_.end());
    port_ = StartServe(serve_, flags, stderr_file_);
    ASSERT_GT(port_, 0) << "serve named no port";
    const auto end = Clock::now() + 60s;
    while (Get(UnitPath("/healthz")).status != 200) {
      ASSERT_LT(Clock::now(), end) << "no round completed";
      std::this_thread::sleep_for(50ms);
    }
  }

  void TearDown() override {
    if (serve_ && serve_->started() && serve_->alive()) {
      EXPECT_EQ(serve_->Terminate(60s), 0) << "serve did not stop cleanly";
    }
  }

  Answer Request(const std::string& method, const std::string& path) {
    return Fetch(port_, method, path);
  }
  Answer Get(const std::string& path) { return Request("GET", path); }
  /// `rest` ("/healthz") under the unit's own paths; serve names the unit
  /// by its line and address (the cable's "/dev/pts/7": "7-1").
  std::string UnitPath(const std::string& rest) const {
    std::string name = cable_->master_path().substr(cable_->master_path().rfind('/') + 1);
    for (char& c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') c = '_';
    }
    return "/unit/" + name + "-1" + rest;
  }

  double Metric(const std::string& series) { return Sample(Get("/metrics").body, series); }

  // Status and headers of the data endpoints in the data's `state`: the
  // round's time on every data answer, a 503 included.
  void ExpectEndpoints(const std::string& state,
                       const std::vector<std::pair<std::string, int>>& statuses) {
    for (const auto& [path, status] : statuses) {
      const Answer answer = Get(path == "/healthz" ? UnitPath(path) : path);
      EXPECT_EQ(answer.status, status) << state << " " << path << ": " << answer.body;
      EXPECT_EQ(answer.data_state, state) << path;
      if (path == "/healthz") continue;
      EXPECT_EQ(answer.last_modified.size(), 29u) << state << " " << path;
      EXPECT_EQ(answer.last_modified.substr(answer.last_modified.size() - 4), " GMT") << path;
    }
  }
  double Completed() { return Metric("kp36_rounds_total{result=\"completed\"}"); }

  void ChangeUnit(const std::string& scenario) {
    std::string error;
    bool applied = false;
    unit_->With([&](sim::UnitModel& unit, sim::FaultPlan&) {
      applied = sim::ApplyScenarioText(scenario, unit, error);
    });
    ASSERT_TRUE(applied) << error;
  }

  // No answer to the unit's next `count` requests.
  void SilenceNext(int count) {
    unit_->With([&](sim::UnitModel&, sim::FaultPlan& plan) {
      sim::FaultRule rule;
      rule.fault = sim::Fault::kNoAnswer;
      for (int i = 1; i <= count; ++i) rule.requests.push_back(plan.requests_seen() + i);
      plan.Add(rule);
    });
  }

  std::vector<std::string> more_flags_;  // for serve, set before SetUp()
  std::string stderr_file_;              // where serve's log goes, when set before SetUp()
  std::unique_ptr<Child> serve_;
  int port_ = 0;
};

// A real Prometheus on a free loopback port, scraping serve on `target` once
// a second. `job` holds more lines of the scrape job ("    honor_labels:
// true\n"), `labels` the target's labels ("{cabinet: bench}"), `rules` a rule
// file to load, evaluated once a second.
inline std::string ScrapeConfig(int target, const std::string& job, const std::string& labels,
                                const std::string& rules) {
  std::ostringstream config;
  config << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n";
  if (!rules.empty()) config << "  evaluation_interval: 1s\nrule_files: ['" << rules << "']\n";
  config << "scrape_configs:\n  - job_name: kp36\n"
         << job << "    static_configs:\n"
         << "      - targets: ['127.0.0.1:" << target << "']\n";
  if (!labels.empty()) config << "        labels: " << labels << "\n";
  return config.str();
}

class Prometheus {
 public:
  Prometheus(int target, const std::string& job, const std::string& labels,
             const std::string& rules = "")
      : Prometheus(ScrapeConfig(target, job, labels, rules)) {}
  /// One with the configuration `config` and more command-line `flags`.
  explicit Prometheus(const std::string& config, const std::vector<std::string>& flags = {})
      : dir_(TempDir()), port_(FreePort()) {
    std::ofstream(dir_ + "/prometheus.yml") << config;
    const bool agent =
        std::find(flags.begin(), flags.end(), "--enable-feature=agent") != flags.end();
    std::vector<std::string> argv = {
        "prometheus", "--config.file=" + dir_ + "/prometheus.yml",
        (agent ? "--storage.agent.path=" : "--storage.tsdb.path=") + dir_ + "/data",
        "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    child_ = std::make_unique<Child>(argv);
    api_.set_read_timeout(10, 0);
  }
  ~Prometheus() {
    child_.reset();
    std::filesystem::remove_all(dir_);
  }

  bool started() const { return child_->started(); }
  int port() const { return port_; }
  int Terminate(std::chrono::seconds limit) { return child_->Terminate(limit); }
  /// Ends it at once, as a crash or a power cut would.
  void Kill() { child_.reset(); }

  /// The series an instant query answers at `at` (now when 0) (null when
  /// Prometheus did not answer).
  Json::Value Series(const std::string& expression, double at = 0) {
    httplib::Params params{{"query", expression}};
    if (at > 0) params.emplace("time", std::to_string(at));
    const auto result = api_.Get("/api/v1/query", params, httplib::Headers{});
    if (!result || result->status != 200) return Json::Value();
    return ParseJson(result->body)["data"]["result"];
  }
  /// The value of an instant query of exactly one series; NaN otherwise.
  double Value(const std::string& expression, double at = 0) {
    const Json::Value series = Series(expression, at);
    if (series.size() != 1) return std::nan("");
    return std::stod(series[0]["value"][1].asString());
  }
  /// The answer of a GET of its API at `path`, parsed (null when none).
  Json::Value Api(const std::string& path) {
    const auto result = api_.Get(path.c_str());
    return result && result->status == 200 ? ParseJson(result->body)["data"] : Json::Value();
  }

 private:
  std::string dir_;
  int port_;
  std::unique_ptr<Child> child_;
  httplib::Client api_{"127.0.0.1", port_};
};

}  // namespace kp36::serve_testing
