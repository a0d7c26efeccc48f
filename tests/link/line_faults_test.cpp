// The device in the bench host against a unit that repeats itself, shares
// its address with a second unit, answers out of order, stalls, is busy, or
// sits behind a line that echoes each request: real Modbus frames through
// the virtual serial cable and the real link. The unit's every register
// tells its unit, round and address, so every stored record is checked
// window by window against an expectation of its own: each window must hold
// that window's registers of the round polled, of the unit polled. A round
// may be abandoned, never wrongly completed, and its error line names the
// first cause. LINE_FAULTS_VERBOSE=1 prints each round's outcome.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "link/modbus_settings.h"
#include "sim/faults.h"
#include "sim/register_pattern.h"
#include "sim/unit_servers.h"
#include "sim/virtual_cable.h"
#include "testkit/console.h"
#include "testkit/line_rig.h"
#include "unit/read_windows.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr unsigned int kDataId = 36;
constexpr std::uint8_t kSlave = 7;
constexpr int kUnit = 1;  // the pattern's unit; a second unit on the address tells kUnit + 1
constexpr int kTimeoutMs = 250;

// What the rounds of a case must come to.
enum class Outcome {
  kEveryRoundCompletes,
  kLastRoundCompletes,  // the fault's rounds may be abandoned; the line recovers
  kAnyRound,            // each round completes or is abandoned
  kNoRoundCompletes,
};

struct LineFaultCase {
  const char* label;
  std::vector<sim::FaultRule> rules;  // request numbers count from the first round's first
  int rounds = 2;
  Outcome outcome = Outcome::kEveryRoundCompletes;
  // In every abandoned round's line (the first failure of a run of
  // abandoned rounds), before any later stage of the recovery is named;
  // "" when no round need be abandoned.
  const char* first_cause = "";
  // What no abandoned round's line may say (a cause misnamed); "" none.
  const char* misnamed = "";
  int timeout_ms = kTimeoutMs;
  int retries = 0;
  int pause_ms = 0;
  bool echo = false;
  int busy_retries = -1;  // -1: the default
  int round_deadline_ms = 0;
};

void PrintTo(const LineFaultCase& c, std::ostream* os) { *os << c.label; }

sim::FaultRule At(sim::Fault fault, std::vector<int> requests, int ms = 0) {
  return {fault, std::move(requests), 0.0, ms};
}
sim::FaultRule Always(sim::Fault fault, int ms = 0) { return {fault, {}, 1.0, ms}; }
// Requests `first` to `last`, in both of the first two rounds (65 requests each).
sim::FaultRule InBothRounds(sim::Fault fault, int first, int last, int ms) {
  sim::FaultRule rule{fault, {}, 0.0, ms};
  for (int round = 0; round < 2; ++round) {
    for (int r = first; r <= last; ++r) rule.requests.push_back(round * 65 + r);
  }
  return rule;
}

// The register at record offset `offset`, as the record holds it (processor order).
std::uint16_t WordAt(const Bytes& record, std::size_t offset) {
  std::uint16_t word = 0;
  std::memcpy(&word, record.data() + offset, sizeof word);
  return word;
}

bool WindowHolds(const Bytes& record, const kp36::ReadWindow& at, const kp36::ReadWindow& from,
                 sim::PatternTag tag) {
  for (int i = 0; i < at.count; ++i) {
    const std::size_t offset = at.record_offset + 2u * static_cast<std::size_t>(i);
    if (WordAt(record, offset) != sim::PatternValue(tag, from.first_register + i)) return false;
  }
  return true;
}

// Windows are counted from 0, as the link's error lines count them.
std::string WindowName(std::size_t index) {
  const kp36::ReadWindow& w = kp36::kReadWindows[index];
  return "window " + std::to_string(index) + " (registers " + std::to_string(w.first_register) +
         "-" + std::to_string(w.last_register()) + ")";
}

// What a window that does not hold its own registers of `round` holds
// instead: another window's, another round's (up to `round`) or another
// unit's, or nothing of the pattern.
std::string WhatItHolds(const Bytes& record, std::size_t index, int round) {
  const kp36::ReadWindow& at = kp36::kReadWindows[index];
  for (int unit : {kUnit, kUnit + 1}) {
    for (int r = round; r >= 0; --r) {
      for (std::size_t from = 0; from < kp36::kReadWindows.size(); ++from) {
        if (kp36::kReadWindows[from].count != at.count) continue;
        if (WindowHolds(record, at, kp36::kReadWindows[from], {unit, r})) {
          return WindowName(index) + " holds " + WindowName(from) + " of unit " +
                 std::to_string(unit) + " round " + std::to_string(r);
        }
      }
    }
  }
  return WindowName(index) + " holds no window of a round";
}

