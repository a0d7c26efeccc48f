// The device on a faulty line, for a thousand rounds and more: the bench
// host polls the simulated unit across the virtual serial cable (unpaced),
// libmodbus at both ends, while the unit's registers change before every
// round and the unit spoils answers of every kind, including one outage long
// enough for the data to go stale.
//
// What must hold, round by round: a completed round forwards and stores
// exactly the registers the unit had for that round; an abandoned round
// forwards nothing and reports one error that says what the line brought;
// the record after every round, and the document asked for at a random
// answer of a third of the rounds and after every abandoned one, are always
// the last forwarded record (its decode, under its own time), whatever the
// round under way has received; a late answer is
// never taken for another; value queries tell "not ready", "not supported"
// and "stale" at the right ages; and the memory in use stays flat. A good
// round abandoned only because the machine handed an answer over after its
// deadline (the cable's and the unit's times show when) is the machine's,
// not the line's; a good answer handed over in time and not taken fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_host.h"
#include "device/kp36hw7260.h"
#include "host/types.h"
#include "link/libmodbus_link.h"
#include "sim/faults.h"
#include "sim/register_map.h"
#include "sim/unit_servers.h"
#include "sim/virtual_cable.h"
#include "testkit/answer_timeline.h"
#include "testkit/console.h"
#include "testkit/document_check.h"
#include "testkit/line_rig.h"
#include "testkit/recording_observer.h"
#include "testkit/value_query.h"
#include "tests/support/device_fixture.h"
#include "unit/read_windows.h"

// Sanitizers hold freed blocks back in a quarantine (AddressSanitizer: up
// to 256 MiB), so there the resident size grows with every allocation and
// says nothing; the heap bytes in use are the measure in such builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KP36_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KP36_SANITIZED_HEAP 1
#endif
#endif
#ifdef KP36_SANITIZED_HEAP
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using kp36::testing::ManualClock;
using Bytes = std::vector<std::uint8_t>;

constexpr unsigned int kDataId = 36;
constexpr std::uint8_t kSlave = 7;
constexpr int kRecordKind = 5156;
constexpr std::size_t kRecordBytes = sizeof(KP36HW7260_Data_t);
constexpr std::size_t kRegistersBegin = 4;  // record bytes 4-4191 come from the unit
constexpr std::size_t kRegistersEnd = kRecordBytes - sizeof(TTime);
constexpr int kReadsPerRound = 65;

// Faults must cost little time: a short response timeout. Late answers come
// 1.5, 2.2 and 3 response timeouts after their request, while the probes
// that the link sends after the error listen (four of them, a timeout each),
// so each must be discarded and named, never taken for the next answer (the
// latest leaves 200 ms to spare for a loaded machine); and 7 timeouts after
// it, when those probes have given up: then the rounds after it hold back
// their requests until the line is back in step.
constexpr int kTimeoutMs = 100;
constexpr int kByteTimeoutMs = 50;
constexpr int kProbesListenMs = 4 * kTimeoutMs;
constexpr std::array<int, 4> kLateMs = {150, 220, 300, 700};
constexpr int kBeyondTheProbesMs = 700;
// (Trickled answers and the round deadline are in the link tests: a
// deadline short enough for a trickle to pass it within this soak's byte
// timeout would also cut short good rounds on a loaded machine.)

// How long the soak may run: a round count and a wall-clock budget, and the
// fewest rounds that count as a soak. The outage lies well inside them.
constexpr int kRounds = 1100;
constexpr int kMinRounds = 1000;
constexpr auto kBudget = std::chrono::seconds(480);
constexpr int kOutageFirst = 501;
constexpr int kOutageRounds = 70;  // one clock second a round: past the 61-second stale boundary
constexpr int kWarmUpRound = 50;   // memory in use is measured from here on
constexpr long kMaxGrowthBytes = 8L << 20;
constexpr std::uint32_t kSeed = 7260;

// The stale boundary of value queries, in seconds since the last completion.
constexpr long kStaleAge = 61;

// The faults, in turn. A repeated answer (at once, or 1 ms after the first,
// within the frame gap the link keeps silent before the next request) and
// noise after an answer leave the answer itself good: those rounds complete;
// a repeat that comes late enough to meet the next request leaves two
// answers for it, and that round may be abandoned, naming them. An answer
// out of order comes 1.5 timeouts late with the last round's values, half a
// timeout after the probe that follows its timeout has been answered at
// once: it must be dropped, not taken into the next round.
constexpr std::array<sim::Fault, 12> kFaultKinds = {
    sim::Fault::kNoAnswer, sim::Fault::kBadCrc,    sim::Fault::kCutShort, sim::Fault::kException,
    sim::Fault::kDelay,    sim::Fault::kDelayDrop, sim::Fault::kGarbage,  sim::Fault::kBigCount,
    sim::Fault::kTwice,    sim::Fault::kNoise,     sim::Fault::kRepeat,   sim::Fault::kLate};
