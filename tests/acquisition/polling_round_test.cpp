// The polling round through the bench host against the simulated unit:
// the reads in order, where their words land, when the round completes,
// and what interrupts it.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "testkit/console.h"
#include "testkit/device_seam.h"
#include "testkit/document_check.h"
#include "tests/support/device_fixture.h"
#include "unit/record_access.h"

namespace bench {
void PrintTo(const RecordingObserver::Read& read, std::ostream* os) {
  *os << "(" << read.start << ", " << read.count << ")";
}
}  // namespace bench

namespace kp36::testing {
namespace {

using Read = bench::RecordingObserver::Read;

// The unit's register map in polling order, written out independently of
// the device's own table.
std::vector<Read> RoundReads() {
  std::vector<Read> reads = {{4, 70}, {74, 70}};
  for (int k = 0; k < 48; ++k) reads.push_back({144 + 36 * k, 36});
  reads.insert(reads.end(), {{1872, 24}, {4093, 1}, {4095, 1}, {4096, 5}});
  for (int j = 0; j < 6; ++j) reads.push_back({4101 + 24 * j, 24});
  reads.insert(reads.end(), {{4245, 6}, {7424, 27}, {7451, 8}, {7459, 9}, {7468, 1}});
  return reads;
}

constexpr std::size_t kRegistersBegin = 4;   // record bytes 0-3: identifier
constexpr std::size_t kRegistersEnd = 4192;  // record bytes 4192-4198: time stamp

class PollingRoundTest : public DeviceTest {
 protected:
  // What record bytes 4-4191 must hold after a round over the address
  // pattern: every register read, in polling order, in processor byte order.
  static std::vector<std::uint8_t> PatternRecordBytes() {
    std::vector<std::uint8_t> bytes;
    for (const Read& read : RoundReads()) {
      for (int r = read.start; r < read.start + read.count; ++r) {
        const std::uint16_t word = PatternValue(r);
        std::uint8_t pair[2];
        std::memcpy(pair, &word, sizeof pair);
        bytes.insert(bytes.end(), pair, pair + 2);
      }
    }
    return bytes;
  }

  /// The line value that registers `first` and `first` + 1 hold in the pattern.
  static std::int32_t PatternLineValue(int first) {
    const std::uint32_t raw = (std::uint32_t{PatternValue(first)} << 16) | PatternValue(first + 1);
    return static_cast<std::int32_t>(raw);
  }

  void SetUp() override {
    FillUnitWithAddressPattern();
    ManualClock::Set(boost::posix_time::time_from_string("2024-06-30 23:59:58"));
    ASSERT_TRUE(Configure());
    observer.Clear();
  }

  /// Serves `answers` requests one by one; false if one was not pending.
  bool Serve(int answers) {
    for (int i = 0; i < answers; ++i) {
      if (!host.ServeOne(device)) return false;
    }
    return true;
  }

