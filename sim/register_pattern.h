// A register image in which every register tells its unit, its round and
// its own address, so that a stored record can be checked window by window
// without knowing what the unit was asked: a window holding another
// window's registers, another round's or another unit's shows as such.
//
// value = (address x 40503 + tag) mod 65536, tag = unit x 4096 + round mod
// 4096. 40503 is odd, so within one round and unit every register differs
// from every other; the tag comes back from a value and its address.
#pragma once

#include <cstdint>

namespace sim {

inline constexpr std::uint32_t kPatternAddressStep = 40503;
inline constexpr int kPatternRounds = 4096;  // rounds are told apart modulo this
inline constexpr int kPatternUnits = 16;

struct PatternTag {
  int unit = 0;   // 0 to 15
  int round = 0;  // 0 to 4095
  friend constexpr bool operator==(PatternTag a, PatternTag b) {
    return a.unit == b.unit && a.round == b.round;
  }
};

constexpr std::uint16_t PatternValue(PatternTag tag, int address) {
  const auto word = static_cast<std::uint32_t>(tag.unit % kPatternUnits) * kPatternRounds +
                    static_cast<std::uint32_t>(tag.round % kPatternRounds);
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(address) * kPatternAddressStep +
                                    word);
}

/// The unit and round a value tells, read as the register at `address`.
constexpr PatternTag PatternTagOf(std::uint16_t value, int address) {
  const auto word = static_cast<std::uint16_t>(
      value -
      static_cast<std::uint16_t>(static_cast<std::uint32_t>(address) * kPatternAddressStep));
  return {word / kPatternRounds, word % kPatternRounds};
}

/// A second unit answering on the same address: the same pattern one unit
/// up (the simulated second unit's answers add this to every register).
inline constexpr std::uint16_t kSecondUnitOffset = kPatternRounds;

static_assert(PatternTagOf(PatternValue({3, 4095}, 7468), 7468) == PatternTag{3, 4095});
static_assert(PatternTagOf(PatternValue({0, 1}, 4), 4) == PatternTag{0, 1});
static_assert(static_cast<std::uint16_t>(PatternValue({1, 2}, 300) + kSecondUnitOffset) ==
                  PatternValue({2, 2}, 300),
              "the second unit's registers tell the next unit");
static_assert(kPatternUnits * kPatternRounds == 65536, "the tag fills a register");

}  // namespace sim