constexpr int kOutOfOrderMs = 150;  // of the 100 ms timeout below
constexpr int kRepeatMs = 1;        // within the 1.75 ms frame gap at the soak's nominal speed

bool Abandons(sim::Fault fault) {
  return fault != sim::Fault::kNone && fault != sim::Fault::kTwice && fault != sim::Fault::kNoise &&
         fault != sim::Fault::kRepeat;
}

bool IsLate(sim::Fault fault) {
  return fault == sim::Fault::kDelay || fault == sim::Fault::kDelayDrop;
}

static_assert(kTimeoutMs == 100, "the reported texts below name the timeout");
static_assert(kLateMs.front() > kTimeoutMs &&
                  kLateMs[kLateMs.size() - 2] + 2 * kTimeoutMs <= kTimeoutMs + kProbesListenMs,
              "late answers come after the timeout, while the link's probes listen");
static_assert(kBeyondTheProbesMs == kLateMs.back() &&
                  kBeyondTheProbesMs >= kTimeoutMs + kProbesListenMs + 2 * kTimeoutMs,
              "the latest comes after the probes have given up");

// Whether the rounds after this one may find the line out of step.
bool LeavesTheLineOutOfStep(sim::Fault fault, int late_ms) {
  return IsLate(fault) && late_ms == kBeyondTheProbesMs;
}

// How many rounds after one that leaves the line out of step get no fault:
// their probes (and those of the round before) are requests of the unit
// too, which would move a fault to another answer.
constexpr int kSettlingRounds = 3;

std::size_t KindIndex(sim::Fault fault) {
  std::size_t k = 0;
  while (k + 1 < kFaultKinds.size() && kFaultKinds[k] != fault) ++k;
  return k;
}

std::size_t LateIndex(int late_ms) {
  std::size_t k = 0;
  while (k + 1 < kLateMs.size() && kLateMs[k] != late_ms) ++k;
  return k;
}

// What one round does to the line.
struct RoundPlan {
  sim::Fault fault = sim::Fault::kNone;
  int answer = 0;   // the answer of the round (1-65) that goes wrong
  int late_ms = 0;  // how late a late answer comes
  bool outage = false;
  int document_at = 0;  // after which answer (1-65) the document is asked for; 0: not
};

// What the host reports for the fault at an answer of `registers`
// registers (an RTU frame of 5 + 2 x registers bytes): the whole line, or
// for a late answer its beginning (the time follows).
struct Report {
  std::string error;
  bool ends_in_a_time = false;
  bool begins_only = false;  // the line begins with `error`; what follows is the recovery's
};

Report ExpectedReport(sim::Fault fault, int registers) {
  const int frame = 5 + 2 * registers;
  const auto incomplete = [](int got, int of) {
    return "incomplete answer: " + std::to_string(got) + " of " + std::to_string(of) + " bytes";
  };
  switch (fault) {
    case sim::Fault::kBadCrc:
      return {"CRC error"};
    case sim::Fault::kCutShort:
      return {incomplete(frame / 2, frame)};
    case sim::Fault::kBigCount:
      return {incomplete(frame, frame + 2)};
    case sim::Fault::kException:
      return {"exception 4"};
    case sim::Fault::kGarbage:
      return {"not a Modbus frame: 9 bytes (3a 30 37 30 33 0d 0a ff 00)"};
    case sim::Fault::kDelay:
    case sim::Fault::kDelayDrop:
      return {"no answer within 100 ms; discarded " + std::to_string(frame) + " bytes that came ",
              true};
    case sim::Fault::kLate:
      return {"no answer within 100 ms", false, true};
    default:
      return {"no answer within 100 ms"};
  }
}

// What the host reports for a round of the outage: the first one's request
// goes unanswered, and so do its probes; the later ones' requests are not
// sent, the line being still out of step, and their lines begin with the
// first failure of the run.
constexpr const char* kOutOfStep =
    "no answer to the resynchronising read: the line is not back in step";
constexpr const char* kHeldBack =
    " not sent: ";  // "...; then window 0 (registers 4-73) not sent: "
