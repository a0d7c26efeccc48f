// The threshold pass over completed rounds: in mode 1 the 84 catalogue
// alarms in their fixed order, each with its identifier; in every other
// mode nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/alarms/alarm_test_support.h"
#include "unit/kp36hw7260_data.h"

namespace kp36::testing {
namespace {

// Builds a list of expected alarms from field offsets, puts chosen values into the device's
// record, completes a round and compares the received reports with the list. Catalogue() holds the
// list and ExpectCatalogueRun() compares a whole round with it. An entry's position, counted from
// 1, is also its sequence number, so the order in which ExpectedCatalogue() adds entries is part
// of what is tested. Records are either written in place and followed by CompleteRound(), or
// passed to LoadCached(), which completes the round itself.
#define FIELD(name) offsetof(KP36HW7260_Data_t, name)

// kEqualsOne compares the whole word with 1, kNonzero accepts any set bit and kBit looks at one
// bit. The value 2 is therefore active for kNonzero but not for kEqualsOne.
enum class Kind { kEqualsOne, kNonzero, kBit };

// The offset counts bytes from the start of the record to a 16-bit word; bit matters only for kBit
// and is 0 otherwise.
struct ExpectedAlarm {
  std::string name;
  std::size_t offset;
  Kind kind;
  int bit;
};

// The catalogue as the unit's bit layout names it, built independently of
// the device's table so that a misspelt, missing or moved entry shows.
std::vector<ExpectedAlarm> ExpectedCatalogue() {
  std::vector<ExpectedAlarm> c = {
      {"A路进线防雷器开关状态", FIELD(spd_switch_a), Kind::kEqualsOne, 0},
      {"B路进线防雷器开关状态", FIELD(spd_switch_b), Kind::kEqualsOne, 0},
      {"A路进线总开关状态", FIELD(main_switch_a), Kind::kEqualsOne, 0},
      {"A路进线防雷器状态", FIELD(spd_state_a), Kind::kEqualsOne, 0},
      {"B路进线防雷器状态", FIELD(spd_state_b), Kind::kNonzero, 0},
  };
  // Bits 4, 5, 14 and 15 have no entry, so positions do not simply follow bit numbers: bits 0 to 3
  // are entries 6 to 9, and bits 6 to 13 are entries 10 to 17.
  const std::pair<int, const char*> switch_bits[] = {
      {0, "A路进线总开关开关告警"},    {1, "A路进线防雷器失效告警"},
      {2, "B路进线总开关开关告警"},    {3, "B路进线防雷器失效告警"},
      {6, "进线总开关开关告警"},       {7, "进线防雷器失效告警"},
      {8, "A路进线旁路开关开关告警"},  {9, "A路进线防雷器开关开关告警"},
      {10, "B路进线旁路开关开关告警"}, {11, "B路进线防雷器开关开关告警"},
      {12, "进线旁路开关开关告警"},    {13, "进线防雷器开关开关告警"},
  };
  for (const auto& [bit, name] : switch_bits) {
    c.push_back({name, FIELD(switch_alarm_bits), Kind::kBit, bit});
  }
  const std::pair<std::size_t, const char*> phase_words[] = {
      {FIELD(overcurrent1_bits), "电流过流一级"}, {FIELD(overcurrent2_bits), "电流过流二级"},
      {FIELD(overvoltage_bits), "电压过压"},      {FIELD(undervoltage_bits), "电压欠压"},
      {FIELD(phase_loss_bits), "电压缺相"},
  };
  const char* lines[] = {"A路进线", "B路进线", "进线"};
  const char* phases[] = {"A相", "B相", "C相"};
  // Five words of nine bits give entries 18 to 62. The quotient of bit / 3 picks the line and the
  // remainder the phase: bit 6 of the overvoltage word is 进线A相电压过压, entry 36 + 6 = 42.
  for (const auto& [offset, condition] : phase_words) {
    for (int bit = 0; bit < 9; ++bit) {
      c.push_back(
          {std::string(lines[bit / 3]) + phases[bit % 3] + condition, offset, Kind::kBit, bit});
    }
  }
  const char* overfrequency_unbalance[] = {
      "A路进线电压过频",
      "B路进线电压过频",
      "A路三相电压不平衡度越限",
      "B路三相电压不平衡度越限",
      "A路三相电流不平衡度越限",
      "B路三相电流不平衡度越限",
      "进线电压过频",
      "三相电压不平衡度越限",
      "三相电流不平衡度越限",
  };
  const char* underfrequency_misc[] = {
      "A路进线电压欠频",      "B路进线电压欠频",      "A路进线零地电压越限", "B路进线零地电压越限",
      "A路进线中性电流越限",  "B路进线中性电流越限",  "进线电压欠频",        "温湿度传感器温度越限",
      "系统进线零地电压越限", "系统进线中性电流越限",
  };
  const char* main_open[] = {"A路进线总开关开关分闸", "B路进线总开关开关分闸",
                             "系统进线总开关开关分闸"};
  // Taking the names by reference keeps their array type, so the loop knows each length. The bit
  // restarts at 0 for every word, which makes a name's place in its array its bit number.
  const auto add_word = [&c](std::size_t offset, const auto& names) {
    int bit = 0;
    for (const char* name : names) c.push_back({name, offset, Kind::kBit, bit++});
  };
  // The order of these calls fixes the last positions: 63 to 71, 72 to 81 and 82 to 84.
  add_word(FIELD(overfrequency_unbalance_bits), overfrequency_unbalance);
  add_word(FIELD(underfrequency_misc_bits), underfrequency_misc);
  add_word(FIELD(main_open_bits), main_open);
  return c;
}

const std::vector<ExpectedAlarm>& Catalogue() {
  // Built once, on the first call, and then shared by the tests through the returned reference.
  static const std::vector<ExpectedAlarm> catalogue = ExpectedCatalogue();
  return catalogue;
}

class ThresholdPassTest : public AlarmTest {
 protected:
  /// `reports` is one whole catalogue run, active at exactly the positions
  /// (1-84) in `active`.
  static void ExpectCatalogueRun(const std::vector<bench::AlarmReport>& reports,
                                 const std::set<unsigned int>& active) {
    // Both sizes are checked before the loop indexes either list. A failed ASSERT returns only
    // from this helper, so the calling test goes on.
    ASSERT_EQ(Catalogue().size(), 84u);
    ASSERT_EQ(reports.size(), 84u);
    for (unsigned int position = 1; position <= 84; ++position) {
      SCOPED_TRACE("entry " + std::to_string(position));
      ExpectReport(reports[position - 1], position, Catalogue()[position - 1].name,
                   active.count(position) != 0);
    }
  }
};

TEST_F(ThresholdPassTest, RecordOfZerosReportsAllEntriesInactive) {
  // An empty set means no active entry, yet all 84 reports are still sent and use numbers 1 to 84.
  ExpectCatalogueRun(CompleteRound(), {});
  EXPECT_EQ(device.alarm_seq_, 85);
}

// Set only one entry's condition: exactly that entry is active, under its
// own name and number.
TEST_F(ThresholdPassTest, EachEntryAnswersOnlyToItsOwnCondition) {
  for (std::size_t i = 0; i < Catalogue().size(); ++i) {
    const ExpectedAlarm& alarm = Catalogue()[i];
    SCOPED_TRACE(alarm.name);
    // Without this the words set for earlier entries would stay in the record and their alarms
    // would be active too.
    std::memset(device.record_bytes(), 0, kRecordSize);
    switch (alarm.kind) {
      case Kind::kEqualsOne:
        SetWord(alarm.offset, 1);
        break;
      case Kind::kNonzero:
        // Only the top bit is set, so a comparison with 1 or a look at the low byte alone would
        // miss it.
        SetWord(alarm.offset, 0x8000);
        break;
      case Kind::kBit:
        SetWord(alarm.offset, static_cast<std::uint16_t>(1u << alarm.bit));
        break;
    }
    ExpectCatalogueRun(CompleteRound(), {static_cast<unsigned int>(i + 1)});
  }
}

struct WordCase {
  const char* label;
  std::vector<std::pair<std::size_t, std::uint16_t>> words;
  std::set<unsigned int> active;
};

void PrintTo(const WordCase& c, std::ostream* os) { *os << c.label; }

class CatalogueWordTest : public ThresholdPassTest,
                          public ::testing::WithParamInterface<WordCase> {};

TEST_P(CatalogueWordTest, ReportsTheTestOfEachWord) {
  for (const auto& [offset, value] : GetParam().words) SetWord(offset, value);
  ExpectCatalogueRun(CompleteRound(), GetParam().active);
  EXPECT_EQ(device.alarm_seq_, 85);
}

std::set<unsigned int> Positions(unsigned int first, unsigned int last) {
  std::set<unsigned int> positions;
  // Both ends are included: Positions(82, 84) is 82, 83 and 84.
  for (unsigned int p = first; p <= last; ++p) positions.insert(p);
  return positions;
}

// Each row lists the words to set and the positions then expected active. For a bit word the
// position is the word's first entry plus the bit: in ScatteredAlarms bit 8 of the second
// overcurrent word is 27 + 8 = 35 and bit 1 of the main open word is 82 + 1 = 83. The switch alarm
// word has gaps, so its bit 13 is entry 17.
const WordCase kWordCases[] = {
    // Equals 1: idle, open and invalid states are no alarm; the whole word counts.
    {"SpdSwitchAAlarm", {{FIELD(spd_switch_a), 1}}, {1}},
    {"SpdSwitchAIdle", {{FIELD(spd_switch_a), 2}}, {}},
    {"SpdSwitchAInvalid", {{FIELD(spd_switch_a), 5}}, {}},
    {"SpdSwitchAHighByteToo", {{FIELD(spd_switch_a), 0x0101}}, {}},
    {"SpdSwitchBAlarm", {{FIELD(spd_switch_b), 1}}, {2}},
    {"SpdSwitchBIdle", {{FIELD(spd_switch_b), 2}}, {}},
    {"SpdSwitchBInvalid", {{FIELD(spd_switch_b), 5}}, {}},
    {"MainSwitchAAlarm", {{FIELD(main_switch_a), 1}}, {3}},
    {"MainSwitchAOpen", {{FIELD(main_switch_a), 3}}, {}},
    {"SpdStateAAlarm", {{FIELD(spd_state_a), 1}}, {4}},
    // Entry 5 counts any nonzero value, entry 4 only the value 1.
    {"SpdStatesBothTwo", {{FIELD(spd_state_a), 2}, {FIELD(spd_state_b), 2}}, {5}},
    {"SpdStateBOne", {{FIELD(spd_state_b), 1}}, {5}},
    {"SpdStateBHighByteOnly", {{FIELD(spd_state_b), 0x0100}}, {5}},
    {"SpdStateBAllOnes", {{FIELD(spd_state_b), 0xFFFF}}, {5}},
    // Words without an entry.
    {"SystemAlarm", {{FIELD(system_alarm), 1}}, {}},
    {"SystemAlarmAllOnes", {{FIELD(system_alarm), 0xFFFF}}, {}},
    {"MainSwitchBAlarm", {{FIELD(main_switch_b), 1}}, {}},
    {"MainSwitchBOpen", {{FIELD(main_switch_b), 3}}, {}},
    // Bit words: every listed bit, and the unlisted bits that raise nothing.
    {"SwitchAlarmAllBits", {{FIELD(switch_alarm_bits), 0xFFFF}}, Positions(6, 17)},
    {"SwitchAlarmBits4And5", {{FIELD(switch_alarm_bits), 0x0030}}, {}},
    {"SwitchAlarmBits14And15", {{FIELD(switch_alarm_bits), 0xC000}}, {}},
    {"Overcurrent1AllBits", {{FIELD(overcurrent1_bits), 0xFFFF}}, Positions(18, 26)},
    {"Overcurrent2AllBits", {{FIELD(overcurrent2_bits), 0xFFFF}}, Positions(27, 35)},
    {"OvervoltageAllBits", {{FIELD(overvoltage_bits), 0xFFFF}}, Positions(36, 44)},
    {"UndervoltageAllBits", {{FIELD(undervoltage_bits), 0xFFFF}}, Positions(45, 53)},
    {"PhaseLossAllBits", {{FIELD(phase_loss_bits), 0xFFFF}}, Positions(54, 62)},
    {"OverfrequencyAllBits", {{FIELD(overfrequency_unbalance_bits), 0xFFFF}}, Positions(63, 71)},
    {"UnderfrequencyAllBits", {{FIELD(underfrequency_misc_bits), 0xFFFF}}, Positions(72, 81)},
    {"MainOpenAllBits", {{FIELD(main_open_bits), 0xFFFF}}, Positions(82, 84)},
    {"NineBitWordsAboveBit8",
     {{FIELD(overcurrent1_bits), 0xFE00},
      {FIELD(overcurrent2_bits), 0xFE00},
      {FIELD(overvoltage_bits), 0xFE00},
      {FIELD(undervoltage_bits), 0xFE00},
      {FIELD(phase_loss_bits), 0xFE00},
      {FIELD(overfrequency_unbalance_bits), 0xFE00}},
     {}},
    {"UnderfrequencyBit9Only", {{FIELD(underfrequency_misc_bits), 0x0200}}, {81}},
    {"UnderfrequencyAboveBit9", {{FIELD(underfrequency_misc_bits), 0xFC00}}, {}},
    {"MainOpenAboveBit2", {{FIELD(main_open_bits), 0xFFF8}}, {}},
    // Active and inactive entries take their numbers alike.
    {"ScatteredAlarms",
     {{FIELD(spd_switch_a), 1},
      {FIELD(spd_state_b), 3},
      {FIELD(switch_alarm_bits), 1u << 13},
      {FIELD(overcurrent2_bits), 1u << 8},
      {FIELD(main_open_bits), 1u << 1}},
     {1, 5, 17, 35, 83}},
};

INSTANTIATE_TEST_SUITE_P(Words, CatalogueWordTest, ::testing::ValuesIn(kWordCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(ThresholdPassTest, ConsecutiveRoundsKeepEachAlarmsIdentifier) {
  SetWord(FIELD(spd_switch_a), 1);
  SetWord(FIELD(phase_loss_bits), 0x0003);
  ExpectCatalogueRun(CompleteRound(), {1, 54, 55});
  EXPECT_EQ(device.alarm_seq_, 85);

  // Entry 1 goes off, phase loss moves from bits 0 and 1 to bit 2 (54 + 2 = 56) and main open bit
  // 2 comes on (82 + 2 = 84). Only the active states change, not the numbers.
  SetWord(FIELD(spd_switch_a), 0);
  SetWord(FIELD(phase_loss_bits), 0x0004);
  SetWord(FIELD(main_open_bits), 0x0004);
  ExpectCatalogueRun(CompleteRound(), {56, 84});
  // The counter would stand at 169 if the second round had carried on from 85; numbering starts at
  // 1 again.
  EXPECT_EQ(device.alarm_seq_, 85);
}

// The identifiers as a stream writes them (prefix, number in a field of
// three filled with zeros), the names as the catalogue gives them: every
// report of a round, byte for byte, whatever the counter held before.
std::string StreamedAlarmId(unsigned int seq) {
  std::ostringstream stream;
  // The width applies only to the next value written, so it has to come after the prefix. The
  // number 7 becomes 007, and 1000 is written in full.
  stream << "406400101" << std::setw(3) << std::setfill('0') << seq;
  return stream.str();
}

TEST_F(ThresholdPassTest, IdentifiersAndNamesOfARoundAreTheStreamedOnes) {
  SetWord(FIELD(overvoltage_bits), 0x0041);
  // The second pass starts with the counter where the first round left it, and its identifiers
  // must still begin at 001.
  for (int round = 0; round < 2; ++round) {
    const std::vector<bench::AlarmReport> reports = CompleteRound();
    ASSERT_EQ(reports.size(), Catalogue().size());
    for (std::size_t i = 0; i < reports.size(); ++i) {
      const std::string id = StreamedAlarmId(static_cast<unsigned int>(i + 1));
      EXPECT_EQ(reports[i].id, id);
      EXPECT_EQ(reports[i].id2, id);
      EXPECT_EQ(reports[i].name, Catalogue()[i].name);
      EXPECT_EQ(reports[i].name2, Catalogue()[i].name);
    }
  }
}

TEST_F(ThresholdPassTest, EverySequenceNumberIsWrittenAsTheStreamWritesIt) {
  observer.Clear();
  // The loop variable is wider than 16 bits on purpose: a std::uint16_t would wrap from 65535 to 0
  // and the loop would never end.
  for (unsigned int seq = 0; seq <= UINT16_MAX; ++seq) {
    // Setting the counter before each report keeps a wrong advance from shifting the numbers that
    // follow.
    device.alarm_seq_ = static_cast<std::uint16_t>(seq);
    device.ReportAlarm("x", false);
  }
  ASSERT_EQ(observer.alarms.size(), 65536u);
  int wrong = 0;
  for (unsigned int seq = 0; seq <= UINT16_MAX; ++seq) {
    const bench::AlarmReport& report = observer.alarms[seq];
    if (report.id != StreamedAlarmId(seq) || report.id2 != report.id) {
      // Only the first five mismatches are printed, but all are counted, so a general formatting
      // error does not flood the output.
      if (++wrong <= 5) ADD_FAILURE() << "seq " << seq << ": " << report.id;
    }
  }
  EXPECT_EQ(wrong, 0);
}

class OtherModeTest : public ThresholdPassTest, public ::testing::WithParamInterface<int> {};

TEST_P(OtherModeTest, ReportsNothingAndLeavesTheCounterAtOne) {
  Json::Value settings(Json::objectValue);
  settings["appSetting"]["b_mode"] = GetParam();
  {
    // The inner block ends this capture before CompleteRound opens its own.
    StdoutCapture quiet;
    ASSERT_TRUE(Configure(settings));
  }
  // 0xFFFF meets the condition of every bit entry and of entry 5, but not of entries 1 to 4, which
  // need exactly 1.
  for (const ExpectedAlarm& alarm : Catalogue()) SetWord(alarm.offset, 0xFFFF);

  EXPECT_TRUE(CompleteRound().empty());
  EXPECT_EQ(device.alarm_seq_, 1);
  EXPECT_EQ(observer.batches.size(), 1u);  // the round itself went on

  // Back in mode 1 the next round reports again.
  device.b_mode_ = 1;
  // Changing the mode field is enough for the next round; no new Configure call is needed.
  EXPECT_EQ(CompleteRound().size(), 84u);
}

INSTANTIATE_TEST_SUITE_P(Modes, OtherModeTest, ::testing::Values(2, 3, 0, 7, -1));

// Record bytes that no catalogue entry reads, filled in different ways.
struct GarbageCase {
  const char* label;
  std::size_t first;
  std::size_t end;
  bool keep_catalogue_words;  // spare the words the catalogue reads
};

void PrintTo(const GarbageCase& c, std::ostream* os) { *os << c.label; }

// The end offset is not filled. The second region spans the whole record, so it must spare the
// catalogue words, or the filler would change the expected alarms.
const GarbageCase kGarbageRegions[] = {
    {"MeasuredBlocks", FIELD(line_a), FIELD(line_extra), false},
    {"EverythingButCatalogueWords", 0, kRecordSize, true},
};

class GarbageTest : public ThresholdPassTest,
                    public ::testing::WithParamInterface<std::tuple<GarbageCase, int>> {};

// Gives active entries 2, 4, 36, 42, 79 and 81: 0x0041 has bits 0 and 6 (36 + 0, 36 + 6), and
// 0x0280 has bits 7 and 9 (72 + 7, 72 + 9).
std::vector<unsigned char> RecordWithSomeAlarms() {
  std::vector<unsigned char> record(kRecordSize, 0);
  const auto set = [&record](std::size_t offset, std::uint16_t value) {
    std::memcpy(record.data() + offset, &value, sizeof value);
  };
  set(FIELD(spd_switch_b), 1);
  set(FIELD(spd_state_a), 1);
  set(FIELD(overvoltage_bits), 0x0041);
  set(FIELD(underfrequency_misc_bits), 0x0280);
  return record;
}

bool ReadByCatalogue(std::size_t byte) {
  return std::any_of(Catalogue().begin(), Catalogue().end(), [byte](const ExpectedAlarm& a) {
    return byte >= a.offset && byte < a.offset + 2;
  });
}

TEST_P(GarbageTest, ChangesNoReport) {
  const auto& [region, filler] = GetParam();
  std::vector<unsigned char> record = RecordWithSomeAlarms();
  for (std::size_t byte = region.first; byte < region.end; ++byte) {
    if (region.keep_catalogue_words && ReadByCatalogue(byte)) continue;
    // filler < 0: a byte pattern that varies from byte to byte
    record[byte] =
        static_cast<unsigned char>(filler >= 0 ? filler : (byte * 37 + (byte >> 8) * 11) & 0xFF);
  }
  // The expected set is the one for the record before filling, so a filler byte that reached any
  // alarm test would show here.
  ExpectCatalogueRun(LoadCached(record), {2, 4, 36, 42, 79, 81});
}

INSTANTIATE_TEST_SUITE_P(Fillers, GarbageTest,
                         ::testing::Combine(::testing::ValuesIn(kGarbageRegions),
                                            ::testing::Values(0xFF, 0x80, 0x7F, -1)),
                         [](const auto& info) {
                           // Test names may not contain a minus sign, so the filler -1 is named
                           // Pattern.
                           const int filler = std::get<1>(info.param);
                           return std::string(std::get<0>(info.param).label) +
                                  (filler < 0 ? std::string("Pattern")
                                              : "Byte" + std::to_string(filler));
                         });

TEST_F(ThresholdPassTest, CachedRecordInNewDeviceReportsAtOnce) {
  // The fixture gives this test its own device, so these reports come from the load alone, with no
  // earlier round.
  ExpectCatalogueRun(LoadCached(RecordWithSomeAlarms()), {2, 4, 36, 42, 79, 81});
  EXPECT_EQ(device.alarm_seq_, 85);
}

}  // namespace
}  // namespace kp36::testing
