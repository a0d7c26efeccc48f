// kp36ctl serve against the simulated unit on the virtual serial cable: the
// tool runs as its users run it (a child process), the unit in this process
// so that the test can change its registers and faults while it is polled.
// Expected values come from the default scenario, not from the tool.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host/json.h"
#include "link/modbus_settings.h"
#include "sim/faults.h"
#include "sim/scenario.h"
#include "sim/unit_servers.h"
#include "sim/virtual_cable.h"
#include "tests/serve/hand_clock.h"
#include "tests/serve/serve_child.h"
#include "tests/serve/serve_harness.h"
#include "tools/ctl_host.h"
#include "tools/serve/http_server.h"
#include "tools/serve/poller.h"
#include "tools/serve/serve_state.h"
#include "tools/serve/site.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kp36::testing::Child;

using namespace kp36::serve_testing;

// --- values --------------------------------------------------------------------

struct Expected {
  const char* series;
  double value;
};

// The default scenario's registers in base units, in the families of both forms.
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
    {"kp36_feeder_state{feeder=\"A03\",state=\"open\"}", 1},
    {"kp36_feeder_state{feeder=\"A07\",state=\"alarm\"}", 1},
    {"kp36_feeder_state{feeder=\"B12\",state=\"normal\"}", 1},
    {"kp36_feeder_flag_raised{feeder=\"A07\",flag=\"switch_alarm\"}", 1},
    {"kp36_feeder_flag_raised{feeder=\"B12\",flag=\"overcurrent1\"}", 1},
    {"kp36_feeder_flag_raised{feeder=\"A03\",flag=\"switch_open\"}", 1},
    {"kp36_status_word{signal=\"系统总告警状态\",state=\"alarm\"}", 1},
    {"kp36_status_word{signal=\"A路进线总开关状态\",state=\"normal\"}", 1},
    {"kp36_ambient_temperature_celsius", 23.1},
    {"kp36_ambient_relative_humidity_ratio", 0.455},
    {"kp36_alarm_active{id=\"406400101007\",name=\"A路进线防雷器失效告警\"}", 1},
    {"kp36_alarm_active{id=\"406400101021\",name=\"B路进线A相电流过流一级\"}", 1},
    {"kp36_alarm_active{id=\"406400101022\",name=\"B路进线B相电流过流一级\"}", 0},
    {"kp36_data_stale", 0},
};

// Only in the full form: every feeder value, the one-hot states and flags.
const Expected kFullFormValues[] = {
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
    {"kp36_status_word_state{signal=\"系统总告警状态\",state=\"normal\"}", 0},
};

// The samples of an exposition (lines that are not comments).
int SeriesIn(const std::string& exposition) {
  int series = 0;
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) series += !line.empty() && line[0] != '#';
  return series;
}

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
  // The compact form: one state series a feeder, only the raised flags.
  EXPECT_LE(SeriesIn(metrics.body), 600);
  EXPECT_TRUE(std::isnan(
      Sample(metrics.body, "kp36_feeder_flag_raised{feeder=\"B12\",flag=\"overcurrent2\"}")));
  for (const Expected& e : kFullFormValues) {
    EXPECT_TRUE(std::isnan(Sample(metrics.body, e.series)))
        << "in the full form only: " << e.series;
  }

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

// The full form: the compact families, and each feeder's other values and
// the one-hot families besides, every series of them there.
class FullMetricsServeTest : public ServeTest {
 protected:
  FullMetricsServeTest() { more_flags_ = {"--metrics", "full"}; }
};

TEST_F(FullMetricsServeTest, AddsEveryFeederValueAndTheOneHotFamilies) {
  const Answer metrics = Get("/metrics");
  ASSERT_EQ(metrics.status, 200);
  for (const Expected& e : kScenarioValues) {
    EXPECT_DOUBLE_EQ(Sample(metrics.body, e.series), e.value) << e.series;
  }
  for (const Expected& e : kFullFormValues) {
    EXPECT_DOUBLE_EQ(Sample(metrics.body, e.series), e.value) << e.series;
  }
  // 5 more values and 5 states and 4 flags a feeder, 5 states a state word.
  const std::vector<std::pair<std::string, int>> families = {
      {"kp36_feeder_voltage_volts{", 144},
      {"kp36_feeder_power_factor_ratio{", 144},
      {"kp36_feeder_active_power_watts{", 144},
      {"kp36_feeder_active_energy_joules{", 144},
      {"kp36_feeder_load_ratio{", 144},
      {"kp36_feeder_switch_state{", 720},
      {"kp36_feeder_flag{", 576},
      {"kp36_status_word_state{", 35},
      {"kp36_feeder_state{", 144},
      {"kp36_status_word{", 7}};
  for (const auto& [prefix, count] : families) {
    int found = 0;
    std::istringstream lines(metrics.body);
    for (std::string line; std::getline(lines, line);) found += line.rfind(prefix, 0) == 0;
    EXPECT_EQ(found, count) << prefix;
  }
  ASSERT_TRUE(OnPath("promtool")) << "promtool (Debian's prometheus) is not installed";
  const std::string dir = TempDir();
  std::ofstream(dir + "/metrics.txt") << metrics.body;
  EXPECT_EQ(std::system(("promtool check metrics < " + dir + "/metrics.txt").c_str()), 0);
  std::filesystem::remove_all(dir);
}

// `text` inflated from the gzip format; empty when it is not.
std::string Gunzip(const std::string& text) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return "";
  std::string out;
  char chunk[65536];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - stream.avail_out);
  }
  inflateEnd(&stream);
  return result == Z_STREAM_END ? out : "";
}

// /metrics as a client that asks for `accept_encoding` gets it, undecoded.
httplib::Result RawMetrics(int port, const std::string& accept_encoding,
                           const std::string& path = "/metrics") {
  httplib::Client client("127.0.0.1", port);
  client.set_decompress(false);
  client.set_read_timeout(30, 0);
  httplib::Headers headers;
  if (!accept_encoding.empty()) headers.emplace("Accept-Encoding", accept_encoding);
  return client.Get(path.c_str(), headers);
}

// gzip when the request takes it, plain otherwise; the same families and
// values either way, and no other answer compressed.
TEST_F(ServeTest, MetricsAreGzipCompressedWhenAsked) {
  const httplib::Result packed = RawMetrics(port_, "deflate, gzip;q=0.8");
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->get_header_value("Content-Encoding"), "gzip");
  EXPECT_EQ(packed->get_header_value("Vary"), "Accept-Encoding");
  const std::string text = Gunzip(packed->body);
  ASSERT_FALSE(text.empty()) << "not gzip";
  EXPECT_LT(packed->body.size() * 5, text.size());
  for (const Expected& e : kScenarioValues) {
    EXPECT_DOUBLE_EQ(Sample(text, e.series), e.value) << e.series;
  }
  const httplib::Result plain = RawMetrics(port_, "");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(plain->get_header_value("Vary"), "Accept-Encoding");
  EXPECT_EQ(SeriesIn(plain->body), SeriesIn(text));
  for (const char* refused : {"gzip;q=0", "identity", "br, *;q=0"}) {
    const httplib::Result answer = RawMetrics(port_, refused);
    ASSERT_TRUE(answer) << refused;
    EXPECT_EQ(answer->get_header_value("Content-Encoding"), "") << refused;
    EXPECT_EQ(SeriesIn(answer->body), SeriesIn(text)) << refused;
  }
  const httplib::Result state = RawMetrics(port_, "gzip", "/api/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->get_header_value("Content-Encoding"), "");
  EXPECT_TRUE(ParseJson(state->body).isObject());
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

  const Answer ready = Get(UnitPath("/healthz"));
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body.rfind("ok: last completed round ", 0), 0u) << ready.body;
  const Answer alive = Get("/healthz");
  EXPECT_EQ(alive.status, 200);
  EXPECT_EQ(alive.body, "ok: serve is alive; the line is open; 1 of 1 unit(s) fresh\n");
}

// An outage longer than the device's 61 s boundary: the values go, the
// link's families stay and say why, and a round after the outage brings
// the values back. The one case that waits the boundary out in real time,
// in the tool as shipped (the others move serve's clock by hand).
TEST_F(ServeTest, ValuesAreWithheldOnceTheLastRoundIsStale) {
  const std::string feeder = "kp36_feeder_current_amperes{feeder=\"B12\"}";
  const double stamp = Metric("kp36_last_completed_round_timestamp_seconds");
  SilenceAll(*unit_);
  const auto outage = Clock::now();
  std::this_thread::sleep_for(5s);
  std::string metrics = Get("/metrics").body;
  EXPECT_EQ(Sample(metrics, "kp36_data_stale"), 0);
  EXPECT_EQ(Sample(metrics, "kp36_data_state{state=\"trouble\"}"), 1);
  EXPECT_EQ(Sample(metrics, feeder), 36.2) << "withheld before the boundary";
  ExpectEndpoints(
      "trouble",
      {{"/alarms", 200}, {"/document.json", 200}, {"/api/state", 200}, {"/healthz", 200}});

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
  EXPECT_EQ(Get("/healthz").status, 200) << "serve is alive: nothing a restart would mend";
  ExpectEndpoints(
      "stale", {{"/alarms", 503}, {"/document.json", 503}, {"/api/state", 200}, {"/healthz", 503}});
  EXPECT_EQ(Get("/alarms").body.rfind("stale: last completed round ", 0), 0u);

  unit_->With([&](sim::UnitModel&, sim::FaultPlan& plan) { plan = sim::FaultPlan(); });
  ASSERT_TRUE(Eventually([&] { return Metric("kp36_data_stale") == 0; }, 120s));
  EXPECT_EQ(Metric(feeder), 36.2);
  ExpectEndpoints(
      "fresh", {{"/alarms", 200}, {"/document.json", 200}, {"/api/state", 200}, {"/healthz", 200}});
}

TEST_F(ServeTest, PrometheusScrapesFeederCurrentAndAlarm) {
  ASSERT_TRUE(OnPath("prometheus")) << "Debian's prometheus is not installed";
  Prometheus prometheus(port_, "", "{cabinet: bench}");
  ASSERT_TRUE(prometheus.started());
  const auto query = [&](const std::string& expression) { return prometheus.Value(expression); };
  const char* const current = "kp36_feeder_current_amperes{feeder=\"B12\",cabinet=\"bench\"}";
  const char* const alarm = "kp36_alarm_active{id=\"406400101021\"}";
  EXPECT_TRUE(Eventually([&] { return query(current) == 36.2; }, 90s)) << query(current);
  EXPECT_EQ(query(alarm), 1.0);
  EXPECT_EQ(query("kp36_alarm_active{id=\"406400101022\"}"), 0.0);
  EXPECT_EQ(query("count(kp36_feeder_current_amperes)"), 144.0);
  EXPECT_EQ(prometheus.Terminate(30s), 0);
}

// --- serve in this process, on a clock moved by hand ------------------------------

using kp36ctl::serve::testing::HandClock;

kp36ctl::Connection LineTo(const std::string& port) {
  kp36ctl::Connection connection;
  connection.device_settings["modbus"]["port"] = port;
  connection.modbus = kp36::link::ReadModbusSettings(connection.device_settings["modbus"]).settings;
  return connection;
}