constexpr const char* kNoAnswer = "no answer within 100 ms";
const std::string kNoAnswerOutOfStep = std::string(kNoAnswer) + "; then " + kOutOfStep;

Report OutageReport(bool first) { return {kNoAnswerOutOfStep, false, !first}; }

// A failed request's line begins with its window ("window 16 (registers
// 648-683): "); the cause follows. The cause alone, that window checked.
std::string CauseAfterWindow(const std::string& error, int answer) {
  const kp36::ReadWindow& w = kp36::kReadWindows[static_cast<std::size_t>(answer - 1)];
  const std::string registers = w.count == 1 ? "register " + std::to_string(w.first_register)
                                             : "registers " + std::to_string(w.first_register) +
                                                   "-" + std::to_string(w.last_register());
  const std::string prefix = "window " + std::to_string(answer - 1) + " (" + registers + "): ";
  return error.rfind(prefix, 0) == 0 ? error.substr(prefix.size()) : error;
}

// The milliseconds in "... bytes that came N ms after the request ...".
long LateMsReported(const std::string& error) {
  const std::size_t at = error.find(" that came ");
  return at == std::string::npos ? -1 : std::strtol(error.c_str() + at + 11, nullptr, 10);
}

// One fault in every tenth answer would leave almost no round complete
// (0.9^65: one round in a thousand), and nothing to check. So about one
// round in ten is faulted, at a random answer of that round; the kinds take
// turns, so that each gets its share. The first round is always faulted, to
// show that an abandoned round leaves the data "not ready". Seeded: every
// run injects the same faults.
std::vector<RoundPlan> Schedule() {
  std::mt19937 random(kSeed);
  std::vector<RoundPlan> plan(kRounds + 1);  // indexed by round number, 1 first
  std::size_t next_kind = 0;
  std::size_t next_late = 0;
  int settled_after = 0;  // rounds up to this one get no fault
  for (int round = 1; round <= kRounds; ++round) {
    // A third of the rounds: each check renders the whole document, and
    // under the sanitizers every round would take the soak past its budget.
    const int document_at = 1 + static_cast<int>(random() % kReadsPerRound);
    if (random() % 3 == 0) plan[round].document_at = document_at;
    if (round >= kOutageFirst && round < kOutageFirst + kOutageRounds) {
      plan[round].outage = true;
      continue;
    }
    // The round after the outage begins with the probes that bring the line
    // back in step (requests of the unit too): it is never faulted, so that
    // a fault's request number is its answer's.
    const bool settling = round == kOutageFirst + kOutageRounds || round <= settled_after;
    const bool faulted = round == 1 || (random() % 10 == 0 && !settling);
    const int answer = 1 + static_cast<int>(random() % kReadsPerRound);
    if (!faulted) continue;
    plan[round].fault = kFaultKinds[next_kind++ % kFaultKinds.size()];
    plan[round].answer = answer;
    if (IsLate(plan[round].fault)) plan[round].late_ms = kLateMs[next_late++ % kLateMs.size()];
    if (LeavesTheLineOutOfStep(plan[round].fault, plan[round].late_ms)) {
      settled_after = round + kSettlingRounds;
    }
  }
  return plan;
}

// Register values for a round, from the address and the round number: every
// register differs from every other one in the same round (40503 is odd, so
// the map is one-to-one on 16 bits) and from its own value in every other
// round of the soak, so that a misplaced block or a left-over word shows.
std::uint16_t RegisterValue(int address, int round) {
  return static_cast<std::uint16_t>(address * 40503u + round * 257u + 1u);
}

// The record offset of a register of the map.
std::size_t OffsetOfRegister(int address) {
  for (const sim::map::RecordRun& run : sim::map::kRecordRuns) {
    if (address >= run.first_register && address < run.first_register + run.registers) {
      return run.first_offset + 2u * static_cast<std::size_t>(address - run.first_register);
    }
  }
  return 0;
}

void PutRegister(Bytes& record, int address, std::uint16_t value) {
  std::memcpy(record.data() + OffsetOfRegister(address), &value, sizeof value);
}

// The whole record as a round over the unit in `round` leaves it (bytes
// 4-4191; the rest stays zero).
Bytes RecordOfRound(int round) {
  Bytes record(kRecordBytes, 0);
  for (const sim::map::RecordRun& run : sim::map::kRecordRuns) {
    for (int r = run.first_register; r < run.first_register + run.registers; ++r) {
      PutRegister(record, r, RegisterValue(r, round));
    }
  }
  return record;
}

