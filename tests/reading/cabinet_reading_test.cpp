// The typed reading takes every value from where the register map puts it,
// at the document's scale, and tells a feeder's look by its worst sign.

#include "reading/cabinet_reading.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/record_builder.h"

namespace kp36 {
namespace {

using testing::Field;
using testing::FlagList;
using testing::RecordBuilder;

// Builds raw records with RecordBuilder, runs them through ReadCabinet and compares the typed
// result with numbers worked out by hand. Bytes turns the builder's string into the byte vector
// ReadCabinet takes, and Feeder finds one feeder again in the flat array that comes back. The
// tests cover placement and scale, the ranking of a feeder's signs, records of the wrong length,
// and the names of states and looks. Fields a test leaves unset are expected to read as zero or
// normal.
std::vector<std::uint8_t> Bytes(const RecordBuilder& builder) {
  const std::string bytes = builder.bytes();
  return {bytes.begin(), bytes.end()};
}

// Side A comes first and numbers start at 1, so A1 is index 0 and B1 is index kFeedersPerSide.
// Number 0 on side A would fall before the array. The reference is good only as long as the
// cabinet passed in.
const FeederReading& Feeder(const CabinetReading& cabinet, Side side, int number) {
  return cabinet
      .feeders[static_cast<std::size_t>((side == Side::B ? kFeedersPerSide : 0) + number - 1)];
}

TEST(CabinetReadingTest, ValuesComeFromTheirOwnPlacesAtTheDocumentsScale) {
  RecordBuilder builder;
  // LineExtra counts on across both lines, six places each, so 11 is line B's place 5. The
  // negative values need a signed reading, and 123456789 does not fit in 16 bits, so a single word
  // cannot hold the energy.
  builder.Line(Side::A, 0, 22012)
      .Line(Side::B, 34, -150)
      .LineExtra(5, 731)  // line A's neutral current
      .LineExtra(11, 42)  // line B's
      .Feeder(Side::A, 1, kCurrent, 1234)
      .Feeder(Side::B, 72, kPowerFactor, 9876)
      .Feeder(Side::B, 72, kActivePower, -2500)
      .Feeder(Side::B, 71, kActiveEnergy, 123456789)
      .Set(Field::kVoltageUnbalanceB, 17)
      .Set(Field::kEnvTemperature, 253)
      .Set(Field::kEnvHumidity, 611)
      .Set(Field::kMainSwitchB, 3)
      .Set(Field::kSystemAlarm, 2)
      .TimeStamp(2026, 3, 5, 7, 4, 9);
  const CabinetReading cabinet = ReadCabinet(Bytes(builder));

  EXPECT_EQ(cabinet.lines[0].letter, 'A');
  EXPECT_EQ(cabinet.lines[1].letter, 'B');
  EXPECT_EQ(cabinet.lines[0].raw[0], 22012);
  EXPECT_DOUBLE_EQ(cabinet.lines[0].values[0], 220.12);
  EXPECT_DOUBLE_EQ(cabinet.lines[1].values[34], -1.5);
  // Places nobody set must stay zero, so a value that lands on the other line or one place off is
  // caught.
  EXPECT_DOUBLE_EQ(cabinet.lines[1].values[0], 0.0);
  EXPECT_DOUBLE_EQ(cabinet.lines[0].extra[5], 7.31);
  EXPECT_DOUBLE_EQ(cabinet.lines[1].extra[5], 0.42);
  EXPECT_EQ(cabinet.lines[1].voltage_unbalance, 17);
  EXPECT_EQ(cabinet.lines[0].voltage_unbalance, 0);

  EXPECT_EQ(Feeder(cabinet, Side::A, 1).name(), FeederName(Side::A, 1));
  // The divisor depends on the quantity: 100 for current, 10000 for power factor, 1000 for active
  // power and 10 for active energy.
  EXPECT_DOUBLE_EQ(Feeder(cabinet, Side::A, 1).values[kCurrent], 12.34);
  EXPECT_DOUBLE_EQ(Feeder(cabinet, Side::B, 72).values[kPowerFactor], 0.9876);
  EXPECT_DOUBLE_EQ(Feeder(cabinet, Side::B, 72).values[kActivePower], -2.5);
  EXPECT_DOUBLE_EQ(Feeder(cabinet, Side::B, 71).values[kActiveEnergy], 12345678.9);
  EXPECT_DOUBLE_EQ(Feeder(cabinet, Side::A, 2).values[kCurrent], 0.0);

  EXPECT_EQ(cabinet.temperature, 253);
  EXPECT_EQ(cabinet.humidity, 611);
  // Walks the whole table, so a word read from a neighbour's offset fails too. The codes depend on
  // the word: 3 means open for the main switch, 2 means alarm for the system alarm.
  for (std::size_t i = 0; i < kStateWords.size(); ++i) {
    const State expected =
        kStateWords[i].offset == RecordBuilder::FieldOffset(Field::kMainSwitchB)   ? State::kOpen
        : kStateWords[i].offset == RecordBuilder::FieldOffset(Field::kSystemAlarm) ? State::kAlarm
                                                                                   : State::kNormal;
    EXPECT_EQ(cabinet.state_words[i], expected) << kStateWords[i].name;
  }
  EXPECT_EQ(cabinet.stamp, "2026-03-05 07:04:09");
}

TEST(CabinetReadingTest, AFeedersLookIsItsWorstSign) {
  struct Case {
    const char* name;
    std::uint16_t switch_word;
    std::vector<FlagList> flags;
    FeederLook look;
  };
  // The switch word and the flag lists are weighed together. Where signs compete, alarm beats
  // open, overcurrent 1 beats switch alarm, overcurrent 2 beats 1, and an unknown word such as 9
  // beats them all.
  const Case cases[] = {
      {"closed", 0, {}, FeederLook::kClosed},
      {"switch word open", 3, {}, FeederLook::kOpen},
      {"open flag", 0, {FlagList::kSwitchOpen}, FeederLook::kOpen},
      {"idle", 2, {}, FeederLook::kIdle},
      {"switch word alarm", 1, {FlagList::kSwitchOpen}, FeederLook::kSwitchAlarm},
      {"switch alarm flag", 3, {FlagList::kSwitchAlarm}, FeederLook::kSwitchAlarm},
      {"overcurrent 1",
       3,
       {FlagList::kSwitchAlarm, FlagList::kOvercurrent1},
       FeederLook::kOvercurrent1},
      {"overcurrent 2 over 1",
       0,
       {FlagList::kOvercurrent1, FlagList::kOvercurrent2},
       FeederLook::kOvercurrent2},
      {"an invalid word over everything", 9, {FlagList::kOvercurrent2}, FeederLook::kInvalid},
  };
  for (const Case& c : cases) {
    for (const Side side : {Side::A, Side::B}) {
      // Both ends of a side and one in the middle, so an off-by-one in a flag's position shows at
      // the edges.
      for (const int number : {1, 37, 72}) {
        RecordBuilder builder;
        builder.FeederSwitch(side, number, c.switch_word);
        for (const FlagList list : c.flags) builder.Flag(list, side, number);
        const CabinetReading cabinet = ReadCabinet(Bytes(builder));
        const std::string where = std::string(c.name) + " at " + FeederName(side, number);
        EXPECT_EQ(Feeder(cabinet, side, number).look(), c.look) << where;
        // The feeder beside it keeps its own look.
        const int beside = number == 1 ? 2 : number - 1;
        EXPECT_EQ(Feeder(cabinet, side, beside).look(), FeederLook::kClosed) << where;
      }
    }
  }
}

TEST(CabinetReadingTest, ARecordOfAnotherSizeReadsAsNothing) {
  for (const std::size_t size : {std::size_t{0}, kRecordSize - 1, kRecordSize + 1}) {
    // Filled with 0xFF, because a zero fill would let the raw value below pass even if the record
    // had been read.
    const CabinetReading cabinet = ReadCabinet(std::vector<std::uint8_t>(size, 0xFF));
    EXPECT_TRUE(cabinet.stamp.empty()) << size;
    EXPECT_EQ(cabinet.feeders[0].raw[kCurrent], 0) << size;
  }
}

TEST(CabinetReadingTest, NamesAreTheMachineReadableOnes) {
  EXPECT_STREQ(StateName(State::kNormal), "normal");
  EXPECT_STREQ(StateName(State::kInvalid), "invalid");
  EXPECT_STREQ(FeederLookName(FeederLook::kSwitchAlarm), "switch_alarm");
  EXPECT_STREQ(FeederLookName(FeederLook::kInvalid), "invalid");
}

}  // namespace
}  // namespace kp36