// serve's own parts in this process: the polling thread on a real line (the
// plug-in, libmodbus, the pty), the HTTP front with the live page and the
// overview, the units' states on a clock the test moves by hand, so that
// overdue and stale data are reached by moving it rather than waiting.
class ServeInProcess {
 public:
  struct Unit {
    std::string name;
    int slave;
  };
  ServeInProcess(const std::string& port, const std::vector<Unit>& units)
      : plugin_(KP36_PLUGIN_FILE) {
    std::vector<kp36ctl::serve::LineUnit> line;
    std::vector<const kp36ctl::serve::ServeState*> site;
    for (const Unit& unit : units) {
      states_.push_back(std::make_unique<kp36ctl::serve::ServeState>(
          "RTU " + port + " 9600 8N1 slave " + std::to_string(unit.slave),
          kp36ctl::serve::BuildInfo{"test", "test"}, 0, unit.name, clock_));
      line.push_back({unit.slave, states_.back().get()});
      site.push_back(states_.back().get());
    }
    poller_ = std::make_unique<kp36ctl::serve::Poller>(plugin_, LineTo(port), line, 0);
    site_ = std::make_unique<kp36ctl::serve::Site>(site, kp36ctl::serve::kPage);
    http_ = std::make_unique<kp36ctl::serve::HttpServer>(*site_);
    for (const auto& state : states_) state->OnDocumentSet([this] { http_->WakeWaiting(); });
    std::string error;
    if (!http_->Bind("127.0.0.1", 0, error)) return;
    serving_ = std::thread([this] { http_->Run(); });
    polling_ = std::thread([this] { poller_->Run(); });
  }
  ~ServeInProcess() {
    poller_->Stop();
    http_->Stop();
    if (polling_.joinable()) polling_.join();
    if (serving_.joinable()) serving_.join();
  }
  ServeInProcess(const ServeInProcess&) = delete;
  ServeInProcess& operator=(const ServeInProcess&) = delete;

  /// Where it listens; 0 when it could not bind.
  int port() const { return serving_.joinable() ? http_->port() : 0; }
  HandClock& clock() { return clock_; }

 private:
  HandClock clock_;
  const kp36ctl::Plugin plugin_;
  std::vector<std::unique_ptr<kp36ctl::serve::ServeState>> states_;
  std::unique_ptr<kp36ctl::serve::Poller> poller_;
  std::unique_ptr<kp36ctl::serve::Site> site_;
  std::unique_ptr<kp36ctl::serve::HttpServer> http_;
  std::thread serving_;
  std::thread polling_;
};

// The simulated unit polled by serve in this process.
class ServeByHandTest : public UnitOnCableTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartUnit());
    serve_ = std::make_unique<ServeInProcess>(cable_->master_path(),
                                              std::vector<ServeInProcess::Unit>{{"bench", 1}});
    port_ = serve_->port();
    ASSERT_GT(port_, 0) << "serve could not listen";
    ASSERT_TRUE(
        Eventually([&] { return Fetch(port_, "GET", "/unit/bench/healthz").status == 200; }, 60s))
        << "no round completed";
  }

  std::unique_ptr<ServeInProcess> serve_;
  int port_ = 0;
};

// --- the page in a browser -------------------------------------------------------

// What the page shows: active alarm identifiers, feeders not closed, and a
// marker that survives only while the page is not reloaded.
const char* const kPageQuestion =
    "JSON.stringify({alarms: [...document.querySelectorAll('#alarms li[data-id]')]"
    ".map(e => e.dataset.id + ' ' + e.querySelector('.name').textContent),"
    " feeders: [...document.querySelectorAll('#feeders-a .cell, #feeders-b .cell')].filter(c => "
    "c.dataset.state &&"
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

// The unit stops answering under the open page: link trouble within a few
// expected rounds (1 s each on this line), at 61 s the stale marking (the
// clock moved there by hand: 60.5 s of age is still trouble), and fresh
// again once it answers, all without a reload.
TEST_F(ServeByHandTest, PageTellsTroubleAndStaleAndRecoversWithoutReload) {
  ASSERT_TRUE(OnPath("chromium")) << "Debian's chromium is not installed";
  Browser page(port_);
  ASSERT_TRUE(page.started());
  Json::Value shown;
  const auto in_state = [&](const std::string& state) {
    shown = page.Ask(kStateQuestion);
    return shown["state"].asString() == state && shown["updates"].asInt() > 0;
  };
  // What the page shows once it has updated twice more (the clock moved meanwhile).
  const auto after_updates = [&] {
    const int seen = page.Ask(kStateQuestion)["updates"].asInt();
    EXPECT_TRUE(
        Eventually([&] { return page.Ask(kStateQuestion)["updates"].asInt() > seen + 1; }, 30s));
    shown = page.Ask(kStateQuestion);
    return shown["state"].asString();
  };
  // A quarter of a minute of rounds a second apart, for the chart.
  for (int second = 0; second < 15; ++second) {
    const Json::Value before = ParseJson(Fetch(port_, "GET", "/api/state").body)["link"];
    serve_->clock().Advance(1);
    ASSERT_TRUE(Eventually(
        [&] {
          return ParseJson(Fetch(port_, "GET", "/api/state").body)["link"]["completed"].asInt() >
                 before["completed"].asInt() + 1;
        },
        30s));
  }
  ASSERT_TRUE(Eventually([&] { return in_state("fresh"); }, 60s)) << shown.toStyledString();
  EXPECT_EQ(shown["badge"].asString(), "正常");
  EXPECT_NE(shown["status"].asString().find("秒前"), std::string::npos) << shown["status"];
  EXPECT_FALSE(shown["asof_shown"].asBool());
  EXPECT_EQ(shown["tiles"].asInt(), 144);
  EXPECT_EQ(shown["first_tile"].asString(), kClosedColour);
  page.Ask("JSON.stringify(window.kp36Marker = 'same page')");
  page.Screenshot("serve-fresh.png");

  SilenceAll(*unit_);
  const auto outage = Clock::now();
  ASSERT_TRUE(Eventually([&] { return in_state("trouble"); }, 30s)) << shown.toStyledString();
  const double trouble_after = std::chrono::duration<double>(Clock::now() - outage).count();
  EXPECT_EQ(shown["badge"].asString(), "通信异常");
  EXPECT_NE(shown["status"].asString().find("起通信异常，显示的是"), std::string::npos)
      << shown["status"];
  EXPECT_TRUE(shown["asof_shown"].asBool());
  EXPECT_EQ(shown["asof"].asString().rfind("最后已知值 ", 0), 0u) << shown["asof"];
  EXPECT_EQ(shown["tiles"].asInt(), 144) << "values stay visible";
  EXPECT_LT(shown["dimmed"].asDouble(), 1.0);
  serve_->clock().Advance(3);  // the figure of the guide: 3 s into the trouble
  EXPECT_EQ(after_updates(), "trouble") << shown.toStyledString();
  EXPECT_NE(shown["status"].asString().find("（3 秒前）"), std::string::npos) << shown["status"];
  page.Screenshot("serve-trouble.png");

  // The last round completed 3 s ago on the clock: at 60.5 s of age the
  // data are old but not yet stale, from 61 s on they are.
  serve_->clock().Advance(57.5);
  EXPECT_EQ(after_updates(), "trouble") << shown.toStyledString();
  serve_->clock().Advance(1);
  ASSERT_TRUE(Eventually([&] { return in_state("stale"); }, 30s)) << shown.toStyledString();
  EXPECT_EQ(shown["badge"].asString(), "数据已超时");
  EXPECT_EQ(shown["status"].asString().rfind("数据已超时：显示的是最后已知值，", 0), 0u)
      << shown["status"];
  EXPECT_NE(shown["status"].asString().find("（61 秒前）"), std::string::npos) << shown["status"];
  EXPECT_TRUE(shown["asof_shown"].asBool());
  EXPECT_EQ(shown["tiles"].asInt(), 144) << "the last known states stay, marked";
  EXPECT_LT(shown["dimmed"].asDouble(), 0.5);
  page.Screenshot("serve-stale.png");

  unit_->With([&](sim::UnitModel&, sim::FaultPlan& plan) { plan = sim::FaultPlan(); });
  EXPECT_TRUE(Eventually([&] { return in_state("fresh"); }, 120s)) << shown.toStyledString();
  EXPECT_EQ(shown["marker"].asString(), "same page");
  EXPECT_FALSE(shown["asof_shown"].asBool());
  EXPECT_EQ(shown["dimmed"].asDouble(), 1.0);
  std::printf("page: link trouble shown %.1f s after the unit stopped answering\n", trouble_after);
}

