// Reading the record: one helper per kind of field. No field of the packed
// record is assumed to be aligned, so everything goes through memcpy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "unit/kp36hw7260_data.h"

namespace kp36 {

/// An unsigned 16-bit register word at `p` (record byte order).
inline std::uint16_t ReadWord(const void* p) {
  std::uint16_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

/// A line value at `p`: two registers, the first the high half, read as a
/// signed 32-bit two's-complement number.
inline std::int32_t ReadLineValue(const void* p) {
  const auto* bytes = static_cast<const unsigned char*>(p);
  const std::uint32_t raw = (std::uint32_t{ReadWord(bytes)} << 16) | ReadWord(bytes + 2);
  std::int32_t value;
  std::memcpy(&value, &raw, sizeof value);
  return value;
}

/// Line value number `index` of a block of line values.
inline std::int32_t ReadLineValueAt(const void* block, int index) {
  return ReadLineValue(static_cast<const unsigned char*>(block) + 4 * index);
}

/// Whether bit `bit` (0 = least significant) of a 16-bit word is set.
inline bool BitSet(std::uint16_t word, int bit) { return ((word >> bit) & 1u) != 0; }

/// The identifier the device wrote into a record (`device_id`).
inline std::uint32_t ReadDeviceId(const unsigned char* record) {
  std::uint32_t id;
  std::memcpy(&id, record + offsetof(KP36HW7260_Data_t, device_id), sizeof id);
  return id;
}

/// The time stamp of a record's round: year (two bytes, record byte
/// order), month, day, hour, minute, second.
struct RecordTime {
  unsigned year, month, day, hour, minute, second;
};

inline RecordTime ReadRecordTime(const unsigned char* record) {
  const unsigned char* t = record + offsetof(KP36HW7260_Data_t, update_time);
  return {ReadWord(t), t[2], t[3], t[4], t[5], t[6]};
}

/// "2024-3-5 7:4:9": the time of a round as the data document shows it
/// ("更新时间"), every number without leading zeros.
inline std::string RoundTimeText(const RecordTime& t) {
  return std::to_string(t.year) + "-" + std::to_string(t.month) + "-" + std::to_string(t.day) +
         " " + std::to_string(t.hour) + ":" + std::to_string(t.minute) + ":" +
         std::to_string(t.second);
}

/// "2026-12-18 12:02:02": the same time with every field at its full width,
/// as logs and file names sort it.
inline std::string StampText(const RecordTime& t) {
  char text[48];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

static_assert(sizeof(KP36HW7260_Data_t::update_time) == 7, "year word and five bytes");

}  // namespace kp36
