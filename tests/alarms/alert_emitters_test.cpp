// The alert emitters on their own: names, conditions, consumed sequence
// numbers and byte counts, in the reporting mode and outside it.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>

#include "tests/alarms/alarm_test_support.h"

namespace kp36::testing {
namespace {

using AlertEmitterTest = AlarmTest;

/// A status word as the record holds it, with a trailing byte that must not count.
std::array<char, 3> StatusWord(std::uint16_t value, char trailing) {
  std::array<char, 3> bytes;
  // The word is stored in the host's own byte order. On a little-endian host StatusWord(3, 1) is
  // 03 00 01.
  std::memcpy(bytes.data(), &value, sizeof value);
  bytes[2] = trailing;
  return bytes;
}

TEST_F(AlertEmitterTest, OpenSwitchReportsBothStatesOnConsecutiveNumbers) {
  device.alarm_seq_ = 7;
  // Status 3 is open, so the first report is inactive and the second active. Both are sent and
  // both take a number, which moves the counter from 7 to 9.
  auto word = StatusWord(3, 0);
  // The returned 2 is the size of the status word in bytes, not the number of reports; the flag
  // emitters return 1 and the inline emitter 140.
  EXPECT_EQ(device._kp36hw7260_ASwitchStatus_alert(word.data(), "", 0, "1"), 2);

  ASSERT_EQ(observer.alarms.size(), 2u);
  ExpectReport(observer.alarms[0], 7, "A1开关告警状态", false);
  ExpectReport(observer.alarms[1], 8, "A1开关分闸状态", true);
  EXPECT_EQ(device.alarm_seq_, 9);
}

TEST_F(AlertEmitterTest, TwoReportsAcrossTheThreeDigitBoundary) {
  // The first report takes 999 and the second 1000, so the identifier grows from twelve to
  // thirteen characters within one call.
  device.alarm_seq_ = 999;
  auto word = StatusWord(1, 0);
  device._kp36hw7260_BSwitchStatus_alert(word.data(), "出线支路", 0, "72");

  ASSERT_EQ(observer.alarms.size(), 2u);
  ExpectReport(observer.alarms[0], 999, "出线支路B72开关告警状态", true);
  ExpectReport(observer.alarms[1], 1000, "出线支路B72开关分闸状态", false);
  // ExpectReport builds its identifier with ExpectedAlarmId; the literal here does not depend on
  // that helper's formatting.
  EXPECT_EQ(observer.alarms[1].id, "4064001011000");
}

// One status word with the active state expected of the first report (alarm) and of the second
// (open). No row sets both, since one word cannot equal 1 and 3.
struct SwitchCase {
  std::uint16_t status;
  bool alarm;
  bool open;
};

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << "status " << c.status; }

class SwitchStatusAlertTest : public AlarmTest, public ::testing::WithParamInterface<SwitchCase> {};

// Only 1 (alarm) and 3 (open) are alarms; the whole word counts, so 0x0101
// and 0x0301 are neither.
TEST_P(SwitchStatusAlertTest, AlarmOnlyForOneOpenOnlyForThree) {
  const SwitchCase& c = GetParam();
  // The trailing 1 is there to disturb the result if an emitter reads beyond the two bytes of the
  // word.
  auto word = StatusWord(c.status, 1);
  device.alarm_seq_ = 1;
  EXPECT_EQ(device._kp36hw7260_ASwitchStatus_alert(word.data(), "", 0, "5"), 2);
  // The counter is not set again between the two calls, so the second emitter carries on with
  // numbers 3 and 4.
  EXPECT_EQ(device._kp36hw7260_BSwitchStatus_alert(word.data(), "", 0, "5"), 2);

  ASSERT_EQ(observer.alarms.size(), 4u);
  ExpectReport(observer.alarms[0], 1, "A5开关告警状态", c.alarm);
  ExpectReport(observer.alarms[1], 2, "A5开关分闸状态", c.open);
  ExpectReport(observer.alarms[2], 3, "B5开关告警状态", c.alarm);
  ExpectReport(observer.alarms[3], 4, "B5开关分闸状态", c.open);
}

// 0x0101 and 0x0301 have 1 as their low byte, and the high byte of 0x0301 is 3. An emitter that
// compared a single byte would fail on these rows.
INSTANTIATE_TEST_SUITE_P(Words, SwitchStatusAlertTest,
                         ::testing::Values(SwitchCase{0, false, false}, SwitchCase{1, true, false},
                                           SwitchCase{2, false, false}, SwitchCase{3, false, true},
                                           SwitchCase{4, false, false},
                                           SwitchCase{0x0101, false, false},
                                           SwitchCase{0x0301, false, false},
                                           SwitchCase{0xFFFF, false, false}));

using FlagEmitter = int (KP36HW7260::*)(char*, const char*, int, const char*);

struct FlagAlarm {
  const char* label;
  FlagEmitter emitter;
  const char* name;  // with prefix "出线支路A" and label "1"
};

void PrintTo(const FlagAlarm& a, std::ostream* os) { *os << a.label; }

// The node temperature name puts the label after 节点, where the other five put it straight after
// the prefix.
const FlagAlarm kFlagAlarms[] = {
    {"FeederSwitch", &KP36HW7260::_kp36hw7260_FeederSwitchAlert_alert, "出线支路A1开关告警"},
    {"FeederCurrentH", &KP36HW7260::_kp36hw7260_FeederCurrentHAlert_alert,
     "出线支路A1电流过流一级"},
    {"FeederCurrentHH", &KP36HW7260::_kp36hw7260_FeederCurrentHHAlert_alert,
     "出线支路A1电流过流二级"},
    {"NodeTemp", &KP36HW7260::_kp36hw7260_NodeTempAlert_alert, "出线支路A节点1温度越限"},
    {"FeederCurrentL", &KP36HW7260::_kp36hw7260_FeederCurrentLAlert_alert, "出线支路A1电流越下限"},
    {"FeederCurrentLL", &KP36HW7260::_kp36hw7260_FeederCurrentLLAlert_alert,
     "出线支路A1电流越下下限"},
};

class FlagAlertTest : public AlarmTest,
                      public ::testing::WithParamInterface<std::tuple<FlagAlarm, int>> {};

// Any nonzero byte is set; the byte after it (the opposite of the flag
// here) plays no part.
TEST_P(FlagAlertTest, ReportsTheFlagByteAlone) {
  const auto& [alarm, byte] = GetParam();
  const bool set = byte != 0;
  // Where char is signed, 0x80 becomes -128 and 255 becomes -1, so an emitter that tested for a
  // value above zero would miss both.
  char flag[2] = {static_cast<char>(byte), static_cast<char>(set ? 0 : 1)};
  device.alarm_seq_ = 40;

  // The parentheses are needed because a call binds tighter than the .* operator.
  EXPECT_EQ((device.*alarm.emitter)(flag, "出线支路A", 0, "1"), 1);
  ASSERT_EQ(observer.alarms.size(), 1u);
  ExpectReport(observer.alarms[0], 40, alarm.name, set);
  // A clear flag uses up a number just as a set one does.
  EXPECT_EQ(device.alarm_seq_, 41);
}

INSTANTIATE_TEST_SUITE_P(Flags, FlagAlertTest,
                         ::testing::Combine(::testing::ValuesIn(kFlagAlarms),
                                            ::testing::Values(0, 1, 0x80, 255)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) + "Byte" +
                                  std::to_string(std::get<1>(info.param));
                         });