  /// First record byte in [begin, begin + expected.size()) that differs, or -1.
  long FirstDifference(std::size_t begin, const std::vector<std::uint8_t>& expected) const {
    const unsigned char* bytes = device.record_bytes();
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (bytes[begin + i] != expected[i]) return static_cast<long>(begin + i);
    }
    return -1;
  }
};

TEST_F(PollingRoundTest, FullRoundReadsTheRegisterMapIntoTheRecordAndCompletesOnce) {
  // Sentinels: the polling must neither write the identifier nor the stamp.
  device.record_.device_id = 0xA5A5A5A5u;
  std::memset(device.record_.update_time, 0x5A, sizeof device.record_.update_time);
  const std::vector<Read> expected = RoundReads();
  ASSERT_EQ(expected.size(), 65u);

  EXPECT_EQ(device.RefreshStatus(), 1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(observer.reads.size(), i + 1) << "before answer " << i + 1;
    EXPECT_EQ(observer.reads.back(), expected[i]) << "read " << i + 1;
    EXPECT_TRUE(observer.sent.empty()) << "completed before answer " << i + 1;
    ASSERT_TRUE(host.ServeOne(device));
  }
  EXPECT_EQ(observer.reads.size(), 65u);
  EXPECT_EQ(observer.sent.size(), 1u);
  EXPECT_EQ(observer.history.size(), 1u);
  EXPECT_FALSE(host.ServeOne(device)) << "a request after the last read";
  EXPECT_EQ(device.step_, 75);

  EXPECT_EQ(FirstDifference(kRegistersBegin, PatternRecordBytes()), -1);
  EXPECT_EQ(PatternRecordBytes().size(), kRegistersEnd - kRegistersBegin);
  EXPECT_EQ(device.record_.device_id, 0xA5A5A5A5u);
  const TTime stamp = get_ttime(ManualClock::Now());
  EXPECT_EQ(std::memcmp(device.record_.update_time, &stamp, sizeof stamp), 0);

  // The record handed over is the record as polled.
  ASSERT_EQ(observer.sent[0].bytes.size(), kRecordSize);
  EXPECT_EQ(std::memcmp(observer.sent[0].bytes.data(), device.record_bytes(), kRecordSize), 0);
}

TEST_F(PollingRoundTest, FieldsHoldTheirRegisters) {
  ASSERT_TRUE(PollRound());
  const KP36HW7260_Data_t& r = device.record_;
  EXPECT_EQ(ReadLineValueAt(r.line_a, 0), PatternLineValue(4));
  EXPECT_EQ(ReadLineValueAt(r.line_b, 34), PatternLineValue(142));
  EXPECT_EQ(ReadLineValueAt(r.feeder_groups[8], 0), PatternLineValue(432));
  EXPECT_EQ(ReadLineValueAt(r.feeder_groups[47], 17), PatternLineValue(1870));
  EXPECT_EQ(ReadLineValueAt(r.line_extra, 11), PatternLineValue(1894));
  EXPECT_EQ(r.spd_switch_a, PatternValue(4093));
  EXPECT_EQ(r.spd_switch_b, PatternValue(4095));
  EXPECT_EQ(r.spd_state_b, PatternValue(4100));
  EXPECT_EQ(r.feeder_switch_status[0], PatternValue(4101));
  EXPECT_EQ(r.feeder_switch_status[96], PatternValue(4197));
  EXPECT_EQ(r.feeder_switch_status[143], PatternValue(4244));
  EXPECT_EQ(r.current_unbalance_b, PatternValue(4250));
  EXPECT_EQ(ReadWord(r.feeder_alarm_flags + 52), PatternValue(7450));
  EXPECT_EQ(r.switch_alarm_bits, PatternValue(7451));
  EXPECT_EQ(r.underfrequency_misc_bits, PatternValue(7458));
  EXPECT_EQ(ReadWord(r.feeder_open_flags), PatternValue(7459));
  EXPECT_EQ(r.main_open_bits, PatternValue(7468));
}

TEST_F(PollingRoundTest, DirectAnswersReturnOneUntilTheLastRead) {
  device.RefreshStatus();
  for (int step = 11; step <= 75; ++step) {
    ASSERT_EQ(device.step_, step);
    EXPECT_EQ(device.process_payload(device.tab_reg_, 0), step == 75 ? 0 : 1) << "step " << step;
  }
  EXPECT_EQ(device.step_, 75);
  EXPECT_EQ(observer.sent.size(), 1u);
}

TEST_F(PollingRoundTest, RefreshStatusMidRoundStartsOver) {
  device.RefreshStatus();
  ASSERT_TRUE(Serve(30));
  EXPECT_EQ(device.RefreshStatus(), 1);
  EXPECT_EQ(device.step_, 11);
  EXPECT_EQ(observer.reads.back(), (Read{4, 70}));
  EXPECT_EQ(host.pending(device).start, 4);
  EXPECT_EQ(host.pending(device).count, 70);
  EXPECT_TRUE(observer.sent.empty());

  const std::size_t restart = observer.reads.size() - 1;
  host.ServeAll(device);
  const std::vector<Read> restarted(observer.reads.begin() + static_cast<long>(restart),
                                    observer.reads.end());
  EXPECT_EQ(restarted, RoundReads());
  EXPECT_EQ(observer.sent.size(), 1u) << "only the restarted round completes";
}

TEST_F(PollingRoundTest, RoundLeftByATransportErrorRestartsWithTheNextRefresh) {
  bool fail = false;
  kp36::link::InProcessLink failing_link(
      [&](const kp36::link::Pdu& request, kp36::link::Pdu& answer) {
        if (fail) return kp36::link::LinkStatus::kTimeout;
        answer = unit.Handle(request);
        return kp36::link::LinkStatus::kOk;
      });
  bench::BenchHost failing_host(&observer, &failing_link);
  ASSERT_TRUE(failing_host.Attach(device, kDataId, Json::Value(Json::objectValue)));
  device.RefreshStatus();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(failing_host.ServeOne(device));
  fail = true;
  ASSERT_TRUE(failing_host.ServeOne(device));
  EXPECT_FALSE(failing_host.ServeOne(device)) << "the device asked again after an error";
  EXPECT_EQ(device.step_, 31) << "the step stays where the error found it";
  EXPECT_TRUE(observer.sent.empty());

  fail = false;
  observer.reads.clear();
  EXPECT_TRUE(failing_host.PollRound(device));
  EXPECT_EQ(observer.reads, RoundReads());
}

// What happens to a round between its start and its end never shows in
// the record, the document or the alarms: they keep the last completed
// round, under that round's own time, until the next round completes.
struct BetweenRounds {
  const char* label;
  void (*interrupt)(KP36HW7260& device, bench::BenchHost& host);
};

void PrintTo(const BetweenRounds& c, std::ostream* os) { *os << c.label; }

class RoundUnderWayTest : public PollingRoundTest,
                          public ::testing::WithParamInterface<BetweenRounds> {
 protected:
  // Every register of the map gets a value of its own for each `salt`.
  void FillUnit(int salt) {
    for (const Read& read : RoundReads()) {
      for (int r = read.start; r < read.start + read.count; ++r) {
        unit.Set(r, static_cast<std::uint16_t>(r * 11 + salt * 257 + 1));
      }
    }
  }

  // Record bytes 4-4191 as a round over the unit as it is now leaves them.
  std::vector<std::uint8_t> UnitRecordBytes() const {
    std::vector<std::uint8_t> bytes;
    for (const Read& read : RoundReads()) {
      for (int r = read.start; r < read.start + read.count; ++r) {
        const std::uint16_t word = unit.Get(r);
        std::uint8_t pair[2];
        std::memcpy(pair, &word, sizeof pair);
        bytes.insert(bytes.end(), pair, pair + 2);
      }
    }
    return bytes;
  }

  static std::vector<std::uint8_t> Registers(const std::vector<std::uint8_t>& record) {
    return {record.begin() + kRegistersBegin, record.begin() + kRegistersEnd};
  }

  // The first register bytes in which `record` differs from `want`; empty when none.
  static std::string RegisterDifference(const std::vector<std::uint8_t>& record,
                                        const std::vector<std::uint8_t>& want) {
    const std::vector<std::uint8_t> got = Registers(record);
    for (std::size_t i = 0; i < got.size() && i < want.size(); ++i) {
      if (got[i] != want[i]) return "record byte " + std::to_string(i + kRegistersBegin);
    }
    return got.size() == want.size() ? "" : "a record of another size";
  }

  // The device serves exactly the last record it forwarded.
  void ExpectServes(const std::vector<std::uint8_t>& forwarded) {
    EXPECT_EQ(std::memcmp(device.record_bytes(), forwarded.data(), kRecordSize), 0)
        << "the record is not the last forwarded one";
    EXPECT_EQ(DocumentDifference(DocumentOf(device), forwarded), "");
  }

  StdoutCapture quiet_;
};

TEST_P(RoundUnderWayTest, ShowsTheLastCompletedRoundUntilTheNextCompletes) {
  FillUnit(1);
  ASSERT_TRUE(PollRound());
  ASSERT_EQ(observer.sent.size(), 1u);
  const std::vector<std::uint8_t> first = observer.sent[0].bytes;
  ASSERT_EQ(RegisterDifference(first, UnitRecordBytes()), "");

  // The document is asked for only after the next round has begun.
  ManualClock::Advance(7);
  FillUnit(2);
  device.RefreshStatus();
  ASSERT_TRUE(Serve(30));
  GetParam().interrupt(device, host);
  EXPECT_EQ(observer.sent.size(), 1u) << "the interrupted round completed";
  ExpectServes(first);

  ManualClock::Advance(7);
  ASSERT_TRUE(PollRound());
  ASSERT_EQ(observer.sent.size(), 2u);
  EXPECT_EQ(RegisterDifference(observer.sent[1].bytes, UnitRecordBytes()), "");
  ExpectServes(observer.sent[1].bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Interruptions, RoundUnderWayTest,
    ::testing::Values(BetweenRounds{"UnderWay", [](KP36HW7260&, bench::BenchHost&) {}},
                      BetweenRounds{"AbandonedByAnException",
                                    [](KP36HW7260& device, bench::BenchHost&) {
                                      std::uint8_t exception[] = {0x83, 0x04};
                                      device.process(exception, sizeof exception);
                                    }},
                      BetweenRounds{"AbandonedByAWrite",
                                    [](KP36HW7260& device, bench::BenchHost& host) {
                                      const std::uint16_t words[] = {4245, 287};
                                      int used = 0;
                                      device.DeviceIoControl(206, words, sizeof words, nullptr, 0,
                                                             used);
                                      host.ServeAll(device);
                                    }},
                      BetweenRounds{"RestartedAndUnderWay",
                                    [](KP36HW7260& device, bench::BenchHost& host) {
                                      device.RefreshStatus();
                                      for (int i = 0; i < 10; ++i) host.ServeOne(device);
                                    }}),
    [](const auto& info) { return std::string(info.param.label); });

// A cached record loaded while a round is under way completes at once and
// is served as it was loaded; the round goes on and completes with the
// unit's registers only.
TEST_F(RoundUnderWayTest, CacheLoadedMidRoundMixesIntoNeitherRecord) {
  FillUnit(1);
  ASSERT_TRUE(PollRound());
  FillUnit(2);
  device.RefreshStatus();
  ASSERT_TRUE(Serve(30));

  std::vector<std::uint8_t> cached(kRecordSize);
  for (std::size_t i = 0; i < cached.size(); ++i) cached[i] = static_cast<std::uint8_t>(i * 13 + 5);
  ManualClock::Advance(3);
  ASSERT_TRUE(device.LoadFromCache(cached.data(), static_cast<int>(cached.size())));
  ASSERT_EQ(observer.sent.size(), 2u);
  EXPECT_EQ(RegisterDifference(observer.sent[1].bytes, Registers(cached)), "");
  ExpectServes(observer.sent[1].bytes);

  ManualClock::Advance(3);
  ASSERT_TRUE(host.ServeAll(device) > 0);
  ASSERT_EQ(observer.sent.size(), 3u) << "the round under way completed";
  EXPECT_EQ(RegisterDifference(observer.sent[2].bytes, UnitRecordBytes()), "")
      << "the cached record leaked into the round";
  ExpectServes(observer.sent[2].bytes);
}

// An answer at the last step with no round under way (a cached record was
// loaded after the last round) copies its one register into the record; the
// rest stays the cached record, not the round polled before it.
TEST_F(RoundUnderWayTest, LastStepAnswerWithoutARoundCopiesOnlyItsRegister) {
  FillUnit(1);
  ASSERT_TRUE(PollRound());
  std::vector<std::uint8_t> cached(kRecordSize);
  for (std::size_t i = 0; i < cached.size(); ++i) cached[i] = static_cast<std::uint8_t>(i * 13 + 5);
  ManualClock::Advance(3);
  ASSERT_TRUE(device.LoadFromCache(cached.data(), static_cast<int>(cached.size())));
  ASSERT_EQ(device.step_, 75);

  constexpr std::uint16_t kWord = 0xBEEF;
  device.tab_reg_[0] = kWord;
  ManualClock::Advance(3);
  EXPECT_EQ(device.process_payload(device.tab_reg_, 1), 0);
  ASSERT_EQ(observer.sent.size(), 3u);
  std::vector<std::uint8_t> want = cached;
  std::memcpy(want.data() + 4190, &kWord, sizeof kWord);
  EXPECT_EQ(RegisterDifference(observer.sent[2].bytes, Registers(want)), "");
  ExpectServes(observer.sent[2].bytes);
}

// A command replaces the step: the round under way ends without completion
// and the next RefreshStatus() starts from the first window.
struct Interruption {
  const char* label;
  int code;
  std::vector<std::uint8_t> input;
};

void PrintTo(const Interruption& c, std::ostream* os) { *os << c.label; }

class CommandMidRoundTest : public PollingRoundTest,
                            public ::testing::WithParamInterface<Interruption> {};

TEST_P(CommandMidRoundTest, AbandonsTheRoundAndTheNextRoundStartsOver) {
  const Interruption& c = GetParam();
  device.RefreshStatus();
  ASSERT_TRUE(Serve(30));
  int used = 0;
  device.DeviceIoControl(c.code, c.input.data(), static_cast<int>(c.input.size()), nullptr, 0,
                         used);
  EXPECT_EQ(device.step_, c.code);
  host.ServeAll(device);  // the write echo, if the command wrote
  EXPECT_EQ(device.step_, c.code);
  EXPECT_TRUE(observer.sent.empty()) << "the abandoned round completed";
  EXPECT_EQ(observer.reads.size(), 31u) << "the round went on after the command";

  observer.Clear();
  EXPECT_TRUE(PollRound());
  ASSERT_FALSE(observer.reads.empty());
  EXPECT_EQ(observer.reads.front(), (Read{4, 70}));
  EXPECT_EQ(observer.reads, RoundReads());
  EXPECT_EQ(observer.sent.size(), 1u);
}

std::vector<std::uint8_t> Words(std::initializer_list<std::uint16_t> words) {
  std::vector<std::uint8_t> bytes(2 * words.size());
  std::memcpy(bytes.data(), std::data(words), bytes.size());
  return bytes;
}

std::vector<std::uint8_t> Text(const std::string& text) { return {text.begin(), text.end()}; }

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandMidRoundTest,
    ::testing::Values(Interruption{"WriteOne", 206, Words({100, 5})},
                      Interruption{"WriteMany", 210, Words({200, 1, 2, 3})},
                      Interruption{"SignalCommand", 310, Text(R"({"signal_id":"1"})")},
                      Interruption{"ModeSignalCommand", 320, Text("not json")}),
    [](const auto& info) { return std::string(info.param.label); });

// Steps at which no answer is awaited: the answer is ignored entirely.
class UnawaitedStepTest : public PollingRoundTest, public ::testing::WithParamInterface<int> {};

TEST_P(UnawaitedStepTest, AnswerChangesNothing) {
  std::memset(device.record_bytes(), 0x77, kRecordSize);
  std::fill(std::begin(device.tab_reg_), std::end(device.tab_reg_), std::uint16_t{16});
  DeviceSeam::WriteStatus(device) = 3;
  DeviceSeam::WriteExpect(device) = 16;
  device.step_ = GetParam();
  observer.Clear();

  EXPECT_EQ(device.process_payload(device.tab_reg_, 125), 1);
  EXPECT_EQ(device.step_, GetParam());
  EXPECT_EQ(DeviceSeam::WriteStatus(device), 3);
  EXPECT_EQ(DeviceSeam::WriteExpect(device), 16);
  EXPECT_TRUE(observer.calls.empty());
  EXPECT_EQ(host.pending(device).function, 0);
  const std::vector<std::uint8_t> untouched(kRecordSize, 0x77);
  EXPECT_EQ(std::memcmp(device.record_bytes(), untouched.data(), kRecordSize), 0);
}

INSTANTIATE_TEST_SUITE_P(Steps, UnawaitedStepTest,
                         ::testing::Values(-1, 0, 10, 76, 205, 207, 209, 211, 310, 320, 801));

// The write echo as the transport delivers it in the response words.
struct EchoCase {
  const char* label;
  int step;
  int expect;
  std::uint16_t word0;
  std::uint16_t word1;
  int status;
};

void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.label; }

