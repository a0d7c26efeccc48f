// The signal emitters on their own: given a block, word or flag byte, they
// write named members of the data document.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "device/kp36hw7260.h"

namespace {

// A block of line values as the record holds them: two little-endian
// registers per value, the high half first.
std::vector<char> LineBlock(const std::vector<std::int32_t>& values) {
  // Four bytes per value puts value i at byte 4 * i; the block is the caller's and must outlive
  // the emitter call that reads it.
  std::vector<char> block(4 * values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Made unsigned so that the shifts work on the plain bit pattern of a negative value.
    const auto raw = static_cast<std::uint32_t>(values[i]);
    // -100 is 0xFFFFFF9C and becomes FF FF 9C FF; 4999 is 0x1387 and becomes 00 00 87 13.
    const unsigned char bytes[] = {
        static_cast<unsigned char>(raw >> 16), static_cast<unsigned char>(raw >> 24),
        static_cast<unsigned char>(raw), static_cast<unsigned char>(raw >> 8)};
    std::memcpy(&block[4 * i], bytes, sizeof bytes);
  }
  return block;
}

class SignalEmitterTest : public ::testing::Test {
 protected:
  KP36HW7260 device;
  // The const reference matters: on a const Json::Value, operator[] returns null for a missing
  // name, whereas the non-const one would insert it and upset the size checks.
  const Json::Value& document() const { return device.json_data_; }
};

// Negative values tell truncation from rounding down: -150 / 100 must give -1, not -2, and 4999
// must give 49, not 50.
TEST_F(SignalEmitterTest, LineValuesAreHundredthsTruncatedTowardZero) {
  std::vector<std::int32_t> values(35, 0);
  values[0] = 4999;
  values[9] = -150;
  values[13] = -100;  // registers 0xFFFF, 0xFF9C
  values[34] = 12345;
  std::vector<char> block = LineBlock(values);
  // Value 13 starts at byte 4 * 13 = 52. These two checks pin the layout of the helper before the
  // emitter reads it; the casts keep a signed char from comparing as -1.
  ASSERT_EQ(static_cast<unsigned char>(block[52]), 0xFF);
  ASSERT_EQ(static_cast<unsigned char>(block[54]), 0x9C);
  device._kp36hw7260_Inline(block.data(), "", 0, "A");

  // One member for each of the 35 values, so no two labels collide.
  EXPECT_EQ(document().size(), 35u);
  EXPECT_EQ(document()["A路进线-频率"], Json::Value(49));
  EXPECT_EQ(document()["A路进线-C相电流"], Json::Value(-1));
  EXPECT_EQ(document()["A路进线-合相有功功率"], Json::Value(-1));
  EXPECT_EQ(document()["A路进线-C相电流负载比"], Json::Value(123));
  EXPECT_EQ(document()["A路进线-A相电压"], Json::Value(0));
}

TEST_F(SignalEmitterTest, SecondCallWithTheSameLineReplacesItsMembers) {
  std::vector<std::int32_t> values(35, 500);
  std::vector<char> first = LineBlock(values);
  device._kp36hw7260_Inline(first.data(), "", 0, "B");
  values.assign(35, 700);
  std::vector<char> second = LineBlock(values);
  // The integer changes from 0 to 99 while the names stay the same, so the size of 35 below also
  // shows that it takes no part in them.
  device._kp36hw7260_Inline(second.data(), "", 99, "B");

  EXPECT_EQ(document().size(), 35u);
  EXPECT_EQ(document()["B路进线-频率"], Json::Value(7));
  EXPECT_EQ(document()["B路进线-C相电流负载比"], Json::Value(7));
}

TEST_F(SignalEmitterTest, PrefixComesBeforeTheLabel) {
  std::vector<char> block = LineBlock(std::vector<std::int32_t>(35, 100));
  device._kp36hw7260_Inline(block.data(), "柜1", 0, "A");
  EXPECT_EQ(document()["柜1A路进线-频率"], Json::Value(1));
}

// The raw value 123456 appears twice on purpose: at index 9 (q = 3, f = 0) it is divided by 1000
// to 123, at index 12 (q = 4, f = 0) by 10 to 12345.
TEST_F(SignalEmitterTest, FeederTripleGoesQuantityByQuantityWithItsDivisors) {
  // Value 3q + f belongs to quantity q of the f-th feeder.
  std::vector<char> block = LineBlock({22012, 100, -22012,     // voltage / 100
                                       -250, 199, 0,           // current / 100
                                       9500, 10000, -9999,     // power factor / 10000
                                       123456, -1999, 999,     // active power / 1000
                                       123456, -19, 9,         // active energy / 10
                                       9999, 10000, -10001});  // load ratio / 100
  device._kp36hw7260_Feeder(block.data(), "", 0, "A01", "A02", "A03");

  struct Row {
    const char* name;
    int value;
  };
  const Row rows[] = {
      {"A01电压", 220},       {"A02电压", 1},          {"A03电压", -220},   {"A01电流", -2},
      {"A02电流", 1},         {"A03电流", 0},          {"A01功率因数", 0},  {"A02功率因数", 1},
      {"A03功率因数", 0},     {"A01有功功率", 123},    {"A02有功功率", -1}, {"A03有功功率", 0},
      {"A01有功电能", 12345}, {"A02有功电能", -1},     {"A03有功电能", 0},  {"A01电流负载比", 99},
      {"A02电流负载比", 100}, {"A03电流负载比", -100},
  };
  // Six quantities for three feeders make 18 members; a label used twice would leave fewer.
  EXPECT_EQ(document().size(), 18u);
  for (const Row& row : rows) {
    EXPECT_EQ(document()[row.name], Json::Value(row.value)) << row.name;
  }
}

using Emitter = void (KP36HW7260::*)(char*, const char*, int, const char*);

struct SwitchCase {
  std::uint16_t word;
  const char* text;
};

// Printed by its word: gtest would print the bytes, padding included,
// which memcheck reports as uninitialised.
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.word; }