// Where two records first differ in bytes 4-4191; empty when they agree.
std::string RegisterDifference(const unsigned char* got, const Bytes& want) {
  for (std::size_t i = kRegistersBegin; i < kRegistersEnd; ++i) {
    if (got[i] != want[i]) {
      std::ostringstream out;
      out << "record byte " << i << " (register " << sim::map::RegisterOfOffset(i & ~std::size_t{1})
          << ") is " << int{got[i]} << ", not " << int{want[i]};
      return out.str();
    }
  }
  return {};
}

using kp36::testing::ValueQueryText;

#ifdef KP36_SANITIZED_HEAP
constexpr const char* kMemoryMeasure = "heap in use";
long MemoryInUse() { return static_cast<long>(__sanitizer_get_current_allocated_bytes()); }
#else
constexpr const char* kMemoryMeasure = "resident size";
long MemoryInUse() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}
#endif

std::string MiB(long bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

int Occurrences(const std::string& text, const std::string& line) {
  int count = 0;
  for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
    ++count;
  }
  return count;
}

struct Tally {
  int rounds = 0;
  int completed = 0;
  int abandoned = 0;
  int recovered = 0;  // completed rounds right after an abandoned one
  std::array<int, kFaultKinds.size()> faults{};
  std::array<int, kLateMs.size()> late{};  // late answers named in their error, by lateness
  int deferred = 0;   // answers beyond the probes, dropped by a later round's probes
  int held_back = 0;  // rounds that sent nothing, the line being still out of step
  int doubted = 0;    // repeats that met the next request: rounds abandoned
  int outage = 0;
  int stalled = 0;  // good rounds abandoned because the machine delivered an answer late
  double stalled_worst_ms = 0;  // the latest such answer, after its request
  int documents_mid_round = 0;  // document checks after a random answer of a round
  int documents_after_abandoned = 0;
  long fresh_age_max = -1;  // the oldest data still answered "不支持变量"
  long stale_age_min = -1;  // the youngest data answered "数据已超时"
  long memory_start = 0;    // resident size (heap in use under a sanitizer)
  long memory_end = 0;
  double seconds = 0;
};

class FaultyLineSoak : public ::testing::Test, protected kp36::testing::LineRig {
 protected:
  void SetUp() override {
    std::string error;
    cable_ = sim::VirtualCable::Open(0, error);
    ASSERT_TRUE(cable_) << error;
    server_ = sim::UnitServer::StartRtu(cable_->unit_path(), {}, kSlave, sim::UnitModel(), error);
    ASSERT_TRUE(server_) << error;
    Json::Value settings;
    settings["modbus"]["port"] = cable_->master_path();
    settings["modbus"]["slave"] = kSlave;
    settings["modbus"]["timeout_ms"] = kTimeoutMs;
    settings["modbus"]["byte_timeout_ms"] = kByteTimeoutMs;
    settings["modbus"]["retries"] = 0;  // every fault shows as the round it abandons
    // The cable is unpaced; the nominal speed sets the frame gap the link
    // keeps silent before each request (1.75 ms above 19200 baud), so that
    // a thousand rounds fit the budget.
    settings["modbus"]["baud"] = 115200;
    ASSERT_TRUE(host_.Attach(device_, kDataId, settings));
    ASSERT_TRUE(link_.Open(host_.transport_settings(device_), error)) << error;
    ManualClock::Set(
        boost::posix_time::ptime(boost::gregorian::date(2024, 6, 1), boost::posix_time::hours(12)));
    // Before any round the record is zero but for the identifier, and there
    // is no document.
    forwarded_ = Bytes(device_.record_bytes(), device_.record_bytes() + kRecordBytes);
  }

  void TearDown() override { ManualClock::Restore(); }

  // Gives the unit this round's registers and faults.
  void PrepareUnit(int round, const RoundPlan& plan) {
    server_->With([&](sim::UnitModel& unit, sim::FaultPlan& faults) {
      for (const sim::map::RecordRun& run : sim::map::kRecordRuns) {
        for (int r = run.first_register; r < run.first_register + run.registers; ++r) {
          unit.Set(r, RegisterValue(r, round));
        }
      }
      faults = sim::FaultPlan(kSeed);
      faults.delay_ms = plan.late_ms;
      faults.late_ms = kOutOfOrderMs;
      faults.repeat_ms = kRepeatMs;
      if (plan.outage) faults.Add({sim::Fault::kNoAnswer, {}, 1.0});
      if (plan.fault != sim::Fault::kNone) faults.Add({plan.fault, {plan.answer}, 0.0});
    });
  }

