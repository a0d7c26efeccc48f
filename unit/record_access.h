// Reading the record: one helper per kind of field. No field of the packed
// record is assumed to be aligned, so everything goes through memcpy.
#pragma once

#include <cstdint>
#include <cstring>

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

}  // namespace kp36
