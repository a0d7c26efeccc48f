// A rebuild writes through the member nodes that the first build found; the
// document must come out byte for byte as a build that looks every member
// up by name, whatever the rounds hold and however the alarm entries come
// and go.
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/device_fixture.h"
#include "tests/support/record_builder.h"
#include "testkit/console.h"

namespace kp36::testing {
namespace {

// Json::FastWriter gives one compact text with object members sorted by name, so the order in
// which two builds wrote their members cannot make equal documents differ, while 1 against true
// still shows.
std::string Render(const Json::Value& document) { return Json::FastWriter().write(document); }

// Gives each round its own numbers, so a value left over from the round before shows up as a
// difference. In round 2, line value 3 is 2003 on side A and -6 on side B; the feeders run 1, 8,
// 15 up to 71.
RecordBuilder Values(int round) {
  RecordBuilder r;
  for (int i = 0; i < 35; ++i) r.Line(Side::A, i, 1000 * round + i).Line(Side::B, i, -round * i);
  for (int n = 1; n <= 72; n += 7) r.Feeder(Side::B, n, kActivePower, 123456 * round + n);
  r.Set(Field::kEnvTemperature, static_cast<std::uint16_t>(231 + round));
  return r.TimeStamp(2024, 3, 5, 7, 4, static_cast<std::uint8_t>(round));
}

// The word and the flags are separate arguments so that a round can hold a switch state without
// the alarm bits, as Alarms(5, false) does.
RecordBuilder Alarms(std::uint16_t switch_word, bool flags) {
  RecordBuilder r;
  r.Set(Field::kSpdSwitchA, switch_word).Set(Field::kMainSwitchB, switch_word);
  r.Set(Field::kSpdStateB, switch_word).FeederSwitch(Side::A, 7, switch_word);
  r.Flag(FlagList::kOvercurrent2, Side::B, 61, flags).Bit(Field::kPhaseLossBits, 8, flags);
  r.Bit(Field::kMainOpenBits, 2, flags);
  return r;
}

RecordBuilder AllBytes(char byte) {
  RecordBuilder r;
  // The cast to unsigned char comes first because a signed '\xFF' would be -1, and -1 * 0x0101
  // gives 0xFEFF instead of 0xFFFF.
  const auto word = static_cast<std::uint16_t>(static_cast<unsigned char>(byte) * 0x0101);
  for (int reg = 4; reg <= 1895; ++reg) r.Register(reg, word);
  for (int reg = 4096; reg <= 4250; ++reg) r.Register(reg, word);
  for (int reg = 7424; reg <= 7468; ++reg) r.Register(reg, word);
  return r;
}

struct RoundsCase {
  const char* label;
  std::vector<RecordBuilder> rounds;
};

void PrintTo(const RoundsCase& c, std::ostream* os) { *os << c.label; }

class FastRebuildTest : public DeviceTest, public ::testing::WithParamInterface<RoundsCase> {
 protected:
  FastRebuildTest() {
    // Both devices stamp their rounds with the same (fixed) time.
    ManualClock::Set(boost::posix_time::time_from_string("2024-03-05 07:04:09"));
    Configure();
    host.Attach(naive, kDataId, Json::Value(Json::objectValue));
    naive.json_fast_rebuild_ = false;
  }

  /// The same round on both devices, then both documents.
  void Round(const RecordBuilder& record) {
    // A failed ASSERT only leaves Round, not the test that called it, so the comparison after the
    // call still runs.
    ASSERT_TRUE(device.LoadFromCache(record.bytes()));
    ASSERT_TRUE(naive.LoadFromCache(record.bytes()));
    device.GenJsonData();
    naive.GenJsonData();
  }

  // Declared before naive, so the capture is constructed before that device and destroyed after
  // it.
  StdoutCapture quiet_;
  KP36HW7260 naive;
};

TEST_P(FastRebuildTest, RebuildMatchesALookupByNameEveryRound) {
  int round = 0;
  for (const RecordBuilder& record : GetParam().rounds) {
    Round(record);
    // Compared after each round, because a later round could overwrite a wrong member and hide it.
    ASSERT_EQ(Render(device.json_data_), Render(naive.json_data_)) << "round " << round;
    ++round;
  }
  // Without this check the test would also pass if both devices looked everything up by name.
  EXPECT_FALSE(device.json_nodes_.empty()) << "rebuilds should use the remembered nodes";
  EXPECT_TRUE(naive.json_nodes_.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rounds, FastRebuildTest,
    ::testing::Values(
        RoundsCase{"ValuesChange", {Values(1), Values(2), Values(3)}},
        RoundsCase{"AlarmEntriesComeAndGo",
                   {Alarms(0, false), Alarms(1, true), Alarms(0, false), Alarms(1, true),
                    Alarms(5, false)}},
        RoundsCase{"FirstRoundAlarmed", {Alarms(1, true), Alarms(2, false), Values(4)}},
        RoundsCase{"ExtremeWords", {AllBytes('\xFF'), AllBytes('\0'), AllBytes('\x7F')}}),
    [](const auto& info) { return std::string(info.param.label); });

// Two rounds come first, so that the change hits a document that has already been rebuilt once.
TEST_F(FastRebuildTest, DocumentChangedFromOutsideIsLookedUpAgain) {
  Round(Values(1));
  Round(Values(2));
  // Whoever holds the document's address changes its shape between rounds.
  device.json_data_.removeMember("A路进线-频率");
  // Erasing a member frees its node, so a node pointer kept from an earlier build would now
  // dangle.
  device.json_data_["AlertArray"].removeMember("出线支路A1开关告警");
  naive.json_data_.removeMember("A路进线-频率");
  naive.json_data_["AlertArray"].removeMember("出线支路A1开关告警");
  Round(Values(3));
  EXPECT_EQ(Render(device.json_data_), Render(naive.json_data_));
  // Here the "AlertArray" member itself stays in place and only its entries go, so a check of the
  // outer document alone would not notice.
  device.json_data_["AlertArray"] = Json::Value(Json::objectValue);
  naive.json_data_["AlertArray"] = Json::Value(Json::objectValue);
  Round(Values(4));
  EXPECT_EQ(Render(device.json_data_), Render(naive.json_data_));
}

}  // namespace
}  // namespace kp36::testing
