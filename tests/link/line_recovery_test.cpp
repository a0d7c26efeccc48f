// The link's recovery over a scripted byte line with a clock moved by hand:
// the device polls through the bench host, and the unit at the other end of
// the line repeats itself, shares its address with a second unit, answers
// out of order, stalls, is busy on the probe or sits behind a line that
// echoes each request. Every round that completes holds in each window that
// window's registers of that round; a round may be abandoned, never wrongly
// completed. No pseudo-terminal and no sleeping: the cases run in
// milliseconds and exactly alike on every machine.
#include "link/line_recovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "device/kp36hw7260.h"
#include "link/framed_link.h"
#include "sim/unit_model.h"
#include "sim/unit_responder.h"
#include "testkit/recording_observer.h"
#include "testkit/scripted_line.h"
#include "testkit/unit_record.h"
#include "unit/read_windows.h"
#include "wire/codec.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr unsigned int kDataId = 36;
constexpr std::uint8_t kSlave = 7;
constexpr int kTimeoutMs = 200;
constexpr int kByteTimeoutMs = 20;
constexpr long kCharacterUs = 1042;  // 9600 8N1
constexpr int kRounds = 6;

// What the unit does wrong.
enum class Fault {
  kNone,
  kRepeat,          // window 5's answer comes once more, `ms` after it ended
  kSecondUnit,      // another unit on the address answers every read `ms` after it
  kLateAfterProbe,  // window 5 unanswered (odd rounds); its answer (the round
                    // before's) comes `factor` timeouts after the probe's answer,
                    // the retry's slowly
  kLateAfterRead,   // the same, `factor` timeouts after the read itself
  kStall,           // the unit hears nothing for `ms` from window 5 on, then
                    // answers all it heard in turn
  kBusyProbe,       // window 5 unanswered (odd rounds); the next `count` probes of
                    // round 1 answered busy
  kEcho,            // the line hands back each request as it goes out
};

struct FaultCase {
  const char* name;
  Fault fault;
  double amount;      // ms, or timeouts for the late answers, or probes
  bool paced;         // characters take their time at 9600 baud (else: none)
  int pause_ms;       // the link's pause_ms
  bool echo_setting;  // the link's echo
  int retries;
  bool all_complete;  // every round must complete
  const char* error;  // what every error line holds, when rounds fail
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

constexpr int kFaultWindow = 5;  // registers 252-287

bool IsWindow(const Bytes& pdu, int index) {
  const kp36::ReadWindow& window = kp36::kReadWindows[static_cast<std::size_t>(index)];
  return pdu.size() == 5 && pdu[0] == kp36::modbus::kReadHoldingRegisters &&
         kp36::wire::Word(pdu.data() + 1) == window.first_register &&
         kp36::wire::Word(pdu.data() + 3) == window.count;
}

class ScriptedRound : public ::testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override {
    const FaultCase& c = GetParam();
    line_.emplace(c.paced ? kCharacterUs : 0);
    Json::Value modbus;
    modbus["port"] = "/dev/scripted";
    modbus["slave"] = kSlave;
    modbus["timeout_ms"] = kTimeoutMs;
    modbus["byte_timeout_ms"] = kByteTimeoutMs;
    modbus["retries"] = c.retries;
    modbus["pause_ms"] = c.pause_ms;
    modbus["echo"] = c.echo_setting;
    Json::Value settings;
    settings["modbus"] = modbus;
    ASSERT_TRUE(host_.Attach(device_, kDataId, settings));
    const kp36::link::ModbusSettingsReading& reading = host_.transport_settings(device_);
    ASSERT_TRUE(reading.ok()) << reading.error;
    link_.Attach(&*line_, reading.settings);
    line_->SetScript([this](kp36::testing::ScriptedLine& line, const Bytes& frame,
                            Clock::time_point end) { Hear(line, frame, end); });
  }