// Runs both switch emitters on the same word, since sides A and B must turn it into the same text.
class SwitchStatusEmitterTest : public SignalEmitterTest,
                                public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SwitchStatusEmitterTest, BothMembersShowTheStateOfTheWord) {
  char word[2];
  // Copies the word in the byte order of the host, unlike LineBlock, which lays its bytes out
  // explicitly.
  std::memcpy(word, &GetParam().word, sizeof word);
  // The integer is 7 in both calls but the second name holds 72, so the number in the name comes
  // from the text argument.
  device._kp36hw7260_ASwitchStatus(word, "", 7, "7");
  device._kp36hw7260_BSwitchStatus(word, "", 7, "72");

  EXPECT_EQ(document().size(), 4u);  // and no "AlertArray"
  for (const char* name :
       {"A7开关告警状态", "A7开关分闸状态", "B72开关告警状态", "B72开关分闸状态"}) {
    EXPECT_EQ(document()[name], Json::Value(GetParam().text)) << name;
  }
}

// Words 0 to 3 have a text of their own; 4 is the first value past them and 65535 the largest, and
// both must fall to the invalid text.
INSTANTIATE_TEST_SUITE_P(Words, SwitchStatusEmitterTest,
                         ::testing::Values(SwitchCase{0, "正常"}, SwitchCase{1, "告警"},
                                           SwitchCase{2, "空闲"}, SwitchCase{3, "分闸"},
                                           SwitchCase{4, "无效值"}, SwitchCase{65535, "无效值"}),
                         [](const auto& info) { return "Word" + std::to_string(info.param.word); });

// The full name is stored instead of being put together from parts, because the node temperature
// emitter places the suffix in the middle of its name.
struct FlagEmitter {
  const char* label;
  Emitter emit;
  const char* name;  // with the prefix "P" and the suffix "9"
};

