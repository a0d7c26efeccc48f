// The data document built from completed rounds: every kind of member with
// its value, the size of the document, the layout of the feeder flags, and
// when a request rebuilds it.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "acquisition/json_text.h"
#include "testkit/console.h"
#include "testkit/record_builder.h"
#include "tests/support/device_fixture.h"

namespace kp36::testing {
namespace {

// Month, day, hour, minute and second are all single digits, so the expected update time "2024-3-5
// 7:4:9" shows that no field is padded with a zero.
const boost::posix_time::ptime kRoundTime =
    boost::posix_time::time_from_string("2024-03-05 07:04:09");

class DataDocumentTest : public DeviceTest {
 protected:
  // The clock is set before a round can complete, so a test that does not move it gets kRoundTime
  // as the time of its rounds.
  DataDocumentTest() {
    Configure();
    ManualClock::Set(kRoundTime);
  }

  // ASSERT_TRUE can only be used in a function returning void, which is why loading is split from
  // DocumentOf. A failed load ends this helper, not the calling test.
  void CompleteRound(const RecordBuilder& record) {
    ASSERT_TRUE(device.LoadFromCache(record.bytes()));
  }

  /// Completes a round from `record` and requests the document.
  const Json::Value& DocumentOf(const RecordBuilder& record) {
    CompleteRound(record);
    device.GenJsonData();
    // A reference to the device's own document, not a copy: after a later round and request, the
    // same reference shows the new values.
    return device.json_data_;
  }

  // The result is const, so looking up an absent name yields null and adds nothing. A non-const
  // lookup would insert a null member and upset the isMember and size checks.
  const Json::Value& Alerts() const { return device.json_data_["AlertArray"]; }