  Clock::duration Timeout() const { return milliseconds(kTimeoutMs); }
  Clock::duration Timeouts(double factor) const {
    return microseconds(static_cast<long>(factor * 1000 * kTimeoutMs));
  }
  Clock::duration Characters(std::size_t n) const {
    return static_cast<long>(n) * microseconds(GetParam().paced ? kCharacterUs : 0);
  }
  // How long the unit takes before it answers.
  Clock::duration Turnaround() const { return milliseconds(GetParam().paced ? 3 : 1); }

  // `frame` goes on the line from `begin`.
  void Send(kp36::testing::ScriptedLine& line, Clock::time_point begin, const Bytes& frame) {
    line.Arrive(begin + Characters(frame.size() > 0 ? frame.size() - 1 : 0), frame);
    busy_until_ = std::max(busy_until_, begin + Characters(frame.size()));
  }

  Bytes AnswerOf(sim::UnitModel& unit, const Bytes& frame) {
    sim::UnitResponder responder(unit, kSlave, sim::Framing::kRtu);
    return responder.Respond(frame.data(), frame.size()).frame;
  }

  // The unit (and what else is on the line) hears a request that ended at `end`.
  void Hear(kp36::testing::ScriptedLine& line, const Bytes& frame, Clock::time_point end) {
    const FaultCase& c = GetParam();
    if (c.fault == Fault::kEcho) Send(line, end - Characters(frame.size()), frame);
    const std::optional<kp36::wire::Adu> adu =
        kp36::wire::ParseRtuFrame(frame.data(), frame.size());
    if (!adu || adu->address != kSlave) return;
    const bool probe = kp36::link::IsProbe(adu->pdu);
    probes_ += probe ? 1 : 0;
    // On a pseudo-terminal what the units send queues up; on a real bus
    // they do not listen before they talk, so what two send at once is
    // mixed on the wire.
    const Clock::time_point begin = (c.paced ? end : std::max(end, busy_until_)) + Turnaround();

    if (c.fault == Fault::kStall) {
      if (stall_end_ == Clock::time_point() && IsWindow(adu->pdu, kFaultWindow)) {
        stall_end_ = end + milliseconds(static_cast<int>(c.amount));
        busy_until_ = stall_end_;
      }
      if (end < stall_end_) {
        // Heard now, answered in turn once the stall is over.
        Send(line, busy_until_ + Turnaround(), AnswerOf(unit_, frame));
        return;
      }
    }
    const bool fault_window = IsWindow(adu->pdu, kFaultWindow);
    if ((c.fault == Fault::kLateAfterProbe || c.fault == Fault::kLateAfterRead ||
         c.fault == Fault::kBusyProbe) &&
        fault_window && !held_ && !faulted_this_round_ && round_ % 2 == 1) {
      faulted_this_round_ = true;
      held_ = AnswerOf(before_, frame);  // the values of the round before
      held_end_ = end;
      if (c.fault == Fault::kLateAfterRead) {
        Send(line, end + Timeouts(c.amount), *held_);
        held_.reset();
      }
      if (c.fault == Fault::kBusyProbe) {
        held_.reset();
        busy_probes_left_ = round_ == 1 ? static_cast<int>(c.amount) : 0;
      }
      slow_retry_ = c.fault != Fault::kBusyProbe;
      return;
    }
    if (probe && busy_probes_left_ > 0) {
      --busy_probes_left_;
      Send(line, begin,
           kp36::wire::RtuFrame(kSlave,
                                {kp36::modbus::kReadHoldingRegisters | kp36::modbus::kExceptionBit,
                                 kp36::modbus::kServerDeviceBusy}));
      return;
    }
    const Bytes answer = AnswerOf(unit_, frame);
    if (fault_window && slow_retry_ && !probe) {
      // The retry is answered slowly.
      slow_retry_ = false;
      Send(line, begin + Timeout() / 2, answer);
      return;
    }
    Send(line, begin, answer);
    const Clock::time_point answer_end = begin + Characters(answer.size());
    if (probe && held_ && c.fault == Fault::kLateAfterProbe) {
      Send(line, answer_end + Timeouts(c.amount), *held_);
      held_.reset();
    }
    if (c.fault == Fault::kRepeat && fault_window) {
      Send(line, answer_end + milliseconds(static_cast<int>(c.amount)), answer);
    }
    if (c.fault == Fault::kSecondUnit && !probe) {
      Send(line, answer_end + milliseconds(static_cast<int>(c.amount)), AnswerOf(other_, frame));
    }
  }