  int RequestsThisRound() {
    int requests = 0;
    server_->With(
        [&](sim::UnitModel&, sim::FaultPlan& faults) { requests = faults.requests_seen(); });
    return requests;
  }

  // Probes the link sent since the last call.
  int ProbesThisRound() {
    const int sent = link_.probes_sent();
    return sent - std::exchange(probes_before_, sent);
  }
  int probes_before_ = 0;

  // The device serves the last record it forwarded: as its record, and as
  // the document (command 801), text for text; the texts are parsed and
  // compared member by member only to say where they differ.
  void CheckServesTheLastForwarded(const char* when) {
    EXPECT_EQ(std::memcmp(device_.record_bytes(), forwarded_.data(), kRecordBytes), 0)
        << "the record " << when << " is not the last forwarded one";
    const std::string text = kp36::testing::DocumentTextOf(device_);
    if (expected_text_.empty()) {
      kp36::testing::StdoutCapture quiet;
      expected_text_ = any_forwarded_ ? decoder_.ExpectedText(forwarded_) : "null\n";
    }
    if (text == expected_text_) return;
    Json::Value shown;
    Json::Value wanted;
    Json::Reader().parse(text, shown);
    Json::Reader().parse(expected_text_, wanted);
    ADD_FAILURE() << "the document " << when << ": "
                  << kp36::testing::DocumentDifference(shown, wanted);
  }

  void CheckCompleted(int round, const std::string& out) {
    EXPECT_EQ(observer_.reads.size(), std::size_t{kReadsPerRound});
    EXPECT_TRUE(observer_.errors.empty()) << observer_.errors.front();
    EXPECT_EQ(Occurrences(out, "SPModbus get error"), 0);
    EXPECT_EQ(observer_.alarms.size(), 84u) << "the alarm pass of the round";
    ASSERT_EQ(observer_.sent.size(), 1u) << "one forwarded record per completed round";
    ASSERT_EQ(observer_.history.size(), 1u) << "one stored record per completed round";
    const bench::RecordingObserver::SentRecord& sent = observer_.sent[0];
    EXPECT_EQ(sent.kind, kRecordKind);
    EXPECT_FALSE(sent.now);
    ASSERT_EQ(sent.bytes.size(), kRecordBytes);
    ASSERT_EQ(observer_.history[0].size(), kRecordBytes);
    const Bytes want = RecordOfRound(round);
    EXPECT_EQ(RegisterDifference(sent.bytes.data(), want), "") << "forwarded record";
    EXPECT_EQ(RegisterDifference(observer_.history[0].data(), want), "") << "stored record";
    EXPECT_EQ(observer_.history[0], sent.bytes);
    std::uint32_t id = 0;
    std::memcpy(&id, sent.bytes.data(), sizeof id);
    EXPECT_EQ(id, kDataId);
    const TTime stamp = get_ttime(ManualClock::Now());
    EXPECT_EQ(std::memcmp(sent.bytes.data() + kRegistersEnd, &stamp, sizeof stamp), 0)
        << "time stamp of the round";
  }

  void CheckAbandoned(const RoundPlan& plan, sim::Fault fault, bool first_of_outage,
                      const std::string& out, Tally& tally) {
    const std::size_t answer = plan.outage ? 1 : static_cast<std::size_t>(plan.answer);
    ASSERT_EQ(observer_.reads.size(), answer)
        << "the round stops at the spoilt answer: "
        << (observer_.errors.empty() ? std::string() : observer_.errors[0]);
    EXPECT_TRUE(observer_.sent.empty()) << "an abandoned round forwarded a record";
    EXPECT_TRUE(observer_.history.empty()) << "an abandoned round stored a record";
    EXPECT_TRUE(observer_.alarms.empty()) << "an abandoned round ran the alarm pass";
    ASSERT_EQ(observer_.errors.size(), 1u) << "the host reports the failed request";
    const std::string error = CauseAfterWindow(observer_.errors[0], static_cast<int>(answer));
    const Report report = plan.outage ? OutageReport(first_of_outage)
                                      : ExpectedReport(fault, observer_.reads.back().count);
    if (IsLate(fault) && plan.late_ms == kBeyondTheProbesMs && error == kNoAnswerOutOfStep) {
      ++tally.deferred;  // seen and dropped by the probes of a later round
    } else if (report.begins_only) {
      EXPECT_EQ(error.rfind(report.error, 0), 0u) << error;
      if (plan.outage) {
        EXPECT_NE(error.find(kHeldBack), std::string::npos) << error;
      }
    } else if (report.ends_in_a_time) {
      EXPECT_EQ(error.rfind(report.error, 0), 0u) << error;
      const long late = LateMsReported(error);
      EXPECT_GE(late, plan.late_ms) << error;
      if (plan.late_ms != kBeyondTheProbesMs) {
        EXPECT_LT(late, kTimeoutMs + kProbesListenMs) << error;
      }
      ++tally.late[LateIndex(plan.late_ms)];
    } else {
      EXPECT_EQ(error, report.error);
    }
    EXPECT_EQ(Occurrences(out, "SPModbus get error"), 1);
  }