  StdoutCapture quiet_;  // a round completion prints its batch size
};

// The expected outcome for one name: its value in the document, and its entry in "AlertArray",
// which may be a boolean or the integer 1.
struct MemberRow {
  std::string name;
  Json::Value value;
  Json::Value alert;  // null: no "AlertArray" entry
};

// One record holding a known value in every kind of field.
RecordBuilder KnownRecord() {
  RecordBuilder r;
  // The values expose truncation toward zero: 4999 / 100 gives 49, and -150 / 100 gives -1, not
  // -2. The two raw registers pin the word order, high word first: 0xFFFF then 0xFF9C is
  // 0xFFFFFF9C, or -100. INT32_MIN checks that the sign and all 32 bits survive.
  r.Line(Side::A, 0, 4999)
      .Line(Side::A, 9, -150)
      .Register(4 + 2 * 21, 0xFFFF)  // line A index 21 = -100
      .Register(5 + 2 * 21, 0xFF9C)
      .Line(Side::B, 13, INT32_MIN)
      .Line(Side::B, 34, 123456);
  // Each of the six quantities appears at least once, since their divisors differ: 123456 becomes
  // 123 as active power (/ 1000) but 12345 as active energy (/ 10). Power factors divide by 10000,
  // so 9500 and -9999 both give 0 and only 10000 gives 1.
  r.Feeder(Side::A, 1, kVoltage, 22012)
      .Feeder(Side::A, 2, kVoltage, 100)
      .Feeder(Side::A, 3, kVoltage, 300)
      .Feeder(Side::A, 13, kCurrent, -250)
      .Feeder(Side::B, 12, kCurrent, 1200)
      .Feeder(Side::B, 25, kPowerFactor, 9500)
      .Feeder(Side::A, 49, kPowerFactor, 10000)
      .Feeder(Side::B, 1, kPowerFactor, -9999)
      .Feeder(Side::A, 72, kActivePower, 123456)
      .Feeder(Side::B, 37, kActiveEnergy, 123456)
      .Feeder(Side::B, 72, kCurrentLoadRatio, 9999);
  // Indexes 0 and 5 are the first and last extra values of line A, 6 and 11 those of line B, so
  // the test covers both ends of each side's run of six.
  r.LineExtra(0, 12345).LineExtra(5, -199).LineExtra(6, 100).LineExtra(11, 2200);
  // Both kSpdState words are 2 on purpose: the A side shows that as normal and the B side as an
  // alarm.
  r.Set(Field::kSpdSwitchA, 1)
      .Set(Field::kSpdSwitchB, 2)
      .Set(Field::kSystemAlarm, 5)
      .Set(Field::kMainSwitchA, 3)
      .Set(Field::kSpdStateA, 2)
      .Set(Field::kMainSwitchB, 7)
      .Set(Field::kSpdStateB, 2);
  // The words 1 to 3 have texts of their own, while 4 and 65535 both show as invalid. A1 is left
  // unset, and its expected row relies on an unset word reading 0.
  r.FeederSwitch(Side::B, 1, 1)
      .FeederSwitch(Side::A, 25, 2)
      .FeederSwitch(Side::B, 72, 3)
      .FeederSwitch(Side::A, 72, 4)
      .FeederSwitch(Side::B, 48, 65535);
  // 65526 must be read as unsigned, giving 6552.6; as a signed word it would be -10 and give -1.0.
  // The A side's voltage unbalance stays unset and is expected as 0.0.
  r.Set(Field::kEnvTemperature, 231)
      .Set(Field::kEnvHumidity, 235)
      .Set(Field::kVoltageUnbalanceB, 65526)
      .Set(Field::kCurrentUnbalanceA, 57)
      .Set(Field::kCurrentUnbalanceB, 33);
  // Flags by feeder, and flags by register and bit as the layout places them.
  r.Flag(FlagList::kSwitchAlarm, Side::A, 1)
      .Flag(FlagList::kSwitchAlarm, Side::B, 1)
      .Flag(FlagList::kOvercurrent1, Side::B, 13)
      .Flag(FlagList::kOvercurrent2, Side::A, 61)
      .Flag(FlagList::kSwitchOpen, Side::B, 72);
  // Flag j sits in register first + j / 16 at bit j % 16. For j = 119 in the list starting at
  // 7459, that is register 7466, bit 7, hence 0x0080. None of these four registers holds a flag
  // set by feeder above, so neither way of writing can disturb the other.
  r.Register(7432, 0x8000)      // switch alarms, j = 143: B72
      .Register(7434, 0x0100)   // level 1, j = 24: A13
      .Register(7450, 0x8000)   // level 2, j = 143: B72
      .Register(7466, 0x0080);  // switch open, j = 119: A72
  // Apart from bit 4, each bit set here has a row with a true alert in KnownMembers; the false
  // rows there name neighbours that must stay clear.
  r.Bit(Field::kSwitchAlarmBits, 0)
      .Bit(Field::kSwitchAlarmBits, 4)  // names nothing
      .Bit(Field::kSwitchAlarmBits, 13)
      .Bit(Field::kOvercurrent1Bits, 8)
      .Bit(Field::kPhaseLossBits, 3)
      .Bit(Field::kUnderfrequencyMiscBits, 9)
      .Bit(Field::kMainOpenBits, 2);
  return r;
}

// The expectations are written out rather than computed from KnownRecord, so a change to a value
// there needs the matching row changed here. The C++ type of a literal matters too: 49 makes an
// integer, 23.5 a double, and yes a boolean.
std::vector<MemberRow> KnownMembers() {
  const Json::Value none;
  const Json::Value yes(true);
  const Json::Value no(false);
  return {
      // Line values / 100, truncated toward zero.
      {"A路进线-频率", 49, none},
      {"A路进线-C相电流", -1, none},
      {"A路进线-合相功率因数", -1, none},
      {"B路进线-合相有功功率", -21474836, none},
      {"B路进线-C相电流负载比", 1234, none},
      {"B路进线-频率", 0, none},
      // Feeder quantities with their divisors.
      {"A01电压", 220, none},
      {"A02电压", 1, none},
      {"A03电压", 3, none},
      {"A13电流", -2, none},
      {"B12电流", 12, none},
      {"B25功率因数", 0, none},
      {"A49功率因数", 1, none},
      {"B01功率因数", 0, none},
      {"A72有功功率", 123, none},
      {"B37有功电能", 12345, none},
      {"B72电流负载比", 99, none},
      // Extra line values / 100.
      {"A路进线-A相视在功率", 123, none},
      {"A路进线-中性电流", -1, none},
      {"B路进线-A相视在功率", 1, none},
      {"B路进线-中性电流", 22, none},
      // State words.
      {"A路进线防雷器开关状态", "告警", 1},
      {"B路进线防雷器开关状态", "空闲", none},
      {"系统总告警状态", "告警", yes},
      {"A路进线总开关状态", "分闸", none},
      {"A路进线防雷器状态", "正常", no},
      {"B路进线总开关状态", "无效值", none},
      {"B路进线防雷器状态", "告警", yes},
      // Feeder switch states, both members of each.
      {"A1开关告警状态", "正常", none},
      {"A1开关分闸状态", "正常", none},
      {"B1开关告警状态", "告警", none},
      {"A25开关分闸状态", "空闲", none},
      {"B72开关告警状态", "分闸", none},
      {"B72开关分闸状态", "分闸", none},
      {"A72开关告警状态", "无效值", none},
      {"B48开关分闸状态", "无效值", none},
      // Ambient and unbalance words: single-precision tenths.
      {"环境温度", 23.100000381469727, none},
      {"环境湿度", 23.5, none},
      {"A路进线-电压不平衡度", 0.0, none},
      {"B路进线-电压不平衡度", 6552.60009765625, none},
      {"A路进线-电流不平衡度", 5.6999998092651367, none},
      {"B路进线-电流不平衡度", 3.2999999523162842, none},
      // Feeder flags.
      {"出线支路A1开关告警", "告警", yes},
      {"出线支路B1开关告警", "告警", yes},
      {"出线支路B72开关告警", "告警", yes},
      {"出线支路A2开关告警", "正常", no},
      {"出线支路A13开关告警", "正常", no},
      {"出线支路A13电流过流一级", "告警", yes},
      {"出线支路B13电流过流一级", "告警", yes},
      {"出线支路B13电流过流二级", "正常", no},
      {"出线支路A61电流过流二级", "告警", yes},
      {"出线支路B72电流过流二级", "告警", yes},
      {"出线支路A72开关分闸", "告警", yes},
      {"出线支路B72开关分闸", "告警", yes},
      {"出线支路A1开关分闸", "正常", no},
      // Bit words.
      {"A路进线总开关开关告警", "告警", yes},
      {"A路进线防雷器失效告警", "正常", no},
      {"进线防雷器开关开关告警", "告警", yes},
      {"进线C相电流过流一级", "告警", yes},
      {"B路进线A相电压缺相", "告警", yes},
      {"系统进线中性电流越限", "告警", yes},
      {"系统进线总开关开关分闸", "告警", yes},
      {"A路进线总开关开关分闸", "正常", no},
      {"更新时间", "2024-3-5 7:4:9", none},
  };
}

TEST_F(DataDocumentTest, EveryKindOfMemberHoldsItsValue) {
  // The reference is const, so a name missing from the document reads as null and fails the
  // comparison instead of being created by the lookup.
  const Json::Value& document = DocumentOf(KnownRecord());
  for (const MemberRow& row : KnownMembers()) {
    SCOPED_TRACE(row.name);
    // Json::Value equality includes the kind: 1 is not true, 23.5 not 23.
    EXPECT_EQ(document[row.name], row.value);
    if (row.alert.isNull()) {
      EXPECT_FALSE(Alerts().isMember(row.name));
    } else {
      EXPECT_EQ(Alerts()[row.name], row.alert);
    }
  }
  // After a finished build, json_time_ equals the time of the round it was built from.
  EXPECT_EQ(device.json_time_, kRoundTime);
}

struct StateCase {
  const char* label;
  Field field;
  std::uint16_t word;
  const char* name;
  const char* text;
  Json::Value alert;  // null: no entry
};

// Printed by label: gtest would print the bytes, padding included, which
// memcheck reports as uninitialised.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.label; }

// Each case runs on a fresh fixture, so an alert entry seen here cannot be left over from another
// word.
class StateWordTest : public DataDocumentTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(StateWordTest, WordShowsItsStateText) {
  const StateCase& c = GetParam();
  DocumentOf(RecordBuilder().Set(c.field, c.word));
  EXPECT_EQ(device.json_data_[c.name], Json::Value(c.text));
  if (c.alert.isNull()) {
    EXPECT_FALSE(Alerts().isMember(c.name));
  } else {
    EXPECT_EQ(Alerts()[c.name], c.alert);
  }
}

// The cases cover the known codes and one beyond them, because the words do not share a coding: 3
// is invalid for kSpdSwitchA but means open for kMainSwitchB. An integer 1 and a boolean true are
// different alerts, and a null alert demands that no entry exists.
const StateCase kStateCases[] = {
    {"SpdSwitchA0", Field::kSpdSwitchA, 0, "A路进线防雷器开关状态", "正常", Json::Value()},
    {"SpdSwitchA1", Field::kSpdSwitchA, 1, "A路进线防雷器开关状态", "告警", Json::Value(1)},
    {"SpdSwitchA2", Field::kSpdSwitchA, 2, "A路进线防雷器开关状态", "空闲", Json::Value()},
    {"SpdSwitchA3", Field::kSpdSwitchA, 3, "A路进线防雷器开关状态", "无效值", Json::Value()},
    {"SpdSwitchB1", Field::kSpdSwitchB, 1, "B路进线防雷器开关状态", "告警", Json::Value(1)},
    {"SpdSwitchB65535", Field::kSpdSwitchB, 65535, "B路进线防雷器开关状态", "无效值",
     Json::Value()},
    {"SystemAlarm0", Field::kSystemAlarm, 0, "系统总告警状态", "正常", Json::Value(false)},
    {"SystemAlarm2", Field::kSystemAlarm, 2, "系统总告警状态", "告警", Json::Value(true)},
    {"MainSwitchA0", Field::kMainSwitchA, 0, "A路进线总开关状态", "正常", Json::Value()},
    {"MainSwitchA1", Field::kMainSwitchA, 1, "A路进线总开关状态", "告警", Json::Value(1)},
    {"MainSwitchA2", Field::kMainSwitchA, 2, "A路进线总开关状态", "空闲", Json::Value()},
    {"MainSwitchA4", Field::kMainSwitchA, 4, "A路进线总开关状态", "无效值", Json::Value()},
    {"MainSwitchB1", Field::kMainSwitchB, 1, "B路进线总开关状态", "告警", Json::Value(1)},
    {"MainSwitchB3", Field::kMainSwitchB, 3, "B路进线总开关状态", "分闸", Json::Value()},
    {"MainSwitchB7", Field::kMainSwitchB, 7, "B路进线总开关状态", "无效值", Json::Value()},
    {"SpdStateA0", Field::kSpdStateA, 0, "A路进线防雷器状态", "正常", Json::Value(false)},
    {"SpdStateA1", Field::kSpdStateA, 1, "A路进线防雷器状态", "告警", Json::Value(true)},
    {"SpdStateA2", Field::kSpdStateA, 2, "A路进线防雷器状态", "正常", Json::Value(false)},
    {"SpdStateB0", Field::kSpdStateB, 0, "B路进线防雷器状态", "正常", Json::Value(false)},
    {"SpdStateB2", Field::kSpdStateB, 2, "B路进线防雷器状态", "告警", Json::Value(true)},
};

// The label becomes part of the test name, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Codings, StateWordTest, ::testing::ValuesIn(kStateCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(DataDocumentTest, EveryFeederValueComesFromItsOwnPlace) {
  // Both arrays are indexed by the numeric value of FeederQuantity, through the cast below. Their
  // order must follow the enumerators, or names and divisors would be paired with the wrong
  // quantity.
  static constexpr const char* kQuantities[] = {"电压",     "电流",     "功率因数",
                                                "有功功率", "有功电能", "电流负载比"};
  static constexpr int kDivisors[] = {100, 100, 10000, 1000, 10, 100};
  // Gives each of the 864 values its own number, so one read from the wrong place cannot match:
  // quantity 5 of B72 is 5000 + 100 + 72 = 5172. Multiplying by the divisor makes the division
  // exact, and the largest product, 2172 * 10000, still fits 32 bits.
  auto code = [](int q, Side side, int n) { return 1000 * q + (side == Side::B ? 100 : 0) + n; };
  RecordBuilder record;
  for (Side side : {Side::A, Side::B}) {
    for (int n = 1; n <= 72; ++n) {
      for (int q = 0; q < 6; ++q) {
        record.Feeder(side, n, static_cast<FeederQuantity>(q), code(q, side, n) * kDivisors[q]);
      }
      // Adding one for the B side makes feeders with the same number differ: A72 gets 72 % 5 = 2
      // and B72 gets 73 % 5 = 3.
      record.FeederSwitch(side, n, static_cast<std::uint16_t>((n + (side == Side::B)) % 5));
    }
  }
  const Json::Value& document = DocumentOf(record);
  static constexpr const char* kSwitchTexts[] = {"正常", "告警", "空闲", "分闸", "无效值"};
  for (Side side : {Side::A, Side::B}) {
    for (int n = 1; n <= 72; ++n) {
      const std::string feeder = FeederName(side, n);
      for (int q = 0; q < 6; ++q) {
        EXPECT_EQ(document[feeder + kQuantities[q]], Json::Value(code(q, side, n))) << feeder;
      }
      // Switch members use the plain number, as in A1开关告警状态, whereas quantity members pad it to
      // two digits, as in A01电压. The two names therefore cannot share one string.
      const std::string number = (side == Side::A ? "A" : "B") + std::to_string(n);
      const char* text = kSwitchTexts[(n + (side == Side::B)) % 5];
      EXPECT_EQ(document[number + "开关告警状态"], Json::Value(text)) << number;
      EXPECT_EQ(document[number + "开关分闸状态"], Json::Value(text)) << number;
    }
  }
}

// The feeders of a flag list in list order: runs of `run` feeders, the A
// side's run first.
std::vector<std::string> FlagListOrder(int run) {
  // The run length must divide 72, or the last run would go past feeder 72. With a run of 12,
  // positions 0 to 11 are A1 to A12, 12 to 23 are B1 to B12, and 24 is A13.
  std::vector<std::string> order;
  for (int start = 1; start <= 72; start += run) {
    for (const char* side : {"A", "B"}) {
      for (int n = start; n < start + run; ++n) order.push_back(side + std::to_string(n));
    }
  }
  return order;
}

TEST_F(DataDocumentTest, FeederFlagsFollowTheListLayout) {
  struct List {
    int first_register;
    int run;
    const char* suffix;
  };
  // Each list takes nine registers, 9 * 16 = 144 flags, one per feeder of both sides. The first
  // three lists lie back to back, so an offset wrong by one register would read into a neighbour.
  const List lists[] = {{7424, 24, "开关告警"},
                        {7433, 12, "电流过流一级"},
                        {7442, 12, "电流过流二级"},
                        {7459, 24, "开关分闸"}};
  // Multiplying by an odd number and keeping the low 16 bits gives every register used here a
  // different pattern, so swapped registers show up as wrong flags.
  auto pattern = [](int reg) { return static_cast<std::uint16_t>(reg * 40503u + 0x2545u); };
  RecordBuilder record;
  for (const List& list : lists) {
    for (int reg = list.first_register; reg < list.first_register + 9; ++reg) {
      record.Register(reg, pattern(reg));
    }
  }
  const Json::Value& document = DocumentOf(record);
  int set_flags = 0;
  for (const List& list : lists) {
    const std::vector<std::string> order = FlagListOrder(list.run);
    ASSERT_EQ(order.size(), 144u);
    for (int j = 0; j < 144; ++j) {
      // Bits count from the lowest one: j = 20 is the second register of the list, bit 4.
      const bool set = ((pattern(list.first_register + j / 16) >> (j % 16)) & 1) != 0;
      const std::string name = "出线支路" + order[j] + list.suffix;
      EXPECT_EQ(document[name], Json::Value(set ? "告警" : "正常")) << name;
      EXPECT_EQ(Alerts()[name], Json::Value(set)) << name;
      set_flags += set;
    }
  }
  // Of the 4 * 144 = 576 flags, more than 100 must be set and more than 100 clear. Otherwise the
  // comparisons above could pass with one state hardly tested.
  EXPECT_GT(set_flags, 100);
  EXPECT_LT(set_flags, 476);
}

TEST_F(DataDocumentTest, DocumentHasEveryMemberOnce) {
  RecordBuilder record;
  // These four words have an alert entry only while they read 1, so all are set to 1 to bring the
  // alerts to their full number.
  for (Field f :
       {Field::kSpdSwitchA, Field::kSpdSwitchB, Field::kMainSwitchA, Field::kMainSwitchB}) {
    record.Set(f, 1);
  }
  const Json::Value& document = DocumentOf(record);
  EXPECT_EQ(document.size(), 1903u + 1);  // distinct names, and "AlertArray"
  ASSERT_TRUE(Alerts().isObject());
  std::size_t booleans = 0;
  std::size_t integers = 0;
  std::size_t feeder_flags = 0;
  for (const std::string& name : Alerts().getMemberNames()) {
    booleans += Alerts()[name].isBool();
    integers += Alerts()[name].isInt() && Alerts()[name] == Json::Value(1);
    EXPECT_TRUE(document.isMember(name)) << name;  // an entry shares its member's name
  }
  for (const std::string& name : document.getMemberNames()) {
    feeder_flags += name.rfind("出线支路", 0) == 0;
  }
  // The 576 feeder flags, four lists of 144, are among these booleans. With the four integer
  // entries the total is 658 + 4 = 662.
  EXPECT_EQ(booleans, 658u);
  EXPECT_EQ(integers, 4u);
  EXPECT_EQ(Alerts().size(), 662u);
  EXPECT_EQ(feeder_flags, 576u);
}

TEST_F(DataDocumentTest, NamesAreUtf8ByteForByte) {
  // The escapes spell out the bytes, so this check does not depend on how the compiler reads the
  // source file's encoding. The literal before "B72" has to be split: a hex escape takes every hex
  // digit that follows, and \xAF would swallow the B. The word 9 is outside the known codes and
  // yields the invalid text checked last.
  const Json::Value& document = DocumentOf(RecordBuilder().Set(Field::kMainSwitchA, 9));
  // "A路进线-频率", "出线支路B72开关分闸", "B路进线-电流不平衡度", "更新时间"
  for (const char* name :
       {"A\xE8\xB7\xAF\xE8\xBF\x9B\xE7\xBA\xBF-\xE9\xA2\x91\xE7\x8E\x87",
        "\xE5\x87\xBA\xE7\xBA\xBF\xE6\x94\xAF\xE8\xB7\xAF"
        "B72\xE5\xBC\x80\xE5\x85\xB3\xE5\x88\x86\xE9\x97\xB8",
        "B\xE8\xB7\xAF\xE8\xBF\x9B\xE7\xBA\xBF-\xE7\x94\xB5\xE6\xB5\x81\xE4\xB8\x8D\xE5\xB9\xB3"
        "\xE8\xA1\xA1\xE5\xBA\xA6",
        "\xE6\x9B\xB4\xE6\x96\xB0\xE6\x97\xB6\xE9\x97\xB4"}) {
    EXPECT_TRUE(document.isMember(name)) << name;
  }
  // "A路进线总开关状态" shows "无效值".
  EXPECT_EQ(document["A\xE8\xB7\xAF\xE8\xBF\x9B\xE7\xBA\xBF\xE6\x80\xBB\xE5\xBC\x80\xE5\x85\xB3"
                     "\xE7\x8A\xB6\xE6\x80\x81"]
                .asString(),
            "\xE6\x97\xA0\xE6\x95\x88\xE5\x80\xBC");
}

TEST_F(DataDocumentTest, RenderedTextCarriesTheDoubles) {
  const Json::Value& document = DocumentOf(KnownRecord());
  const std::string text = kp36::FastJsonText(document);
  // The writer escapes every non-ASCII character: 环境温度.
  EXPECT_NE(text.find(R"("\u73af\u5883\u6e29\u5ea6":23.100000381469727)"), std::string::npos);
  Json::Value parsed;
  ASSERT_TRUE(kp36::ParseJsonText(text, parsed));
  EXPECT_EQ(parsed, document);
}

class UpdateTimeTest : public DataDocumentTest,
                       public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(UpdateTimeTest, NumbersWithoutLeadingZeros) {
  // Replaces the time set by the fixture's constructor, and must come before the round completes
  // to be the time the document shows.
  ManualClock::Set(boost::posix_time::time_from_string(GetParam().first));
  DocumentOf(RecordBuilder());
  EXPECT_EQ(device.json_data_["更新时间"], Json::Value(GetParam().second));
}

// The cases cover single digits, two-digit fields that must stay whole, and a midnight whose zero
// fields print as a single 0. Tests are named by index because the stamps contain characters that
// a test name may not.
INSTANTIATE_TEST_SUITE_P(Times, UpdateTimeTest,
                         ::testing::Values(std::make_pair("2024-03-05 07:04:09", "2024-3-5 7:4:9"),
                                           std::make_pair("2023-12-31 23:59:58",
                                                          "2023-12-31 23:59:58"),
                                           std::make_pair("2000-01-01 00:00:00", "2000-1-1 0:0:0")),
                         [](const auto& info) { return "Stamp" + std::to_string(info.index); });

// --- When a request rebuilds ------------------------------------------------

TEST_F(DataDocumentTest, NothingIsBuiltBeforeTheFirstRound) {
  // Configuring the device does not count as a round, so a request at this point must leave the
  // document null rather than fill it with zeros.
  device.GenJsonData();
  EXPECT_TRUE(device.json_data_.isNull());
  EXPECT_TRUE(device.json_time_.is_not_a_date_time());
}

TEST_F(DataDocumentTest, BuildsOncePerCompletedRound) {
  DocumentOf(RecordBuilder().Line(Side::A, 0, 5000));
  // A member changed behind the build's back shows whether it ran again.
  device.json_data_["A路进线-频率"] = "untouched";
  // No round has completed since the last build, so this request must leave the altered member
  // alone.
  device.GenJsonData();
  EXPECT_EQ(device.json_data_["A路进线-频率"], Json::Value("untouched"));

  ManualClock::Advance(5);
  DocumentOf(RecordBuilder().Line(Side::A, 0, 6000));
  EXPECT_EQ(device.json_data_["A路进线-频率"], Json::Value(60));
  EXPECT_EQ(device.json_time_, kRoundTime + boost::posix_time::seconds(5));
}

// Both rounds carry the same time, so comparing times cannot tell that the document is out of
// date; the second round must still cause a build.
TEST_F(DataDocumentTest, TwoRoundsWithinOneSecondGiveTwoDocuments) {
  DocumentOf(RecordBuilder().Line(Side::A, 0, 5000));
  EXPECT_EQ(device.json_data_["A路进线-频率"], Json::Value(50));
  DocumentOf(RecordBuilder().Line(Side::A, 0, 6000));  // same clock second
  EXPECT_EQ(device.json_data_["A路进线-频率"], Json::Value(60));
}

TEST_F(DataDocumentTest, RoundCompletedByRoundDoneIsBuiltToo) {
  DocumentOf(RecordBuilder());
  // A value is stored high word first, with the low byte first inside each word. Byte 3 is
  // therefore the upper half of the low word, and 0x10 there means 0x1000; 4096 / 100 gives 40.
  device.record_.line_a[3] = 0x10;  // frequency 0x1000 = 4096
  device.RoundDone();
  device.GenJsonData();
  EXPECT_EQ(device.json_data_["A路进线-频率"], Json::Value(40));
}

// A host call of the round completion that throws (the forwarding, the
// alarm pass, the history) leaves the record and the last-update time of the
// new round; the document follows them, never the round before.
class ThrowingHost : public bench::HostObserver {
 public:
  void OnSendSP(int, const unsigned char*, unsigned int, bool) override {
    Maybe(bench::HostCall::kSendSP);
  }
  void OnBatchCheck(std::size_t) override { Maybe(bench::HostCall::kBatchCheck); }
  void OnSaveHistory(const unsigned char*, unsigned int) override {
    Maybe(bench::HostCall::kSaveHistory);
  }
  // Starts as a call that no override passes to Maybe, so attaching and the first round go through
  // until the test picks a call to fail.
  bench::HostCall throw_in = bench::HostCall::kPassOn;  // none of the above