TEST_F(AlertEmitterTest, LongNameIsCutAt127Bytes) {
  // The prefix alone passes the limit, so the label and the condition text are lost entirely.
  const std::string prefix(200, 'x');
  char flag = 1;
  device._kp36hw7260_FeederSwitchAlert_alert(&flag, prefix.c_str(), 0, "1");
  ASSERT_EQ(observer.alarms.size(), 1u);
  EXPECT_EQ(observer.alarms[0].name, std::string(127, 'x'));
}

/// Every emitter, called on a block whose first word is 1 (alarm for a
/// switch word, set for a flag byte) and whose other bytes are all 0xFF.
struct Emitter {
  const char* label;
  // The feeder emitter takes three labels and the others one, so lambdas bring them to a common
  // call.
  std::function<int(KP36HW7260&, char*)> call;
  int bytes;
  // Zero marks an emitter that sends nothing even in mode 1, as four of the twelve do.
  std::size_t reports_in_mode_1;
};

void PrintTo(const Emitter& e, std::ostream* os) { *os << e.label; }

const Emitter kEmitters[] = {
    {"Inline", [](KP36HW7260& d, char* b) { return d._kp36hw7260_Inline_alert(b, "", 0, "A"); },
     140, 0},
    {"Feeder",
     [](KP36HW7260& d, char* b) {
       return d._kp36hw7260_Feeder_alert(b, "", 0, "A01", "A02", "A03");
     },
     72, 0},
    {"ASwitchStatus",
     [](KP36HW7260& d, char* b) { return d._kp36hw7260_ASwitchStatus_alert(b, "", 0, "1"); }, 2, 2},
    {"BSwitchStatus",
     [](KP36HW7260& d, char* b) { return d._kp36hw7260_BSwitchStatus_alert(b, "", 0, "1"); }, 2, 2},
    {"TempNode", [](KP36HW7260& d, char* b) { return d._kp36hw7260_TempNode_alert(b, "", 0, "1"); },
     2, 0},
    {"FeederSwitchOpen",
     [](KP36HW7260& d, char* b) {
       return d._kp36hw7260_FeederSwitchOpenAlert_alert(b, "", 0, "1");
     },
     1, 0},
    {"FeederSwitch",
     [](KP36HW7260& d, char* b) { return d._kp36hw7260_FeederSwitchAlert_alert(b, "", 0, "1"); }, 1,
     1},
    {"FeederCurrentH",
     [](KP36HW7260& d, char* b) { return d._kp36hw7260_FeederCurrentHAlert_alert(b, "", 0, "1"); },
     1, 1},
    {"FeederCurrentHH",
     [](KP36HW7260& d, char* b) { return d._kp36hw7260_FeederCurrentHHAlert_alert(b, "", 0, "1"); },
     1, 1},
    {"NodeTemp",
     [](KP36HW7260& d, char* b) { return d._kp36hw7260_NodeTempAlert_alert(b, "", 0, "1"); }, 1, 1},
    {"FeederCurrentL",
     [](KP36HW7260& d, char* b) { return d._kp36hw7260_FeederCurrentLAlert_alert(b, "", 0, "1"); },
     1, 1},
    {"FeederCurrentLL",
     [](KP36HW7260& d, char* b) { return d._kp36hw7260_FeederCurrentLLAlert_alert(b, "", 0, "1"); },
     1, 1},
};

