// The states the unit's state words show, with the text the data document
// gives each, and how each kind of word codes them. A feeder switch word is
// one of these codings too, so the document, the alarm pass and the tools
// read a switch word the same way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kp36 {

/// The states a word can show, each with its text.
enum class State : std::uint8_t { kNormal, kAlarm, kIdle, kOpen, kInvalid };

inline constexpr std::array<const char*, 5> kStateTexts = {
    {"正常", "告警", "空闲", "分闸", "无效值"}};

constexpr const char* StateText(State state) {
  return kStateTexts[static_cast<std::size_t>(state)];
}

/// The text of a flag or bit: alarm when set.
constexpr const char* AlarmText(bool set) {
  return StateText(set ? State::kAlarm : State::kNormal);
}

/// How a state word codes its states.
enum class StateCoding : std::uint8_t {
  kSpdSwitch,      // 0 normal, 1 alarm, 2 idle, above 2 invalid
  kSwitch,         // 0 normal, 1 alarm, 2 idle, 3 open, above 3 invalid
  kNonzeroAlarm,   // 0 normal, anything else alarm
  kEqualsOneAlarm  // 1 alarm, anything else normal
};

constexpr State StateOf(StateCoding coding, std::uint16_t word) {
  switch (coding) {
    case StateCoding::kSpdSwitch:
    case StateCoding::kSwitch: {
      const std::uint16_t last = coding == StateCoding::kSwitch ? 3 : 2;
      return word <= last ? static_cast<State>(word) : State::kInvalid;
    }
    case StateCoding::kNonzeroAlarm:
      return word != 0 ? State::kAlarm : State::kNormal;
    case StateCoding::kEqualsOneAlarm:
      return word == 1 ? State::kAlarm : State::kNormal;
  }
  return State::kInvalid;
}

static_assert(static_cast<int>(State::kAlarm) == 1 && static_cast<int>(State::kOpen) == 3,
              "switch words code their states in State order");
static_assert(StateOf(StateCoding::kSpdSwitch, 3) == State::kInvalid);
static_assert(StateOf(StateCoding::kSwitch, 1) == State::kAlarm);
static_assert(StateOf(StateCoding::kSwitch, 3) == State::kOpen);
static_assert(StateOf(StateCoding::kSwitch, 4) == State::kInvalid);
static_assert(StateOf(StateCoding::kEqualsOneAlarm, 2) == State::kNormal);
static_assert(StateOf(StateCoding::kNonzeroAlarm, 2) == State::kAlarm);

}  // namespace kp36