// Every window of a record, each against its own registers of `round`:
// the first three that differ, and how many do.
std::string RecordDifference(const Bytes& record, int round) {
  if (record.size() != sizeof(KP36HW7260_Data_t)) return "a record of another size";
  std::string differences;
  int wrong = 0;
  for (std::size_t w = 0; w < kp36::kReadWindows.size(); ++w) {
    if (WindowHolds(record, kp36::kReadWindows[w], kp36::kReadWindows[w], {kUnit, round})) continue;
    if (++wrong <= 3)
      differences += (differences.empty() ? "" : "; ") + WhatItHolds(record, w, round);
  }
  if (wrong > 3) differences += "; " + std::to_string(wrong) + " windows in all";
  return differences;
}

// A stretch of text said twice in one line ("...: X: X").
std::string RepeatedText(const std::string& line) {
  constexpr std::size_t kStretch = 24;
  for (std::size_t at = 0; at + kStretch <= line.size(); ++at) {
    const std::string stretch = line.substr(at, kStretch);
    if (line.find(stretch, at + 1) != std::string::npos) return stretch;
  }
  return {};
}

// The stages of a recovery that come after the first cause, if at all.
constexpr const char* kLaterStages[] = {"not back in step", "resynchronising", "wrong length"};

class FaultyUnitOnTheCable : public ::testing::TestWithParam<LineFaultCase>,
                             protected kp36::testing::LineRig {
 protected:
  void SetUp() override {
    const LineFaultCase& c = GetParam();
    std::string error;
    cable_ = sim::VirtualCable::Open(0, error);
    ASSERT_TRUE(cable_) << error;
    sim::UnitModel unit;
    unit.set_pattern(sim::RegisterPattern{kUnit, 0, false});
    server_ = sim::UnitServer::StartRtu(cable_->unit_path(), {}, kSlave, unit, error);
    ASSERT_TRUE(server_) << error;
    server_->With([&](sim::UnitModel&, sim::FaultPlan& faults) {
      faults = sim::FaultPlan(7260);
      for (const sim::FaultRule& rule : c.rules) faults.Add(rule);
    });

    Json::Value modbus;
    modbus["port"] = cable_->master_path();
    modbus["slave"] = kSlave;
    modbus["timeout_ms"] = c.timeout_ms;
    modbus["byte_timeout_ms"] = 50;
    modbus["retries"] = c.retries;
    modbus["busy_retry_wait_ms"] = 50;
    if (c.pause_ms > 0) modbus["pause_ms"] = c.pause_ms;
    if (c.echo) modbus["echo"] = true;
    if (c.busy_retries >= 0) modbus["busy_retries"] = c.busy_retries;
    if (c.round_deadline_ms > 0) modbus["round_deadline_ms"] = c.round_deadline_ms;
    const kp36::link::ModbusSettingsReading reading = kp36::link::ReadModbusSettings(modbus);
    ASSERT_TRUE(reading.ok()) << reading.error;
    Json::Value settings;
    settings["modbus"] = modbus;
    ASSERT_TRUE(host_.Attach(device_, kDataId, settings));
    ASSERT_TRUE(link_.Open(host_.transport_settings(device_), error)) << error;
  }

  // One round against the unit in `round`; true when it completed.
  bool PollRound(int round) {
    server_->With([&](sim::UnitModel& unit, sim::FaultPlan&) {
      unit.set_pattern(sim::RegisterPattern{kUnit, round, false});
    });
    observer_.Clear();
    kp36::testing::StdoutCapture quiet;
    return host_.PollRound(device_);
  }

  void CheckCompleted(int round) {
    ASSERT_EQ(observer_.sent.size(), 1u) << "one forwarded record per completed round";
    ASSERT_EQ(observer_.history.size(), 1u) << "one stored record per completed round";
    EXPECT_EQ(RecordDifference(observer_.history[0], round), "") << "stored record";
    EXPECT_EQ(observer_.history[0], observer_.sent[0].bytes);
    EXPECT_TRUE(observer_.errors.empty()) << observer_.errors.front();
  }

  void CheckAbandoned() {
    const LineFaultCase& c = GetParam();
    EXPECT_TRUE(observer_.sent.empty()) << "an abandoned round forwarded a record";
    EXPECT_TRUE(observer_.history.empty()) << "an abandoned round stored a record";
    ASSERT_EQ(observer_.errors.size(), 1u) << "one line for the round";
    const std::string& line = observer_.errors[0];
    EXPECT_EQ(RepeatedText(line), "") << line;
    if (*c.misnamed != '\0') {
      EXPECT_EQ(line.find(c.misnamed), std::string::npos) << line;
    }
    if (*c.first_cause == '\0') return;
    const std::size_t cause = line.find(c.first_cause);
    ASSERT_NE(cause, std::string::npos) << "the first cause is not named: " << line;
    for (const char* later : kLaterStages) {
      EXPECT_TRUE(line.find(later) == std::string::npos || line.find(later) > cause)
          << "'" << later << "' before the first cause: " << line;
    }
  }
};