class EveryEmitterTest : public AlarmTest,
                         public ::testing::WithParamInterface<std::tuple<Emitter, int>> {};

TEST_P(EveryEmitterTest, ReturnsItsBytesAndReportsOnlyInMode1) {
  const auto& [emitter, mode] = GetParam();
  // 140 is the largest size in the table, so the block is long enough for every emitter there.
  std::array<char, 140> block;
  block.fill(static_cast<char>(0xFF));
  // On a little-endian host the block starts 01 00: status 1 for a word emitter and a set flag for
  // a byte emitter.
  const std::uint16_t one = 1;
  std::memcpy(block.data(), &one, sizeof one);
  device.b_mode_ = mode;
  device.alarm_seq_ = 20;

  EXPECT_EQ(emitter.call(device, block.data()), emitter.bytes);
  const std::size_t expected = mode == 1 ? emitter.reports_in_mode_1 : 0;
  EXPECT_EQ(observer.alarms.size(), expected);
  // Numbers are spent only by reports: the A switch emitter moves the counter from 20 to 22 in
  // mode 1 and leaves it at 20 in mode 2.
  EXPECT_EQ(device.alarm_seq_, 20 + expected);
  // Only the first report is checked, because the second one of a switch emitter is the open
  // state, which status 1 leaves inactive.
  if (!observer.alarms.empty()) {
    EXPECT_TRUE(observer.alarms[0].active);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, EveryEmitterTest,
                         ::testing::Combine(::testing::ValuesIn(kEmitters),
                                            ::testing::Values(1, 2, 0, 3)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) + "Mode" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace kp36::testing