class WriteEchoTest : public PollingRoundTest, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(WriteEchoTest, SetsTheWriteStatusAndResets) {
  const EchoCase& c = GetParam();
  device.step_ = c.step;
  DeviceSeam::WriteStatus(device) = -1;
  DeviceSeam::WriteExpect(device) = c.expect;
  device.tab_reg_[0] = c.word0;
  device.tab_reg_[1] = c.word1;
  EXPECT_EQ(device.process_payload(device.tab_reg_, 2), 0);
  EXPECT_EQ(DeviceSeam::WriteStatus(device), c.status);
  EXPECT_EQ(device.step_, c.step);
  EXPECT_EQ(observer.calls, (std::vector<bench::HostCall>{bench::HostCall::kReset}));
}

INSTANTIATE_TEST_SUITE_P(Echoes, WriteEchoTest,
                         ::testing::Values(EchoCase{"OneMatched", 206, 5, 5, 0, 1},
                                           EchoCase{"OneDiffered", 206, 5, 6, 5, 3},
                                           EchoCase{"OneFullWordMatched", 206, 0xFFFF, 0xFFFF, 0,
                                                    1},
                                           EchoCase{"ManyMatched", 210, 3, 16, 3, 1},
                                           EchoCase{"ManyCountDiffered", 210, 3, 16, 4, 3},
                                           EchoCase{"ManyFunctionDiffered", 210, 3, 15, 3, 3},
                                           EchoCase{"ManyWordsSwapped", 210, 16, 16, 3, 3}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kp36::testing