 private:
  void Maybe(bench::HostCall call) {
    if (call == throw_in) throw std::runtime_error("host call failed");
  }
};

TEST(RoundCompletionThatThrows, DocumentFollowsTheRecord) {
  for (bench::HostCall call :
       {bench::HostCall::kSendSP, bench::HostCall::kBatchCheck, bench::HostCall::kSaveHistory}) {
    // Declared before the rig, which holds a pointer to it, so that it is destroyed after the rig.
    // Each call under test gets a new host and device.
    ThrowingHost host;
    Rig rig(&host);
    ASSERT_TRUE(rig.Attach());
    StdoutCapture quiet;
    ManualClock::Set(kRoundTime);
    ASSERT_TRUE(rig.device.LoadFromCache(RecordBuilder().Line(Side::A, 0, 5000).bytes()));
    rig.device.GenJsonData();
    ASSERT_EQ(rig.device.json_data_["A路进线-频率"], Json::Value(50));

    // Armed only after a good first round, so the document already shows 50 and a stale one could
    // be told from the new 60.
    host.throw_in = call;
    ManualClock::Advance(2);
    EXPECT_ANY_THROW(rig.device.LoadFromCache(RecordBuilder().Line(Side::A, 0, 6000).bytes()));
    rig.device.GenJsonData();
    EXPECT_EQ(rig.device.json_data_["A路进线-频率"], Json::Value(60)) << static_cast<int>(call);
    // The first round was at 7:4:09 and the clock moved on by 2 seconds, so 7:4:11 proves that the
    // time came from the round that threw.
    EXPECT_EQ(rig.device.json_data_["更新时间"], Json::Value("2024-3-5 7:4:11"))
        << static_cast<int>(call);
    // The clock is set through static calls and outlives this rig, so it is restored before the
    // next pass or test.
    ManualClock::Restore();
  }
}

struct IntegerAlertCase {
  const char* label;
  Field field;
  const char* name;
};

void PrintTo(const IntegerAlertCase& c, std::ostream* os) { *os << c.label; }

class IntegerAlertTest : public DataDocumentTest,
                         public ::testing::WithParamInterface<IntegerAlertCase> {};

// Three rounds run on one device, so the entry has to be removed when the word goes from 1 to 0,
// and not merely left out of a new document. It must then return when the word reads 1 again.
TEST_P(IntegerAlertTest, EntryLastsOnlyWhileTheWordReadsOne) {
  const Field field = GetParam().field;
  const char* name = GetParam().name;
  DocumentOf(RecordBuilder().Set(field, 1));
  EXPECT_EQ(Alerts()[name], Json::Value(1));
  EXPECT_TRUE(Alerts()[name].isInt());

  DocumentOf(RecordBuilder().Set(field, 0));
  EXPECT_EQ(device.json_data_[name], Json::Value("正常"));
  EXPECT_FALSE(Alerts().isMember(name));
  // Only the integer entry may go: the 658 boolean entries stay, whatever their value.
  EXPECT_EQ(Alerts().size(), 658u);

  DocumentOf(RecordBuilder().Set(field, 1));
  EXPECT_EQ(Alerts()[name], Json::Value(1));
}

INSTANTIATE_TEST_SUITE_P(
    Words, IntegerAlertTest,
    ::testing::Values(IntegerAlertCase{"SpdSwitchA", Field::kSpdSwitchA, "A路进线防雷器开关状态"},
                      IntegerAlertCase{"SpdSwitchB", Field::kSpdSwitchB, "B路进线防雷器开关状态"},
                      IntegerAlertCase{"MainSwitchA", Field::kMainSwitchA, "A路进线总开关状态"},
                      IntegerAlertCase{"MainSwitchB", Field::kMainSwitchB, "B路进线总开关状态"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kp36::testing
