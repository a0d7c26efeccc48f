// kp36ctl serve against the simulated unit on the virtual serial cable: the
// tool runs as its users run it (a child process), the unit in this process
// so that the test can change its registers and faults while it is polled.
// Expected values come from the default scenario, not from the tool.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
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

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child process with its standard input and output on pipes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  bool alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

  /// One line of its output, without the newline; empty after `limit`.
  std::string ReadLine(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      const std::size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      pollfd p{from_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[4096];
      const ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void WriteLine(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void CloseInput() {
    close(to_);
    to_ = -1;
  }
  /// SIGTERM, then the exit status (-1 when it did not end within `limit`).
  int Terminate(std::chrono::seconds limit) {
    kill(pid_, SIGTERM);
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  /// Waits for the end (after CloseInput).
  void Wait(std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

// The value of the sample `series` (name and labels exactly as exposed);
// NaN when absent.
double Sample(const std::string& exposition, const std::string& series) {
  std::istringstream lines(exposition);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, series.size(), series) == 0 && line.size() > series.size() &&
        line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return std::nan("");
}

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  Json::parseFromStream(builder, in, &value, &errors);
  return value;
}

bool OnPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

int FreePort() {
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

std::string TempDir() {
  char path[] = "/tmp/kp36-serve-test-XXXXXX";
  return mkdtemp(path) != nullptr ? path : "";
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    sim::UnitModel unit;
    ASSERT_TRUE(sim::LoadScenarioFile(KP36_DEFAULT_SCENARIO_PATH, unit, error)) << error;
    cable_ = sim::VirtualCable::Open(0, error);
    ASSERT_TRUE(cable_) << error;
    unit_ = sim::UnitServer::StartRtu(cable_->unit_path(), {}, 1, unit, error);
    ASSERT_TRUE(unit_) << error;
    serve_ = std::make_unique<Child>(std::vector<std::string>{
        KP36CTL_PATH, "serve", "--port", cable_->master_path(), "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(serve_->started());
    const std::string first = serve_->ReadLine(30s);
    const std::size_t at = first.find("http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << "serve said: " << first;
    port_ = std::stoi(first.substr(at + 17));
    const auto end = Clock::now() + 60s;
    while (Get("/healthz").status != 200) {
      ASSERT_LT(Clock::now(), end) << "no round completed";
      std::this_thread::sleep_for(50ms);
    }
  }

  void TearDown() override {
    if (serve_ && serve_->started() && serve_->alive()) {
      EXPECT_EQ(serve_->Terminate(60s), 0) << "serve did not stop cleanly";
    }
  }

  struct Answer {
    int status = 0;  // 0: no answer
    std::string body;
    std::string allow;
  };

  Answer Request(const std::string& method, const std::string& path) {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(10, 0);
    client.set_read_timeout(30, 0);
    httplib::Request request;
    request.method = method;
    request.path = path;
    const httplib::Result result = client.send(request);
    if (!result) return {};
    return {result->status, result->body, result->get_header_value("Allow")};
  }
  Answer Get(const std::string& path) { return Request("GET", path); }

  double Metric(const std::string& series) { return Sample(Get("/metrics").body, series); }
  double Completed() { return Metric("kp36_rounds_total{result=\"completed\"}"); }

  // Waits until `done` holds, at most `limit`.
  bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return done();
  }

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

  std::unique_ptr<sim::VirtualCable> cable_;
  std::unique_ptr<sim::UnitServer> unit_;
  std::unique_ptr<Child> serve_;
  int port_ = 0;
};

// --- values --------------------------------------------------------------------

struct Expected {
  const char* series;
  double value;
};

// The default scenario's registers in base units.
const Expected kScenarioValues[] = {
    {"kp36_line_frequency_hertz{line=\"A\"}", 50.0},
    {"kp36_line_voltage_volts{line=\"A\",phase=\"A\"}", 220.1},
    {"kp36_line_interphase_voltage_volts{line=\"B\",phase=\"CA\"}", 381.4},
    {"kp36_line_current_amperes{line=\"B\",phase=\"A\"}", 216.4},
    {"kp36_line_active_power_watts{line=\"A\",phase=\"total\"}", 75500},
    {"kp36_line_power_factor_ratio{line=\"B\",phase=\"A\"}", 0.949},
    {"kp36_line_active_energy_joules{line=\"A\",phase=\"total\"}", 1237244.0 * 3.6e6},
    {"kp36_line_apparent_power_volt_amperes{line=\"B\",phase=\"total\"}", 114200},
    {"kp36_line_neutral_current_amperes{line=\"B\"}", 65.8},
    {"kp36_line_current_unbalance_ratio{line=\"B\"}", 0.028},
    {"kp36_feeder_current_amperes{feeder=\"B12\"}", 36.2},
    {"kp36_feeder_current_amperes{feeder=\"A03\"}", 0},
    {"kp36_feeder_current_amperes{feeder=\"B72\"}", 15.5},
    {"kp36_feeder_voltage_volts{feeder=\"A41\"}", 220},
    {"kp36_feeder_power_factor_ratio{feeder=\"A01\"}", 0.95},
    {"kp36_feeder_active_power_watts{feeder=\"B12\"}", 7570},
    {"kp36_feeder_load_ratio{feeder=\"B12\"}", 0.905},
    {"kp36_feeder_switch_state{feeder=\"A03\",state=\"open\"}", 1},
    {"kp36_feeder_switch_state{feeder=\"A07\",state=\"alarm\"}", 1},
    {"kp36_feeder_switch_state{feeder=\"A07\",state=\"normal\"}", 0},
    {"kp36_feeder_flag{feeder=\"A07\",flag=\"switch_alarm\"}", 1},
    {"kp36_feeder_flag{feeder=\"B12\",flag=\"overcurrent1\"}", 1},
    {"kp36_feeder_flag{feeder=\"B12\",flag=\"overcurrent2\"}", 0},
    {"kp36_feeder_flag{feeder=\"A03\",flag=\"switch_open\"}", 1},
    {"kp36_status_word_state{signal=\"系统总告警状态\",state=\"alarm\"}", 1},
    {"kp36_ambient_temperature_celsius", 23.1},
    {"kp36_ambient_relative_humidity_ratio", 0.455},
    {"kp36_alarm_active{id=\"406400101007\",name=\"A路进线防雷器失效告警\"}", 1},
    {"kp36_alarm_active{id=\"406400101021\",name=\"B路进线A相电流过流一级\"}", 1},
    {"kp36_alarm_active{id=\"406400101022\",name=\"B路进线B相电流过流一级\"}", 0},
    {"kp36_data_stale", 0},
};

TEST_F(ServeTest, MetricsPassPromtoolAndCarryTheUnitsValues) {
  const Answer metrics = Get("/metrics");
  ASSERT_EQ(metrics.status, 200);
  for (const Expected& e : kScenarioValues) {
    EXPECT_DOUBLE_EQ(Sample(metrics.body, e.series), e.value) << e.series;
  }
  // Every feeder and every alarm has its series.
  int feeders = 0;
  int alarms = 0;
  std::istringstream lines(metrics.body);
  for (std::string line; std::getline(lines, line);) {
    feeders += line.rfind("kp36_feeder_current_amperes{", 0) == 0;
    alarms += line.rfind("kp36_alarm_active{", 0) == 0;
  }
  EXPECT_EQ(feeders, 144);
  EXPECT_EQ(alarms, 84);

  ASSERT_TRUE(OnPath("promtool")) << "promtool (Debian's prometheus) is not installed";
  const std::string dir = TempDir();
  std::ofstream(dir + "/metrics.txt") << metrics.body;
  const std::string check =
      "promtool check metrics < " + dir + "/metrics.txt > " + dir + "/promtool.txt 2>&1";
  const int status = std::system(check.c_str());
  std::ifstream report(dir + "/promtool.txt");
  const std::string said((std::istreambuf_iterator<char>(report)),
                         std::istreambuf_iterator<char>());
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(said, "") << "promtool has remarks";
  std::filesystem::remove_all(dir);
}

TEST_F(ServeTest, DocumentAlarmsAndHealthAreThoseOfTheLastRound) {
  const Json::Value document = ParseJson(Get("/document.json").body);
  ASSERT_TRUE(document.isObject());
  EXPECT_EQ(document["B路进线-A相电流"].asInt(), 216);  // the document's whole units
  EXPECT_EQ(document["出线支路B12电流过流一级"].asString(), "告警");
  EXPECT_EQ(document.size(), 1904u);

  const Json::Value alarms = ParseJson(Get("/alarms").body);
  ASSERT_EQ(alarms.size(), 84u);
  std::vector<std::string> active;
  for (const Json::Value& report : alarms) {
    if (report["active"].asBool()) active.push_back(report["id"].asString());
  }
  EXPECT_EQ(active, (std::vector<std::string>{"406400101007", "406400101021"}));
  EXPECT_EQ(alarms[20]["name"].asString(), "B路进线A相电流过流一级");

  const Answer health = Get("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body.rfind("ok: ", 0), 0u) << health.body;
}

// An outage longer than the device's 61 s boundary: the values go, the
// link's families stay and say why, and a round after the outage brings
// the values back.
TEST_F(ServeTest, ValuesAreWithheldOnceTheLastRoundIsStale) {
  const std::string feeder = "kp36_feeder_current_amperes{feeder=\"B12\"}";
  const double stamp = Metric("kp36_last_completed_round_timestamp_seconds");
  unit_->With([&](sim::UnitModel&, sim::FaultPlan& plan) {
    sim::FaultRule all;
    all.fault = sim::Fault::kNoAnswer;
    all.probability = 1.0;
    plan.Add(all);
  });
  const auto outage = Clock::now();
  std::this_thread::sleep_for(5s);
  std::string metrics = Get("/metrics").body;
  EXPECT_EQ(Sample(metrics, "kp36_data_stale"), 0);
  EXPECT_EQ(Sample(metrics, feeder), 36.2) << "withheld before the boundary";

  ASSERT_TRUE(Eventually([&] { return Metric("kp36_data_stale") == 1; }, 120s));
  EXPECT_GE(Clock::now() - outage, 55s);  // the last round came shortly before the outage
  metrics = Get("/metrics").body;
  EXPECT_TRUE(std::isnan(Sample(metrics, feeder))) << "a stale value is reported";
  EXPECT_TRUE(std::isnan(
      Sample(metrics, "kp36_alarm_active{id=\"406400101007\",name=\"A路进线防雷器失效告警\"}")));
  EXPECT_GE(Sample(metrics, "kp36_data_age_seconds"), 61);
  EXPECT_LE(Sample(metrics, "kp36_last_completed_round_timestamp_seconds") - stamp, 2);
  EXPECT_GE(Sample(metrics, "kp36_rounds_total{result=\"abandoned\"}"), 3);
  EXPECT_GE(Sample(metrics, "kp36_link_reopens_total"), 1);
  EXPECT_EQ(Get("/healthz").status, 503);

  unit_->With([&](sim::UnitModel&, sim::FaultPlan& plan) { plan = sim::FaultPlan(); });
  ASSERT_TRUE(Eventually([&] { return Metric("kp36_data_stale") == 0; }, 120s));
  EXPECT_EQ(Metric(feeder), 36.2);
  EXPECT_EQ(Get("/healthz").status, 200);
}

// --- Prometheus ----------------------------------------------------------------

TEST_F(ServeTest, PrometheusScrapesFeederCurrentAndAlarm) {
  ASSERT_TRUE(OnPath("prometheus")) << "Debian's prometheus is not installed";
  const std::string dir = TempDir();
  const int prometheus_port = FreePort();
  std::ofstream(dir + "/prometheus.yml")
      << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
      << "scrape_configs:\n  - job_name: kp36\n    static_configs:\n"
      << "      - targets: ['127.0.0.1:" << port_ << "']\n        labels: {cabinet: bench}\n";
  Child prometheus({"prometheus", "--config.file=" + dir + "/prometheus.yml",
                    "--storage.tsdb.path=" + dir + "/data",
                    "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port),
                    "--log.level=warn"});
  ASSERT_TRUE(prometheus.started());
  httplib::Client api("127.0.0.1", prometheus_port);
  api.set_read_timeout(10, 0);
  const auto query = [&](const std::string& expression) {
    const auto result =
        api.Get("/api/v1/query", httplib::Params{{"query", expression}}, httplib::Headers{});
    if (!result || result->status != 200) return std::nan("");
    const Json::Value answer = ParseJson(result->body);
    const Json::Value& series = answer["data"]["result"];
    if (series.size() != 1) return std::nan("");
    return std::stod(series[0]["value"][1].asString());
  };
  const char* const current = "kp36_feeder_current_amperes{feeder=\"B12\",cabinet=\"bench\"}";
  const char* const alarm = "kp36_alarm_active{id=\"406400101021\"}";
  EXPECT_TRUE(Eventually([&] { return query(current) == 36.2; }, 90s)) << query(current);
  EXPECT_EQ(query(alarm), 1.0);
  EXPECT_EQ(query("kp36_alarm_active{id=\"406400101022\"}"), 0.0);
  EXPECT_EQ(query("count(kp36_feeder_current_amperes)"), 144.0);
  EXPECT_EQ(prometheus.Terminate(30s), 0);
  std::filesystem::remove_all(dir);
}

// --- the page in a browser -------------------------------------------------------

// What the page shows: active alarm identifiers, feeders not closed, and a
// marker that survives only while the page is not reloaded.
const char* const kPageQuestion =
    "JSON.stringify({alarms: [...document.querySelectorAll('#alarms li[data-id]')]"
    ".map(e => e.dataset.id + ' ' + e.querySelector('.name').textContent),"
    " feeders: [...document.querySelectorAll('.cell')].filter(c => c.dataset.state &&"
    " c.dataset.state !== 'closed').map(c => c.dataset.feeder + ':' + c.dataset.state),"
    " marker: window.kp36Marker || null})";

TEST_F(ServeTest, PageShowsAlarmsAndFeedersAndUpdatesWithoutReload) {
  ASSERT_TRUE(OnPath("chromium")) << "Debian's chromium is not installed";
  Child browser({"python3", KP36_PAGE_PROBE, "http://127.0.0.1:" + std::to_string(port_) + "/"});
  ASSERT_TRUE(browser.started());
  const auto ask = [&](const std::string& expression) {
    browser.WriteLine(expression);
    return ParseJson(ParseJson(browser.ReadLine(60s)).asString());
  };
  Json::Value shown;
  const auto shows = [&](const std::vector<std::string>& alarms) {
    shown = ask(kPageQuestion);
    std::vector<std::string> seen;
    for (const Json::Value& a : shown["alarms"]) seen.push_back(a.asString());
    return seen == alarms;
  };
  ASSERT_TRUE(Eventually(
      [&] {
        return shows({"406400101007 A路进线防雷器失效告警", "406400101021 B路进线A相电流过流一级"});
      },
      60s))
      << shown.toStyledString();
  std::vector<std::string> feeders;
  for (const Json::Value& f : shown["feeders"]) feeders.push_back(f.asString());
  EXPECT_EQ(feeders,
            (std::vector<std::string>{"A03:open", "A07:switch_alarm", "B12:overcurrent1"}));

  ask("window.kp36Marker = 'same page'");
  ChangeUnit(
      R"({"alarms": ["B路进线B相电流过流一级"], "feeders": {"A41": {"flags": ["overcurrent2"]}}})");
  EXPECT_TRUE(Eventually(
      [&] {
        return shows({"406400101007 A路进线防雷器失效告警", "406400101021 B路进线A相电流过流一级",
                      "406400101022 B路进线B相电流过流一级"});
      },
      60s))
      << shown.toStyledString();
  EXPECT_EQ(shown["marker"].asString(), "same page");
  feeders.clear();
  for (const Json::Value& f : shown["feeders"]) feeders.push_back(f.asString());
  EXPECT_EQ(feeders, (std::vector<std::string>{"A03:open", "A07:switch_alarm", "A41:overcurrent2",
                                               "B12:overcurrent1"}));
  browser.CloseInput();
  browser.Wait(30s);
}

// The document is rendered when asked for, from the round the device holds:
// after the unit changes, a later request shows the change, and clients
// asking at the same time each get a whole document.
TEST_F(ServeTest, DocumentIsThatOfTheRoundItIsAskedIn) {
  const std::string member = "出线支路A41电流过流二级";
  EXPECT_NE(ParseJson(Get("/document.json").body)[member].asString(), "告警");
  ChangeUnit(R"({"feeders": {"A41": {"flags": ["overcurrent2"]}}})");
  EXPECT_TRUE(Eventually(
      [&] { return ParseJson(Get("/document.json").body)[member].asString() == "告警"; }, 60s));

  constexpr int kAskers = 8;
  std::atomic<int> whole{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < kAskers; ++i) {
    askers.emplace_back([&] {
      const Json::Value document = ParseJson(Get("/document.json").body);
      if (document.size() == 1904u && document[member].asString() == "告警") ++whole;
    });
  }
  for (std::thread& t : askers) t.join();
  EXPECT_EQ(whole, kAskers);
}

// --- load and bad input ------------------------------------------------------------

TEST_F(ServeTest, RoundsGoOnUnderLoadAndALineFaultIsCountedAndOvercome) {
  constexpr int kClients = 50;
  const double before = Completed();
  std::atomic<bool> stop{false};
  std::atomic<long> answers{0};
  std::atomic<long> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", port_);
      client.set_read_timeout(30, 0);
      const char* path = c % 2 == 0 ? "/metrics" : "/";
      while (!stop) {
        const auto result = client.Get(path);
        (result && result->status == 200 ? answers : failures)++;
      }
    });
  }
  std::this_thread::sleep_for(3s);
  const double during = Completed();
  const double timeouts_before = Metric("kp36_line_errors_total{kind=\"timeout\"}");
  SilenceNext(1);
  ASSERT_TRUE(Eventually(
      [&] { return Metric("kp36_line_errors_total{kind=\"timeout\"}") > timeouts_before; }, 30s));
  const double after_fault = Completed();
  std::this_thread::sleep_for(7s);
  const double at_end = Completed();
  stop = true;
  for (std::thread& t : clients) t.join();

  EXPECT_GT(during, before) << "rounds stopped under load";
  EXPECT_GT(at_end, after_fault) << "no round completed after the fault";
  EXPECT_GE(Metric("kp36_rounds_total{result=\"abandoned\"}"), 1);
  EXPECT_EQ(failures, 0);
  EXPECT_GT(answers, 0);
  EXPECT_TRUE(serve_->alive());
  std::printf("load: %ld answers to %d clients; rounds %g before, %g at the fault, %g at the end\n",
              answers.load(), kClients, before, after_fault, at_end);
}

// A raw request on its own connection; the status of the answer, 0 for none.
int RawStatus(int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char answer[64] = {};
  const ssize_t n = recv(fd, answer, sizeof answer - 1, 0);
  close(fd);
  int status = 0;
  if (n > 12) std::sscanf(answer, "HTTP/1.%*d %d", &status);
  return status;
}

TEST_F(ServeTest, BadRequestsAreRefusedAndNothingCrashes) {
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  const Case cases[] = {
      {"GET", "/nothing-here", 404},   {"GET", "/metrics/extra", 404},
      {"POST", "/metrics", 405},       {"PUT", "/", 405},
      {"DELETE", "/alarms", 405},      {"PATCH", "/healthz", 405},
      {"POST", "/document.json", 405}, {"HEAD", "/metrics", 200},
  };
  for (const Case& c : cases) {
    const Answer answer = Request(c.method, c.path);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
    if (c.status == 405) {
      EXPECT_EQ(answer.allow, "GET, HEAD") << c.method << " " << c.path;
    }
  }
  const std::string long_path(9000, 'a');
  const int long_line = RawStatus(port_, "GET /" + long_path + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(long_line == 0 || long_line >= 400) << long_line;
  const std::string long_header(9000, 'b');
  const int header =
      RawStatus(port_, "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + long_header + "\r\n\r\n");
  EXPECT_TRUE(header == 0 || header >= 400) << header;
  EXPECT_EQ(RawStatus(port_, "NONSENSE\r\n\r\n"), 400);
  EXPECT_TRUE(serve_->alive());
  EXPECT_EQ(Get("/healthz").status, 200);
}

TEST_F(ServeTest, SlowClientsDoNotStallPolling) {
  // Connections that send half a request and wait: each holds a worker.
  std::vector<int> slow;
  for (int i = 0; i < 4; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    send(fd, "GET /metrics HTTP/1.1\r\nHo", 25, MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  const double before = Completed();
  std::this_thread::sleep_for(3s);
  EXPECT_GT(Completed(), before);
  for (const int fd : slow) close(fd);
  EXPECT_TRUE(serve_->alive());
}

}  // namespace
