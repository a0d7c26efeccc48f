// The unit's seven state words, in record order: where each sits in the
// record and how it codes its states (state_coding.h). Each name is the
// data document's member for the word, and the status catalogue's for the
// words it names too. The document adds what each puts into "AlertArray".
#pragma once

#include <array>
#include <cstddef>

#include "unit/kp36hw7260_data.h"
#include "unit/state_coding.h"
#include "unit/status_catalogue.h"

namespace kp36 {

struct StateWord {
  const char* name;
  std::size_t offset;  // record offset of the 16-bit word
  StateCoding coding;
};

inline constexpr std::array<StateWord, 7> kStateWords = {{
    {"A路进线防雷器开关状态", offsetof(KP36HW7260_Data_t, spd_switch_a), StateCoding::kSpdSwitch},
    {"B路进线防雷器开关状态", offsetof(KP36HW7260_Data_t, spd_switch_b), StateCoding::kSpdSwitch},
    {"系统总告警状态", offsetof(KP36HW7260_Data_t, system_alarm), StateCoding::kNonzeroAlarm},
    {"A路进线总开关状态", offsetof(KP36HW7260_Data_t, main_switch_a), StateCoding::kSwitch},
    {"A路进线防雷器状态", offsetof(KP36HW7260_Data_t, spd_state_a), StateCoding::kEqualsOneAlarm},
    {"B路进线总开关状态", offsetof(KP36HW7260_Data_t, main_switch_b), StateCoding::kSwitch},
    {"B路进线防雷器状态", offsetof(KP36HW7260_Data_t, spd_state_b), StateCoding::kNonzeroAlarm},
}};

namespace state_word_checks {

constexpr bool SameText(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

// A state word named in the alarm catalogue has the same name there.
constexpr bool NamesMatchCatalogue() {
  for (const StateWord& word : kStateWords) {
    for (std::size_t i = 0; i < kFirstBitAlarm; ++i) {
      const StatusAlarm& alarm = kStatusAlarms[i];
      if (alarm.offset == word.offset && !SameText(alarm.name, word.name)) return false;
    }
  }
  return true;
}

constexpr bool InRecordOrder() {
  for (std::size_t i = 1; i < kStateWords.size(); ++i) {
    if (kStateWords[i].offset <= kStateWords[i - 1].offset) return false;
  }
  return true;
}

static_assert(NamesMatchCatalogue());
static_assert(InRecordOrder());

}  // namespace state_word_checks
}  // namespace kp36
