// The device in the bench host against the simulated unit over real Modbus
// frames: RTU across the virtual serial cable, TCP on 127.0.0.1, and RTU
// frames over TCP on 127.0.0.1. Rounds, write echoes, and every injected fault.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "bench/bench_host.h"
#include "bench/observer.h"
#include "device/kp36hw7260.h"
#include "link/libmodbus_link.h"
#include "sim/faults.h"
#include "sim/register_map.h"
#include "sim/scenario.h"
#include "sim/unit_servers.h"
#include "sim/virtual_cable.h"
#include "testkit/console.h"
#include "testkit/document_check.h"
#include "testkit/line_rig.h"
#include "testkit/unit_record.h"

namespace sim {
void PrintTo(Fault fault, std::ostream* out) { *out << FaultName(fault); }
}  // namespace sim

namespace {

using kp36::testing::RecordOf;
using kp36::testing::RegisterBytes;
using kp36::testing::RegisterDifference;
using kp36::testing::SaltUnit;

constexpr unsigned int kDataId = 36;
constexpr std::uint8_t kSlave = 7;
// Short, so that the fault cases stay quick; the delayed answer comes after
// the timeout, while the link's probes listen.
constexpr int kTimeoutMs = 250;
constexpr int kLateMs = 400;
// A late answer up to this many timeouts late comes while the failed
// request's own probes listen (four of them, a timeout each: 1.5 timeouts to
// spare for a loaded machine), so its error line names it.
constexpr double kNamedLateFactor = 3.0;
// The TCP late-answer cases run with a longer timeout.
constexpr int kLateCaseTimeoutMs = 400;

// The device in the bench host, its link and the simulated unit behind it;
// the RTU and TCP fixtures below start the unit on their line.
class UnitOnALine : public ::testing::Test, protected kp36::testing::LineRig {
 protected:
  void LoadScenario() {
    std::string error;
    ASSERT_TRUE(sim::LoadScenarioFile(KP36_SCENARIO_DIR "/default.json", scenario_, error))
        << error;
  }