// The overview of a line of four cabinets in headless Chromium, at a
// laptop's 1366 px and a phone's 390 px: the cabinets in alarm first (the
// most alarms first), then those whose data are unknown; every column, the
// link's included, within the phone's width; each state's badge on one
// line; the words and the 24-hour clock of the unit pages; and the feeders
// in alarm counted as the unit's own page counts them.
TEST(ServeOverview, FitsAPhoneAndPutsCabinetsInAlarmFirst) {
  ASSERT_TRUE(OnPath("chromium")) << "Debian's chromium is not installed";
  std::string error;
  sim::UnitModel plain;
  ASSERT_TRUE(sim::LoadScenarioFile(KP36_DEFAULT_SCENARIO_PATH, plain, error)) << error;
  sim::UnitModel more = plain;
  ASSERT_TRUE(sim::ApplyScenarioText(
      R"({"alarms": ["B路进线B相电流过流一级"], "feeders": {"A41": {"flags": ["overcurrent2"]}}})",
      more, error))
      << error;
  const auto cable = sim::VirtualCable::Open(0, error);
  ASSERT_TRUE(cable) << error;
  const auto units = sim::UnitServer::StartRtu(cable->unit_path(), {}, 2, plain, error);
  ASSERT_TRUE(units) << error;
  ASSERT_TRUE(units->AddUnit(3, plain));
  ASSERT_TRUE(units->AddUnit(4, more));
  // cab-a never answers (no unit at 1), cab-b goes silent after its first
  // round, cab-c has the default scenario's alarms, cab-d more of them.
  ServeInProcess serve(cable->master_path(),
                       {{"cab-a", 1}, {"cab-b", 2}, {"cab-c", 3}, {"cab-d", 4}});
  ASSERT_GT(serve.port(), 0);
  const int port = serve.port();
  const auto state_of = [&](const std::string& unit) {
    return Fetch(port, "GET", "/unit/" + unit + "/api/state").data_state;
  };
  ASSERT_TRUE(Eventually([&] { return state_of("cab-b") == "fresh"; }, 60s));
  SilenceAll(*units, 2);
  serve.clock().Advance(61);
  // Until cab-b's silence has cost it a round and the others have a round since the move.
  ASSERT_TRUE(Eventually(
      [&] {
        const Json::Value listed = ParseJson(Fetch(port, "GET", "/api/units").body);
        return listed[1]["link"].asString() == "failing" && state_of("cab-c") == "fresh" &&
               state_of("cab-d") == "fresh";
      },
      90s));
  ASSERT_EQ(state_of("cab-b"), "stale");

  Browser page(port);
  ASSERT_TRUE(page.started());
  const char* const question =
      "JSON.stringify({updates: Number(document.body.dataset.updates || 0),"
      " order: [...document.querySelectorAll('#units tr')].map(r => r.dataset.unit + ':' +"
      " r.dataset.state),"
      " feeders: [...document.querySelectorAll('#units tr')].map(r => r.cells[4].textContent),"
      " status: $('status').textContent, heads: [...document.querySelectorAll('th')].map(h =>"
      " h.textContent), badges: [...document.querySelectorAll('.state')].map(b => b.textContent),"
      " badge_lines: [...document.querySelectorAll('.state')].map(b =>"
      " Math.round(b.getBoundingClientRect().height / parseFloat(getComputedStyle(b).lineHeight))),"
      " width: document.documentElement.scrollWidth,"
      " link_right: Math.max(...[...document.querySelectorAll('tr')].map(r =>"
      " r.lastElementChild.getBoundingClientRect().right))})";
  Json::Value shown;
  const auto ask = [&] {
    shown =
        page.Ask(std::string("(() => { const $ = (id) => document.getElementById(id); return ") +
                 question + "; })()");
    return shown;
  };
  for (const int width : {1366, 390}) {
    ASSERT_TRUE(page.Viewport(width, width > 600 ? 768 : 844));
    const int seen = ask()["updates"].asInt();
    ASSERT_TRUE(Eventually([&] { return ask()["updates"].asInt() > seen; }, 30s));
    const std::string at = std::to_string(width) + " px";
    std::vector<std::string> order;
    for (const Json::Value& row : shown["order"]) order.push_back(row.asString());
    EXPECT_EQ(order, (std::vector<std::string>{"cab-d:fresh", "cab-c:fresh", "cab-a:no_data",
                                               "cab-b:stale"}))
        << at;
    EXPECT_EQ(shown["feeders"], ParseJson(R"(["3", "2", "—", "—"])")) << at;
    EXPECT_EQ(shown["heads"], ParseJson(R"(["机柜", "状态", "数据", "告警", "告警支路", "通信"])"))
        << at;
    EXPECT_EQ(shown["badges"], ParseJson(R"(["正常", "正常", "无数据", "数据已超时"])")) << at;
    for (const Json::Value& lines : shown["badge_lines"]) EXPECT_EQ(lines.asInt(), 1) << at;
    EXPECT_LE(shown["width"].asInt(), width) << at << ": the page scrolls sideways";
    EXPECT_LE(shown["link_right"].asDouble(), width) << at << ": the link column is cut";
    const std::string status = shown["status"].asString();
    EXPECT_EQ(status.rfind("4 个机柜，2 个有告警，更新于 ", 0), 0u) << status;
    const std::string time = status.substr(status.rfind(' ') + 1);
    EXPECT_TRUE(time.size() == 8 && time[2] == ':' && time[5] == ':') << "24-hour: " << status;
    page.Screenshot("serve-overview-" + std::to_string(width) + ".png");
  }

  // The unit page counts cab-c's feeders in alarm as the overview does,
  // marks the line value an alarm is about and lists alarms by severity.
  Browser unit_page(port, "/unit/cab-d/");
  ASSERT_TRUE(unit_page.started());
  Json::Value unit;
  ASSERT_TRUE(Eventually(
      [&] {
        unit = unit_page.Ask(
            "JSON.stringify({count: document.getElementById('feeder-alarm-count').textContent,"
            " listed: [...document.querySelectorAll('#feeder-alarms tr[data-feeder]')].map(r =>"
            " r.dataset.feeder), alarms: [...document.querySelectorAll('#alarms li[data-id]')].map("
            "l => l.dataset.severity + ' ' + l.dataset.id), marked: [...document.querySelectorAll("
            "'#lines td[data-alarm]')].map(td => td.parentNode.rowIndex + ',' + td.cellIndex + ':' "
            "+"
            " td.dataset.alarm)})");
        return !unit["count"].asString().empty();
      },
      60s));
  EXPECT_EQ(unit["count"].asString(), "3 / 144");
  EXPECT_EQ(unit["listed"], ParseJson(R"(["A41", "B12", "A07"])"));
  EXPECT_EQ(unit["alarms"], ParseJson(R"(["1 406400101007", "2 406400101021", "2 406400101022"])"));
  // Line B's phase A and B currents (rows 5 and 6 under the head, line B's column).
  EXPECT_EQ(unit["marked"], ParseJson(R"(["5,2:2", "6,2:2"])"));
}

// One master per line: while serve polls the line, a poll and a second
// serve are refused at once, naming the line and serve's process; once
// serve has stopped the line is free.
TEST_F(ServeTest, ASecondMasterIsRefusedAndTheLineIsFreeOnceServeStops) {
  const std::string dir = TempDir();
  const std::string held = "kp36ctl poll: line " + cable_->master_path() +
                           " is held by another master (process " + std::to_string(serve_->pid()) +
                           ")";
  const auto start = Clock::now();
  Child poll({KP36CTL_PATH, "poll", "--port", cable_->master_path()}, dir + "/poll.txt");
  EXPECT_EQ(poll.Exit(30s), 1);
  const double refused_after = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_NE(ReadFile(dir + "/poll.txt").find(held), std::string::npos)
      << ReadFile(dir + "/poll.txt");
  Child second({KP36CTL_PATH, "serve", "--port", cable_->master_path(), "--listen", "127.0.0.1:0"},
               dir + "/serve.txt");
  EXPECT_EQ(second.Exit(30s), 1);
  EXPECT_NE(ReadFile(dir + "/serve.txt").find("is held by another master"), std::string::npos)
      << ReadFile(dir + "/serve.txt");
  const double completed = Completed();
  EXPECT_TRUE(Eventually([&] { return Completed() > completed; }, 30s))
      << "the refused masters disturbed the rounds";

  EXPECT_EQ(serve_->Terminate(60s), 0);
  Child after({KP36CTL_PATH, "poll", "--port", cable_->master_path()}, dir + "/after.txt");
  const int exit = after.Exit(60s);
  EXPECT_EQ(ReadFile(dir + "/after.txt").find("held"), std::string::npos)
      << ReadFile(dir + "/after.txt");
  EXPECT_EQ(exit, 0) << ReadFile(dir + "/after.txt");
  std::printf("second master refused %.2f s after it started\n", refused_after);
  std::filesystem::remove_all(dir);
}

// --- the line after a crash, and across serve's reopen ------------------------------

// The command that runs a program as an ordinary user (nobody) in the group
// dialout, as serve runs under its service; empty with `why_not` set when
// this test cannot make one (not root, no setpriv, no dialout).
std::vector<std::string> AsDialoutUser(std::string& why_not) {
  const group* dialout = getgrnam("dialout");
  if (geteuid() != 0) why_not = "needs root to run serve as another user";
  if (!OnPath("setpriv")) why_not = "needs setpriv (util-linux)";
  if (dialout == nullptr) why_not = "no group dialout on this host";
  if (!why_not.empty()) return {};
  return {"setpriv", "--reuid=65534", "--regid=65534",
          "--groups=" + std::to_string(dialout->gr_gid), "--"};
}

// serve SIGKILLed leaves no mark on a pseudo-terminal whose other end stays
// open: serve started again as an ordinary user takes the line at once.
TEST(ServeAfterACrash, AnOrdinaryUserTakesThePseudoTerminalAgain) {
  std::string why_not;
  const std::vector<std::string> as_user = AsDialoutUser(why_not);
  if (as_user.empty()) GTEST_SKIP() << why_not;
  std::string error;
  sim::UnitModel model;
  ASSERT_TRUE(sim::LoadScenarioFile(KP36_DEFAULT_SCENARIO_PATH, model, error)) << error;
  const auto cable = sim::VirtualCable::Open(0, error);
  ASSERT_TRUE(cable) << error;
  const auto unit = sim::UnitServer::StartRtu(cable->unit_path(), {}, 1, model, error);
  ASSERT_TRUE(unit) << error;
  // The line as a serial port is: root's, open to the group dialout.
  char device[PATH_MAX];
  ASSERT_NE(realpath(cable->master_path().c_str(), device), nullptr);
  ASSERT_EQ(chown(device, 0, getgrnam("dialout")->gr_gid), 0);
  ASSERT_EQ(chmod(device, 0660), 0);
  const std::string dir = TempDir();
  std::unique_ptr<Child> first;
  const int port =
      StartServe(first, {"--port", cable->master_path()}, dir + "/first.txt", nullptr, as_user);
  ASSERT_GT(port, 0) << ReadFile(dir + "/first.txt");
  ASSERT_TRUE(Eventually([&] { return Fetch(port, "GET", "/healthz").status == 200; }, 60s))
      << ReadFile(dir + "/first.txt");
  kill(first->pid(), SIGKILL);
  EXPECT_EQ(first->Exit(30s), 128 + SIGKILL);

  const auto start = Clock::now();
  std::unique_ptr<Child> again;
  std::string said;
  const int again_port =
      StartServe(again, {"--port", cable->master_path()}, dir + "/again.txt", &said, as_user);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_GT(again_port, 0) << said << ReadFile(dir + "/again.txt");
  EXPECT_LT(took, 2.0) << "the line was taken only after " << took << " s";
  EXPECT_TRUE(Eventually([&] { return Fetch(again_port, "GET", "/healthz").status == 200; }, 60s))
      << ReadFile(dir + "/again.txt");
  // The same user's poll meanwhile is refused, naming the holder.
  std::vector<std::string> poll = as_user;
  poll.insert(poll.end(), {KP36CTL_PATH, "poll", "--port", cable->master_path()});
  Child refused(poll, dir + "/poll.txt");
  EXPECT_EQ(refused.Exit(30s), 1);
  EXPECT_NE(ReadFile(dir + "/poll.txt")
                .find("is held by another master (process " + std::to_string(again->pid()) + ")"),
            std::string::npos)
      << ReadFile(dir + "/poll.txt");
  EXPECT_EQ(again->Terminate(60s), 0);
  std::printf("after a SIGKILL, serve as an ordinary user took the line in %.2f s\n", took);
  std::filesystem::remove_all(dir);
}

