/*
 * Writes test values into a raw byte image of a measurement record. The setters turn a register
 * number or field name into a byte offset, store little-endian words there and return the builder
 * for chaining. Nothing is checked across fields, and a later call overwrites an earlier one at
 * the same place. record() and bytes() hand out copies, so building can go on afterwards.
 */
#include "testkit/record_builder.h"

#include <cstring>
#include <stdexcept>

namespace kp36::testing {
namespace {

// Both ends are inclusive and each register takes two bytes. The spans lie back to back in the
// record: 4 to 1895 fill bytes 4 to 3787, and register 4093 follows at 3788.
struct RegisterSpan {
  int first;
  int last;
  std::size_t offset;  // record offset of `first`
};

// Where the polling stores each window of registers.
constexpr RegisterSpan kRegisterSpans[] = {
    {4, 1895, 4},
    {4093, 4093, 3788},
    {4095, 4250, 3790},
    {7424, 7468, 4102},
};

// Indexed by the numeric value of Field, so the order must be that of the enum.
constexpr std::size_t kFieldOffsets[] = {
    offsetof(KP36HW7260_Data_t, spd_switch_a),
    offsetof(KP36HW7260_Data_t, spd_switch_b),
    offsetof(KP36HW7260_Data_t, system_alarm),
    offsetof(KP36HW7260_Data_t, main_switch_a),
    offsetof(KP36HW7260_Data_t, spd_state_a),
    offsetof(KP36HW7260_Data_t, main_switch_b),
    offsetof(KP36HW7260_Data_t, spd_state_b),
    offsetof(KP36HW7260_Data_t, env_temperature),
    offsetof(KP36HW7260_Data_t, env_humidity),
    offsetof(KP36HW7260_Data_t, voltage_unbalance_a),
    offsetof(KP36HW7260_Data_t, voltage_unbalance_b),
    offsetof(KP36HW7260_Data_t, current_unbalance_a),
    offsetof(KP36HW7260_Data_t, current_unbalance_b),
    offsetof(KP36HW7260_Data_t, switch_alarm_bits),
    offsetof(KP36HW7260_Data_t, overcurrent1_bits),
    offsetof(KP36HW7260_Data_t, overcurrent2_bits),
    offsetof(KP36HW7260_Data_t, overvoltage_bits),
    offsetof(KP36HW7260_Data_t, undervoltage_bits),
    offsetof(KP36HW7260_Data_t, phase_loss_bits),
    offsetof(KP36HW7260_Data_t, overfrequency_unbalance_bits),
    offsetof(KP36HW7260_Data_t, underfrequency_misc_bits),
    offsetof(KP36HW7260_Data_t, main_open_bits),
};
// Catches a missing or extra entry, not two swapped ones. It relies on kMainOpenBits staying the
// last enumerator.
static_assert(sizeof kFieldOffsets / sizeof kFieldOffsets[0] ==
              static_cast<std::size_t>(Field::kMainOpenBits) + 1);

struct FlagListPlace {
  int first_register;
  int run;
};

// Indexed by FlagList, in the order of that enum.
constexpr FlagListPlace kFlagLists[] = {{7424, 24}, {7433, 12}, {7442, 12}, {7459, 24}};

}  // namespace

RecordBuilder::RecordBuilder() { std::memset(bytes_, 0, sizeof bytes_); }

// Register 74 gives 4 + 2 * (74 - 4) = 144. Register 4094 falls between two spans and throws.
std::size_t RecordBuilder::RegisterOffset(int reg) {
  for (const RegisterSpan& span : kRegisterSpans) {
    if (reg >= span.first && reg <= span.last) {
      return span.offset + 2 * static_cast<std::size_t>(reg - span.first);
    }
  }
  throw std::out_of_range("register " + std::to_string(reg) + " is not part of the record");
}

std::size_t RecordBuilder::FieldOffset(Field field) {
  return kFieldOffsets[static_cast<std::size_t>(field)];
}

RecordBuilder& RecordBuilder::Line(Side line, int index, std::int32_t value) {
  // Each line has 35 values of two registers: A takes 4 to 73, B starts at 74. The index is not
  // checked, so 35 on line A would land on B's first value.
  const int first = line == Side::A ? 4 : 74;
  PutLineValue(RegisterOffset(first + 2 * index), value);
  return *this;
}

RecordBuilder& RecordBuilder::LineExtra(int index, std::int32_t value) {
  // Index 11 gives registers 1894 and 1895, the end of the first span.
  PutLineValue(RegisterOffset(1872 + 2 * index), value);
  return *this;
}

RecordBuilder& RecordBuilder::Feeder(Side side, int number, FeederQuantity q, std::int32_t value) {
  PutLineValue(RegisterOffset(FeederValueRegister(side, number, q)), value);
  return *this;
}

RecordBuilder& RecordBuilder::Set(Field field, std::uint16_t value) {
  PutWord(FieldOffset(field), value);
  return *this;
}

RecordBuilder& RecordBuilder::Bit(Field field, int bit, bool set) {
  const std::size_t offset = FieldOffset(field);
  const auto mask = static_cast<std::uint16_t>(1u << bit);
  // Read first, so the word's other 15 bits survive the change.
  const std::uint16_t word = GetWord(offset);
  PutWord(offset, static_cast<std::uint16_t>(set ? word | mask : word & ~mask));
  return *this;
}

RecordBuilder& RecordBuilder::FeederSwitch(Side side, int number, std::uint16_t value) {
  return Register(4101 + FeederSwitchWord(side, number), value);
}

RecordBuilder& RecordBuilder::Flag(FlagList list, Side side, int number, bool set) {
  const FlagListPlace& place = kFlagLists[static_cast<std::size_t>(list)];
  const int j = FlagListIndex(side, number, place.run);
  // For j = 20 in kOvercurrent1 this is register 7433 + 1 = 7434, and the mask below picks bit 4.
  const std::size_t offset = RegisterOffset(place.first_register + j / 16);
  const auto mask = static_cast<std::uint16_t>(1u << (j % 16));
  const std::uint16_t word = GetWord(offset);
  PutWord(offset, static_cast<std::uint16_t>(set ? word | mask : word & ~mask));
  return *this;
}

RecordBuilder& RecordBuilder::Register(int reg, std::uint16_t value) {
  PutWord(RegisterOffset(reg), value);
  return *this;
}

RecordBuilder& RecordBuilder::TimeStamp(std::uint16_t year, std::uint8_t month, std::uint8_t day,
                                        std::uint8_t hour, std::uint8_t minute,
                                        std::uint8_t second) {
  const std::size_t at = offsetof(KP36HW7260_Data_t, update_time);
  // The year takes two bytes, low one first (2024 is E8 07); the other parts take one byte each.
  PutWord(at, year);
  bytes_[at + 2] = month;
  bytes_[at + 3] = day;
  bytes_[at + 4] = hour;
  bytes_[at + 5] = minute;
  bytes_[at + 6] = second;
  return *this;
}

KP36HW7260_Data_t RecordBuilder::record() const {
  KP36HW7260_Data_t record;
  std::memcpy(&record, bytes_, sizeof record);
  return record;
}

std::string RecordBuilder::bytes() const {
  // The length is given because the record may hold zero bytes, which would end a C string early.
  return std::string(reinterpret_cast<const char*>(bytes_), sizeof bytes_);
}

// Register words are little-endian in the record; a line value is two
// registers, the high half first.
void RecordBuilder::PutWord(std::size_t offset, std::uint16_t value) {
  bytes_[offset] = static_cast<unsigned char>(value & 0xFF);
  bytes_[offset + 1] = static_cast<unsigned char>(value >> 8);
}

std::uint16_t RecordBuilder::GetWord(std::size_t offset) const {
  return static_cast<std::uint16_t>(bytes_[offset] | (bytes_[offset + 1] << 8));
}

void RecordBuilder::PutLineValue(std::size_t offset, std::int32_t value) {
  // Unsigned, so the shift of a negative value is well defined. 70000 is 0x00011170 and is stored
  // as 01 00 70 11; -2 as FF FF FE FF.
  const auto raw = static_cast<std::uint32_t>(value);
  PutWord(offset, static_cast<std::uint16_t>(raw >> 16));
  PutWord(offset + 2, static_cast<std::uint16_t>(raw & 0xFFFF));
}

}  // namespace kp36::testing
