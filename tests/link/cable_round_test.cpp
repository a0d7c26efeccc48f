// The device in the bench host against the simulated unit over real Modbus
// frames: RTU across the virtual serial cable (and TCP on 127.0.0.1 once),
// libmodbus at both ends. Rounds, write echoes, and every injected fault.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "bench/libmodbus_link.h"
#include "bench/observer.h"
#include "device/kp36hw7260.h"
#include "sim/faults.h"
#include "sim/register_map.h"
#include "sim/scenario.h"
#include "sim/unit_servers.h"
#include "sim/virtual_cable.h"

namespace sim {
void PrintTo(Fault fault, std::ostream* out) { *out << FaultName(fault); }
}  // namespace sim

namespace {

constexpr unsigned int kDataId = 36;
constexpr std::uint8_t kSlave = 7;
// Short, so that the fault cases stay quick; the delayed answer comes after
// the timeout but while the link drains the line.
constexpr int kTimeoutMs = 250;
constexpr int kLateMs = 400;

// What record bytes 4-4191 hold after a round over `unit`: every register
// of the map, in record order, in processor byte order.
std::vector<std::uint8_t> RecordOf(const sim::UnitModel& unit) {
  std::vector<std::uint8_t> bytes;
  for (const sim::map::RecordRun& run : sim::map::kRecordRuns) {
    for (int r = run.first_register; r < run.first_register + run.registers; ++r) {
      const std::uint16_t word = unit.Get(r);
      std::uint8_t pair[2];
      std::memcpy(pair, &word, sizeof pair);
      bytes.insert(bytes.end(), pair, pair + 2);
    }
  }
  return bytes;
}

std::vector<std::uint8_t> RegisterBytes(const std::vector<std::uint8_t>& record) {
  return {record.begin() + 4, record.begin() + 4192};
}

class CableRound : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sim::LoadScenarioFile(KP36_SCENARIO_DIR "/default.json", scenario_, error))
        << error;
    cable_ = sim::VirtualCable::Open(0, error);
    ASSERT_TRUE(cable_) << error;
    server_ = sim::UnitServer::StartRtu(cable_->unit_path(), {}, kSlave, scenario_, error);
    ASSERT_TRUE(server_) << error;
    Json::Value modbus;
    modbus["port"] = cable_->master_path();
    modbus["slave"] = kSlave;
    modbus["timeout_ms"] = kTimeoutMs;
    modbus["byte_timeout_ms"] = 50;
    Connect(modbus);
  }

  // Attaches the device with `modbus` as its transport settings and opens
  // the link from what the transport kept of them.
  void Connect(const Json::Value& modbus) {
    Json::Value settings;
    settings["modbus"] = modbus;
    ASSERT_TRUE(host_.Attach(device_, kDataId, settings));
    std::string error;
    ASSERT_TRUE(link_.Open(host_.transport_settings(device_), error)) << error;
    observer_.Clear();
  }

  void InjectAt(sim::Fault fault, int request) {
    server_->With([&](sim::UnitModel&, sim::FaultPlan& faults) {
      faults = sim::FaultPlan();
      faults.delay_ms = kLateMs;
      faults.Add({fault, {request}, 0.0});
    });
  }

  int Command(int code, const std::vector<std::uint16_t>& words) {
    int used = 0;
    return device_.DeviceIoControl(code, words.data(), static_cast<int>(2 * words.size()), nullptr,
                                   0, used);
  }

  int WriteStatus() {
    int status = 0;
    int used = 0;
    device_.DeviceIoControl(0, nullptr, 0, &status, sizeof status, used);
    return status;
  }

  Json::Value Document() {
    std::string text(1 << 20, '\0');
    int used = 0;
    EXPECT_EQ(
        device_.DeviceIoControl(801, nullptr, 0, text.data(), static_cast<int>(text.size()), used),
        0);
    text.resize(static_cast<std::size_t>(used));
    Json::Value document;
    EXPECT_TRUE(Json::Reader().parse(text, document));
    return document;
  }

  std::uint16_t UnitRegister(int address) {
    std::uint16_t value = 0;
    server_->With([&](sim::UnitModel& unit, sim::FaultPlan&) { value = unit.Get(address); });
    return value;
  }

  sim::UnitModel scenario_;
  std::unique_ptr<sim::VirtualCable> cable_;
  std::unique_ptr<sim::UnitServer> server_;
  bench::LibmodbusLink link_;
  bench::RecordingObserver observer_;
  bench::BenchHost host_{&observer_, &link_};
  KP36HW7260 device_;
};

