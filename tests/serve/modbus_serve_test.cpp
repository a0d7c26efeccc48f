// kp36ctl serve's Modbus TCP server end to end: serve polls the simulated
// unit on the virtual serial cable, and third-party masters (mbpoll and a
// pymodbus client, Debian's packages) read and write through it. The unit
// runs in this process; with its register pattern on, every register tells
// the round the unit answered it in, so that what a master is served can be
// checked against the unit's registers of one round.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/faults.h"
#include "sim/register_pattern.h"
#include "sim/scenario.h"
#include "sim/unit_servers.h"
#include "sim/virtual_cable.h"
#include "tests/serve/serve_child.h"
#include "unit/read_windows.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kp36::testing::Child;

constexpr int kPatternUnit = 1;

// What a command printed on standard output, and how it ended.
struct Ran {
  int status = -1;
  std::string out;
};

Ran Shell(const std::string& command) {
  Ran ran;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return ran;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) ran.out.append(chunk, n);
  const int status = pclose(pipe);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

bool HaveMbpoll() { return std::system("command -v mbpoll >/dev/null 2>&1") == 0; }

// The python that has Debian's pymodbus (the one on PATH may be another).
std::string PymodbusPython() {
  for (const char* python : {"python3", "/usr/bin/python3"}) {
    const std::string probe = std::string(python) + " -c 'import pymodbus' >/dev/null 2>&1";
    if (std::system(probe.c_str()) == 0) return python;
  }
  return "";
}

// One answer to a read: the registers, or the exception code.
struct Read {
  int master = 0;
  int first = 0;
  int count = 0;
  std::vector<int> registers;
  int exception = 0;  // 0: registers came; -1: neither came
};

// mbpoll's answer to a read of `count` registers from `first` (PDU addresses).
Read Mbpoll(int port, int unit, int first, int count) {
  const Ran ran =
      Shell("mbpoll -1 -0 -o 5 -p " + std::to_string(port) + " -a " + std::to_string(unit) +
            " -r " + std::to_string(first) + " -c " + std::to_string(count) + " 127.0.0.1");
  Read read{0, first, count, {}, ran.status == 0 ? 0 : -1};
  std::istringstream lines(ran.out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t close = line.find("]:");
    if (line.rfind('[', 0) == 0 && close != std::string::npos) {
      read.registers.push_back(std::stoi(line.substr(close + 2)));
    }
  }
  if (ran.out.find("Target device failed to respond") != std::string::npos) read.exception = 0x0B;
  if (ran.out.find("Illegal data address") != std::string::npos) read.exception = 0x02;
  if (ran.out.find("Illegal function") != std::string::npos) read.exception = 0x01;
  return read;
}

// "4:70,74:70": the reads' list for the pymodbus master.
std::string SpanList(const std::vector<std::pair<int, int>>& spans) {
  std::string list;
  for (const auto& [first, count] : spans) {
    list += (list.empty() ? "" : ",") + std::to_string(first) + ":" + std::to_string(count);
  }
  return list;
}

std::vector<Read> Pymodbus(const std::string& python, int port, int unit,
                           const std::vector<std::pair<int, int>>& spans, int masters = 1,
                           int repeat = 1) {
  const Ran ran = Shell(python + " " + KP36_MODBUS_MASTER + " " + std::to_string(port) + " " +
                        std::to_string(unit) + " read " + SpanList(spans) + " " +
                        std::to_string(masters) + " " + std::to_string(repeat));
  std::vector<Read> reads;
  std::istringstream lines(ran.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    Read read;
    std::string kind;
    words >> read.master >> read.first >> read.count >> kind;
    if (kind == "ok") {
      for (int value; words >> value;) read.registers.push_back(value);
    } else {
      read.exception = -1;
      if (kind == "exception") words >> read.exception;
    }
    reads.push_back(read);
  }
  EXPECT_EQ(ran.status, 0) << ran.out;
  return reads;
}

// Every window of the round, then spans across windows (every address of each polled).
std::vector<std::pair<int, int>> WindowsAndSpans() {
  std::vector<std::pair<int, int>> spans;
  for (const kp36::ReadWindow& w : kp36::kReadWindows) spans.push_back({w.first_register, w.count});
  spans.insert(spans.end(), {{4, 125}, {120, 60}, {1800, 96}, {4095, 125}, {7424, 45}});
  return spans;
}