const FlagEmitter kFlagEmitters[] = {
    {"SwitchAlert", &KP36HW7260::_kp36hw7260_FeederSwitchAlert, "P9开关告警"},
    {"CurrentH", &KP36HW7260::_kp36hw7260_FeederCurrentHAlert, "P9电流过流一级"},
    {"CurrentHH", &KP36HW7260::_kp36hw7260_FeederCurrentHHAlert, "P9电流过流二级"},
    {"SwitchOpen", &KP36HW7260::_kp36hw7260_FeederSwitchOpenAlert, "P9开关分闸"},
    {"NodeTemp", &KP36HW7260::_kp36hw7260_NodeTempAlert, "P节点9温度越限"},
    {"CurrentL", &KP36HW7260::_kp36hw7260_FeederCurrentLAlert, "P9电流越下限"},
    {"CurrentLL", &KP36HW7260::_kp36hw7260_FeederCurrentLLAlert, "P9电流越下下限"},
};

class FlagEmitterTest : public SignalEmitterTest,
                        public ::testing::WithParamInterface<FlagEmitter> {
 protected:
  void Emit(char flag) {
    // The second byte is nonzero so that an emitter reading two bytes would see 0x0100 for a
    // cleared flag and wrongly report an alarm.
    char bytes[] = {flag, 1};  // only the first byte is the flag
    (device.*GetParam().emit)(bytes, "P", 0, "9");
  }
  // The same name must appear twice: as a text in the document and as a boolean in "AlertArray".
  // The document size of 2 counts the text member and "AlertArray" itself, so repeated calls must
  // not add members.
  void ExpectFlag(const char* text, bool entry) {
    EXPECT_EQ(document()[GetParam().name], Json::Value(text));
    EXPECT_EQ(document()["AlertArray"][GetParam().name], Json::Value(entry));
    EXPECT_EQ(document().size(), 2u);
    EXPECT_EQ(document()["AlertArray"].size(), 1u);
  }
};

TEST_P(FlagEmitterTest, AnyNonzeroByteIsSet) {
  Emit(0);
  ExpectFlag("正常", false);
  Emit(1);
  ExpectFlag("告警", true);
  // 0x80 is negative as a signed char, so a test for 1 or for greater than zero would miss it.
  Emit(static_cast<char>(0x80));
  ExpectFlag("告警", true);
}

// Clearing writes false into the entry and does not remove it, which is why the sizes stay the
// same.
TEST_P(FlagEmitterTest, ClearedFlagOverwritesBothPlaces) {
  Emit(1);
  Emit(0);
  ExpectFlag("正常", false);
}

INSTANTIATE_TEST_SUITE_P(Emitters, FlagEmitterTest, ::testing::ValuesIn(kFlagEmitters),
                         [](const auto& info) { return std::string(info.param.label); });

// 231 tenths as a float is the nearest single to 23.1, which widens to 23.100000381469727;
// dividing in double would give another number. 65526 would be -10 as a signed word, but the
// expected 6552.6 shows that it is read as unsigned.
TEST_F(SignalEmitterTest, TemperatureNodeIsTheSinglePrecisionTenthWidened) {
  struct Row {
    std::uint16_t word;
    double value;
  };
  for (const Row& row :
       {Row{231, 23.100000381469727}, Row{235, 23.5}, Row{65526, 6552.60009765625}, Row{0, 0.0}}) {
    char word[2];
    std::memcpy(word, &row.word, sizeof word);
    device._kp36hw7260_TempNode(word, "P", 0, "3");
    const Json::Value& value = document()["P节点3温度"];
    EXPECT_TRUE(value.isDouble()) << row.word;
    // Compared exactly, without a tolerance, since the difference between single and double
    // precision is what is being tested.
    EXPECT_EQ(value.asDouble(), row.value) << row.word;
  }
  // All four words went to the same name, so each call replaced the value before it.
  EXPECT_EQ(document().size(), 1u);
}

}  // namespace