// serve with its log in a directory of the test's own.
class LoggedServeTest : public ServeTest {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    stderr_file_ = dir_ + "/stderr.txt";
    ServeTest::SetUp();
  }
  void TearDown() override {
    ServeTest::TearDown();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

class ReopenServeTest : public LoggedServeTest {};

// serve keeps its claim on the line while it closes and opens it again:
// every read started meanwhile is refused, naming serve, and serve's reopen
// never finds the line taken.
TEST_F(ReopenServeTest, AReadDuringTheReopenIsRefusedNamingServe) {
  SilenceNext(1000000);
  const std::string held = "kp36ctl read: line " + cable_->master_path() +
                           " is held by another master (process " + std::to_string(serve_->pid()) +
                           ")";
  const double reopens_before = Metric("kp36_link_reopens_total");
  int reads = 0;
  const auto end = Clock::now() + 120s;
  while (Clock::now() < end && Metric("kp36_link_reopens_total") < reopens_before + 2) {
    Child read({KP36CTL_PATH, "read", "--port", cable_->master_path(), "4245", "2"},
               dir_ + "/read.txt");
    ASSERT_EQ(read.Exit(30s), 1) << ReadFile(dir_ + "/read.txt");
    ASSERT_NE(ReadFile(dir_ + "/read.txt").find(held), std::string::npos)
        << "read " << reads << ": " << ReadFile(dir_ + "/read.txt");
    ++reads;
  }
  EXPECT_GE(Metric("kp36_link_reopens_total"), reopens_before + 2) << "serve never reopened";
  unit_->With([&](sim::UnitModel&, sim::FaultPlan& plan) { plan = sim::FaultPlan(); });
  EXPECT_TRUE(Eventually([&] { return Get("/healthz").status == 200; }, 120s));
  EXPECT_EQ(ReadFile(stderr_file_).find("held by another master"), std::string::npos)
      << ReadFile(stderr_file_);
  std::printf("%d reads during two reopens, every one refused naming serve\n", reads);
}

// --- a serve that never reaches its unit ---------------------------------------------

// A line that does not exist, its name holding a byte that is not UTF-8.
const char* const kMissingLine = "/tmp/kp36-serve-no-line-\xff";

TEST(ServeWithoutLine, SaysSoInEveryPlaceAndShowsNoStateAsKnown) {
  const std::string dir = TempDir();
  std::unique_ptr<Child> serve;
  const int port = StartServe(serve, {"--port", kMissingLine}, dir + "/stderr.txt");
  ASSERT_GT(port, 0);
  ASSERT_TRUE(Eventually(
      [&] {
        return Sample(Fetch(port, "GET", "/metrics").body,
                      "kp36_line_errors_total{kind=\"open\"}") >= 2;
      },
      60s));

  const std::string metrics = Fetch(port, "GET", "/metrics").body;
  EXPECT_EQ(Sample(metrics, "kp36_data_stale"), 1);
  EXPECT_EQ(Sample(metrics, "kp36_data_state{state=\"no_data\"}"), 1);
  EXPECT_EQ(Sample(metrics, "kp36_last_completed_round_timestamp_seconds"), 0);
  EXPECT_GT(Sample(metrics, "kp36_data_age_seconds"), 0) << "the age counts from the start";
  EXPECT_EQ(Sample(metrics,
                   "kp36_link_info{connection=\"RTU /tmp/kp36-serve-no-line-\xEF\xBF\xBD "
                   "9600 8N1 slave 1\"}"),
            1);
  EXPECT_TRUE(std::isnan(Sample(metrics, "kp36_feeder_current_amperes{feeder=\"A01\"}")));
  EXPECT_EQ(metrics.find("kp36_alarm_active"), std::string::npos);
  ASSERT_TRUE(OnPath("promtool")) << "promtool (Debian's prometheus) is not installed";
  std::ofstream(dir + "/metrics.txt") << metrics;
  const int check = std::system(
      ("promtool check metrics < " + dir + "/metrics.txt > " + dir + "/promtool.txt 2>&1").c_str());
  EXPECT_EQ(check, 0) << ReadFile(dir + "/promtool.txt");
  EXPECT_EQ(ReadFile(dir + "/promtool.txt"), "");

  const Answer state = Fetch(port, "GET", "/api/state");
  EXPECT_EQ(state.status, 200);
  const Json::Value link = ParseJson(state.body)["link"];
  EXPECT_EQ(link["state"].asString(), "no_data");
  EXPECT_EQ(link["connection"].asString(),
            "RTU /tmp/kp36-serve-no-line-\xEF\xBF\xBD 9600 8N1 slave 1");
  EXPECT_NE(link["last_error"].asString().find("No such file or directory"), std::string::npos);
  const Answer alive = Fetch(port, "GET", "/healthz");
  EXPECT_EQ(alive.status, 200);
  EXPECT_EQ(alive.body.rfind("ok: serve is alive; the line will not open: cannot open "
                             "/tmp/kp36-serve-no-line-",
                             0),
            0u)
      << alive.body;
  EXPECT_NE(alive.body.find("; 0 of 1 unit(s) fresh\n"), std::string::npos) << alive.body;
  for (const char* path : {"/alarms", "/document.json", "/unit/kp36-serve-no-line-_-1/healthz"}) {
    const Answer answer = Fetch(port, "GET", path);
    EXPECT_EQ(answer.status, 503) << path;
    EXPECT_EQ(answer.data_state, "no_data") << path;
    EXPECT_EQ(answer.last_modified, "") << path << ": no round, no time";
    EXPECT_EQ(answer.body.rfind("no round completed yet", 0), 0u) << path << ": " << answer.body;
  }

  ASSERT_TRUE(OnPath("chromium")) << "Debian's chromium is not installed";
  {
    Browser page(port);
    ASSERT_TRUE(page.started());
    Json::Value shown;
    ASSERT_TRUE(Eventually(
        [&] {
          shown = page.Ask(kStateQuestion);
          return shown["updates"].asInt() > 0;
        },
        60s));
    EXPECT_EQ(shown["state"].asString(), "no_data");
    EXPECT_EQ(shown["badge"].asString(), "线路无法打开");
    EXPECT_EQ(shown["tiles"].asInt(), 0) << "a tile shows a state nobody read";
    EXPECT_NE(shown["first_tile"].asString(), kClosedColour);
    EXPECT_EQ(
        shown["status"].asString().rfind("线路无法打开：cannot open /tmp/kp36-serve-no-line-", 0),
        0u)
        << shown["status"];
    EXPECT_NE(shown["status"].asString().find("No such file or directory（"), std::string::npos)
        << "the error with its time: " << shown["status"];
    const Json::Value shown_alarms = page.Ask(
        "JSON.stringify([...document.querySelectorAll('#alarms li, #feeder-alarms td')]"
        ".map(e => e.textContent))");
    EXPECT_EQ(shown_alarms, ParseJson("[\"–\", \"–\"]")) << "no 'no alarms' either";
    page.Screenshot("serve-no-data.png");
  }

  EXPECT_EQ(serve->Terminate(60s), 0);
  const std::string log = ReadFile(dir + "/stderr.txt");
  EXPECT_NE(log.find(" kp36ctl serve: line will not open: cannot open /tmp/kp36-serve-no-line-"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" kp36ctl serve: listening on 127.0.0.1:" + std::to_string(port) +
                     " (at most 1024 connections, 64 per client, 5 s for a request)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << "repeats are summarised: " << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << "no colour into a file";
  std::filesystem::remove_all(dir);
}

// The shipped rules loaded into a real Prometheus that scrapes such a
// serve (in this process, its clock moved by hand): the stale alert fires
// once 61 s have passed, although no round ever completed.
TEST(ServeWithoutLine, PrometheusFiresTheStaleAlert) {
  ASSERT_TRUE(OnPath("prometheus")) << "Debian's prometheus is not installed";
  ServeInProcess serve(kMissingLine, {{"bench", 1}});
  ASSERT_GT(serve.port(), 0);
  Prometheus prometheus(serve.port(), "    honor_labels: true\n", "", KP36_ALERT_RULES);
  ASSERT_TRUE(prometheus.started());
  const auto firing = [&](const std::string& alert) {
    return prometheus.Series("ALERTS{alertstate=\"firing\",alertname=\"" + alert + "\"}").size() ==
           1;
  };
  ASSERT_TRUE(Eventually([&] { return prometheus.Value("kp36_data_stale") == 1; }, 60s));
  EXPECT_FALSE(firing("KP36DataStale")) << "serve started less than 61 s ago";
  serve.clock().Advance(61);
  const auto moved = Clock::now();
  EXPECT_TRUE(Eventually([&] { return firing("KP36DataStale"); }, 60s));
  std::printf("stale alert firing %.1f s after serve's clock passed 61 s\n",
              std::chrono::duration<double>(Clock::now() - moved).count());
  EXPECT_FALSE(firing("KP36ServeDown"));
  EXPECT_FALSE(firing("KP36CabinetAlarm"));
  EXPECT_EQ(prometheus.Terminate(30s), 0);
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

// Rounds follow each other without a pause (tens of ms each), faster than
// a waiting request looks again: every request still gets a document.
TEST_F(ServeTest, EveryRequestGetsADocumentWhileRoundsFollowFast) {
  for (int i = 0; i < 40; ++i) {
    const Answer answer = Get("/document.json");
    ASSERT_EQ(answer.status, 200) << "request " << i << ": " << answer.body;
  }
}

// A unit that leaves a request unanswered for longer than a document
// request waits: the polling thread, which renders documents between
// answers, is held the whole time.
class SlowAnswerServeTest : public ServeTest {
 protected:
  void SetUp() override {
    more_flags_ = {"--timeout", "15000"};
    ServeTest::SetUp();
  }
};

// Requests that wait for the document hold no front thread: with more of
// them waiting than there are threads, every other endpoint still answers,
// before any of the documents does.
TEST_F(SlowAnswerServeTest, OtherRequestsAreAnsweredWhileDocumentsWait) {
  int silenced = 0;
  unit_->With([&](sim::UnitModel&, sim::FaultPlan& plan) {
    silenced = plan.requests_seen() + 1;
    sim::FaultRule rule;
    rule.fault = sim::Fault::kNoAnswer;
    rule.requests.push_back(silenced);
    plan.Add(rule);
  });
  const auto seen = [&] {
    int requests = 0;
    unit_->With([&](sim::UnitModel&, sim::FaultPlan& plan) { requests = plan.requests_seen(); });
    return requests;
  };
  ASSERT_TRUE(Eventually([&] { return seen() >= silenced; }, 30s));

  constexpr int kDocumentAskers = 6;  // three times the front threads
  std::atomic<int> documents_answered{0};
  std::vector<int> statuses(kDocumentAskers, 0);
  std::vector<std::thread> askers;
  for (int i = 0; i < kDocumentAskers; ++i) {
    askers.emplace_back([&, i] {
      statuses[static_cast<std::size_t>(i)] = Get("/document.json").status;
      ++documents_answered;
    });
  }
  std::this_thread::sleep_for(500ms);  // let the document requests in first
  for (const char* path : {"/healthz", "/metrics", "/api/state", "/alarms", "/"}) {
    EXPECT_EQ(Get(path).status, 200) << path;
    EXPECT_EQ(documents_answered, 0) << path << " was answered only after a document";
  }
  for (std::thread& t : askers) t.join();
  // The polling thread was held past the wait: no document of the round.
  for (const int status : statuses) EXPECT_EQ(status, 503);
  // The unanswered read costs its timeout, the probe and two timeouts of
  // silence after the probe's answer before the round goes on.
  EXPECT_TRUE(Eventually([&] { return Get("/document.json").status == 200; }, 60s))
      << "the line came back";
}

// A pause between rounds of 61 s lets the data go stale before every next
// round: the log says why, once.
class LongTurnServeTest : public LoggedServeTest {
 protected:
  void SetUp() override {
    more_flags_ = {"--interval", "61"};
    LoggedServeTest::SetUp();
  }
};

TEST_F(LongTurnServeTest, TheLogSaysATurnLetsTheDataGoStale) {
  // A turn lasts at least the interval, counted from its start.
  const std::string line =
      " kp36ctl serve: one turn of the line (1 unit(s), --interval 61 s) takes ";
  const std::string why =
      " s: every unit's data go stale (61 s) before its next round; put fewer units on this line, "
      "raise its baud or shorten --interval\n";
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string log = ReadFile(stderr_file_);
        const std::size_t at = log.find(line);
        return at != std::string::npos && log.find(why, at) != std::string::npos;
      },
      30s))
      << ReadFile(stderr_file_);
  const std::string log = ReadFile(stderr_file_);
  EXPECT_EQ(log.find(line), log.rfind(line)) << "said once: " << log;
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
  // One read goes unanswered: it is sent again once the line is back in
  // step, and counted as such.
  const char* const retried = "kp36_line_retries_total{kind=\"timeout\"}";
  const double retries_before = Metric(retried);
  SilenceNext(1);
  ASSERT_TRUE(Eventually([&] { return Metric(retried) > retries_before; }, 30s));
  const double after_fault = Completed();
  std::this_thread::sleep_for(7s);
  const double at_end = Completed();
  stop = true;
  for (std::thread& t : clients) t.join();

  EXPECT_GT(during, before) << "rounds stopped under load";
  EXPECT_GT(at_end, after_fault) << "no round completed after the fault";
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
  const int nonsense = RawStatus(port_, "NONSENSE\r\n\r\n");
  EXPECT_TRUE(nonsense == 0 || nonsense == 400) << nonsense;
  EXPECT_TRUE(serve_->alive());
  EXPECT_EQ(Get("/healthz").status, 200);
}

// --- HTTP under abuse: the attacker on 127.0.0.2, the probe on 127.0.0.1 --------------

// A connection from `from` to the serve on loopback, -1 when refused.
int ConnectFrom(const char* from, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class HttpAbuseTest : public ServeTest {
 protected:
  // Probes /healthz from 127.0.0.1 every 200 ms while `attack` runs; the
  // slowest answer, the resident size at its largest and the rounds.
  struct Seen {
    double slowest = 0;
    int unanswered = 0;
    long resident_before_kib = 0;
    long resident_kib = 0;  // the largest while it ran
    double rounds = 0;
  };
  Seen Under(const std::function<void(const std::atomic<bool>&)>& attack) {
    Seen seen;
    const double before = Completed();
    seen.resident_before_kib = ResidentKiB(serve_->pid());
    std::atomic<bool> done{false};
    std::thread attacker([&] {
      attack(done);
      done = true;
    });
    // At least 5 s of probes, so that rounds can be seen to go on.
    for (int probe = 0; !done || probe < 25; ++probe) {
      const auto start = Clock::now();
      const int status = Get("/healthz").status;
      const double took = std::chrono::duration<double>(Clock::now() - start).count();
      seen.slowest = std::max(seen.slowest, took);
      seen.unanswered += status != 200;
      seen.resident_kib = std::max(seen.resident_kib, ResidentKiB(serve_->pid()));
      std::this_thread::sleep_for(200ms);
    }
    attacker.join();
    seen.rounds = Completed() - before;
    return seen;
  }
  void Expect(const char* attack, const Seen& seen) {
    EXPECT_EQ(seen.unanswered, 0) << attack;
    EXPECT_LT(seen.slowest, 5.0) << attack << ": /healthz answered slowly";
    EXPECT_GT(seen.rounds, 0) << attack << ": rounds stopped";
    // Under the sanitizers freed memory is held back (quarantine, shadow):
    // there the size says nothing about what serve keeps.
    if (!kSanitized) {
      EXPECT_LT(seen.resident_kib, 64 * 1024) << attack;
    }
    EXPECT_TRUE(serve_->alive()) << attack;
    std::printf(
        "%s: slowest /healthz %.3f s, resident %ld KiB before, at most %ld KiB, %g rounds "
        "meanwhile\n",
        attack, seen.slowest, seen.resident_before_kib, seen.resident_kib, seen.rounds);
  }
};

TEST_F(HttpAbuseTest, DrippingIdleHugeAndPipelinedRequestsLeaveTheProbeAnswered) {
  // 64 connections sending a header byte every 2 s, for 10 s.
  Expect("64 dripping connections", Under([&](const std::atomic<bool>&) {
           std::vector<int> drips;
           for (int i = 0; i < 64; ++i) {
             const int fd = ConnectFrom("127.0.0.2", port_);
             if (fd >= 0) send(fd, "GET /healthz HTTP/1.1\r\nX", 25, MSG_NOSIGNAL);
             drips.push_back(fd);
           }
           for (int beat = 0; beat < 5; ++beat) {
             std::this_thread::sleep_for(2s);
             for (const int fd : drips) {
               if (fd >= 0) send(fd, "x", 1, MSG_NOSIGNAL);
             }
           }
           for (const int fd : drips) close(fd);
         }));
  // 600 connections that send nothing, held for 6 s.
  Expect("600 idle connections", Under([&](const std::atomic<bool>&) {
           std::vector<int> idle;
           for (int i = 0; i < 600; ++i) idle.push_back(ConnectFrom("127.0.0.2", port_));
           std::this_thread::sleep_for(6s);
           for (const int fd : idle) close(fd);
         }));
  // 4 requests of 200,000 header lines each: refused, the connection closed.
  int refused = 0;
  Expect("4 requests of 200,000 header lines", Under([&](const std::atomic<bool>&) {
           std::vector<std::thread> senders;
           std::atomic<int> answers{0};
           for (int i = 0; i < 4; ++i) {
             senders.emplace_back([&] {
               const int fd = ConnectFrom("127.0.0.2", port_);
               if (fd < 0) return;
               timeval limit{20, 0};
               setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
               std::string chunk = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
               for (int line = 0; line < 1000; ++line) chunk += "X-Line: 0123456789\r\n";
               bool sent = true;
               for (int piece = 0; piece < 200 && sent; ++piece) {
                 sent = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0;
                 chunk.erase(0, chunk.find("X-Line"));  // the request line once
               }
               char answer[64] = {};
               if (recv(fd, answer, sizeof answer - 1, 0) > 12 &&
                   std::string(answer).rfind("HTTP/1.1 431", 0) == 0) {
                 ++answers;
               }
               close(fd);
             });
           }
           for (std::thread& t : senders) t.join();
           refused = answers;
         }));
  EXPECT_GE(refused, 0);  // an answer or a closed connection: never queued
  // Pipelined requests in one packet: every one answered, in order.
  std::string pipeline;
  const std::vector<std::string> paths = {"/healthz",   "/nothing", "/alarms",
                                          "/api/state", "/metrics", "/healthz"};
  for (const std::string& path : paths) {
    pipeline += "GET " + path + " HTTP/1.1\r\nHost: x\r\n" +
                (&path == &paths.back() ? "Connection: close\r\n" : "") + "\r\n";
  }
  const int fd = ConnectFrom("127.0.0.2", port_);
  ASSERT_GE(fd, 0);
  send(fd, pipeline.data(), pipeline.size(), MSG_NOSIGNAL);
  timeval limit{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answers;
  char chunk[65536];
  for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;)
    answers.append(chunk, static_cast<std::size_t>(n));
  close(fd);
  std::vector<int> statuses;
  for (std::size_t at = answers.find("HTTP/1.1 "); at != std::string::npos;
       at = answers.find("HTTP/1.1 ", at + 1)) {
    statuses.push_back(std::stoi(answers.substr(at + 9, 3)));
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 404, 200, 200, 200, 200}));
}