// The round an answer tells: every register that of `unit` (the pattern's
// unit) in one round; -1 otherwise.
int RoundOf(const Read& read, int unit = kPatternUnit) {
  if (read.exception != 0 || static_cast<int>(read.registers.size()) != read.count) return -1;
  int round = -1;
  for (int i = 0; i < read.count; ++i) {
    const sim::PatternTag tag =
        sim::PatternTagOf(static_cast<std::uint16_t>(read.registers[i]), read.first + i);
    if (tag.unit != unit || (round >= 0 && tag.round != round)) return -1;
    round = tag.round;
  }
  return round;
}

// The value of `series` (its cabinet label, if any, left out); -1 when absent.
double Metric(int port, const std::string& series) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  const httplib::Result result = client.Get("/metrics");
  if (!result) return -1;
  std::istringstream lines(result->body);
  const std::regex cabinet("cabinet=\"[^\"]*\",?");
  for (std::string line; std::getline(lines, line);) {
    line = std::regex_replace(line, cabinet, "");
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

std::string Requests(const char* function, const char* result) {
  return std::string("kp36_modbus_server_requests_total{function=\"") + function + "\",result=\"" +
         result + "\"}";
}

class ModbusServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveMbpoll()) GTEST_SKIP() << "mbpoll (Debian's mbpoll) is not installed";
    python_ = PymodbusPython();
    if (python_.empty()) GTEST_SKIP() << "pymodbus (Debian's python3-pymodbus) is not installed";
  }

  // The unit on the cable (its pattern on, or the default scenario's
  // registers), silent from the start when `silent`, and serve over it.
  void Start(bool pattern, const std::vector<std::string>& flags, bool silent = false) {
    std::string error;
    sim::UnitModel unit;
    ASSERT_TRUE(sim::LoadScenarioFile(KP36_DEFAULT_SCENARIO_PATH, unit, error)) << error;
    if (pattern) unit.set_pattern(sim::RegisterPattern{kPatternUnit, 0, true});
    cable_ = sim::VirtualCable::Open(0, error);
    ASSERT_TRUE(cable_) << error;
    unit_ = sim::UnitServer::StartRtu(cable_->unit_path(), {}, 1, unit, error);
    ASSERT_TRUE(unit_) << error;
    for (const int address : more_units_) {
      sim::UnitModel other = unit;  // the pattern tells the unit by its address
      other.set_pattern(sim::RegisterPattern{address, 0, true});
      ASSERT_TRUE(unit_->AddUnit(static_cast<std::uint8_t>(address), other));
    }
    if (silent) Silence(true);
    std::vector<std::string> argv = {
        KP36CTL_PATH,  "serve",      "--port", cable_->master_path(), "--listen",
        "127.0.0.1:0", "--interval", "0",      "--modbus-listen",     "127.0.0.1:0"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    serve_ = std::make_unique<Child>(argv);
    ASSERT_TRUE(serve_->started());
    for (int line = 0; line < 2; ++line) {
      const std::string said = serve_->ReadLine(30s);
      for (const auto& [prefix, port] : {std::pair{"http://127.0.0.1:", &http_port_},
                                         std::pair{"modbus tcp://127.0.0.1:", &modbus_port_}}) {
        const std::size_t at = said.find(prefix);
        if (at != std::string::npos) *port = std::stoi(said.substr(at + std::strlen(prefix)));
      }
    }
    ASSERT_GT(http_port_, 0);
    ASSERT_GT(modbus_port_, 0);
    if (!silent) {
      ASSERT_TRUE(Served()) << "no round served";
    }
  }

  void TearDown() override {
    if (serve_ && serve_->alive()) {
      EXPECT_EQ(serve_->Terminate(60s), 0);
    }
  }

  // Whether a read of `unit` through serve gets registers within `limit`.
  bool Served(int unit = 1, std::chrono::seconds limit = 30s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (Mbpoll(modbus_port_, unit, 4, 1).exception == 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  void Silence(bool silent) {
    unit_->With([&](sim::UnitModel&, sim::FaultPlan& plan) {
      plan = sim::FaultPlan();
      if (!silent) return;
      sim::FaultRule all;
      all.fault = sim::Fault::kNoAnswer;
      all.probability = 1.0;
      plan.Add(all);
    });
  }

  int UnitRound() {
    int round = 0;
    unit_->With([&](sim::UnitModel& unit, sim::FaultPlan&) { round = unit.pattern()->round; });
    return round;
  }

  std::vector<int> more_units_;  // further units on the line (pattern on), set before Start()
  std::string python_;
  std::unique_ptr<sim::VirtualCable> cable_;
  std::unique_ptr<sim::UnitServer> unit_;
  std::unique_ptr<Child> serve_;
  int http_port_ = 0;
  int modbus_port_ = 0;
};

// Every window and spans across windows, through both masters: each
// answer is the unit's registers of one round, the last completed one
// when it was asked (the round under way then, or the one before it).
TEST_F(ModbusServeTest, MastersReadEveryWindowAndSpansFromTheLastCompletedRound) {
  Start(true, {});
  for (const auto& [first, count] : WindowsAndSpans()) {
    const int before = UnitRound();
    const Read read = Mbpoll(modbus_port_, 1, first, count);
    const int round = RoundOf(read);
    EXPECT_GE(round, before - 1) << "mbpoll from " << first << ": an older round";
    EXPECT_LE(round, UnitRound()) << "mbpoll from " << first;
  }
  const int before = UnitRound();
  const std::vector<Read> reads = Pymodbus(python_, modbus_port_, 1, WindowsAndSpans());
  ASSERT_EQ(reads.size(), WindowsAndSpans().size());
  int last = before - 1;
  for (const Read& read : reads) {
    const int round = RoundOf(read);
    EXPECT_GE(round, last) << "pymodbus from " << read.first << ": a round mixed, or older";
    last = std::max(last, round);
  }
  EXPECT_LE(last, UnitRound());
  EXPECT_GE(Metric(http_port_, Requests("03", "ok")), 2.0 * static_cast<double>(reads.size()));
}

// A line of units named by --unit: each unit identifier is answered from
// its own unit's rounds, and written to its own unit; an identifier of no
// unit of the line is refused.
TEST_F(ModbusServeTest, EachUnitIdentifierIsAnsweredFromItsOwnUnit) {
  more_units_ = {5};
  Start(true, {"--unit", "cab-01=1", "--unit", "cab-05=5", "--modbus-writes"});
  ASSERT_TRUE(Served(5)) << "no round of unit 5 served";
  const std::vector<std::pair<int, int>> spans = {{4, 125}, {4095, 125}, {7424, 45}};
  for (const int unit : {1, 5}) {
    for (const auto& [first, count] : spans) {
      EXPECT_GE(RoundOf(Mbpoll(modbus_port_, unit, first, count), unit), 0)
          << "mbpoll, unit " << unit << " from " << first;
    }
    for (const Read& read : Pymodbus(python_, modbus_port_, unit, spans)) {
      EXPECT_GE(RoundOf(read, unit), 0) << "pymodbus, unit " << unit << " from " << read.first;
    }
  }
  EXPECT_EQ(Mbpoll(modbus_port_, 2, 4, 1).exception, 0x0B) << "no unit 2 on the line";

  const Ran write = Shell(python_ + " " + KP36_MODBUS_MASTER + " " + std::to_string(modbus_port_) +
                          " 5 write 4247 11 12");
  EXPECT_EQ(write.out, "ok 4247 2\n");
  int first_unit_writes = -1;
  unit_->With(1, [&](sim::UnitModel& unit, sim::FaultPlan&) { first_unit_writes = unit.writes(); });
  EXPECT_EQ(first_unit_writes, 0);
  unit_->With(5, [&](sim::UnitModel& unit, sim::FaultPlan&) {
    EXPECT_EQ(unit.writes(), 1);
    unit.set_pattern(std::nullopt);  // the image, as written
    EXPECT_EQ(unit.Get(4248), 12);
  });
}

// Several masters at once while rounds run back to back: every answer one
// round, no master ever served an older round than before, and no round
// of serve's own abandoned.
TEST_F(ModbusServeTest, SeveralMastersAtOnceWhileRoundsRun) {
  Start(true, {});
  const double completed_before = Metric(http_port_, "kp36_rounds_total{result=\"completed\"}");
  std::vector<Read> mbpoll_reads;
  std::thread mbpoll([&] {
    for (int i = 0; i < 20; ++i) mbpoll_reads.push_back(Mbpoll(modbus_port_, 1, 4095, 125));
  });
  const std::vector<Read> reads = Pymodbus(python_, modbus_port_, 1, WindowsAndSpans(), 4, 5);
  mbpoll.join();
  ASSERT_EQ(reads.size(), 4 * 5 * WindowsAndSpans().size());
  std::map<int, int> last;  // by master
  for (const Read& read : reads) {
    const int round = RoundOf(read);
    ASSERT_GE(round, 0) << "master " << read.master << " from " << read.first;
    EXPECT_GE(round, last[read.master]) << "master " << read.master << " went back a round";
    last[read.master] = round;
  }
  int mbpoll_last = 0;
  for (const Read& read : mbpoll_reads) {
    EXPECT_GE(RoundOf(read), mbpoll_last);
    mbpoll_last = RoundOf(read);
  }
  EXPECT_GT(Metric(http_port_, "kp36_rounds_total{result=\"completed\"}"), completed_before)
      << "the rounds stood still while masters read";
  EXPECT_EQ(Metric(http_port_, "kp36_rounds_total{result=\"abandoned\"}"), 0);
}

// No round yet, then trouble and stale (a maximum age of 3 s stands in for
// the 61 s boundary, which the in-process test moves a clock past): 0x0B
// from the boundary on, values again once a round completes.
TEST_F(ModbusServeTest, NoDataAndStaleAreRefusedUntilARoundCompletes) {
  Start(true, {"--modbus-max-age", "3"}, true);
  EXPECT_EQ(Mbpoll(modbus_port_, 1, 4, 10).exception, 0x0B) << "no round yet";
  const std::vector<Read> none = Pymodbus(python_, modbus_port_, 1, {{4, 10}});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].exception, 0x0B);
  EXPECT_GE(Metric(http_port_, Requests("03", "no_data")), 2);

  Silence(false);
  ASSERT_TRUE(Served()) << "no values after the unit answered";
  Silence(true);
  const auto silenced = Clock::now();
  // A failing line does not withhold a round younger than the boundary ...
  const Read trouble = Mbpoll(modbus_port_, 1, 4, 10);
  if (Clock::now() - silenced < 2s) {
    EXPECT_GE(RoundOf(trouble), 0) << "trouble: values still";
  }
  // ... and from the boundary on, nothing is served.
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(Mbpoll(modbus_port_, 1, 4, 10).exception, 0x0B) << "stale";
  EXPECT_GE(Metric(http_port_, Requests("03", "stale")), 1);
  Silence(false);
  ASSERT_TRUE(Served()) << "no values after recovery";
  EXPECT_GE(RoundOf(Mbpoll(modbus_port_, 1, 4, 10)), 0);
}

