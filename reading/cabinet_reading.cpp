/*
 * Decodes a record's bytes into plain structs by fixed offsets. ReadCabinet() checks the size once
 * and then reads lines, feeders, state words and sensors; the readers it calls rely on that check
 * and test no bounds of their own. Raw register values are kept beside the scaled ones. A feeder's
 * look is not stored: look() derives it from the flags and switch state when asked.
 */
#include "reading/cabinet_reading.h"

#include <cstddef>

#include "unit/feeder_flags.h"
#include "unit/kp36hw7260_data.h"

namespace kp36 {
namespace {

// Indexed by the numeric value of State, so the order must follow that enumeration; the assertion
// below compares only the counts.
constexpr std::array<const char*, 5> kStateNames = {"normal", "alarm", "idle", "open", "invalid"};
static_assert(kStateNames.size() == kStateTexts.size());

constexpr std::array<const char*, 7> kLookNames = {
    "closed", "open", "idle", "switch_alarm", "overcurrent1", "overcurrent2", "invalid"};
// Relies on kInvalid being the last look; one added before it fails to compile until it has a
// name.
static_assert(kLookNames.size() == static_cast<std::size_t>(FeederLook::kInvalid) + 1);

std::uint16_t Word(const std::uint8_t* record, std::size_t offset) {
  return ReadWord(record + offset);
}

LineReading ReadLine(const std::uint8_t* record, Side side) {
  LineReading line;
  line.letter = side == Side::A ? 'A' : 'B';
  const std::size_t block =
      side == Side::A ? offsetof(KP36HW7260_Data_t, line_a) : offsetof(KP36HW7260_Data_t, line_b);
  for (std::size_t i = 0; i < line.values.size(); ++i) {
    // The cast keeps the fraction: with a divisor of 100, raw 23015 becomes 230.15 and not 230.
    line.raw[i] = ReadLineValueAt(record + block, static_cast<int>(i));
    line.values[i] = line.raw[i] / static_cast<double>(formats::kInlineDivisor);
  }
  // line_extra holds line A's six values, then line B's.
  const std::size_t extra = offsetof(KP36HW7260_Data_t, line_extra);
  // Line A's extras start at index 0, line B's at 6.
  const int first = side == Side::A ? 0 : static_cast<int>(line.extra.size());
  for (std::size_t i = 0; i < line.extra.size(); ++i) {
    line.extra_raw[i] = ReadLineValueAt(record + extra, first + static_cast<int>(i));
    line.extra[i] = line.extra_raw[i] / static_cast<double>(formats::kLineExtraDivisor);
  }
  line.voltage_unbalance =
      Word(record, side == Side::A ? offsetof(KP36HW7260_Data_t, voltage_unbalance_a)
                                   : offsetof(KP36HW7260_Data_t, voltage_unbalance_b));
  line.current_unbalance =
      Word(record, side == Side::A ? offsetof(KP36HW7260_Data_t, current_unbalance_a)
                                   : offsetof(KP36HW7260_Data_t, current_unbalance_b));
  return line;
}

FeederReading ReadFeeder(const std::uint8_t* record, Side side, int number) {
  FeederReading feeder;
  feeder.side = side;
  feeder.number = number;
  for (std::size_t q = 0; q < feeder.values.size(); ++q) {
    const int offset = FeederValueOffset(side, number, static_cast<int>(q));
    feeder.raw[q] = ReadLineValue(record + offset);
    feeder.values[q] = feeder.raw[q] / static_cast<double>(formats::kFeederQuantities[q].divisor);
  }
  // Switch words are two bytes each, so word index 3 lies 6 bytes into the block.
  const std::size_t word = offsetof(KP36HW7260_Data_t, feeder_switch_status) +
                           2 * static_cast<std::size_t>(FeederSwitchWord(side, number));
  feeder.switch_word = ReadWord(record + word);
  feeder.switch_state = StateOf(StateCoding::kSwitch, feeder.switch_word);
  // The position is worked out for each list separately, since it depends on the list's own run as
  // well as on the feeder.
  const auto flag = [&](const FeederFlagList& list) {
    return FeederFlagSet(record, list, FlagListIndex(side, number, list.run));
  };
  feeder.switch_alarm = flag(kSwitchAlarmFlags);
  feeder.overcurrent1 = flag(kOvercurrent1Flags);
  feeder.overcurrent2 = flag(kOvercurrent2Flags);
  feeder.switch_open = flag(kSwitchOpenFlags);
  return feeder;
}

}  // namespace

const char* StateName(State state) { return kStateNames[static_cast<std::size_t>(state)]; }

const char* FeederLookName(FeederLook look) { return kLookNames[static_cast<std::size_t>(look)]; }

FeederLook FeederReading::look() const {
  // The tests run from worst to least and the first match wins. An invalid switch word hides even
  // an overcurrent flag, and an open feeder with overcurrent1 set looks like kOvercurrent1.
  if (switch_state == State::kInvalid) return FeederLook::kInvalid;
  if (overcurrent2) return FeederLook::kOvercurrent2;
  if (overcurrent1) return FeederLook::kOvercurrent1;
  // For alarm and open, either source is enough: the flag or the switch word.
  if (switch_alarm || switch_state == State::kAlarm) return FeederLook::kSwitchAlarm;
  if (switch_open || switch_state == State::kOpen) return FeederLook::kOpen;
  if (switch_state == State::kIdle) return FeederLook::kIdle;
  return FeederLook::kClosed;
}

CabinetReading ReadCabinet(const std::vector<std::uint8_t>& record) {
  CabinetReading cabinet;
  if (record.size() != kRecordSize) return cabinet;
  const std::uint8_t* bytes = record.data();
  cabinet.lines = {ReadLine(bytes, Side::A), ReadLine(bytes, Side::B)};
  for (int i = 0; i < kFeeders; ++i) {
    const Side side = i < kFeedersPerSide ? Side::A : Side::B;
    // Numbers restart at 1 on each side: with 72 feeders a side, index 71 is A72 and index 72 is
    // B01.
    cabinet.feeders[static_cast<std::size_t>(i)] = ReadFeeder(bytes, side, i % kFeedersPerSide + 1);
  }
  for (std::size_t i = 0; i < kStateWords.size(); ++i) {
    const StateWord& word = kStateWords[i];
    // Each table entry brings its own coding, so equal register values in two words need not mean
    // the same state.
    cabinet.state_words[i] = StateOf(word.coding, ReadWord(bytes + word.offset));
  }
  cabinet.temperature = Word(bytes, offsetof(KP36HW7260_Data_t, env_temperature));
  cabinet.humidity = Word(bytes, offsetof(KP36HW7260_Data_t, env_humidity));
  cabinet.stamp = StampText(ReadRecordTime(bytes));
  return cabinet;
}

}  // namespace kp36