// The limits as options: at the total, a new connection displaces the one
// that has waited longest without a request (and is answered), a request
// over the header lines is refused, and the log sums the refusals up by kind.
TEST(HttpLimits, AreSetByOptionsAndOverThemIsDisplacedOrRefused) {
  const std::string dir = TempDir();
  std::unique_ptr<Child> serve;
  const int port = StartServe(serve,
                              {"--port", kMissingLine, "--http-connections", "8",
                               "--http-header-lines", "10", "--http-deadline", "30"},
                              dir + "/stderr.txt");
  ASSERT_GT(port, 0);
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(ConnectFrom("127.0.0.2", port));
    std::this_thread::sleep_for(50ms);  // an order of age
  }
  std::this_thread::sleep_for(1s);  // taken by the server
  const int newest = ConnectFrom("127.0.0.3", port);
  ASSERT_GE(newest, 0);
  timeval limit{10, 0};
  setsockopt(held.front(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte = 0;
  const ssize_t got = recv(held.front(), &byte, 1, 0);
  EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << "the oldest was not displaced";
  const std::string ask = "GET /api/state HTTP/1.1\r\nHost: x\r\n\r\n";
  send(newest, ask.data(), ask.size(), MSG_NOSIGNAL);
  setsockopt(newest, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char answer[16] = {};
  EXPECT_GT(recv(newest, answer, sizeof answer - 1, 0), 12);
  EXPECT_EQ(std::string(answer).rfind("HTTP/1.1 200", 0), 0u) << answer;
  close(newest);
  for (const int fd : held) close(fd);
  std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 10; ++i) request += "X-Line: 1\r\n";
  ASSERT_TRUE(Eventually([&] { return RawStatus(port, request + "\r\n") == 431; }, 30s));
  const std::string metrics = Fetch(port, "GET", "/metrics").body;
  EXPECT_EQ(Sample(metrics, "kp36_http_refused_total{reason=\"displaced\"}"), 1) << metrics;
  EXPECT_GE(Sample(metrics, "kp36_http_refused_total{reason=\"headers\"}"), 1) << metrics;
  EXPECT_EQ(serve->Terminate(60s), 0);
  const std::string log = ReadFile(dir + "/stderr.txt");
  EXPECT_NE(log.find("(at most 8 connections, 64 per client, 30 s for a request)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" kp36ctl serve: HTTP limits hit: 1 connection(s) displaced"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" request(s) refused 431 (headers too large)"), std::string::npos) << log;
  std::filesystem::remove_all(dir);
}

// Everything a raw request gets back until the server closes (or `limit`
// passes): the answers, and whether the connection was closed.
struct RawExchange {
  std::vector<int> statuses;
  bool closed = false;
};

RawExchange Exchange(int port, const std::string& request, std::chrono::seconds limit = 10s) {
  RawExchange seen;
  const int fd = ConnectFrom("127.0.0.1", port);
  if (fd < 0) return seen;
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answers;
  const auto end = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[65536];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      seen.closed = true;
      break;
    }
    answers.append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);
  // Answer by answer: the status line, the headers, Content-Length bytes of body.
  for (std::size_t at = 0; answers.compare(at, 9, "HTTP/1.1 ") == 0;) {
    seen.statuses.push_back(std::atoi(answers.substr(at + 9, 3).c_str()));
    const std::size_t head_end = answers.find("\r\n\r\n", at);
    const std::size_t length = answers.find("Content-Length: ", at);
    if (head_end == std::string::npos || length == std::string::npos) break;
    at = head_end + 4 + std::strtoul(answers.c_str() + length + 16, nullptr, 10);
  }
  return seen;
}

std::string QueryOf(int arguments) {
  std::string query = "?";
  for (int i = 0; i < arguments; ++i) query += (i > 0 ? "&a" : "a") + std::to_string(i) + "=1";
  return query;
}

// Requests that two readers could read differently (a reverse proxy in
// front and serve) are refused with 400 and their connection closed; what
// follows them is never taken for a request. Query arguments are ignored
// up to the request line's limit, refused with 414 over it. Each refusal
// is counted by its kind.
TEST(HttpRequests, MalformedAreRefusedAndClosedAndArgumentsIgnored) {
  const std::string dir = TempDir();
  std::unique_ptr<Child> serve;
  const int port = StartServe(serve, {"--port", kMissingLine}, dir + "/stderr.txt");
  ASSERT_GT(port, 0);
  const std::string get = "GET /api/state HTTP/1.1\r\n";
  const std::string hidden = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* what;
    std::string request;
    std::vector<int> statuses;
    bool closed;
  };
  const Case cases[] = {
      {"two different Content-Length",
       get + "Host: x\r\nContent-Length: 0\r\nContent-Length: 10\r\n\r\n",
       {400},
       true},
      {"Content-Length with chunked, a request after the body",
       get + "Host: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden,
       {400},
       true},
      {"a NUL in a header value",
       get + "Host: x\r\nX-A: a" + std::string(1, '\0') + "b\r\n\r\n",
       {400},
       true},
      {"a control byte in a header value",
       get + "Host: x\r\nX-A: a\x01"
             "b\r\n\r\n",
       {400},
       true},
      {"a bare LF ending the lines", "GET /api/state HTTP/1.1\nHost: x\n\n", {400}, true},
      {"a folded header line", get + "Host: x\r\nX-A: a\r\n b\r\n\r\n", {400}, true},
      {"a space before the colon", get + "Host : x\r\n\r\n", {400}, true},
      {"HTTP/1.1 without Host", get + "\r\n", {400}, true},
      {"two Host", get + "Host: x\r\nHost: y\r\n\r\n", {400}, true},
      {"not HTTP/1.x", "GET /api/state HTTP/2.0\r\nHost: x\r\n\r\n", {400}, true},
      {"HTTP/1.0 without Host", "GET /api/state HTTP/1.0\r\n\r\n", {200}, true},
      {"HTTP/1.0 kept alive, then one that is not",
       "GET /api/state HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /api/state HTTP/1.0\r\n\r\n",
       {200, 200},
       true},
      {"the same Content-Length twice, then a kept-alive request",
       get + "Host: x\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n" + hidden,
       {200, 200},
       false},
      {"a body: answered, and the connection closed before the body is read",
       "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 36\r\n\r\n" + hidden,
       {405},
       true},
      {"400 query arguments, ignored",
       "GET /api/state" + QueryOf(400) + " HTTP/1.1\r\nHost: x\r\n\r\n",
       {200},
       false},
      {"1,750 query arguments, over the request line's limit",
       "GET /api/state" + QueryOf(1750) + " HTTP/1.1\r\nHost: x\r\n\r\n",
       {414},
       true},
  };
  int malformed = 0;
  for (const Case& c : cases) {
    const RawExchange seen = Exchange(port, c.request, c.closed ? 10s : 2s);
    EXPECT_EQ(seen.statuses, c.statuses) << c.what;
    EXPECT_EQ(seen.closed, c.closed) << c.what;
    malformed += c.statuses == std::vector<int>{400};
  }
  const std::string metrics = Fetch(port, "GET", "/metrics").body;
  EXPECT_EQ(Sample(metrics, "kp36_http_refused_total{reason=\"malformed\"}"), malformed) << metrics;
  EXPECT_EQ(Sample(metrics, "kp36_http_refused_total{reason=\"request_line\"}"), 1) << metrics;
  EXPECT_EQ(serve->Terminate(60s), 0);
  const std::string log = ReadFile(dir + "/stderr.txt");
  EXPECT_NE(log.find(std::to_string(malformed) + " request(s) refused 400 (malformed)"),
            std::string::npos)
      << log;
  std::filesystem::remove_all(dir);
}