TEST_F(ModbusServeTest, UnknownUnitsOutsideAddressesAndWritesWithoutTheFlagAreRefused) {
  Start(false, {});
  int writes = 0;
  unit_->With([&](sim::UnitModel& unit, sim::FaultPlan&) { writes = unit.writes(); });
  EXPECT_EQ(Mbpoll(modbus_port_, 2, 4, 1).exception, 0x0B) << "unit 2";
  EXPECT_EQ(Mbpoll(modbus_port_, 1, 4093, 3).exception, 0x02) << "4094 is read by no window";
  EXPECT_EQ(Mbpoll(modbus_port_, 1, 0, 4).exception, 0x02);
  const std::vector<Read> reads = Pymodbus(python_, modbus_port_, 9, {{4, 1}});
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].exception, 0x0B);
  EXPECT_EQ(Pymodbus(python_, modbus_port_, 1, {{7460, 10}})[0].exception, 0x02);

  const Ran single =
      Shell("mbpoll -1 -0 -o 5 -p " + std::to_string(modbus_port_) + " -r 4245 127.0.0.1 287");
  EXPECT_NE(single.status, 0);
  EXPECT_NE(single.out.find("Illegal function"), std::string::npos) << single.out;
  const Ran many = Shell(python_ + " " + KP36_MODBUS_MASTER + " " + std::to_string(modbus_port_) +
                         " 1 write 4247 11 12 13");
  EXPECT_EQ(many.out, "exception 1\n");
  int writes_after = 0;
  unit_->With([&](sim::UnitModel& unit, sim::FaultPlan&) { writes_after = unit.writes(); });
  EXPECT_EQ(writes_after, writes) << "a refused write reached the unit";
  EXPECT_EQ(Metric(http_port_, Requests("06", "writes_off")), 1);
  EXPECT_EQ(Metric(http_port_, Requests("16", "writes_off")), 1);
  EXPECT_EQ(Metric(http_port_, Requests("03", "unknown_unit")), 2);
  EXPECT_EQ(Metric(http_port_, Requests("03", "illegal_address")), 3);
}