  // The transport settings of both lines: short timeouts keep faults cheap,
  // and a failed read is not sent again, so that each fault shows.
  static Json::Value LineSettings(int timeout_ms = kTimeoutMs) {
    Json::Value modbus;
    modbus["slave"] = kSlave;
    modbus["timeout_ms"] = timeout_ms;
    modbus["byte_timeout_ms"] = 50;
    modbus["retries"] = 0;
    return modbus;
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

  void InjectAt(sim::Fault fault, int request, int delay_ms = kLateMs) {
    server_->With([&](sim::UnitModel&, sim::FaultPlan& faults) {
      faults = sim::FaultPlan();
      faults.delay_ms = delay_ms;
      faults.Add({fault, {request}, 0.0});
    });
  }

  // Gives every register of the map a value of its own for each `salt`, so
  // that an answer taken for another request, or a block left over from
  // another round, shows.
  void ChangeUnit(int salt) {
    server_->With([&](sim::UnitModel& unit, sim::FaultPlan&) { SaltUnit(unit, salt); });
  }

  // Record bytes 4-4191 as a round over the unit as it is now leaves them.
  std::vector<std::uint8_t> UnitRecord() {
    sim::UnitModel now;
    server_->With([&](sim::UnitModel& unit, sim::FaultPlan&) { now = unit; });
    return RecordOf(now);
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

  Json::Value Document() { return kp36::testing::DocumentOf(device_); }

  std::uint16_t UnitRegister(int address) {
    std::uint16_t value = 0;
    server_->With([&](sim::UnitModel& unit, sim::FaultPlan&) { value = unit.Get(address); });
    return value;
  }

  sim::UnitModel scenario_;
};

// What carries the RTU frames: the virtual serial cable, or a TCP
// connection on 127.0.0.1 (as a serial device server passes them on).
enum class RtuCarrier { kCable, kSocket };

void PrintTo(RtuCarrier carrier, std::ostream* os) {
  *os << (carrier == RtuCarrier::kCable ? "cable" : "socket");
}

std::string CarrierName(RtuCarrier carrier) {
  return carrier == RtuCarrier::kCable ? "cable" : "rtu_over_tcp";
}

// RTU frames, on either carrier.
class RtuLine : public UnitOnALine {
 protected:
  void StartOn(RtuCarrier carrier) {
    LoadScenario();
    std::string error;
    Json::Value modbus = LineSettings();
    if (carrier == RtuCarrier::kCable) {
      cable_ = sim::VirtualCable::Open(0, error);
      ASSERT_TRUE(cable_) << error;
      server_ = sim::UnitServer::StartRtu(cable_->unit_path(), {}, kSlave, scenario_, error);
      ASSERT_TRUE(server_) << error;
      modbus["port"] = cable_->master_path();
    } else {
      server_ = sim::UnitServer::StartRtuOverTcp(0, kSlave, scenario_, error);
      ASSERT_TRUE(server_) << error;
      modbus["rtu_over_tcp"] = "127.0.0.1:" + std::to_string(server_->port());
    }
    Connect(modbus);
  }
};

// RTU across the virtual serial cable.
class CableRound : public RtuLine {
 protected:
  void SetUp() override { StartOn(RtuCarrier::kCable); }
};

// RTU frames over TCP on 127.0.0.1.
class RtuOverTcpLine : public RtuLine {
 protected:
  void SetUp() override { StartOn(RtuCarrier::kSocket); }
};

// TCP on 127.0.0.1.
class TcpLine : public UnitOnALine {
 protected:
  void SetUp() override {
    LoadScenario();
    std::string error;
    server_ = sim::UnitServer::StartTcp(0, kSlave, scenario_, error);
    ASSERT_TRUE(server_) << error;
    Json::Value modbus = LineSettings();
    modbus["tcp"] = "127.0.0.1:" + std::to_string(server_->port());
    Connect(modbus);
  }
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

// Every part of an echo is checked: the register (address of 06, start of
// 16) by the transport, which refuses an echo for another register as an
// answer to something else; the value (06) and the count (16) by the
// device, whose status then says the echo differed.
struct EchoCase {
  const char* label;
  int code;
  sim::Fault fault;
  int status;
  const char* error;  // the transport's, or "" when the echo reaches the device
};

void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.label; }

class WrongEcho : public CableRound, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(WrongEcho, IsNeverASuccess) {
  const EchoCase& c = GetParam();
  InjectAt(c.fault, 1);
  const std::vector<std::uint16_t> words = c.code == 206 ? std::vector<std::uint16_t>{4245, 287}
                                                         : std::vector<std::uint16_t>{4245, 5, 6};
  ASSERT_EQ(Command(c.code, words), 0);
  EXPECT_EQ(host_.ServeAll(device_), 1);
  EXPECT_EQ(WriteStatus(), c.status);
  EXPECT_EQ(observer_.errors, std::string(c.error).empty() ? std::vector<std::string>{}
                                                           : std::vector<std::string>{c.error});
  EXPECT_EQ(UnitRegister(4245), words[1]) << "the unit carried the write out all the same";
}

INSTANTIATE_TEST_SUITE_P(
    Echoes, WrongEcho,
    ::testing::Values(EchoCase{"OneOtherValue", 206, sim::Fault::kBadEcho, 3, ""},
                      EchoCase{"ManyOtherCount", 210, sim::Fault::kBadEcho, 3, ""},
                      EchoCase{"OneOtherRegister", 206, sim::Fault::kOtherRegister, 3,
                               "echo names register 4345, not 4245"},
                      EchoCase{"ManyOtherStart", 210, sim::Fault::kOtherRegister, 3,
                               "echo names register 4345, not 4245"}),
    [](const auto& info) { return std::string(info.param.label); });

// A fault at answer 30 (feeders A49-A51: 36 registers, an answer frame of
// 77 bytes), and the line that tells what was seen.
struct FaultCase {
  sim::Fault fault;
  const char* error;  // the whole line, or its beginning where the rest varies
  bool only_the_beginning;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << sim::FaultName(c.fault); }

// The failure an error line tells, after the window it names
// ("window 29 (registers 1152-1187): CRC error").
std::string Failure(const std::string& line) {
  const std::size_t named = line.rfind("window ", 0) == 0 ? line.find("): ") : std::string::npos;
  return named == std::string::npos ? line : line.substr(named + 3);
}

void ExpectError(const std::string& error, const FaultCase& c) {
  if (c.only_the_beginning) {
    EXPECT_EQ(Failure(error).rfind(c.error, 0), 0u) << error;
  } else {
    EXPECT_EQ(Failure(error), c.error) << error;
  }
}

class InjectedFault : public CableRound, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(InjectedFault, AbandonsTheRoundAndTheNextRoundCompletes) {
  InjectAt(GetParam().fault, 30);
  EXPECT_FALSE(host_.PollRound(device_));
  EXPECT_EQ(observer_.reads.size(), 30u) << "the round stops at the spoilt answer";
  EXPECT_TRUE(observer_.sent.empty());
  EXPECT_TRUE(observer_.alarms.empty());
  ASSERT_EQ(observer_.errors.size(), 1u);
  ExpectError(observer_.errors[0], GetParam());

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

std::string FaultCaseName(const ::testing::TestParamInfo<FaultCase>& info) {
  std::string name = sim::FaultName(info.param.fault);
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, InjectedFault,
    ::testing::Values(FaultCase{sim::Fault::kNoAnswer, "no answer within 250 ms", false},
                      FaultCase{sim::Fault::kBadCrc, "CRC error", false},
                      FaultCase{sim::Fault::kCutShort, "incomplete answer: 38 of 77 bytes", false},
                      FaultCase{sim::Fault::kBigCount, "incomplete answer: 77 of 79 bytes", false},
                      FaultCase{sim::Fault::kException, "exception 4", false},
                      FaultCase{sim::Fault::kGarbage,
                                "not a Modbus frame: 9 bytes (3a 30 37 30 33 0d 0a ff 00)", false},
                      FaultCase{sim::Fault::kDelay,
                                "no answer within 250 ms; discarded 77 bytes that came ", true}),
    FaultCaseName);

// The milliseconds in "... bytes that came N ms after the request ...".
long LateMs(const std::string& error) {
  const std::size_t at = error.find(" that came ");
  return at == std::string::npos ? -1 : std::strtol(error.c_str() + at + 11, nullptr, 10);
}

// An answer that comes after the response timeout, however late, is never
// taken for the answer to another request: after the error the link proves
// the line in step with a probe read, and sends nothing else until the
// probe's own answer is in. The late answer is the 70 registers of window
// 2, which would fit window 1 of the next round; the unit answers what came
// meanwhile after it, or drops it. Rounds follow, the registers changing
// before each, until two in a row complete: every round that completes holds
// its own registers, and every other one was held back because the line was
// not yet back in step. A late answer that comes while the failed request's
// own probes listen (up to about five timeouts) is named in its error line.
struct LateCase {
  double factor;  // of the response timeout
  sim::Fault fault;
};

void PrintTo(const LateCase& c, std::ostream* os) {
  *os << c.factor << "x " << sim::FaultName(c.fault);
}

class LateAnswer : public RtuLine,
                   public ::testing::WithParamInterface<std::tuple<RtuCarrier, LateCase>> {
 protected:
  void SetUp() override { StartOn(std::get<0>(GetParam())); }
  const LateCase& Case() const { return std::get<1>(GetParam()); }
};

TEST_P(LateAnswer, IsNeverTakenForAnotherRequest) {
  const int late_ms = static_cast<int>(Case().factor * kTimeoutMs);
  ChangeUnit(1);
  InjectAt(Case().fault, 2, late_ms);
  EXPECT_FALSE(host_.PollRound(device_));
  ASSERT_EQ(observer_.errors.size(), 1u);
  const std::string& error = observer_.errors[0];
  EXPECT_EQ(error.rfind("window 1 (registers 74-143): no answer within 250 ms", 0), 0u) << error;
  if (Case().factor <= kNamedLateFactor) {
    EXPECT_EQ(Failure(error).rfind("no answer within 250 ms; discarded 145 bytes that came ", 0),
              0u)
        << error;
    EXPECT_GE(LateMs(error), late_ms) << error;
    EXPECT_NE(error.find("(raise timeout_ms"), std::string::npos) << error;
  }

  int in_a_row = 0;
  for (int round = 2; round <= 8 && in_a_row < 2; ++round) {
    ChangeUnit(round);
    observer_.Clear();
    if (!host_.PollRound(device_)) {
      in_a_row = 0;
      ASSERT_EQ(observer_.errors.size(), 1u) << "round " << round;
      EXPECT_NE(observer_.errors[0].find("not sent: "), std::string::npos)
          << "round " << round << ": " << observer_.errors[0];
      EXPECT_NE(observer_.errors[0].find("the line is not back in step"), std::string::npos)
          << "round " << round << ": " << observer_.errors[0];
      continue;
    }
    ++in_a_row;
    ASSERT_EQ(observer_.sent.size(), 1u) << "round " << round;
    EXPECT_EQ(RegisterDifference(observer_.sent[0].bytes, UnitRecord()), "") << "round " << round;
  }
  EXPECT_EQ(in_a_row, 2) << "the line did not come back in step";
}

INSTANTIATE_TEST_SUITE_P(
    Factors, LateAnswer,
    ::testing::Combine(
        ::testing::Values(RtuCarrier::kCable, RtuCarrier::kSocket),
        ::testing::Values(LateCase{1.5, sim::Fault::kDelay}, LateCase{3.0, sim::Fault::kDelay},
                          LateCase{4.6, sim::Fault::kDelay}, LateCase{7.0, sim::Fault::kDelay},
                          LateCase{10.0, sim::Fault::kDelay}, LateCase{1.5, sim::Fault::kDelayDrop},
                          LateCase{3.0, sim::Fault::kDelayDrop},
                          LateCase{4.6, sim::Fault::kDelayDrop},
                          LateCase{7.0, sim::Fault::kDelayDrop},
                          LateCase{10.0, sim::Fault::kDelayDrop})),
    [](const auto& info) {
      const LateCase& c = std::get<1>(info.param);
      return CarrierName(std::get<0>(info.param)) + "_" +
             std::to_string(static_cast<int>(c.factor * 10)) + "tenths_" +
             (c.fault == sim::Fault::kDelay ? "answered_after" : "dropped_meanwhile");
    });

// An answer that trickles in, each pause within the byte timeout, holds the
// round no longer than its deadline: the round is abandoned with a line that
// says so, and the rounds after it hold their own registers once the line is
// back in step.
TEST_F(CableRound, TrickledAnswerEndsAtTheRoundsDeadline) {
  Json::Value modbus = LineSettings();
  modbus["port"] = cable_->master_path();
  // A deadline that a good round meets with room to spare on a loaded
  // machine, and a trickle well within the byte timeout that runs far past it.
  modbus["byte_timeout_ms"] = 1000;
  modbus["round_deadline_ms"] = 4000;
  Connect(modbus);
  ChangeUnit(1);
  server_->With([](sim::UnitModel&, sim::FaultPlan& faults) {
    faults = sim::FaultPlan();
    faults.trickle_ms = 60;  // 145 bytes: 8.6 s
    faults.Add({sim::Fault::kTrickle, {2}, 0.0});
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(host_.PollRound(device_));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(observer_.errors.size(), 1u);
  EXPECT_EQ(observer_.errors[0].rfind(
                "round abandoned at its deadline of 4000 ms, after 1 answer, waiting for window 1 "
                "(registers 74-143): incomplete answer: ",
                0),
            0u)
      << observer_.errors[0];
  EXPECT_TRUE(observer_.sent.empty());
  // The line is given up at the deadline, not when the answer ends (8.6 s).
  EXPECT_LT(took, std::chrono::milliseconds(7000));

  bool completed = false;
  // The rest of the answer still trickles in (longer under a sanitizer):
  // rounds follow until one completes, for as long as a minute.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int round = 2; std::chrono::steady_clock::now() < give_up && !completed; ++round) {
    ChangeUnit(round);
    observer_.Clear();
    completed = host_.PollRound(device_);
    if (!completed) continue;
    ASSERT_EQ(observer_.sent.size(), 1u) << "round " << round;
    EXPECT_EQ(RegisterDifference(observer_.sent[0].bytes, UnitRecord()), "") << "round " << round;
  }
  EXPECT_TRUE(completed) << "the line did not come back in step";
}

// Bytes after a good answer (a repeated answer, noise) are dropped before
// the next request goes out, in a round and between rounds; garbage in
// place of the last answer abandons that round only.
struct StaleCase {
  sim::Fault fault;
  int request;
  bool round_completes;
};

void PrintTo(const StaleCase& c, std::ostream* os) {
  *os << sim::FaultName(c.fault) << "@" << c.request;
}

class StaleBytes : public RtuLine,
                   public ::testing::WithParamInterface<std::tuple<RtuCarrier, StaleCase>> {
 protected:
  void SetUp() override { StartOn(std::get<0>(GetParam())); }
  const StaleCase& Case() const { return std::get<1>(GetParam()); }
};

TEST_P(StaleBytes, NeverSpoilTheNextAnswer) {
  ChangeUnit(1);
  InjectAt(Case().fault, Case().request);
  EXPECT_EQ(host_.PollRound(device_), Case().round_completes)
      << (observer_.errors.empty() ? "" : observer_.errors[0]);
  if (Case().round_completes) {
    ASSERT_EQ(observer_.sent.size(), 1u);
    EXPECT_EQ(RegisterDifference(observer_.sent[0].bytes, UnitRecord()), "");
    EXPECT_TRUE(observer_.errors.empty()) << observer_.errors[0];
  }
  ChangeUnit(2);
  observer_.Clear();
  EXPECT_TRUE(host_.PollRound(device_)) << (observer_.errors.empty() ? "" : observer_.errors[0]);
  ASSERT_EQ(observer_.sent.size(), 1u);
  EXPECT_EQ(RegisterDifference(observer_.sent[0].bytes, UnitRecord()), "");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StaleBytes,
    ::testing::Combine(::testing::Values(RtuCarrier::kCable, RtuCarrier::kSocket),
                       ::testing::Values(StaleCase{sim::Fault::kTwice, 65, true},
                                         StaleCase{sim::Fault::kNoise, 65, true},
                                         StaleCase{sim::Fault::kGarbage, 65, false},
                                         StaleCase{sim::Fault::kTwice, 30, true},
                                         StaleCase{sim::Fault::kNoise, 30, true})),
    [](const auto& info) {
      const StaleCase& c = std::get<1>(info.param);
      return CarrierName(std::get<0>(info.param)) + "_" +
             (c.fault == sim::Fault::kTwice   ? "twice"
              : c.fault == sim::Fault::kNoise ? "noise"
                                              : "garbage") +
             "_at_" + std::to_string(c.request);
    });

// RTU over TCP: a round holds the unit's registers, a fault is the RTU
// line's error line, and a unit that closes the connection is named; the
// link opens again as for Modbus TCP.
TEST_F(RtuOverTcpLine, RoundsHoldTheUnitsRegistersAndFaultsAreTheRtuLines) {
  ChangeUnit(1);
  ASSERT_TRUE(host_.PollRound(device_)) << observer_.errors[0];
  ASSERT_EQ(observer_.sent.size(), 1u);
  EXPECT_EQ(RegisterDifference(observer_.sent[0].bytes, UnitRecord()), "");
  EXPECT_EQ(link_.settings().Describe(),
            "RTU over TCP 127.0.0.1:" + std::to_string(server_->port()) + " slave 7");

  for (const FaultCase& c :
       {FaultCase{sim::Fault::kBadCrc, "CRC error", false},
        FaultCase{sim::Fault::kCutShort, "incomplete answer: 38 of 77 bytes", false}}) {
    InjectAt(c.fault, 30);
    observer_.Clear();
    EXPECT_FALSE(host_.PollRound(device_));
    ASSERT_EQ(observer_.errors.size(), 1u);
    ExpectError(observer_.errors[0], c);
  }

  // The unit goes away and comes back on the same port.
  const int port = server_->port();
  server_.reset();
  observer_.Clear();
  EXPECT_FALSE(host_.PollRound(device_));
  ASSERT_EQ(observer_.errors.size(), 1u);
  EXPECT_EQ(Failure(observer_.errors[0]).rfind("the unit or gateway closed the connection", 0), 0u)
      << observer_.errors[0];
  std::string error;
  server_ = sim::UnitServer::StartRtuOverTcp(port, kSlave, scenario_, error);
  ASSERT_TRUE(server_) << error;
  ASSERT_TRUE(link_.Open(link_.settings(), error)) << error;
  ChangeUnit(2);
  observer_.Clear();
  ASSERT_TRUE(host_.PollRound(device_)) << observer_.errors[0];
  EXPECT_EQ(RegisterDifference(observer_.sent[0].bytes, UnitRecord()), "");
}

// Three rounds, the registers changing before each, and the third stopped
// by an exception at its 31st answer: the document and the record are the
// second round's, as forwarded and stored, under its own time.
TEST_F(CableRound, DocumentIsTheLastStoredRoundAfterAnAbandonedOne) {
  kp36::testing::StdoutCapture quiet;
  InjectAt(sim::Fault::kException, 2 * 65 + 31);
  for (int round = 1; round <= 3; ++round) {
    ChangeUnit(round);
    EXPECT_EQ(host_.PollRound(device_), round < 3) << "round " << round;
  }
  ASSERT_EQ(observer_.history.size(), 2u);
  const std::vector<std::uint8_t>& stored = observer_.history.back();
  EXPECT_EQ(std::memcmp(device_.record_bytes(), stored.data(), stored.size()), 0);
  EXPECT_EQ(kp36::testing::DocumentDifference(Document(), stored), "");
}

TEST_F(TcpLine, RoundCompletesAgainstTheUnitOnLoopback) {
  ASSERT_TRUE(host_.PollRound(device_));
  ASSERT_EQ(observer_.sent.size(), 1u);
  EXPECT_EQ(RegisterBytes(observer_.sent[0].bytes), RecordOf(scenario_));
}

// Every request carries a transaction identifier of its own, and an answer
// with another one is discarded: a late answer, a repeated one or one that
// the unit sends after dropping the request that came meanwhile never
// stands in for the answer to a later request. Five rounds, the registers
// changing before each: every round that completes holds its own, and the
// last one, after the unit is done, completes.
struct TcpLateCase {
  const char* label;
  sim::Fault fault;
  int request;
  double factor;
};

void PrintTo(const TcpLateCase& c, std::ostream* os) { *os << c.label; }

class TcpAnswers : public TcpLine, public ::testing::WithParamInterface<TcpLateCase> {};

TEST_P(TcpAnswers, ForAnotherRequestAreNeverTaken) {
  const TcpLateCase& c = GetParam();
  Json::Value modbus = LineSettings(kLateCaseTimeoutMs);
  modbus["tcp"] = "127.0.0.1:" + std::to_string(server_->port());
  Connect(modbus);
  InjectAt(c.fault, c.request, static_cast<int>(c.factor * kLateCaseTimeoutMs));
  bool completed = false;
  for (int round = 1; round <= 5; ++round) {
    ChangeUnit(round);
    observer_.Clear();
    completed = host_.PollRound(device_);
    if (!completed) continue;
    ASSERT_EQ(observer_.sent.size(), 1u);
    EXPECT_EQ(RegisterDifference(observer_.sent[0].bytes, UnitRecord()), "") << "round " << round;
  }
  EXPECT_TRUE(completed) << "the line did not recover";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TcpAnswers,
    ::testing::Values(TcpLateCase{"Late22AnsweredAfter", sim::Fault::kDelay, 2, 2.2},
                      TcpLateCase{"Late22DroppedMeanwhile", sim::Fault::kDelayDrop, 2, 2.2},
                      TcpLateCase{"Late35DroppedMeanwhile", sim::Fault::kDelayDrop, 2, 3.5},
                      TcpLateCase{"Late46AnsweredAfter", sim::Fault::kDelay, 2, 4.6},
                      TcpLateCase{"Late70DroppedMeanwhile", sim::Fault::kDelayDrop, 2, 7.0},
                      TcpLateCase{"Late100AnsweredAfter", sim::Fault::kDelay, 2, 10.0},
                      TcpLateCase{"Late100DroppedMeanwhile", sim::Fault::kDelayDrop, 2, 10.0},
                      TcpLateCase{"LateLastAnswer", sim::Fault::kDelayDrop, 65, 2.2},
                      TcpLateCase{"TwiceInARound", sim::Fault::kTwice, 30, 0},
                      TcpLateCase{"TwiceAtTheEnd", sim::Fault::kTwice, 65, 0},
                      TcpLateCase{"NoiseAtTheEnd", sim::Fault::kNoise, 65, 0}),
    [](const auto& info) { return std::string(info.param.label); });

// What a TCP line reports (answer 30: an MBAP header and a PDU of 74 bytes).
class TcpFault : public TcpLine, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(TcpFault, IsOneLineSayingWhatCame) {
  InjectAt(GetParam().fault, 30);
  EXPECT_FALSE(host_.PollRound(device_));
  ASSERT_EQ(observer_.errors.size(), 1u);
  ExpectError(observer_.errors[0], GetParam());
  ChangeUnit(1);
  observer_.Clear();
  EXPECT_TRUE(host_.PollRound(device_)) << (observer_.errors.empty() ? "" : observer_.errors[0]);
  ASSERT_EQ(observer_.sent.size(), 1u);
  EXPECT_EQ(RegisterDifference(observer_.sent[0].bytes, UnitRecord()), "");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TcpFault,
    ::testing::Values(FaultCase{sim::Fault::kNoAnswer, "no answer within 250 ms", false},
                      FaultCase{sim::Fault::kBadCrc,
                                "not a Modbus frame: protocol identifier 1 in the MBAP header, "
                                "81 bytes (",
                                true},
                      FaultCase{sim::Fault::kCutShort, "incomplete answer: 40 of 81 bytes", false},
                      FaultCase{sim::Fault::kBigCount, "incomplete answer: 81 of 83 bytes", false},
                      FaultCase{sim::Fault::kException, "exception 4", false},
                      FaultCase{sim::Fault::kGarbage,
                                "not a Modbus frame: protocol identifier 14128 in the MBAP header, "
                                "9 bytes (3a 30 37 30 33 0d 0a ff 00)",
                                false}),
    FaultCaseName);

// A busy unit (exception 6, or 5: still processing) is asked again after
// the wait, up to busy_retries times; busy for longer, the round is
// abandoned with the line naming the exception.
struct BusyCase {
  const char* label;
  sim::Fault fault;
  std::vector<int> requests;
  bool completes;
  const char* error;
};

void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.label; }

class BusyUnit : public CableRound, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(BusyUnit, IsAskedAgainAfterTheWait) {
  Json::Value modbus = LineSettings();
  modbus["port"] = cable_->master_path();
  modbus["busy_retry_wait_ms"] = 20;
  Connect(modbus);
  ChangeUnit(1);
  server_->With([&](sim::UnitModel&, sim::FaultPlan& faults) {
    faults = sim::FaultPlan();
    faults.Add({GetParam().fault, GetParam().requests, 0.0});
  });
  EXPECT_EQ(host_.PollRound(device_), GetParam().completes);
  const int retried = static_cast<int>(GetParam().requests.size()) - (GetParam().completes ? 0 : 1);
  EXPECT_EQ(link_.retries(kp36::link::LibmodbusLink::RetryKind::kBusy), retried);
  if (GetParam().completes) {
    EXPECT_TRUE(observer_.errors.empty()) << observer_.errors[0];
    ASSERT_EQ(observer_.sent.size(), 1u);
    EXPECT_EQ(RegisterDifference(observer_.sent[0].bytes, UnitRecord()), "");
  } else {
    EXPECT_EQ(observer_.errors, std::vector<std::string>{GetParam().error});
    EXPECT_EQ(observer_.reads.size(), 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Exceptions, BusyUnit,
    ::testing::Values(
        BusyCase{"BusyThreeTimes", sim::Fault::kBusy, {2, 3, 4}, true, ""},
        BusyCase{"AcknowledgeOnce", sim::Fault::kAck, {40}, true, ""},
        BusyCase{"BusyFourTimes", sim::Fault::kBusy, {2, 3, 4, 5}, false, "exception 6"},
        BusyCase{"AcknowledgeFourTimes", sim::Fault::kAck, {2, 3, 4, 5}, false, "exception 5"}),
    [](const auto& info) { return std::string(info.param.label); });

// Rounds under frame loss (over TCP on 127.0.0.1, where the seed alone
// decides which answers are lost): the unit drops answers at random,
// and a read that got none is sent again once the line is back in step.
// Every round that completes holds the unit's registers of that round (a
// retried answer never lands in another window); the completed share is
// printed, and with enough retries it is 99 % or more.
struct LossCase {
  double percent;
  int retries;
  double least_share;  // of the rounds that must complete
};

void PrintTo(const LossCase& c, std::ostream* os) {
  *os << c.percent << "% loss, retries " << c.retries;
}

class FrameLoss : public TcpLine, public ::testing::WithParamInterface<LossCase> {};

TEST_P(FrameLoss, RetriedRoundsCompleteWithTheirOwnRegisters) {
  constexpr int kLossRounds = 200;
  // A timeout long enough that a loaded machine does not lose answers of
  // its own: the seed alone decides which answers are lost.
  Json::Value modbus = LineSettings(200);
  modbus["tcp"] = "127.0.0.1:" + std::to_string(server_->port());
  modbus["retries"] = GetParam().retries;
  Connect(modbus);
  server_->With([&](sim::UnitModel&, sim::FaultPlan& faults) {
    faults = sim::FaultPlan(7260);
    faults.Add({sim::Fault::kNoAnswer, {}, GetParam().percent / 100});
  });
  int completed = 0;
  kp36::testing::StdoutCapture quiet;
  for (int round = 1; round <= kLossRounds; ++round) {
    ChangeUnit(round);
    observer_.Clear();
    if (!host_.PollRound(device_)) {
      std::cerr << "round " << round << ": "
                << (observer_.errors.empty() ? "" : observer_.errors[0]) << std::endl;
      continue;
    }
    ++completed;
    ASSERT_EQ(observer_.sent.size(), 1u) << "round " << round;
    ASSERT_EQ(RegisterDifference(observer_.sent[0].bytes, UnitRecord()), "") << "round " << round;
  }
  const double share = static_cast<double>(completed) / kLossRounds;
  std::cerr << GetParam().percent << "% loss, retries " << GetParam().retries << ": " << completed
            << " of " << kLossRounds << " rounds completed, "
            << link_.retries(kp36::link::LibmodbusLink::RetryKind::kTimeout) << " reads sent again"
            << std::endl;
  EXPECT_GE(share, GetParam().least_share);
}

INSTANTIATE_TEST_SUITE_P(Losses, FrameLoss,
                         ::testing::Values(LossCase{1.0, 1, 0.99}, LossCase{2.0, 2, 0.99}),
                         [](const auto& info) {
                           return std::to_string(static_cast<int>(info.param.percent)) +
                                  "percent_retries" + std::to_string(info.param.retries);
                         });

// The kernel's RS-485 mode on a device that has none (a pseudo-terminal):
// refused at open with one line.
TEST_F(CableRound, Rs485ModeIsRefusedWhereTheDeviceHasNone) {
  // A cable of its own: the fixture's device holds its line as the one master.
  std::string open_error;
  const auto cable = sim::VirtualCable::Open(0, open_error);
  ASSERT_TRUE(cable) << open_error;
  Json::Value modbus = LineSettings();
  modbus["port"] = cable->master_path();
  modbus["rs485"]["rts"] = "up";
  kp36::link::LibmodbusLink link;
  const kp36::link::ModbusSettingsReading reading = kp36::link::ReadModbusSettings(modbus);
  ASSERT_TRUE(reading.ok()) << reading.error;
  std::string error;
  EXPECT_FALSE(link.Open(reading.settings, error));
  // The reason is the kernel's (under qemu-arm: the emulator's, which has
  // no such call).
  const std::string begins =
      "cannot open " + cable->master_path() + ": the device has no RS-485 mode (";
  const std::string ends =
      "); USB RS-485 adapters switch the direction by themselves, leave out \"rs485\" for them";
  EXPECT_EQ(error.rfind(begins, 0), 0u) << error;
  EXPECT_TRUE(error.size() > begins.size() + ends.size() &&
              error.compare(error.size() - ends.size(), ends.size(), ends) == 0)
      << error;
  EXPECT_FALSE(link.is_open());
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
  kp36::link::LibmodbusLink link;
  kp36::link::ModbusSettings settings;
  settings.port = cable->master_path();
  settings.baud = 1200;
  ASSERT_TRUE(link.Open(settings, error)) << error;
  const auto start = std::chrono::steady_clock::now();
  kp36::link::Pdu answer;
  ASSERT_EQ(link.Transact({0x03, 0x00, 0x00, 0x00, 0x01}, answer, error),
            kp36::link::LinkStatus::kOk)
      << error;
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answer, (kp36::link::Pdu{0x03, 0x02, 0x12, 0x34}));
  // 8 request and 7 answer characters and a frame gap before the answer, at
  // 1200 baud (8.33 ms a character): a line cannot be faster than that.
  const sim::LinePace pace(1200);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count(),
            15 * pace.character_ns + pace.frame_gap_ns());
}

constexpr const char* kRs485Usage =
    "modbus.rs485 must be {\"rts\": \"up\" or \"down\", \"delay_before_us\": 0-1000000, "
    "\"delay_after_us\": 0-1000000}";

// A third-party stack's RTU-over-TCP server (pymodbus, tests/link/
// rtu_over_tcp_server.py), started for the test and ended by its process id.
// Register r holds (r * 11 + salt * 257 + 1) mod 65536 there; the expected
// record is built from the same rule, not from the simulated unit.
class PymodbusServer {
 public:
  static constexpr int kSalt = 5;

  // Empty when it could not start, with `why` set.
  bool Start(std::string& why) {
    int out[2];
    if (pipe(out) != 0) return why = "pipe failed", false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      const std::string unit = std::to_string(kSlave);
      const std::string salt = std::to_string(kSalt);
      execl("/usr/bin/python3", "python3", KP36_PYMODBUS_SERVER, "--unit", unit.c_str(), "--salt",
            salt.c_str(), "--lifetime", "300", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    // Its first line, within a minute: a loaded machine starts Python slowly.
    std::string line;
    pollfd in{out[0], POLLIN, 0};
    char c = 0;
    while (line.find('\n') == std::string::npos && poll(&in, 1, 60000) > 0 &&
           read(out[0], &c, 1) == 1) {
      line += c;
    }
    close(out[0]);
    const std::size_t colon = line.rfind(':');
    if (line.rfind("listening on 127.0.0.1:", 0) != 0 || colon == std::string::npos) {
      why = "the pymodbus server did not start (is python3-pymodbus installed?): " + line;
      return false;
    }
    port_ = std::atoi(line.c_str() + colon + 1);
    return true;
  }

  ~PymodbusServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

  int port() const { return port_; }

  static sim::UnitModel Registers() {
    sim::UnitModel unit;
    for (const sim::map::RecordRun& run : sim::map::kRecordRuns) {
      for (int r = run.first_register; r < run.first_register + run.registers; ++r) {
        unit.Set(r, static_cast<std::uint16_t>((r * 11 + kSalt * 257 + 1) % 65536));
      }
    }
    return unit;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

class PymodbusRtuOverTcp : public ::testing::Test, protected kp36::testing::LineRig {};

// Two rounds from the other stack: each record holds its registers, the
// document is the record's, and a register written is read back.
TEST_F(PymodbusRtuOverTcp, RoundsHoldTheServersRegisters) {
  PymodbusServer python;
  std::string error;
  ASSERT_TRUE(python.Start(error)) << error;
  Json::Value settings;
  settings["modbus"]["rtu_over_tcp"] = "127.0.0.1:" + std::to_string(python.port());
  settings["modbus"]["slave"] = kSlave;
  settings["modbus"]["timeout_ms"] = 5000;  // Python on a loaded machine
  ASSERT_TRUE(host_.Attach(device_, kDataId, settings));
  ASSERT_TRUE(link_.Open(host_.transport_settings(device_), error)) << error;
  const std::vector<std::uint8_t> want = RecordOf(PymodbusServer::Registers());
  for (int round = 1; round <= 2; ++round) {
    observer_.Clear();
    ASSERT_TRUE(host_.PollRound(device_)) << "round " << round << ": " << observer_.errors[0];
    ASSERT_EQ(observer_.sent.size(), 1u);
    EXPECT_EQ(RegisterDifference(observer_.sent[0].bytes, want), "") << "round " << round;
    EXPECT_EQ(kp36::testing::DocumentDifference(kp36::testing::DocumentOf(device_),
                                                observer_.sent[0].bytes),
              "");
  }
  kp36::link::Pdu answer;
  ASSERT_EQ(link_.Transact({0x06, 0x10, 0x95, 0x00, 0xFA}, answer, error),
            kp36::link::LinkStatus::kOk)
      << error;
  EXPECT_EQ(answer, (kp36::link::Pdu{0x06, 0x10, 0x95, 0x00, 0xFA}));
  ASSERT_EQ(link_.Transact({0x03, 0x10, 0x95, 0x00, 0x01}, answer, error),
            kp36::link::LinkStatus::kOk)
      << error;
  EXPECT_EQ(answer, (kp36::link::Pdu{0x03, 0x02, 0x00, 0xFA}));
}

constexpr const char* kOneLine =
    "the modbus settings need one of \"port\" (serial device), \"tcp\" (HOST:PORT) and "
    "\"rtu_over_tcp\" (HOST:PORT)";

TEST(LinkSettings, KeysAndTheirMistakes) {
  Json::Value modbus;
  modbus["port"] = "/dev/ttyS9";
  modbus["parity"] = "E";
  modbus["stop_bits"] = 2;
  kp36::link::ModbusSettingsReading reading = kp36::link::ReadModbusSettings(modbus);
  ASSERT_TRUE(reading.ok()) << reading.error;
  kp36::link::ModbusSettings settings = reading.settings;
  EXPECT_EQ(settings.Describe(), "RTU /dev/ttyS9 9600 8E2 slave 1");
  // The defaults of the keys not given.
  EXPECT_EQ(settings.retries, 1);
  EXPECT_EQ(settings.busy_retries, 3);
  EXPECT_EQ(settings.busy_retry_wait_ms, 100);
  EXPECT_EQ(settings.pause_ms, 0);
  EXPECT_EQ(settings.pause_after_open_ms, 0);
  EXPECT_FALSE(settings.rs485.enabled);
  modbus["rs485"]["rts"] = "down";
  modbus["rs485"]["delay_after_us"] = 1500;
  reading = kp36::link::ReadModbusSettings(modbus);
  ASSERT_TRUE(reading.ok()) << reading.error;
  settings = reading.settings;
  EXPECT_TRUE(settings.rs485.enabled);
  EXPECT_FALSE(settings.rs485.rts_up_on_send);
  EXPECT_EQ(settings.rs485.delay_before_us, 0);
  EXPECT_EQ(settings.rs485.delay_after_us, 1500);

  // The round's deadline by default: the wire time of the 65 requests (8
  // bytes each) and answers (5 bytes and 2 per register, 4188 register
  // bytes), with two frame gaps each, plus one response timeout for each
  // request; never more than the 61 s after which the data are stale.
  struct Deadline {
    const char* json;
    int ms;
  };
  for (const Deadline& d : {
           // 5033 characters of 10 bits at 9600 baud: 5242.7 ms; 130 gaps of
           // 3.646 ms: 473.9 ms; 65 x 100 ms.
           Deadline{R"({"port": "/dev/x", "timeout_ms": 100})", 12217},
           // 11 bits a character (even parity, 1 stop bit): 5767.0 + 521.3 + 6500.
           Deadline{R"({"port": "/dev/x", "timeout_ms": 100, "parity": "E"})", 12789},
           Deadline{R"({"port": "/dev/x"})", 61000},
           Deadline{R"({"tcp": "h:1", "timeout_ms": 100})", 6500},
           // RTU over TCP: the serial line behind the server, as on a port.
           Deadline{R"({"rtu_over_tcp": "h:1", "timeout_ms": 100})", 12217},
           Deadline{R"({"tcp": "h:1", "timeout_ms": 100, "round_deadline_ms": 900})", 900},
           // Pauses count: 65 x (100 + 20) ms, and 500 ms after the connection opens.
           Deadline{R"({"tcp": "h:1", "timeout_ms": 100, "pause_ms": 20,
                        "pause_after_open_ms": 500})",
                    8300},
       }) {
    Json::Value parsed;
    ASSERT_TRUE(Json::Reader().parse(d.json, parsed)) << d.json;
    reading = kp36::link::ReadModbusSettings(parsed);
    ASSERT_TRUE(reading.ok()) << reading.error;
    EXPECT_EQ(reading.settings.RoundDeadlineMs(), d.ms) << d.json;
  }

  struct Bad {
    const char* json;
    const char* error;
  };
  for (const Bad& bad : {
           Bad{R"({})", kOneLine},
           Bad{R"({"port": "/dev/x", "tcp": "h:1"})", kOneLine},
           Bad{R"({"tcp": "h:1", "rtu_over_tcp": "h:2"})", kOneLine},
           Bad{R"({"rtu_over_tcp": "h:0"})",
               "modbus.rtu_over_tcp must be HOST:PORT (port 1-65535), not 'h:0'"},
           Bad{R"({"rtu_over_tcp": "h:1", "slave": 0})",
               "modbus.slave must be a whole number from 1 to 247"},
           Bad{R"({"rtu_over_tcp": "h:1", "rs485": {}})",
               "modbus.rs485 is for a serial device (\"port\"), not \"rtu_over_tcp\""},
           Bad{R"({"tcp": "localhost"})",
               "modbus.tcp must be HOST:PORT (port 1-65535), not "
               "'localhost'"},
           Bad{R"({"port": "/dev/x", "parity": "X"})",
               "modbus.parity must be \"N\", \"E\" or \"O\""},
           Bad{R"({"port": "/dev/x", "slave": 248})",
               "modbus.slave must be a whole number from 1 to 247"},
           Bad{R"({"port": "/dev/x", "speed": 1})",
               "modbus.speed is not a setting (port, tcp, rtu_over_tcp, baud, parity, data_bits, "
               "stop_bits, "
               "slave, timeout_ms, byte_timeout_ms, round_deadline_ms, retries, busy_retries, "
               "busy_retry_wait_ms, pause_ms, pause_after_open_ms, rs485, echo)"},
           Bad{R"({"port": "/dev/x", "round_deadline_ms": 0})",
               "modbus.round_deadline_ms must be a whole number from 1 to 61000"},
           Bad{R"({"port": "/dev/x", "round_deadline_ms": 61001})",
               "modbus.round_deadline_ms must be a whole number from 1 to 61000"},
           Bad{R"({"port": "/dev/x", "retries": 11})",
               "modbus.retries must be a whole number from 0 to 10"},
           Bad{R"({"port": "/dev/x", "retries": -1})",
               "modbus.retries must be a whole number from 0 to 10"},
           Bad{R"({"port": "/dev/x", "busy_retries": 101})",
               "modbus.busy_retries must be a whole number from 0 to 100"},
           Bad{R"({"port": "/dev/x", "busy_retry_wait_ms": 60001})",
               "modbus.busy_retry_wait_ms must be a whole number from 0 to 60000"},
           Bad{R"({"port": "/dev/x", "pause_ms": 1.5})",
               "modbus.pause_ms must be a whole number from 0 to 60000"},
           Bad{R"({"port": "/dev/x", "pause_after_open_ms": -1})",
               "modbus.pause_after_open_ms must be a whole number from 0 to 60000"},
           Bad{R"({"port": "/dev/x", "rs485": true})", kRs485Usage},
           Bad{R"({"port": "/dev/x", "rs485": {"rts": "high"}})", kRs485Usage},
           Bad{R"({"port": "/dev/x", "rs485": {"delay_before_us": 1000001}})", kRs485Usage},
           Bad{R"({"port": "/dev/x", "rs485": {"delay": 5}})", kRs485Usage},
           Bad{R"({"tcp": "h:1", "rs485": {}})",
               "modbus.rs485 is for a serial device (\"port\"), not \"tcp\""},
       }) {
    Json::Value parsed;
    ASSERT_TRUE(Json::Reader().parse(bad.json, parsed)) << bad.json;
    reading = kp36::link::ReadModbusSettings(parsed);
    EXPECT_FALSE(reading.ok()) << bad.json;
    EXPECT_EQ(reading.error, bad.error);
  }

  std::string error;
  kp36::link::LibmodbusLink link;
  settings = kp36::link::ModbusSettings{};
  settings.port = "/nonexistent/tty";
  EXPECT_FALSE(link.Open(settings, error));
  EXPECT_EQ(error, "cannot open /nonexistent/tty: No such file or directory");
  kp36::link::Pdu answer;
  EXPECT_EQ(link.Transact({0x03, 0, 0, 0, 1}, answer, error), kp36::link::LinkStatus::kError);

  settings = kp36::link::ModbusSettings{};
  settings.tcp_host = "nosuch.invalid";
  settings.tcp_port = 502;
  EXPECT_FALSE(link.Open(settings, error));
  EXPECT_EQ(error, "cannot open nosuch.invalid:502: name not resolved");
}

}  // namespace