TEST_P(FaultyUnitOnTheCable, NoRoundIsWronglyCompleted) {
  const LineFaultCase& c = GetParam();
  int completed = 0;
  bool last_completed = false;
  for (int round = 1; round <= c.rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    last_completed = PollRound(round);
    if (getenv("LINE_FAULTS_VERBOSE") != nullptr) {
      std::fprintf(stderr, "round %d: %s\n", round,
                   last_completed ? "completed" : observer_.errors.front().c_str());
    }
    if (last_completed) {
      ++completed;
      CheckCompleted(round);
    } else {
      CheckAbandoned();
    }
  }
  switch (c.outcome) {
    case Outcome::kEveryRoundCompletes:
      EXPECT_EQ(completed, c.rounds);
      break;
    case Outcome::kLastRoundCompletes:
      EXPECT_TRUE(last_completed) << "the line did not recover";
      break;
    case Outcome::kAnyRound:
      break;
    case Outcome::kNoRoundCompletes:
      EXPECT_EQ(completed, 0);
      break;
  }
}

// The faults come in the second round, so that there is a last round's
// answer to send late: request 95 asks for its window 29 (registers
// 1116-1151, 36 like the windows around it), and after an error the link's
// probe is the next request. The repeats come in the first round.
const LineFaultCase kCases[] = {
    // The same answer again, 2 or 20 ms after the first; with and without a
    // pause before each request. At 2 ms it comes in the silence before the
    // next request and is dropped; at 20 ms it may follow a later answer
    // so closely that the link cannot tell which of the two was the answer,
    // and abandons the round.
    {"Repeat2ms", {At(sim::Fault::kRepeat, {5, 30}, 2)}, 2},
    {"Repeat20ms",
     {At(sim::Fault::kRepeat, {5, 30}, 20)},
     3,
     Outcome::kLastRoundCompletes,
     "another answer followed"},
    {"Repeat2msPause5",
     {At(sim::Fault::kRepeat, {5, 30}, 2)},
     2,
     Outcome::kEveryRoundCompletes,
     "",
     "",
     kTimeoutMs,
     0,
     5},
    {"Repeat20msPause5",
     {At(sim::Fault::kRepeat, {5, 30}, 20)},
     3,
     Outcome::kLastRoundCompletes,
     "another answer followed",
     "",
     kTimeoutMs,
     0,
     5},
    // A second unit on the address, answering 2 ms after the first with
    // registers of its own (windows 4-39, of 36 registers each, so that an
    // answer taken for the next window fits it): its answers are never stored.
    {"SecondUnit2ms", {InBothRounds(sim::Fault::kSecondUnit, 5, 40, 2)}, 2, Outcome::kAnyRound},
    // Window 29's answer 1.05 and 1.1 timeouts late with the last round's
    // values, the probe answered at once, the retry's answer slow.
    {"Late105AfterTheProbe",
     {At(sim::Fault::kLate, {95}, 262), At(sim::Fault::kDelay, {97}, 100)},
     3,
     Outcome::kLastRoundCompletes,
     "no answer",
     "",
     kTimeoutMs,
     1},
    {"Late110AfterTheProbe",
     {At(sim::Fault::kLate, {95}, 275), At(sim::Fault::kDelay, {97}, 100)},
     3,
     Outcome::kLastRoundCompletes,
     "no answer",
     "",
     kTimeoutMs,
     1},
    // The same without a retry: the late answer reaches the next round.
    {"Late105IntoTheNextRound",
     {At(sim::Fault::kLate, {95}, 262)},
     3,
     Outcome::kLastRoundCompletes,
     "no answer",
     "wrong length"},
    // Nothing for 2.5 s, then the requests of that time answered in order:
    // more probes go unanswered than the link has probe counts.
    {"Stall2500ms",
     {At(sim::Fault::kStall, {95}, 2500)},
     8,
     Outcome::kLastRoundCompletes,
     "no answer",
     "wrong length",
     150},
    // Window 29 unanswered, and the unit busy to the probes after it.
    {"BusyOnTheProbe",
     {At(sim::Fault::kNoAnswer, {95}), At(sim::Fault::kBusy, {96, 97, 98, 99, 100})},
     3,
     Outcome::kLastRoundCompletes,
     "no answer"},
    // Busy to every request until the round's deadline.
    {"BusyToEveryRequest",
     {Always(sim::Fault::kBusy)},
     1,
     Outcome::kNoRoundCompletes,
     "exception 6",
     "",
     kTimeoutMs,
     0,
     0,
     false,
     100,
     3000},
    // A line that echoes each request before the answer.
    {"EchoWithTheSetting",
     {Always(sim::Fault::kEcho)},
     2,
     Outcome::kEveryRoundCompletes,
     "",
     "",
     kTimeoutMs,
     0,
     0,
     true},
    {"EchoWithoutTheSetting",
     {Always(sim::Fault::kEcho)},
     1,
     Outcome::kNoRoundCompletes,
     "the line echoes the request: set echo"},
};

INSTANTIATE_TEST_SUITE_P(Faults, FaultyUnitOnTheCable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