TEST_F(CableRound, RoundCarriesTheScenarioIntoRecordAndAlarms) {
  ASSERT_TRUE(host_.PollRound(device_));
  EXPECT_EQ(observer_.reads.size(), 65u);
  EXPECT_TRUE(observer_.errors.empty());
  ASSERT_EQ(observer_.sent.size(), 1u);
  const std::vector<std::uint8_t>& record = observer_.sent[0].bytes;
  ASSERT_EQ(record.size(), 4199u);
  EXPECT_EQ(RegisterBytes(record), RecordOf(scenario_));
  EXPECT_EQ(server_->requests(), 65);
  EXPECT_GT(cable_->bytes_to_master(), 4188u) << "every register crossed the cable";

  // The scenario's active alarms, and only those, are reported active.
  ASSERT_EQ(observer_.alarms.size(), 84u);
  std::vector<std::string> active;
  for (const bench::AlarmReport& report : observer_.alarms) {
    if (report.active) active.push_back(report.name);
  }
  EXPECT_EQ(active, (std::vector<std::string>{"A路进线防雷器失效告警", "B路进线A相电流过流一级"}));
  EXPECT_EQ(observer_.alarms[6].id, "406400101007");
  EXPECT_EQ(observer_.alarms[6].name, "A路进线防雷器失效告警");

  // The document shows the scenario's values, scaled, and its feeder states.
  const Json::Value document = Document();
  EXPECT_EQ(document["A路进线-频率"], 50);
  EXPECT_EQ(document["B路进线-A相电流"], 216);  // 21640 / 100
  EXPECT_EQ(document["B路进线-中性电流"], 65);  // line_extra
  EXPECT_EQ(document["A01电压"], 220);
  EXPECT_EQ(document["B12电流"], 36);
  EXPECT_EQ(document["环境温度"].asFloat(), 23.1f);
  EXPECT_EQ(document["A3开关分闸状态"], "分闸");
  EXPECT_EQ(document["A7开关告警状态"], "告警");
  EXPECT_EQ(document["出线支路A7开关告警"], "告警");
  EXPECT_EQ(document["出线支路B12电流过流一级"], "告警");
  EXPECT_EQ(document["出线支路A3开关分闸"], "告警");
  EXPECT_EQ(document["出线支路B7开关告警"], "正常");
  EXPECT_EQ(document["系统总告警状态"], "告警");
  EXPECT_EQ(document["A路进线防雷器失效告警"], "告警");
}

TEST_F(CableRound, WritesTravelAsFunctions06And16WithTheUnitsEcho) {
  ASSERT_EQ(Command(206, {4245, 287}), 0);
  EXPECT_EQ(WriteStatus(), -1);
  EXPECT_EQ(host_.ServeAll(device_), 1);
  EXPECT_EQ(WriteStatus(), 1);
  EXPECT_EQ(UnitRegister(4245), 287);

  ASSERT_EQ(Command(210, {4247, 11, 12, 13}), 0);
  EXPECT_EQ(host_.ServeAll(device_), 1);
  EXPECT_EQ(WriteStatus(), 1);
  EXPECT_EQ(UnitRegister(4247), 11);
  EXPECT_EQ(UnitRegister(4249), 13);
  ASSERT_EQ(observer_.writes.size(), 2u);
  EXPECT_EQ(observer_.writes[0].function, 6);
  EXPECT_EQ(observer_.writes[1].function, 16);
}

class WrongEcho : public CableRound, public ::testing::WithParamInterface<int> {};

TEST_P(WrongEcho, GivesStatus3) {
  InjectAt(sim::Fault::kBadEcho, 1);
  const std::vector<std::uint16_t> words = GetParam() == 206
                                               ? std::vector<std::uint16_t>{100, 5}
                                               : std::vector<std::uint16_t>{100, 5, 6};
  ASSERT_EQ(Command(GetParam(), words), 0);
  EXPECT_EQ(host_.ServeAll(device_), 1);
  EXPECT_EQ(WriteStatus(), 3);
  EXPECT_TRUE(observer_.errors.empty()) << "a wrong echo is an answer, not a line error";
}

INSTANTIATE_TEST_SUITE_P(Codes, WrongEcho, ::testing::Values(206, 210));

class InjectedFault : public CableRound, public ::testing::WithParamInterface<sim::Fault> {};

TEST_P(InjectedFault, AbandonsTheRoundAndTheNextRoundCompletes) {
  InjectAt(GetParam(), 30);
  EXPECT_FALSE(host_.PollRound(device_));
  EXPECT_EQ(observer_.reads.size(), 30u) << "the round stops at the spoilt answer";
  EXPECT_TRUE(observer_.sent.empty());
  EXPECT_TRUE(observer_.alarms.empty());
  EXPECT_EQ(observer_.errors.size(), 1u);

  // Change the unit, so that the next round shows it read fresh answers and
  // none of them was a late answer to the round before.
  server_->With([](sim::UnitModel& unit, sim::FaultPlan&) {
    for (int r = 144; r < 1872; ++r) unit.Set(r, static_cast<std::uint16_t>(r));
  });
  observer_.Clear();
  ASSERT_TRUE(host_.PollRound(device_));
  ASSERT_EQ(observer_.sent.size(), 1u);
  sim::UnitModel now;
  server_->With([&](sim::UnitModel& unit, sim::FaultPlan&) { now = unit; });
  EXPECT_EQ(RegisterBytes(observer_.sent[0].bytes), RecordOf(now));
  EXPECT_TRUE(observer_.errors.empty());
}