  // Polls kRounds rounds, the unit's registers changing before each.
  void PollRounds() {
    for (round_ = 1; round_ <= kRounds; ++round_) {
      before_ = unit_;
      kp36::testing::SaltUnit(unit_, round_);
      kp36::testing::SaltUnit(other_, 1000 + round_);
      faulted_this_round_ = false;
      observer_.Clear();
      const bool completed = host_.PollRound(device_);
      if (completed) {
        ++completed_;
        ASSERT_EQ(observer_.sent.size(), 1u);
        EXPECT_EQ(kp36::testing::RegisterDifference(observer_.sent[0].bytes,
                                                    kp36::testing::RecordOf(unit_)),
                  "")
            << "round " << round_ << " completed with registers of another round or window";
      } else {
        ASSERT_FALSE(observer_.errors.empty()) << "round " << round_;
        errors_.push_back(observer_.errors[0]);
      }
    }
  }

  std::optional<kp36::testing::ScriptedLine> line_;
  kp36::link::FramedLink link_;
  bench::RecordingObserver observer_;
  bench::BenchHost host_{&observer_, &link_};
  KP36HW7260 device_;
  sim::UnitModel unit_;    // the unit's registers this round
  sim::UnitModel before_;  // and the round before
  sim::UnitModel other_;   // the second unit's

  int round_ = 0;
  int completed_ = 0;
  int probes_ = 0;
  std::vector<std::string> errors_;
  Clock::time_point busy_until_;  // the unit is still sending until then
  std::optional<Bytes> held_;     // an answer held back
  Clock::time_point held_end_;
  bool faulted_this_round_ = false;
  bool slow_retry_ = false;
  int busy_probes_left_ = 0;
  Clock::time_point stall_end_;
};

TEST_P(ScriptedRound, CompletesOnlyWithTheRoundsOwnRegisters) {
  const FaultCase& c = GetParam();
  PollRounds();
  std::string lines;
  for (const std::string& error : errors_) lines += "\n  " + error;
  if (c.all_complete) {
    EXPECT_EQ(completed_, kRounds) << lines;
  } else {
    // Every round meets the second unit or the echo; the other faults leave
    // rounds that must complete.
    const bool every_round = c.fault == Fault::kSecondUnit || c.fault == Fault::kEcho;
    EXPECT_GE(completed_, every_round ? 0 : 1) << lines;
  }
  for (const std::string& error : errors_) {
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(error.find("answer of wrong length"), std::string::npos)
        << "a stale answer was taken for another request: " << error;
  }
  if (c.fault == Fault::kSecondUnit) {
    EXPECT_EQ(completed_, 0) << "the second unit went unseen";
  }
}