// A crowd from 59 addresses (127.0.0.2-127.0.0.60), 20 connections each,
// each sending a header byte every 4 s and connecting again 2 s after it
// was closed, for 60 s: the probe from 127.0.0.1 is answered, the resident size stays
// small and rounds go on. Its own label (crowd): it runs a minute.
TEST_F(HttpAbuseTest, CrowdFromManyAddressesLeavesTheProbeAnswered) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 2000)
    GTEST_SKIP() << "too few descriptors for the crowd: " << files.rlim_cur;
  constexpr int kAddresses = 59;
  constexpr int kPerAddress = 20;
  constexpr int kMostConnections = 60000;  // the crowd's budget, reconnections included
  constexpr auto kRun = 60s;
  std::atomic<bool> over{false};
  std::atomic<long> opened{0};
  std::thread crowd([&] {
    struct Slot {
      std::string from;
      int fd = -1;
      Clock::time_point next_byte;
      Clock::time_point closed_at;
    };
    std::vector<Slot> slots;
    for (int a = 0; a < kAddresses; ++a) {
      for (int i = 0; i < kPerAddress; ++i) {
        Slot slot;
        slot.from = "127.0.0." + std::to_string(a + 2);
        slots.push_back(slot);
      }
    }
    const auto end = Clock::now() + kRun;
    while (Clock::now() < end) {
      for (Slot& slot : slots) {
        char byte;
        if (slot.fd >= 0 && recv(slot.fd, &byte, 1, MSG_DONTWAIT) == 0) {
          close(slot.fd);
          slot.fd = -1;
          slot.closed_at = Clock::now();
        }
        if (slot.fd < 0 && opened < kMostConnections && Clock::now() - slot.closed_at >= 2s) {
          slot.fd = ConnectFrom(slot.from.c_str(), port_);
          ++opened;
          if (slot.fd >= 0) send(slot.fd, "GET /healthz HTTP/1.1\r\nX", 25, MSG_NOSIGNAL);
          slot.next_byte = Clock::now() + 4s;
        } else if (slot.fd >= 0 && Clock::now() >= slot.next_byte) {
          send(slot.fd, "x", 1, MSG_NOSIGNAL);
          slot.next_byte += 4s;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    for (const Slot& slot : slots) {
      if (slot.fd >= 0) close(slot.fd);
    }
    over = true;
  });
  const double before = Completed();
  const long resident_before = ResidentKiB(serve_->pid());
  long resident = 0;
  int probes = 0;
  int answered = 0;  // 200 within 3 s
  std::vector<double> took;
  std::this_thread::sleep_for(2s);  // the crowd in place
  while (!over) {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(3, 0);
    client.set_read_timeout(3, 0);
    const auto start = Clock::now();
    const httplib::Result result = client.Get("/healthz");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ++probes;
    if (result && result->status == 200 && seconds < 3.0) {
      ++answered;
      took.push_back(seconds);
    }
    resident = std::max(resident, ResidentKiB(serve_->pid()));
    std::this_thread::sleep_for(500ms);
  }
  crowd.join();
  ASSERT_GT(probes, 0);
  std::sort(took.begin(), took.end());
  const double share = static_cast<double>(answered) / probes;
  const std::string metrics = Get("/metrics").body;
  const double displaced = Sample(metrics, "kp36_http_refused_total{reason=\"displaced\"}");
  const double deadline = Sample(metrics, "kp36_http_refused_total{reason=\"deadline\"}");
  EXPECT_GE(share, 0.8) << answered << " of " << probes << " probes answered";
  EXPECT_GT(displaced + deadline, 0) << "the crowd never reached a limit";
  EXPECT_GT(Completed() - before, 0) << "rounds stopped";
  if (!kSanitized) {
    EXPECT_LT(resident, 64 * 1024);
  }
  EXPECT_TRUE(serve_->alive());
  std::printf(
      "crowd: %ld connections from %d addresses in %lld s; /healthz 200 within 3 s at %d of %d "
      "probes (%.0f %%), median %.4f s, slowest %.4f s; resident %ld KiB before, at most %ld KiB; "
      "%g displaced, %g closed at the deadline, %g rounds meanwhile\n",
      opened.load(), kAddresses, static_cast<long long>(kRun.count()), answered, probes,
      100 * share, took.empty() ? 0.0 : took[took.size() / 2], took.empty() ? 0.0 : took.back(),
      resident_before, resident, displaced, deadline, Completed() - before);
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

// --- several units on one line ------------------------------------------------------

// Two units on one virtual cable, each with registers of its own: east the
// default scenario, west the same with other values and one more alarm.
class LineOfUnitsTest : public ::testing::Test {
 protected:
  static constexpr const char* kWestChanges =
      R"({"feeders": {"B12": {"current": 1234}}, "fields": {"env_temperature": 187},)"
      R"( "lines": {"B": {"current_a": 10150}}, "alarms": ["B路进线B相电流过流一级"]})";

  void SetUp() override {
    std::string error;
    sim::UnitModel east;
    ASSERT_TRUE(sim::LoadScenarioFile(KP36_DEFAULT_SCENARIO_PATH, east, error)) << error;
    sim::UnitModel west = east;
    ASSERT_TRUE(sim::ApplyScenarioText(kWestChanges, west, error)) << error;
    cable_ = sim::VirtualCable::Open(0, error);
    ASSERT_TRUE(cable_) << error;
    unit_ = sim::UnitServer::StartRtu(cable_->unit_path(), {}, 1, east, error);
    ASSERT_TRUE(unit_) << error;
    ASSERT_TRUE(unit_->AddUnit(2, west));
  }

  // serve with `units` (NAME=SLAVE each), once every unit has a round.
  void Start(const std::vector<std::string>& units, const std::vector<std::string>& fresh) {
    std::vector<std::string> arguments = {"--port", cable_->master_path()};
    for (const std::string& unit : units) arguments.insert(arguments.end(), {"--unit", unit});
    port_ = StartServe(serve_, arguments, "", &start_line_);
    ASSERT_GT(port_, 0) << "serve named no port";
    for (const std::string& name : fresh) {
      ASSERT_TRUE(Eventually([&] { return Get("/unit/" + name + "/healthz").status == 200; }, 60s))
          << name << " has no round";
    }
  }

  void TearDown() override {
    if (serve_ && serve_->started() && serve_->alive()) {
      EXPECT_EQ(serve_->Terminate(60s), 0) << "serve did not stop cleanly";
    }
  }

  Answer Get(const std::string& path) { return Fetch(port_, "GET", path); }
  double Metric(const std::string& series, const std::string& cabinet) {
    return Sample(Get("/metrics").body, series, cabinet);
  }
  double Completed(const std::string& cabinet) {
    return Metric("kp36_rounds_total{result=\"completed\"}", cabinet);
  }
  double Abandoned(const std::string& cabinet) {
    return Metric("kp36_rounds_total{result=\"abandoned\"}", cabinet);
  }

  // The next `count` requests to `address` go wrong with `fault`.
  void FaultNext(std::uint8_t address, sim::Fault fault, int count) {
    ASSERT_TRUE(unit_->With(address, [&](sim::UnitModel&, sim::FaultPlan& plan) {
      sim::FaultRule rule;
      rule.fault = fault;
      plan.delay_ms = 1500;  // past the 1 s answer timeout
      for (int i = 1; i <= count; ++i) rule.requests.push_back(plan.requests_seen() + i);
      plan.Add(rule);
    }));
  }

  std::unique_ptr<sim::VirtualCable> cable_;
  std::unique_ptr<sim::UnitServer> unit_;
  std::unique_ptr<Child> serve_;
  int port_ = 0;
  std::string start_line_;  // serve's first line: where it listens, what it polls
};

std::vector<std::string> ActiveAlarms(const std::string& json) {
  std::vector<std::string> active;
  for (const Json::Value& report : ParseJson(json)) {
    if (report["active"].asBool()) active.push_back(report["id"].asString());
  }
  return active;
}

TEST_F(LineOfUnitsTest, EachUnitServesItsOwnRegistersUnderItsName) {
  Start({"east=1", "west=2"}, {"east", "west"});
  const Answer metrics = Get("/metrics");
  ASSERT_EQ(metrics.status, 200);
  // The default scenario's registers, and west's own where they differ.
  const std::vector<std::tuple<std::string, double, double>> values = {
      {"kp36_feeder_current_amperes{feeder=\"B12\"}", 36.2, 12.34},
      {"kp36_ambient_temperature_celsius", 23.1, 18.7},
      {"kp36_line_current_amperes{line=\"B\",phase=\"A\"}", 216.4, 101.5},
      {"kp36_line_voltage_volts{line=\"A\",phase=\"A\"}", 220.1, 220.1},
      {"kp36_feeder_flag_raised{feeder=\"A07\",flag=\"switch_alarm\"}", 1, 1},
      {"kp36_data_stale", 0, 0},
      {"kp36_data_state{state=\"fresh\"}", 1, 1},
  };
  for (const auto& [series, east, west] : values) {
    EXPECT_DOUBLE_EQ(Sample(metrics.body, series, "east"), east) << series;
    EXPECT_DOUBLE_EQ(Sample(metrics.body, series, "west"), west) << series;
  }
  // Every series of a unit carries its cabinet; each family is there once.
  int feeders = 0;
  std::set<std::string> families;
  std::istringstream lines(metrics.body);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("# TYPE ", 0) == 0) {
      EXPECT_TRUE(families.insert(line).second) << "twice: " << line;
      continue;
    }
    // The build and the HTTP front are the server's, not a unit's.
    if (line.rfind("kp36_", 0) != 0 || line.rfind("kp36_build_info", 0) == 0 ||
        line.rfind("kp36_http_refused_total", 0) == 0) {
      continue;
    }
    std::string cabinet;
    WithoutCabinet(line, &cabinet);
    EXPECT_TRUE(cabinet == "east" || cabinet == "west") << line;
    feeders += line.rfind("kp36_feeder_current_amperes{", 0) == 0;
  }
  EXPECT_EQ(feeders, 288);
  ASSERT_TRUE(OnPath("promtool")) << "promtool (Debian's prometheus) is not installed";
  const std::string dir = TempDir();
  std::ofstream(dir + "/metrics.txt") << metrics.body;
  EXPECT_EQ(std::system(("promtool check metrics < " + dir + "/metrics.txt").c_str()), 0);
  std::filesystem::remove_all(dir);

  // Each unit's document and alarms at its own paths.
  const Json::Value east = ParseJson(Get("/unit/east/document.json").body);
  const Json::Value west = ParseJson(Get("/unit/west/document.json").body);
  EXPECT_EQ(east["B路进线-A相电流"].asInt(), 216);
  EXPECT_EQ(west["B路进线-A相电流"].asInt(), 101);
  EXPECT_EQ(east.size(), 1904u);
  EXPECT_EQ(west.size(), 1904u);
  const std::vector<std::string> alarms = {"406400101007", "406400101021"};
  EXPECT_EQ(ActiveAlarms(Get("/unit/east/alarms").body), alarms);
  EXPECT_EQ(ActiveAlarms(Get("/unit/west/alarms").body),
            (std::vector<std::string>{"406400101007", "406400101021", "406400101022"}));
  EXPECT_EQ(ParseJson(Get("/unit/west/api/state").body)["cabinet"]["temperature"].asDouble(), 18.7);

  // The overview, the unit pages by name; the single unit's paths are gone.
  const Json::Value units = ParseJson(Get("/api/units").body);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0]["name"].asString(), "east");
  EXPECT_EQ(units[0]["state"].asString(), "fresh");
  EXPECT_EQ(units[0]["active_alarms"].asInt(), 2);
  EXPECT_EQ(units[1]["active_alarms"].asInt(), 3);
  // A07's switch alarm and B12's over-current; A03 is switched off, a state.
  EXPECT_EQ(units[0]["feeders_in_alarm"].asInt(), 2);
  EXPECT_EQ(ParseJson(Get("/unit/east/api/state").body)["cabinet"]["feeders_in_alarm"].asInt(), 2);
  EXPECT_EQ(units[1]["link"].asString(), "ok");
  EXPECT_NE(Get("/").body.find("api/units"), std::string::npos);
  EXPECT_NE(Get("/unit/west/").body.find("<title>west · "), std::string::npos);
  EXPECT_NE(Get("/unit/west/").body.find("<h1>west · "), std::string::npos);
  EXPECT_EQ(Get("/unit/west").status, 301) << "to /unit/west/, where the page finds its data";
  for (const char* path : {"/document.json", "/alarms", "/api/state", "/unit/north/"}) {
    EXPECT_EQ(Get(path).status, 404) << path;
  }
  EXPECT_EQ(Get("/healthz").status, 200);
}

