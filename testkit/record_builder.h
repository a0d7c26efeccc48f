// A measurement record put together field by field, for tests: values are
// given as the unit holds them (line values, register words, bits), and the
// builder stores them where the register map puts them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "unit/feeder_map.h"
#include "unit/kp36hw7260_data.h"

namespace kp36::testing {

/// The record's single-word fields.
enum class Field {
  kSpdSwitchA,
  kSpdSwitchB,
  kSystemAlarm,
  kMainSwitchA,
  kSpdStateA,
  kMainSwitchB,
  kSpdStateB,
  kEnvTemperature,
  kEnvHumidity,
  kVoltageUnbalanceA,
  kVoltageUnbalanceB,
  kCurrentUnbalanceA,
  kCurrentUnbalanceB,
  kSwitchAlarmBits,
  kOvercurrent1Bits,
  kOvercurrent2Bits,
  kOvervoltageBits,
  kUndervoltageBits,
  kPhaseLossBits,
  kOverfrequencyUnbalanceBits,
  kUnderfrequencyMiscBits,
  kMainOpenBits,
};

/// The four per-feeder flag lists.
enum class FlagList { kSwitchAlarm, kOvercurrent1, kOvercurrent2, kSwitchOpen };

class RecordBuilder {
 public:
  /// An all-zero record.
  RecordBuilder();

  /// Line value `index` (0-34) of incoming line A or B.
  RecordBuilder& Line(Side line, int index, std::int32_t value);
  /// Value `index` (0-11) of `line_extra`.
  RecordBuilder& LineExtra(int index, std::int32_t value);
  /// Quantity `q` of feeder `number` (1-72) of `side`.
  RecordBuilder& Feeder(Side side, int number, FeederQuantity q, std::int32_t value);
  RecordBuilder& Set(Field field, std::uint16_t value);
  RecordBuilder& Bit(Field field, int bit, bool set = true);
  /// The switch state word of a feeder.
  RecordBuilder& FeederSwitch(Side side, int number, std::uint16_t value);
  /// A feeder's flag in one of the flag lists (bit j mod 16 of register
  /// j div 16 of the list, j the feeder's place in the list).
  RecordBuilder& Flag(FlagList list, Side side, int number, bool set = true);
  /// Unit register `reg` as the polling stores it.
  RecordBuilder& Register(int reg, std::uint16_t value);
  RecordBuilder& TimeStamp(std::uint16_t year, std::uint8_t month, std::uint8_t day,
                           std::uint8_t hour, std::uint8_t minute, std::uint8_t second);

  KP36HW7260_Data_t record() const;
  /// The 4199 bytes, as a cache or the history holds them.
  std::string bytes() const;

  /// Record offset of unit register `reg`; throws std::out_of_range for a
  /// register that the record does not hold.
  static std::size_t RegisterOffset(int reg);
  static std::size_t FieldOffset(Field field);

 private:
  void PutWord(std::size_t offset, std::uint16_t value);
  std::uint16_t GetWord(std::size_t offset) const;
  void PutLineValue(std::size_t offset, std::int32_t value);

  unsigned char bytes_[kRecordSize];
};

}  // namespace kp36::testing