  // A repeat that met the next request: two answers for it, the round
  // abandoned at that request or the one after, nothing stored.
  void CheckDoubted(const RoundPlan& plan, const std::string& out) {
    const std::size_t answer = static_cast<std::size_t>(plan.answer);
    EXPECT_TRUE(observer_.reads.size() == answer || observer_.reads.size() == answer + 1)
        << observer_.reads.size() << " reads, the repeat at answer " << answer;
    EXPECT_TRUE(observer_.sent.empty()) << "an abandoned round forwarded a record";
    EXPECT_TRUE(observer_.history.empty()) << "an abandoned round stored a record";
    ASSERT_EQ(observer_.errors.size(), 1u) << "the host reports the failed request";
    EXPECT_NE(observer_.errors[0].find("another answer followed within a frame gap"),
              std::string::npos)
        << observer_.errors[0];
    EXPECT_EQ(Occurrences(out, "SPModbus get error"), 1);
  }

  // A round that stopped, for want of an answer in time, at a request with
  // no fault of its own. On a busy machine the cable's pump or the unit's
  // thread may not run for longer than the response timeout: the answer
  // then reaches the master's end after its deadline, and the round is
  // abandoned for the machine, not the line. That is told by when the cable
  // handed the answer over (waiting for it a while); an answer handed over
  // in time, or never, fails the soak with its timeline. Such a round still
  // keeps the guarantees of an abandoned one. False when the round is not
  // of this kind.
  bool AbandonedForALateMachine(const RoundPlan& plan, sim::Fault fault, bool completed,
                                bool held_back, const std::string& out, Tally& tally) {
    if (completed || plan.outage || held_back || observer_.errors.size() != 1) return false;
    const int stop = static_cast<int>(observer_.reads.size());
    if (stop < 1 || stop > kReadsPerRound) return false;
    if (Abandons(fault) && stop == plan.answer) return false;  // its own fault
    const std::string cause = CauseAfterWindow(observer_.errors[0], stop);
    if (cause.rfind(kNoAnswer, 0) != 0) return false;
    const auto timeout = std::chrono::milliseconds(kTimeoutMs);
    const bench::RecordingObserver::Read read = observer_.reads.back();
    const auto is_request = [&](const sim::Bytes& frame) {
      return frame.size() >= 6 && frame[0] == kSlave && (frame[2] << 8 | frame[3]) == read.start &&
             (frame[4] << 8 | frame[5]) == read.count;
    };
    const kp36::testing::AnswerTimeline timeline = kp36::testing::AwaitTimeline(
        link_.failed_request_sent_at(), is_request, *cable_, *server_, std::chrono::seconds(2));
    if (!timeline.DeliveredAfter(timeout)) {
      ADD_FAILURE() << "a round with good answers was abandoned: " << observer_.errors[0]
                    << "; its answer: " << timeline.Text(timeout);
      return true;
    }
    EXPECT_TRUE(observer_.sent.empty()) << "an abandoned round forwarded a record";
    EXPECT_TRUE(observer_.history.empty()) << "an abandoned round stored a record";
    EXPECT_TRUE(observer_.alarms.empty()) << "an abandoned round ran the alarm pass";
    EXPECT_EQ(Occurrences(out, "SPModbus get error"), 1);
    const double late_ms =
        std::chrono::duration<double, std::milli>(*timeline.delivered - timeline.sent).count();
    if (late_ms > tally.stalled_worst_ms) tally.stalled_worst_ms = late_ms;
    ++tally.stalled;
    std::cout << "the machine delivered an answer late (" << observer_.errors[0]
              << "): " << timeline.Text(timeout) << std::endl;
    return true;
  }