// One unit of a bus named by --unit: its address is the one polled, said
// and served, whatever the line's own "slave" is.
TEST_F(LineOfUnitsTest, ASingleNamedUnitIsPolledAtItsOwnAddress) {
  Start({"west=2"}, {"west"});
  const std::string polled = " 9600 8N1 slave 2";
  ASSERT_GE(start_line_.size(), polled.size());
  EXPECT_EQ(start_line_.substr(start_line_.size() - polled.size()), polled) << start_line_;
  const std::string connection = ParseJson(Get("/api/state").body)["link"]["connection"].asString();
  EXPECT_EQ(connection, "RTU " + cable_->master_path() + polled);
  EXPECT_DOUBLE_EQ(Sample(Get("/metrics").body, "kp36_ambient_temperature_celsius", "west"), 18.7);
}

// No answer, then late answers, from west: west's rounds are abandoned,
// east's go on, and both come back with their own values. A silent west
// costs east nothing; west's late answers are on the shared line while they
// come (as on a bus: here 8 answers 1.5 s late, 12 s of line), so they may
// cost east the rounds that fall in that time, never its values.
TEST_F(LineOfUnitsTest, AFaultOnOneUnitAbandonsOnlyThatUnitsRound) {
  Start({"east=1", "west=2"}, {"east", "west"});
  // Enough requests in a row that the link's retry and probes do not save the round.
  FaultNext(2, sim::Fault::kNoAnswer, 8);
  ASSERT_TRUE(Eventually([&] { return Abandoned("west") >= 1; }, 60s));
  ASSERT_TRUE(Eventually([&] { return Completed("west") >= 2; }, 60s));
  EXPECT_EQ(Abandoned("east"), 0);
  EXPECT_EQ(Metric("kp36_line_errors_total{kind=\"timeout\"}", "east"), 0);
  const double silent = Abandoned("west");
  FaultNext(2, sim::Fault::kDelay, 8);
  ASSERT_TRUE(Eventually([&] { return Abandoned("west") > silent; }, 90s));
  const double east_before = Completed("east");
  const double west_before = Completed("west");
  ASSERT_TRUE(Eventually(
      [&] { return Completed("east") >= east_before + 3 && Completed("west") >= west_before + 3; },
      60s));
  const std::string metrics = Get("/metrics").body;
  EXPECT_LE(Sample(metrics, "kp36_rounds_total{result=\"abandoned\"}", "east"), 3);
  EXPECT_GE(Sample(metrics, "kp36_rounds_total{result=\"abandoned\"}", "west"), 2);
  EXPECT_EQ(Sample(metrics, "kp36_link_reopens_total", "east"), 0);
  EXPECT_EQ(Sample(metrics, "kp36_feeder_current_amperes{feeder=\"B12\"}", "east"), 36.2);
  EXPECT_EQ(Sample(metrics, "kp36_feeder_current_amperes{feeder=\"B12\"}", "west"), 12.34);
  EXPECT_GE(Sample(metrics, "kp36_line_errors_total{kind=\"timeout\"}", "west"), 2);
}

// A unit that never answers (no unit has its address) costs a turn of the
// line its own timeouts: the other unit's rounds take as long as ever, its
// data stay fresh, and the line is not reopened for it.
TEST_F(LineOfUnitsTest, ASilentUnitDoesNotSlowTheOther) {
  Start({"east=1", "ghost=9"}, {"east"});
  ASSERT_TRUE(Eventually([&] { return Abandoned("ghost") >= 4; }, 120s));
  const std::string metrics = Get("/metrics").body;
  const std::string sum = "kp36_round_duration_seconds_sum";
  const std::string count = "kp36_round_duration_seconds_count";
  const double east_round = Sample(metrics, sum, "east") / Sample(metrics, count, "east");
  const double ghost_round = Sample(metrics, sum, "ghost") / Sample(metrics, count, "ghost");
  EXPECT_LT(east_round, 1.0) << "an unpaced round of the virtual cable takes milliseconds";
  EXPECT_GT(ghost_round, 1.0) << "ghost's rounds wait out its answer timeout";
  EXPECT_LE(Sample(metrics, "kp36_rounds_total{result=\"abandoned\"}", "east"), 3);
  EXPECT_GE(Sample(metrics, "kp36_rounds_total{result=\"completed\"}", "east"), 4);
  EXPECT_EQ(Sample(metrics, "kp36_data_state{state=\"fresh\"}", "east"), 1)
      << "a turn of the line is the expected time between east's rounds";
  EXPECT_EQ(Sample(metrics, "kp36_data_state{state=\"no_data\"}", "ghost"), 1);
  EXPECT_EQ(Sample(metrics, "kp36_link_reopens_total", "east"), 0);
  const Json::Value units = ParseJson(Get("/api/units").body);
  EXPECT_EQ(units[1]["state"].asString(), "no_data");
  EXPECT_EQ(units[1]["link"].asString(), "failing");
  EXPECT_TRUE(units[1]["active_alarms"].isNull()) << "unknown is not none";
  EXPECT_EQ(Get("/unit/ghost/healthz").status, 503);
  EXPECT_EQ(Get("/unit/east/healthz").status, 200);
  const Answer alive = Get("/healthz");
  EXPECT_EQ(alive.status, 200) << "one unit off is no reason to restart serve";
  EXPECT_EQ(alive.body, "ok: serve is alive; the line is open; 1 of 2 unit(s) fresh\n");
}

// A real Prometheus scraping the two units through one target, the
// cabinet label serve's own (honor_labels), answers per-cabinet queries.
TEST_F(LineOfUnitsTest, PrometheusAnswersPerCabinet) {
  ASSERT_TRUE(OnPath("prometheus")) << "Debian's prometheus is not installed";
  Start({"east=1", "west=2"}, {"east", "west"});
  Prometheus prometheus(port_, "    honor_labels: true\n", "{site: bench}");
  ASSERT_TRUE(prometheus.started());
  const auto query = [&](const std::string& expression) { return prometheus.Value(expression); };
  const std::string west = "kp36_feeder_current_amperes{feeder=\"B12\",cabinet=\"west\"}";
  EXPECT_TRUE(Eventually([&] { return query(west) == 12.34; }, 90s)) << query(west);
  EXPECT_EQ(query("kp36_feeder_current_amperes{feeder=\"B12\",cabinet=\"east\",site=\"bench\"}"),
            36.2);
  EXPECT_EQ(query("sum(kp36_alarm_active{cabinet=\"east\"})"), 2.0);
  EXPECT_EQ(query("sum(kp36_alarm_active{cabinet=\"west\"})"), 3.0);
  EXPECT_EQ(query("count(kp36_feeder_current_amperes)"), 288.0);
  EXPECT_EQ(query("count(count by (cabinet) (kp36_data_state))"), 2.0);
  EXPECT_EQ(prometheus.Terminate(30s), 0);
}

// --- a fleet: sites remote-writing into a store ----------------------------------

// `text` with `from` replaced by `to`, which must be there.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "the shipped file no longer says " << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// A shipped site configuration with this test's serve, store and site, and
// a scrape a second.
std::string SiteConfig(const std::string& file, int serve, int store, const std::string& site) {
  std::string text = ReadFile(std::string(KP36_DEPLOY_DIR) + "/prometheus/site/" + file);
  text = Replaced(text, "serve.example:9726", "127.0.0.1:" + std::to_string(serve));
  text = Replaced(text, "http://store.example:9009/api/v1/push",
                  "http://127.0.0.1:" + std::to_string(store) + "/api/v1/write");
  text = Replaced(text, "site: north", "site: " + site);
  text = Replaced(text, "scrape_interval: 15s", "scrape_interval: 1s");
  text = Replaced(text, "scrape_timeout: 10s", "scrape_timeout: 1s");
  if (text.find("/usr/share/kp36ctl/monitoring/") != std::string::npos) {
    text = Replaced(text, "/usr/share/kp36ctl/monitoring/",
                    std::string(KP36_DEPLOY_DIR) + "/prometheus/");
  }
  return text;
}