// Lateness in timeouts, repetition in ms.
INSTANTIATE_TEST_SUITE_P(
    Faults, ScriptedRound,
    ::testing::Values(
        FaultCase{"repeat_2ms", Fault::kRepeat, 2, false, 0, false, 1, true, ""},
        FaultCase{"repeat_2ms_paced", Fault::kRepeat, 2, true, 0, false, 1, true, ""},
        FaultCase{"repeat_2ms_pause", Fault::kRepeat, 2, false, 5, false, 1, true, ""},
        FaultCase{"repeat_20ms", Fault::kRepeat, 20, false, 0, false, 1, false, "window"},
        FaultCase{"repeat_20ms_paced", Fault::kRepeat, 20, true, 0, false, 1, false, "window"},
        FaultCase{"repeat_20ms_pause", Fault::kRepeat, 20, false, 5, false, 1, false, "window"},
        FaultCase{"repeat_20ms_pause_paced", Fault::kRepeat, 20, true, 5, false, 1, false,
                  "window"},
        FaultCase{"second_unit_2ms", Fault::kSecondUnit, 2, false, 0, false, 1, false,
                  "a second unit on address 7"},
        FaultCase{"second_unit_2ms_paced", Fault::kSecondUnit, 2, true, 0, false, 1, false,
                  "a second unit on address 7"},
        FaultCase{"late_100_after_probe", Fault::kLateAfterProbe, 1.0, false, 0, false, 1, false,
                  "window 5 (registers 252-287): no answer within 200 ms"},
        FaultCase{"late_105_after_probe", Fault::kLateAfterProbe, 1.05, false, 0, false, 1, false,
                  "window 5 (registers 252-287): no answer within 200 ms"},
        FaultCase{"late_110_after_probe", Fault::kLateAfterProbe, 1.1, false, 0, false, 1, false,
                  "window 5 (registers 252-287): no answer within 200 ms"},
        FaultCase{"late_110_after_probe_paced", Fault::kLateAfterProbe, 1.1, true, 0, false, 1,
                  false, "window 5 (registers 252-287): no answer within 200 ms"},
        FaultCase{"late_105_no_retry", Fault::kLateAfterProbe, 1.05, false, 0, false, 0, false,
                  "window 5 (registers 252-287): no answer within 200 ms"},
        FaultCase{"late_105_after_read", Fault::kLateAfterRead, 1.05, false, 0, false, 1, false,
                  "window 5 (registers 252-287): no answer within 200 ms"},
        FaultCase{"stall_2500ms", Fault::kStall, 2500, false, 0, false, 1, false,
                  "window 5 (registers 252-287): no answer within 200 ms"},
        FaultCase{"busy_probe", Fault::kBusyProbe, 2, false, 0, false, 1, true, ""},
        FaultCase{"busy_probe_throughout", Fault::kBusyProbe, 12, false, 0, false, 1, false,
                  "window 5 (registers 252-287): no answer within 200 ms; then busy (exception "
                  "6) to the resynchronising read"},
        FaultCase{"echo_set", Fault::kEcho, 0, false, 0, true, 1, true, ""},
        FaultCase{"echo_set_paced", Fault::kEcho, 0, true, 0, true, 1, true, ""},
        FaultCase{"echo_unset", Fault::kEcho, 0, false, 0, false, 1, false,
                  "the line echoes the request: set echo"},
        FaultCase{"echo_unset_paced", Fault::kEcho, 0, true, 0, false, 1, true, ""}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The link alone over the scripted line, the unit a function of the request.
class ScriptedLink : public ::testing::Test {
 protected:
  void Open(int retries, int busy_retries, int deadline_ms) {
    kp36::link::ModbusSettings settings;
    settings.port = "/dev/scripted";
    settings.slave = kSlave;
    settings.timeout_ms = kTimeoutMs;
    settings.byte_timeout_ms = kByteTimeoutMs;
    settings.retries = retries;
    settings.busy_retries = busy_retries;
    settings.round_deadline_ms = deadline_ms;
    link_.Attach(&line_, settings);
  }
  // Every frame sent with `function`.
  int Sent(std::uint8_t function) const {
    int n = 0;
    for (const Bytes& frame : line_.sent()) n += frame.size() > 1 && frame[1] == function ? 1 : 0;
    return n;
  }
  static Bytes Busy(std::uint8_t function) {
    return kp36::wire::RtuFrame(kSlave,
                                {static_cast<std::uint8_t>(function | kp36::modbus::kExceptionBit),
                                 kp36::modbus::kServerDeviceBusy});
  }

  kp36::testing::ScriptedLine line_{0};
  kp36::link::FramedLink link_;
};

// A transmitter reported empty late, well after the request's time at the
// baud (on a busy machine the thread that waits for it is kept from
// running): the unit's answer may have come meanwhile. It is the answer;
// only the line's echo of the request, where it leads, is dropped.
TEST(LateEmptyTransmitter, AnswerThatCameMeanwhileIsKept) {
  constexpr long kReportedLateUs = 1000;  // per character, where 115200 baud takes 87
  for (const bool echo : {false, true}) {
    SCOPED_TRACE(echo ? "echo first" : "no echo");
    kp36::testing::ScriptedLine line(kReportedLateUs);
    kp36::link::ModbusSettings settings;
    settings.port = "/dev/scripted";
    settings.slave = kSlave;
    settings.baud = 115200;
    settings.timeout_ms = kTimeoutMs;
    settings.byte_timeout_ms = kByteTimeoutMs;
    settings.retries = 0;
    kp36::link::FramedLink link;
    link.Attach(&line, settings);
    sim::UnitModel unit;
    unit.Set(252, 0x1234);
    // The echo ends as the request's last character has gone out; the
    // answer (one register: seven characters, spread back from its end)
    // has come whole by the time the transmitter is reported empty.
    line.SetScript([&](kp36::testing::ScriptedLine& l, const Bytes& frame, Clock::time_point end) {
      const Clock::time_point out =
          end - microseconds(kReportedLateUs * frame.size()) + microseconds(87 * frame.size());
      if (echo) l.Arrive(out, frame);
      sim::UnitResponder responder(unit, kSlave, sim::Framing::kRtu);
      l.Arrive(end, responder.Respond(frame.data(), frame.size()).frame);
    });
    Bytes answer;
    std::string error;
    ASSERT_EQ(link.Transact(kp36::wire::ReadRequest(252, 1), answer, error),
              kp36::link::LinkStatus::kOk)
        << error;
    ASSERT_EQ(answer.size(), 2u + 2);
    EXPECT_EQ(kp36::wire::Word(answer.data() + 2), 0x1234);
    EXPECT_EQ(line.unread(), 0u);
  }
}

// A write that went unanswered may have been carried out: it is not sent
// again, whatever `retries` says. A busy unit carried nothing out: then it is.
TEST_F(ScriptedLink, WriteIsSentOnceAtRetriesThreeUnlessTheUnitIsBusy) {
  Open(3, 3, 0);
  const Bytes write = {kp36::modbus::kWriteSingleRegister, 0x10, 0x95, 0x01, 0x1F};
  bool busy_once = false;
  line_.SetScript(
      [&](kp36::testing::ScriptedLine& line, const Bytes& frame, Clock::time_point end) {
        if (frame[1] == kp36::modbus::kReadHoldingRegisters) {  // the probe
          const auto adu = kp36::wire::ParseRtuFrame(frame.data(), frame.size());
          const int count = kp36::wire::Word(adu->pdu.data() + 3);
          Bytes pdu = {kp36::modbus::kReadHoldingRegisters, static_cast<std::uint8_t>(2 * count)};
          pdu.resize(pdu.size() + 2 * static_cast<std::size_t>(count));
          line.Arrive(end + milliseconds(1), kp36::wire::RtuFrame(kSlave, pdu));
        } else if (busy_once) {
          busy_once = false;
          line.Arrive(end + milliseconds(1), Busy(frame[1]));
        }
      });
  Bytes answer;
  std::string error;
  EXPECT_EQ(link_.Transact(write, answer, error), kp36::link::LinkStatus::kTimeout);
  EXPECT_EQ(Sent(kp36::modbus::kWriteSingleRegister), 1) << error;
  EXPECT_EQ(error.rfind("the write of register 4245: no answer within 200 ms", 0), 0u) << error;

  busy_once = true;
  EXPECT_EQ(link_.Transact(write, answer, error), kp36::link::LinkStatus::kTimeout);
  EXPECT_EQ(Sent(kp36::modbus::kWriteSingleRegister), 3) << "a busy answer resends the write";
}

// A unit busy for good under a deadline: the line says once that the round
// ended at its deadline, which request was waiting and why.
TEST_F(ScriptedLink, DeadlineLineNamesTheRequestWaitingAndItsCauseOnce) {
  Open(1, 100, 3000);
  line_.SetScript([](kp36::testing::ScriptedLine& line, const Bytes& frame, Clock::time_point end) {
    line.Arrive(end + milliseconds(2), Busy(frame[1]));
  });
  link_.BeforeRound();
  Bytes answer;
  std::string error;
  const Bytes window5 = kp36::wire::ReadRequest(252, 36);
  EXPECT_NE(link_.Transact(window5, answer, error), kp36::link::LinkStatus::kOk);
  EXPECT_EQ(error,
            "round abandoned at its deadline of 3000 ms, after 0 answers, waiting for window 5 "
            "(registers 252-287): busy (exception 6)");
}

// The first failure of a run of errors leads every line until the line is
// back in step: a unit that answers nothing, then only busy to the probes.
TEST_F(ScriptedLink, FirstFailureLeadsUntilTheLineIsBackInStep) {
  Open(0, 0, 0);
  int probes_busy = 8;
  line_.SetScript(
      [&](kp36::testing::ScriptedLine& line, const Bytes& frame, Clock::time_point end) {
        const auto adu = kp36::wire::ParseRtuFrame(frame.data(), frame.size());
        if (!kp36::link::IsProbe(adu->pdu)) return;
        if (probes_busy-- > 0) line.Arrive(end + milliseconds(1), Busy(frame[1]));
      });
  Bytes answer;
  std::string first;
  std::string second;
  link_.Transact(kp36::wire::ReadRequest(252, 36), answer, first);
  link_.Transact(kp36::wire::ReadRequest(4, 70), answer, second);
  EXPECT_EQ(first,
            "window 5 (registers 252-287): no answer within 200 ms; then busy (exception 6) to the "
            "resynchronising read: the line is not back in step");
  EXPECT_EQ(second, first +
                        "; then window 0 (registers 4-73) not sent: the line is still not "
                        "back in step");
  EXPECT_FALSE(link_.in_step());
}

// With nothing to follow, a read that goes unanswered is told after its
// timeout: no probe, no resend. A damaged answer is still read again once
// the line is back in step. A request that comes after all is sent only
// once a probe has brought the line back.
TEST_F(ScriptedLink, NothingToFollowSendsNoProbeUntilTheNextRequest) {
  Open(1, 0, 0);
  link_.SetNothingFollows(true);
  bool answer_reads = false;
  bool damage_next = false;
  line_.SetScript(
      [&](kp36::testing::ScriptedLine& line, const Bytes& frame, Clock::time_point end) {
        const auto adu = kp36::wire::ParseRtuFrame(frame.data(), frame.size());
        if (!kp36::link::IsProbe(adu->pdu) && !answer_reads) return;
        const int count = kp36::wire::Word(adu->pdu.data() + 3);
        Bytes pdu = {kp36::modbus::kReadHoldingRegisters, static_cast<std::uint8_t>(2 * count)};
        pdu.resize(pdu.size() + 2 * static_cast<std::size_t>(count));
        Bytes answer = kp36::wire::RtuFrame(kSlave, pdu);
        if (damage_next && !kp36::link::IsProbe(adu->pdu)) {
          damage_next = false;
          answer.back() ^= 0xFF;
        }
        line.Arrive(end + milliseconds(1), answer);
      });
  const Bytes read = kp36::wire::ReadRequest(4245, 2);
  Bytes answer;
  std::string error;
  EXPECT_EQ(link_.Transact(read, answer, error), kp36::link::LinkStatus::kTimeout);
  EXPECT_EQ(error, "the read of registers 4245-4246: no answer within 200 ms");
  EXPECT_EQ(link_.probes_sent(), 0);
  EXPECT_EQ(Sent(kp36::modbus::kReadHoldingRegisters), 1) << "sent once, whatever retries says";
  EXPECT_FALSE(link_.in_step());

  answer_reads = true;
  damage_next = true;
  EXPECT_EQ(link_.Transact(read, answer, error), kp36::link::LinkStatus::kOk) << error;
  EXPECT_GE(link_.probes_sent(), 2) << "one before the request, one before it was sent again";
  EXPECT_EQ(link_.retries(kp36::link::RetryKind::kDamaged), 1);
  EXPECT_TRUE(link_.in_step());
}

}  // namespace