  // The value query's text for data last completed `age` seconds ago.
  void CheckValueQuery(const std::optional<boost::posix_time::ptime>& last, Tally& tally) {
    const std::string text = ValueQueryText(device_);
    if (!last) {
      EXPECT_EQ(text, "数据未就绪");
      return;
    }
    const long age = (ManualClock::Now() - *last).total_seconds();
    EXPECT_EQ(text, age >= kStaleAge ? "数据已超时" : "不支持变量") << "data " << age << " s old";
    if (text == "不支持变量" && age > tally.fresh_age_max) tally.fresh_age_max = age;
    if (text == "数据已超时" && (tally.stale_age_min < 0 || age < tally.stale_age_min)) {
      tally.stale_age_min = age;
    }
  }

  Tally Soak() {
    const std::vector<RoundPlan> schedule = Schedule();
    const auto start = std::chrono::steady_clock::now();
    Tally tally;
    std::optional<boost::posix_time::ptime> last_completion;
    bool previous_abandoned = false;
    bool settling = false;  // a very late answer may still be on its way
    EXPECT_EQ(ValueQueryText(device_), "数据未就绪");
    for (int round = 1; round <= kRounds && !HasFailure(); ++round) {
      if (std::chrono::steady_clock::now() - start > kBudget) break;
      SCOPED_TRACE("round " + std::to_string(round));
      const RoundPlan& plan = schedule[round];
      const sim::Fault fault = plan.outage ? sim::Fault::kNoAnswer : plan.fault;
      ManualClock::Advance(1);
      PrepareUnit(round, plan);
      observer_.Clear();
      std::string out;
      bool completed = false;
      {
        kp36::testing::StdoutCapture capture;
        // The document in the middle of the round: still the last round's,
        // whatever this one has received (the round's last answer forwards
        // the new record at once).
        int answers = 0;
        completed = host_.PollRound(device_, [&] {
          if (++answers != plan.document_at || !observer_.sent.empty()) return;
          CheckServesTheLastForwarded("during the round");
          ++tally.documents_mid_round;
        });
        out = capture.text();
      }
      ++tally.rounds;
      // Every request sent reaches the unit, in its round; probes may reach
      // it in a later round (after a late answer) or be dropped (by a unit
      // that drops what comes while it is busy), but nothing else does.
      const bool held_back =
          !observer_.errors.empty() && observer_.errors[0].find(kHeldBack) != std::string::npos;
      const int seen = RequestsThisRound();
      const int sent = static_cast<int>(observer_.reads.size()) - (held_back ? 1 : 0);
      requests_sent_ += sent + ProbesThisRound();
      requests_seen_ += seen;
      EXPECT_GE(seen, sent) << "a request sent did not reach the unit";
      EXPECT_LE(requests_seen_, requests_sent_) << "the unit saw requests that were not sent";
      if (AbandonedForALateMachine(plan, fault, completed, held_back, out, tally)) {
        // Its recovery may have left the line out of step for the next rounds.
        settling = true;
        ++tally.abandoned;
      } else if (settling && !plan.outage && fault == sim::Fault::kNone && held_back) {
        // The line is still out of step after a very late answer.
        EXPECT_FALSE(completed);
        EXPECT_EQ(observer_.reads.size(), 1u);
        EXPECT_TRUE(observer_.sent.empty());
        EXPECT_EQ(Occurrences(out, "SPModbus get error"), 1);
        ++tally.held_back;
        ++tally.abandoned;
      } else if (fault == sim::Fault::kRepeat && !completed) {
        CheckDoubted(plan, out);
        ++tally.doubted;
        ++tally.abandoned;
        ++tally.faults[KindIndex(fault)];
      } else if (!Abandons(fault)) {
        EXPECT_TRUE(completed) << "a round with good answers was abandoned: "
                               << (observer_.errors.empty() ? "" : observer_.errors[0]);
        CheckCompleted(round, out);
        if (!observer_.sent.empty()) {
          forwarded_ = observer_.sent[0].bytes;
          any_forwarded_ = true;
          expected_text_.clear();  // decoded when a check needs it
        }
        ++tally.completed;
        if (fault != sim::Fault::kNone) ++tally.faults[KindIndex(fault)];
        if (previous_abandoned) ++tally.recovered;
        last_completion = ManualClock::Now();
        settling = false;
      } else {
        EXPECT_FALSE(completed) << sim::FaultName(fault) << " at answer " << plan.answer;
        CheckAbandoned(plan, fault, round == kOutageFirst, out, tally);
        if (LeavesTheLineOutOfStep(fault, plan.late_ms)) settling = true;
        ++tally.abandoned;
        if (plan.outage) {
          ++tally.outage;
        } else {
          ++tally.faults[KindIndex(fault)];
        }
      }
      previous_abandoned = !completed;
      EXPECT_EQ(std::memcmp(device_.record_bytes(), forwarded_.data(), kRecordBytes), 0)
          << "the record after the round is not the last forwarded one";
      // The document after a completed round: the next round's check comes
      // soon enough.
      if (!completed) {
        kp36::testing::StdoutCapture quiet;
        CheckServesTheLastForwarded("after the round");
        ++tally.documents_after_abandoned;
      }
      CheckValueQuery(last_completion, tally);
      if (round == kWarmUpRound) tally.memory_start = MemoryInUse();
    }
    tally.memory_end = MemoryInUse();
    tally.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return tally;
  }

