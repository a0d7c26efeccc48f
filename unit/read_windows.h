// The polling round: which holding registers each step reads and where in
// the record their words land.
//
// A round is 65 reads, steps 11 to 75. The answer to step s is copied, two
// bytes per register in register order, into the record block of window s;
// then window s + 1 is requested. The windows fill record bytes 4-4191 in
// one piece, so the record is the register map in polling order.
#pragma once

#include <array>
#include <cstddef>

#include "unit/kp36hw7260_data.h"
#include "unit/modbus.h"

namespace kp36 {

/// One Modbus read of the round and the record block it fills.
struct ReadWindow {
  int first_register;
  int count;  // registers
  std::size_t record_offset;

  constexpr int last_register() const { return first_register + count - 1; }
  constexpr std::size_t record_bytes() const { return 2 * static_cast<std::size_t>(count); }
  constexpr std::size_t record_end() const { return record_offset + record_bytes(); }
};

/// A run of equal windows that follow one another in registers and record.
struct WindowRun {
  int first_step;
  int windows;
  ReadWindow first;
};

// The unit's register map as the round reads it.
inline constexpr WindowRun kRegisterMap[] = {
    // step, windows, {first register, count, record offset}
    {11, 1, {4, 70, 4}},        // line A: 35 line values
    {12, 1, {74, 70, 144}},     // line B: 35 line values
    {13, 48, {144, 36, 284}},   // feeder triples A01-A03 ... B70-B72
    {61, 1, {1872, 24, 3740}},  // apparent powers, zero-ground voltage, neutral current
    {62, 1, {4093, 1, 3788}},   // line A surge-protector switch
    {63, 1, {4095, 1, 3790}},   // line B surge-protector switch (4094 is not read)
    {64, 1, {4096, 5, 3792}},   // system alarm, main switches, surge-protector states
    {65, 6, {4101, 24, 3802}},  // feeder switch states, 24 feeders a read
    {71, 1, {4245, 6, 4090}},   // ambient temperature, humidity, unbalances
    {72, 1, {7424, 27, 4102}},  // feeder switch-alarm and over-current flags
    {73, 1, {7451, 8, 4156}},   // alarm bit words
    {74, 1, {7459, 9, 4172}},   // feeder switch-open flags
    {75, 1, {7468, 1, 4190}},   // main switches open
};

/// The record bytes a round reads from the unit (4-4191): all but the
/// identifier before them and the time stamp after them.
inline constexpr std::size_t kPolledBegin = offsetof(KP36HW7260_Data_t, line_a);
inline constexpr std::size_t kPolledEnd = offsetof(KP36HW7260_Data_t, update_time);

inline constexpr int kFirstReadStep = 11;
inline constexpr int kLastReadStep = 75;
inline constexpr int kReadSteps = kLastReadStep - kFirstReadStep + 1;

/// How old the data of the last completed round may be before value
/// queries call them stale, in seconds.
inline constexpr int kStaleAfterSeconds = 61;

namespace detail {

constexpr std::array<ReadWindow, kReadSteps> ExpandRegisterMap() {
  std::array<ReadWindow, kReadSteps> windows{};
  for (const WindowRun& run : kRegisterMap) {
    for (int i = 0; i < run.windows; ++i) {
      const int index = run.first_step - kFirstReadStep + i;
      windows[index] = {
          run.first.first_register + i * run.first.count, run.first.count,
          run.first.record_offset + static_cast<std::size_t>(i) * run.first.record_bytes()};
    }
  }
  return windows;
}

}  // namespace detail

/// The 65 windows, index = step - 11.
inline constexpr std::array<ReadWindow, kReadSteps> kReadWindows = detail::ExpandRegisterMap();

/// The register whose word the round stores at record offset `offset`
/// (either byte of it); -1 for the bytes no read fills (the identifier and
/// the time stamp).
constexpr int RegisterOfRecordOffset(std::size_t offset) {
  for (const ReadWindow& w : kReadWindows) {
    if (offset >= w.record_offset && offset < w.record_end()) {
      return w.first_register + static_cast<int>((offset - w.record_offset) / 2);
    }
  }
  return -1;
}

constexpr bool IsReadStep(int step) { return step >= kFirstReadStep && step <= kLastReadStep; }

/// The window whose answer step `step` (11-75) awaits.
constexpr const ReadWindow& WindowOfStep(int step) { return kReadWindows[step - kFirstReadStep]; }

// --- checks of the table ------------------------------------------------------

namespace detail {

// The runs follow one another step by step and name all 65 steps.
constexpr bool RunsCoverEveryStep() {
  int next_step = kFirstReadStep;
  for (const WindowRun& run : kRegisterMap) {
    if (run.first_step != next_step || run.windows < 1) return false;
    next_step += run.windows;
  }
  return next_step == kLastReadStep + 1;
}

// Every window is one legal Read Holding Registers request.
constexpr bool EveryReadIsLegal() {
  for (const ReadWindow& w : kReadWindows) {
    if (w.count < 1 || w.count > modbus::kMaxReadRegisters || w.first_register < 0 ||
        w.last_register() > modbus::kLastAddress) {
      return false;
    }
  }
  return true;
}

// Each window reads registers above the previous one, so none is read twice.
constexpr bool RegistersRiseWithoutOverlap() {
  for (int i = 1; i < kReadSteps; ++i) {
    if (kReadWindows[i].first_register <= kReadWindows[i - 1].last_register()) return false;
  }
  return true;
}

// Bytes 4-4191 are filled block after block, without gap or overlap.
constexpr bool RecordFilledWithoutGap() {
  std::size_t next = kPolledBegin;
  for (const ReadWindow& w : kReadWindows) {
    if (w.record_offset != next) return false;
    next = w.record_end();
  }
  return next == kPolledEnd;
}

// `windows` consecutive windows from `step` fill exactly the field at
// `offset` of `bytes` bytes.
constexpr bool StepsFillField(int step, int windows, std::size_t offset, std::size_t bytes) {
  if (WindowOfStep(step).record_offset != offset) return false;
  return WindowOfStep(step + windows - 1).record_end() == offset + bytes;
}

}  // namespace detail

static_assert(detail::RunsCoverEveryStep(), "the register map names steps 11 to 75 in order");
static_assert(detail::EveryReadIsLegal(), "a read window holds 1 to 125 registers");
static_assert(detail::RegistersRiseWithoutOverlap(), "read windows never overlap");
static_assert(detail::RecordFilledWithoutGap(), "the windows fill record bytes 4-4191");

#define KP36_STEPS_FILL(step, windows, field)                                             \
  static_assert(detail::StepsFillField(step, windows, offsetof(KP36HW7260_Data_t, field), \
                                       sizeof(KP36HW7260_Data_t::field)),                 \
                "steps " #step "+ fill " #field)
KP36_STEPS_FILL(11, 1, line_a);
KP36_STEPS_FILL(12, 1, line_b);
KP36_STEPS_FILL(13, 48, feeder_groups);
KP36_STEPS_FILL(61, 1, line_extra);
KP36_STEPS_FILL(62, 1, spd_switch_a);
KP36_STEPS_FILL(63, 1, spd_switch_b);
KP36_STEPS_FILL(65, 6, feeder_switch_status);
KP36_STEPS_FILL(72, 1, feeder_alarm_flags);
KP36_STEPS_FILL(74, 1, feeder_open_flags);
KP36_STEPS_FILL(75, 1, main_open_bits);
#undef KP36_STEPS_FILL

// Windows that fill several fields start at the first of them.
static_assert(WindowOfStep(64).record_offset == offsetof(KP36HW7260_Data_t, system_alarm));
static_assert(WindowOfStep(64).record_end() == offsetof(KP36HW7260_Data_t, feeder_switch_status));
static_assert(WindowOfStep(71).record_offset == offsetof(KP36HW7260_Data_t, env_temperature));
static_assert(WindowOfStep(71).record_end() == offsetof(KP36HW7260_Data_t, feeder_alarm_flags));
static_assert(WindowOfStep(73).record_offset == offsetof(KP36HW7260_Data_t, switch_alarm_bits));
static_assert(WindowOfStep(73).record_end() == offsetof(KP36HW7260_Data_t, feeder_open_flags));

// Feeder triple k and switch-word run j sit where the record puts them.
static_assert(WindowOfStep(13 + 8).first_register == 432 &&
              WindowOfStep(13 + 8).record_offset == 860);
static_assert(WindowOfStep(60).last_register() == 1871 && WindowOfStep(60).record_end() == 3740);
static_assert(WindowOfStep(69).first_register == 4197 && WindowOfStep(69).record_offset == 3994);
static_assert(WindowOfStep(70).last_register() == 4244 && WindowOfStep(70).record_end() == 4090);
static_assert(RegisterOfRecordOffset(offsetof(KP36HW7260_Data_t, feeder_groups)) == 144);
static_assert(RegisterOfRecordOffset(offsetof(KP36HW7260_Data_t, feeder_alarm_flags)) == 7424);
static_assert(RegisterOfRecordOffset(offsetof(KP36HW7260_Data_t, device_id)) == -1);
static_assert(RegisterOfRecordOffset(offsetof(KP36HW7260_Data_t, update_time)) == -1);

}  // namespace kp36