std::string FaultCaseName(const ::testing::TestParamInfo<sim::Fault>& info) {
  std::string name = sim::FaultName(info.param);
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Faults, InjectedFault,
                         ::testing::Values(sim::Fault::kNoAnswer, sim::Fault::kBadCrc,
                                           sim::Fault::kCutShort, sim::Fault::kException,
                                           sim::Fault::kDelay),
                         FaultCaseName);

TEST(TcpRound, CompletesAgainstTheUnitOnLoopback) {
  sim::UnitModel scenario;
  std::string error;
  ASSERT_TRUE(sim::LoadScenarioFile(KP36_SCENARIO_DIR "/default.json", scenario, error)) << error;
  const auto server = sim::UnitServer::StartTcp(0, kSlave, scenario, error);
  ASSERT_TRUE(server) << error;
  bench::LibmodbusLink link;
  bench::RecordingObserver observer;
  bench::BenchHost host(&observer, &link);
  KP36HW7260 device;
  Json::Value settings;
  settings["modbus"]["tcp"] = "127.0.0.1:" + std::to_string(server->port());
  settings["modbus"]["slave"] = kSlave;
  ASSERT_TRUE(host.Attach(device, kDataId, settings));
  ASSERT_TRUE(link.Open(host.transport_settings(device), error)) << error;
  ASSERT_TRUE(host.PollRound(device));
  ASSERT_EQ(observer.sent.size(), 1u);
  EXPECT_EQ(RegisterBytes(observer.sent[0].bytes), RecordOf(scenario));
}

TEST(PacedCable, DeliversAtTheBaudRateWithAFrameGap) {
  std::string error;
  const auto cable = sim::VirtualCable::Open(1200, error);
  ASSERT_TRUE(cable) << error;
  sim::UnitModel unit;
  unit.Set(0, 0x1234);
  const auto server =
      sim::UnitServer::StartRtu(cable->unit_path(), {1200, 'N', 8, 1}, 1, unit, error);
  ASSERT_TRUE(server) << error;
  bench::LibmodbusLink link;
  bench::ModbusSettings settings;
  settings.port = cable->master_path();
  settings.baud = 1200;
  ASSERT_TRUE(link.Open(settings, error)) << error;
  const auto start = std::chrono::steady_clock::now();
  bench::Pdu answer;
  ASSERT_EQ(link.Transact({0x03, 0x00, 0x00, 0x00, 0x01}, answer, error), bench::LinkStatus::kOk)
      << error;
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answer, (bench::Pdu{0x03, 0x02, 0x12, 0x34}));
  // 8 request and 7 answer characters and a frame gap before the answer, at
  // 1200 baud (8.33 ms a character): a line cannot be faster than that.
  const sim::LinePace pace(1200);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count(),
            15 * pace.character_ns + pace.frame_gap_ns());
}

TEST(LinkSettings, KeysAndTheirMistakes) {
  Json::Value modbus;
  modbus["port"] = "/dev/ttyS9";
  modbus["parity"] = "E";
  modbus["stop_bits"] = 2;
  bench::ModbusSettings settings;
  std::string error;
  ASSERT_TRUE(bench::ParseModbusSettings(modbus, settings, error)) << error;
  EXPECT_EQ(settings.Describe(), "RTU /dev/ttyS9 9600 8E2 slave 1");

  struct Bad {
    const char* json;
    const char* error;
  };
  for (const Bad& bad : {
           Bad{R"({})",
               "the modbus settings need either \"port\" (serial device) or \"tcp\" "
               "(HOST:PORT)"},
           Bad{R"({"port": "/dev/x", "tcp": "h:1"})",
               "the modbus settings need either \"port\" (serial device) or \"tcp\" (HOST:PORT)"},
           Bad{R"({"tcp": "localhost"})",
               "modbus.tcp must be HOST:PORT (port 1-65535), not "
               "'localhost'"},
           Bad{R"({"port": "/dev/x", "parity": "X"})",
               "modbus.parity must be \"N\", \"E\" or \"O\""},
           Bad{R"({"port": "/dev/x", "slave": 248})",
               "modbus.slave must be a whole number from 1 to 247"},
           Bad{R"({"port": "/dev/x", "speed": 1})",
               "modbus.speed is not a setting (port, tcp, baud, parity, data_bits, stop_bits, "
               "slave, timeout_ms, byte_timeout_ms)"},
       }) {
    Json::Value parsed;
    ASSERT_TRUE(Json::Reader().parse(bad.json, parsed)) << bad.json;
    EXPECT_FALSE(bench::ParseModbusSettings(parsed, settings, error)) << bad.json;
    EXPECT_EQ(error, bad.error);
  }

  bench::LibmodbusLink link;
  settings = bench::ModbusSettings{};
  settings.port = "/nonexistent/tty";
  EXPECT_FALSE(link.Open(settings, error));
  EXPECT_EQ(error, "cannot open /nonexistent/tty: No such file or directory");
  bench::Pdu answer;
  EXPECT_EQ(link.Transact({0x03, 0, 0, 0, 1}, answer, error), bench::LinkStatus::kError);
}

}  // namespace
