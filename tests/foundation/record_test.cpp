// The record's reading rules and the feeder lookups, on the examples that
// pin down the register map.
#include <gtest/gtest.h>

#include <cstring>

#include "unit/feeder_map.h"
#include "unit/kp36hw7260_data.h"
#include "unit/record_access.h"

namespace kp36 {
namespace {

struct LineValueCase {
  std::uint16_t high;
  std::uint16_t low;
  std::int32_t expected;
};

class LineValueTest : public ::testing::TestWithParam<LineValueCase> {};

TEST_P(LineValueTest, HighWordFirstAsSigned32) {
  const LineValueCase c = GetParam();
  unsigned char block[4];
  std::memcpy(block, &c.high, 2);
  std::memcpy(block + 2, &c.low, 2);
  EXPECT_EQ(ReadLineValue(block), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Registers, LineValueTest,
                         ::testing::Values(LineValueCase{0xFFFF, 0xFF9C, -100},
                                           LineValueCase{0x0001, 0x0000, 65536},
                                           LineValueCase{0x8000, 0x0000, INT32_MIN},
                                           LineValueCase{0x7FFF, 0xFFFF, INT32_MAX},
                                           LineValueCase{0x0000, 0x1387, 4999}));

TEST(RecordLayout, ReadsUnalignedFieldsInPlace) {
  KP36HW7260_Data_t record{};
  auto* bytes = reinterpret_cast<unsigned char*>(&record);
  // Register 4197 (feeder A49's switch word) lands in bytes 3994-3995.
  bytes[3994] = 0x03;
  bytes[3995] = 0x00;
  EXPECT_EQ(record.feeder_switch_status[FeederSwitchWord(Side::A, 49)], 3);
  EXPECT_EQ(ReadWord(bytes + 3994), 3);
}

TEST(FeederMap, EveryFeederHasItsOwnTriplePlaceAndSwitchWord) {
  bool triple_place_seen[48][3] = {};
  bool switch_word_seen[144] = {};
  for (Side side : {Side::A, Side::B}) {
    for (int n = 1; n <= kFeedersPerSide; ++n) {
      const TriplePlace tp = FeederTriple(side, n);
      ASSERT_FALSE(triple_place_seen[tp.triple][tp.place]) << FeederName(side, n);
      triple_place_seen[tp.triple][tp.place] = true;
      EXPECT_EQ(TripleSide(tp.triple), side);
      EXPECT_EQ(TripleFeederNumber(tp.triple, tp.place), n);
      const int word = FeederSwitchWord(side, n);
      ASSERT_FALSE(switch_word_seen[word]) << FeederName(side, n);
      switch_word_seen[word] = true;
      EXPECT_EQ(SwitchWordSide(word), side);
      EXPECT_EQ(SwitchWordFeederNumber(word), n);
    }
  }
}

// The offsets and words of the register map's examples are checked where
// they are defined, at compile time; the names are made at run time.
TEST(FeederMap, NamesRunFromA01ToB72) {
  EXPECT_EQ(FeederName(Side::A, 1), "A01");
  EXPECT_EQ(FeederName(Side::A, 13), "A13");
  EXPECT_EQ(FeederName(Side::B, 72), "B72");
}

}  // namespace
}  // namespace kp36