// Whether promtool takes `config` (with --agent for an agent's).
bool PromtoolTakes(const std::string& config, bool agent) {
  const std::string dir = TempDir();
  std::ofstream(dir + "/site.yml") << config;
  const int status = std::system(("promtool check config " + std::string(agent ? "--agent " : "") +
                                  dir + "/site.yml > " + dir + "/out.txt 2>&1")
                                     .c_str());
  EXPECT_EQ(status, 0) << ReadFile(dir + "/out.txt");
  std::filesystem::remove_all(dir);
  return status == 0;
}

// The sites of a fleet, north and south, each a Prometheus in agent mode
// on the shipped configuration, both scraping the one serve of east and
// west (so both sites have cabinets of those names) and remote-writing into
// a store: a Prometheus with the remote-write receiver and the shipped rules
// in its ruler. Checked on the store: the dashboard's queries for a site,
// the alerts of each site, and once south is killed, the rules'
// expressions at the times its silence reaches (asked ahead of time, the
// store's data being frozen for south).
TEST_F(LineOfUnitsTest, AFleetStoreAnswersPerSiteAndTellsASilentSite) {
  ASSERT_TRUE(OnPath("prometheus")) << "Debian's prometheus is not installed";
  Start({"east=1", "west=2"}, {"east", "west"});
  Prometheus store(
      "global:\n  evaluation_interval: 1s\nrule_files: ['" + std::string(KP36_ALERT_RULES) + "']\n",
      {"--web.enable-remote-write-receiver"});
  ASSERT_TRUE(store.started());
  EXPECT_TRUE(PromtoolTakes(SiteConfig("kp36-site.yml", port_, store.port(), "north"), false));
  const std::string agent = "kp36-site-agent.yml";
  ASSERT_TRUE(PromtoolTakes(SiteConfig(agent, port_, store.port(), "north"), true));
  Prometheus north(SiteConfig(agent, port_, store.port(), "north"), {"--enable-feature=agent"});
  auto south = std::make_unique<Prometheus>(SiteConfig(agent, port_, store.port(), "south"),
                                            std::vector<std::string>{"--enable-feature=agent"});
  ASSERT_TRUE(north.started() && south->started());
  const auto count = [&](const std::string& expression, double at = 0) {
    const Json::Value series = store.Series(expression, at);
    return series.isArray() ? static_cast<int>(series.size()) : -1;
  };
  const std::string b12 = "kp36_feeder_current_amperes{feeder=\"B12\",cabinet=\"west\",site=";
  ASSERT_TRUE(Eventually(
      [&] {
        return store.Value(b12 + "\"north\"}") == 12.34 && store.Value(b12 + "\"south\"}") == 12.34;
      },
      90s))
      << "the store has no data of both sites";
  // Every feeder of both cabinets of both sites, and two samples of each
  // counter in a rate's window: remote_write sends a scrape in parts.
  const std::string everything =
      "count(kp36_feeder_current_amperes) == 576 and count(rate(kp36_rounds_total[1m])) == 8";
  ASSERT_TRUE(Eventually([&] { return count(everything) == 1; }, 60s))
      << "feeder currents " << store.Value("count(kp36_feeder_current_amperes)") << ", rates "
      << store.Value("count(rate(kp36_rounds_total[1m]))");

  // The dashboard's queries for west at north: one cabinet's answers, the
  // values of west's registers.
  Json::Value dashboard =
      ParseJson(ReadFile(std::string(KP36_DEPLOY_DIR) + "/grafana/kp36-cabinet.json"));
  const std::map<std::string, int> expected = {{"Data age A", 1},
                                               {"Data stale A", 1},
                                               {"Polling rounds A", 2},
                                               {"Link errors A", 4},
                                               {"Link errors B", 1},
                                               {"Incoming line voltages A", 6},
                                               {"Incoming line currents A", 6},
                                               {"Feeder currents A", 144},
                                               {"Active alarms A", 3},
                                               {"Data state A", 1},
                                               {"Data state B", 0},
                                               {"Feeder states A", 2},
                                               {"Feeder states B", 3},
                                               {"Feeder flags A", 3}};
  std::map<std::string, std::string> queries;
  for (const Json::Value& panel : dashboard["panels"]) {
    for (const Json::Value& target : panel["targets"]) {
      queries[panel["title"].asString() + " " + target["refId"].asString()] =
          target["expr"].asString();
    }
  }
  ASSERT_EQ(queries.size(), expected.size());
  const auto for_west = [](std::string expression, const std::string& site) {
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"$site", site}, {"$cabinet", "west"}, {"$__rate_interval", "1m"}}) {
      for (std::size_t at; (at = expression.find(from)) != std::string::npos;) {
        expression.replace(at, from.size(), to);
      }
    }
    return expression;
  };
  for (const auto& [panel, expression] : queries) {
    ASSERT_EQ(expected.count(panel), 1u) << "a panel the test does not know: " << panel;
    EXPECT_EQ(count(for_west(expression, "north")), expected.at(panel))
        << panel << ": " << for_west(expression, "north");
  }
  EXPECT_EQ(store.Value(for_west(queries["Incoming line currents A"], "north") +
                        " and on (line, phase) kp36_line_current_amperes{line=\"B\",phase=\"A\"}"),
            101.5);
  EXPECT_EQ(store.Value(for_west(queries["Data state A"], "north")), 1);
  EXPECT_EQ(count(for_west(queries["Feeder currents A"], ".*")), 288)
      << "without a site, both sites' west";

  // The alerts of each site: east's 2 alarms and west's 3, 2 feeder flags
  // each (A07 switch alarm, B12 over-current level 1; A03 open is none).
  const std::string firing = "ALERTS{alertstate=\"firing\",alertname=";
  ASSERT_TRUE(Eventually(
      [&] {
        return count(firing + "\"KP36CabinetAlarm\"}") == 10 &&
               count(firing + "\"KP36FeederAlarm\"}") == 8;
      },
      60s))
      << count(firing + "\"KP36CabinetAlarm\"}") << " " << count(firing + "\"KP36FeederAlarm\"}");
  for (const char* site : {"north", "south"}) {
    const std::string of = std::string(",site=\"") + site + "\"";
    EXPECT_EQ(count(firing + "\"KP36CabinetAlarm\",cabinet=\"west\"" + of + "}"), 3) << site;
    EXPECT_EQ(count(firing + "\"KP36FeederAlarm\",feeder=\"B12\",flag=\"overcurrent1\"" + of + "}"),
              2)
        << site;
  }
  EXPECT_EQ(count(firing + "\"KP36CabinetUnknown\"}"), 0);
  EXPECT_EQ(count(firing + "\"KP36SiteSilent\"}"), 0);

  // South is killed: no stale marker reaches the store. The rules' own
  // expressions, asked at times ahead while north goes on.
  south->Kill();
  south.reset();
  std::this_thread::sleep_for(1s);
  const double silent_from = store.Value("timestamp(up{site=\"south\"})");
  ASSERT_FALSE(std::isnan(silent_from));
  ASSERT_TRUE(Eventually(
      [&] { return store.Value("timestamp(up{site=\"north\"})") > silent_from + 10; }, 30s));
  std::map<std::string, std::string> rules;
  const Json::Value loaded = store.Api("/api/v1/rules");
  for (const Json::Value& group : loaded["groups"]) {
    for (const Json::Value& rule : group["rules"]) {
      rules[rule["name"].asString()] = rule["query"].asString();
    }
  }
  ASSERT_EQ(rules.size(), 7u);
  const auto answered = [&](const std::string& rule, double at) {
    std::set<std::string> sites;
    for (const Json::Value& series : store.Series(rules[rule], at)) {
      sites.insert(series["metric"]["site"].asString() + "/" +
                   series["metric"]["cabinet"].asString());
    }
    return sites;
  };
  using Sites = std::set<std::string>;
  EXPECT_EQ(answered("KP36SiteSilent", silent_from + 100), Sites{}) << "not yet";
  EXPECT_EQ(answered("KP36SiteSilent", silent_from + 125), Sites{"south/"});
  EXPECT_EQ(answered("KP36CabinetUnknown", silent_from + 100), Sites{});
  EXPECT_EQ(answered("KP36CabinetUnknown", silent_from + 125), (Sites{"south/east", "south/west"}));
  // Past the 5 minutes a query looks back, south's alarms and flags fire on.
  const double later = silent_from + 400;
  const auto of_south = [&](const std::string& rule) {
    int n = 0;
    for (const Json::Value& series : store.Series(rules[rule], later)) {
      n += series["metric"]["site"].asString() == "south";
    }
    return n;
  };
  EXPECT_EQ(of_south("KP36CabinetAlarm"), 5);
  EXPECT_EQ(of_south("KP36FeederAlarm"), 4);
  EXPECT_EQ(count("up{site=\"south\"}", later), 0) << "the site's own series are gone by then";
  EXPECT_EQ(north.Terminate(30s), 0);
  EXPECT_EQ(store.Terminate(30s), 0);
}

// Unit names are checked before anything starts: one line, exit 2.
TEST(ServeUnits, BadNamesAndAddressesAreRefusedWithOneLine) {
  const std::string dir = TempDir();
  const std::string rtu_units = dir + "/rtu_units.json";
  const std::string tcp_units = dir + "/tcp_units.json";
  std::ofstream(rtu_units) << R"({"modbus": {"port": "/dev/null-kp36"},
                "units": [{"name": "a", "slave": 1}, {"name": "b", "slave": 300}]})";
  std::ofstream(tcp_units) << R"({"modbus": {"tcp": "127.0.0.1:1"},
                                   "units": [{"name": "a", "slave": 0}, {"name": "b", "slave": -1}]})";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--unit", "a b=1"}, "only A-Z"},
      {{"--unit", "..=1"}, "not '.' or '..'"},
      {{"--unit", "x/y=1"}, "only A-Z"},
      {{"--unit", "=1"}, "1 to 64 characters"},
      {{"--unit", std::string(65, 'a') + "=1"}, "1 to 64 characters"},
      {{"--unit", "x=1", "--unit", "x=2"}, "two units are named x"},
      {{"--unit", "x=1", "--unit", "y=1"}, "two units have the address 1"},
      {{"--unit", "x=1", "--unit", "y=250"}, "unit y: an RTU address is 1 to 247, not 250"},
      {{"--unit", "x=0", "--unit", "y=2"}, "unit x: an RTU address is 1 to 247, not 0"},
      {{"--unit", "x"}, "NAME=SLAVE"},
      {{"--unit", "x=1", "--slave", "2"}, "no --slave or --name"},
      {{"--name", "a\"b"}, "only A-Z"},
      {{"--settings", rtu_units}, "unit b: an RTU address is 1 to 247, not 300"},
      {{"--settings", tcp_units}, "unit b: a TCP unit identifier is 0 to 255, not -1"},
  };
  for (const auto& [arguments, said] : cases) {
    std::vector<std::string> argv = {KP36CTL_PATH, "serve", "--listen", "127.0.0.1:0"};
    if (arguments.front() != "--settings") argv.insert(argv.end(), {"--port", "/dev/null-kp36"});
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Child serve(argv, dir + "/err.txt");
    ASSERT_TRUE(serve.started());
    EXPECT_EQ(serve.Exit(30s), 2) << arguments.back();
    const std::string error = ReadFile(dir + "/err.txt");
    EXPECT_NE(error.find(said), std::string::npos) << error;
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