  long requests_sent_ = 0;  // requests and probes, all rounds
  long requests_seen_ = 0;  // by the unit
  Bytes forwarded_;         // the last record the device forwarded
  bool any_forwarded_ = false;
  std::string expected_text_;  // its document under its own time; empty: not decoded yet
  kp36::testing::RecordDecoder decoder_;
};

std::string Summary(const Tally& tally) {
  std::ostringstream out;
  out << "soak: " << tally.rounds << " rounds, " << tally.completed << " completed, "
      << tally.abandoned << " abandoned (";
  for (std::size_t k = 0; k < kFaultKinds.size(); ++k) {
    if (!Abandons(kFaultKinds[k])) continue;
    out << sim::FaultName(kFaultKinds[k]) << " " << tally.faults[k] << ", ";
  }
  out << "outage " << tally.outage << "), completed despite";
  for (std::size_t k = 0; k < kFaultKinds.size(); ++k) {
    if (Abandons(kFaultKinds[k])) continue;
    out << " " << sim::FaultName(kFaultKinds[k]) << " " << tally.faults[k];
  }
  out << " (" << tally.doubted << " of the repeats doubted, their rounds abandoned), held back "
      << tally.held_back << ", late answers discarded";
  for (std::size_t k = 0; k < kLateMs.size(); ++k) {
    char factor[32];
    std::snprintf(factor, sizeof factor, " %.1fx %d", kLateMs[k] / double{kTimeoutMs},
                  tally.late[k]);
    out << factor;
  }
  out << " (and " << tally.deferred << " by a later round's probes)";
  char worst[32];
  std::snprintf(worst, sizeof worst, "%.1f ms", tally.stalled_worst_ms);
  out << ", " << tally.stalled << " rounds abandoned for answers the machine delivered late"
      << " (the latest " << worst << " after its request)";
  out << ", documents checked " << tally.documents_mid_round + tally.documents_after_abandoned
      << " (" << tally.documents_mid_round << " during rounds, " << tally.documents_after_abandoned
      << " after abandoned ones), " << tally.recovered << " recoveries, " << kMemoryMeasure << " "
      << MiB(tally.memory_start) << " after round " << kWarmUpRound << " and "
      << MiB(tally.memory_end) << " at the end, ";
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f s", tally.seconds);
  out << seconds << " (seed " << kSeed << ")";
  return out.str();
}

TEST_F(FaultyLineSoak, EveryCompletedRoundHoldsItsOwnRegisters) {
  const Tally tally = Soak();
  std::cout << Summary(tally) << std::endl;
  if (HasFailure()) return;

  ASSERT_GE(tally.rounds, kMinRounds) << "the wall-clock budget of " << kBudget.count()
                                      << " s ran out after " << tally.rounds << " rounds";
  for (std::size_t k = 0; k < kFaultKinds.size(); ++k) {
    EXPECT_GE(tally.faults[k], 5) << sim::FaultName(kFaultKinds[k]);
  }
  for (std::size_t k = 0; k + 1 < kLateMs.size(); ++k) EXPECT_GE(tally.late[k], 4) << kLateMs[k];
  EXPECT_GE(tally.late.back() + tally.deferred, 4) << kBeyondTheProbesMs;
  EXPECT_GE(tally.documents_mid_round, kMinRounds / 4);
  EXPECT_GE(tally.documents_after_abandoned, tally.abandoned);
  EXPECT_EQ(tally.outage, kOutageRounds);
  EXPECT_EQ(tally.fresh_age_max, kStaleAge - 1) << "the outage passed the last fresh second";
  EXPECT_EQ(tally.stale_age_min, kStaleAge) << "the outage reached the stale boundary";
  EXPECT_LE(tally.memory_end - tally.memory_start, kMaxGrowthBytes)
      << kMemoryMeasure << " grew from " << MiB(tally.memory_start) << " to "
      << MiB(tally.memory_end);
}

}  // namespace