// With --modbus-writes: a 06 and a 16 reach the unit once each, between
// rounds (no round is cut short), answered with the echo; the next round
// shows them. A wrong echo is exception 0x04.
TEST_F(ModbusServeTest, WritesReachTheUnitOnceBetweenRoundsAndAWrongEchoIsRefused) {
  Start(false, {"--modbus-writes"});
  int writes = 0;
  unit_->With([&](sim::UnitModel& unit, sim::FaultPlan&) { writes = unit.writes(); });
  const Ran single =
      Shell("mbpoll -1 -0 -o 8 -p " + std::to_string(modbus_port_) + " -r 4245 127.0.0.1 287");
  EXPECT_EQ(single.status, 0) << single.out;
  EXPECT_NE(single.out.find("Written 1 references"), std::string::npos) << single.out;
  const Ran many = Shell(python_ + " " + KP36_MODBUS_MASTER + " " + std::to_string(modbus_port_) +
                         " 1 write 4247 11 12 13");
  EXPECT_EQ(many.out, "ok 4247 3\n");
  unit_->With([&](sim::UnitModel& unit, sim::FaultPlan&) {
    EXPECT_EQ(unit.writes(), writes + 2) << "each write reaches the unit once";
    EXPECT_EQ(unit.Get(4245), 287);
    EXPECT_EQ(unit.Get(4247), 11);
    EXPECT_EQ(unit.Get(4249), 13);
  });
  EXPECT_EQ(Metric(http_port_, "kp36_rounds_total{result=\"abandoned\"}"), 0)
      << "a write cut a round short";
  // The rounds after the writes read them back.
  const auto end = Clock::now() + 30s;
  Read back;
  while (Clock::now() < end) {
    back = Mbpoll(modbus_port_, 1, 4245, 6);
    if (back.registers.size() == 6 && back.registers[0] == 287 && back.registers[4] == 13) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(back.registers.size(), 6u);
  EXPECT_EQ(back.registers[0], 287);
  EXPECT_EQ(back.registers[2], 11);
  EXPECT_EQ(back.registers[4], 13);

  // Echoes that show another value, or name another register: only
  // echoes are spoiled, reads answer as ever.
  int sent = writes + 2;
  for (const sim::Fault fault : {sim::Fault::kBadEcho, sim::Fault::kOtherRegister}) {
    unit_->With([&](sim::UnitModel&, sim::FaultPlan& plan) {
      plan = sim::FaultPlan();
      sim::FaultRule spoil;
      spoil.fault = fault;
      spoil.probability = 1.0;
      plan.Add(spoil);
    });
    const Ran wrong =
        Shell("mbpoll -1 -0 -o 8 -p " + std::to_string(modbus_port_) + " -r 4245 127.0.0.1 290");
    EXPECT_NE(wrong.status, 0) << sim::FaultName(fault);
    EXPECT_NE(wrong.out.find("Slave device or server failure"), std::string::npos)
        << sim::FaultName(fault) << ": " << wrong.out;
    unit_->With([&](sim::UnitModel& unit, sim::FaultPlan&) {
      EXPECT_EQ(unit.writes(), ++sent) << sim::FaultName(fault) << ": not sent once";
    });
  }
  EXPECT_EQ(Metric(http_port_, Requests("06", "ok")), 1);
  EXPECT_EQ(Metric(http_port_, Requests("16", "ok")), 1);
  EXPECT_EQ(Metric(http_port_, Requests("06", "wrong_echo")), 2);
}

// A write whose echo never comes: 0x0B, and the write was still sent once
// (the unit may have carried it out). The turns are 10 s apart, so that the
// line is idle when the write comes and its request number is known.
TEST_F(ModbusServeTest, AWriteWithoutAnEchoIsRefusedAsNoAnswer) {
  Start(false, {"--modbus-writes", "--interval", "10"});
  const double completed = Metric(http_port_, "kp36_rounds_total{result=\"completed\"}");
  const auto end = Clock::now() + 30s;
  while (Metric(http_port_, "kp36_rounds_total{result=\"completed\"}") == completed) {
    ASSERT_LT(Clock::now(), end) << "no next round";
    std::this_thread::sleep_for(20ms);
  }
  int writes = 0;
  unit_->With([&](sim::UnitModel& unit, sim::FaultPlan& plan) {
    writes = unit.writes();
    sim::FaultRule silent;  // the next request, the write: carried out, never answered
    silent.fault = sim::Fault::kNoAnswer;
    silent.requests = {plan.requests_seen() + 1};
    plan.Add(silent);
  });
  const Ran write =
      Shell("mbpoll -1 -0 -o 8 -p " + std::to_string(modbus_port_) + " -r 4245 127.0.0.1 291");
  EXPECT_NE(write.status, 0);
  EXPECT_NE(write.out.find("Target device failed to respond"), std::string::npos) << write.out;
  unit_->With([&](sim::UnitModel& unit, sim::FaultPlan&) {
    EXPECT_EQ(unit.writes(), writes + 1) << "sent once, never again";
    EXPECT_EQ(unit.Get(4245), 291);
  });
  EXPECT_EQ(Metric(http_port_, Requests("06", "no_echo")), 1);
}

}  // namespace
