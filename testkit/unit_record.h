// What a round over a simulated unit must leave in a record: the
// independent expectation a stored record is compared with, register by
// register.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sim/register_map.h"
#include "sim/unit_model.h"

namespace kp36::testing {

/// What record bytes 4-4191 hold after a round over `unit`: every register
/// of the map, in record order, in processor byte order.
inline std::vector<std::uint8_t> RecordOf(const sim::UnitModel& unit) {
  std::vector<std::uint8_t> bytes;
  for (const sim::map::RecordRun& run : sim::map::kRecordRuns) {
    for (int r = run.first_register; r < run.first_register + run.registers; ++r) {
      const std::uint16_t word = unit.Get(r);
      std::uint8_t pair[2];
      std::memcpy(pair, &word, sizeof pair);
      bytes.insert(bytes.end(), pair, pair + 2);
    }
  }
  return bytes;
}

/// Bytes 4-4191 of a forwarded record.
inline std::vector<std::uint8_t> RegisterBytes(const std::vector<std::uint8_t>& record) {
  return {record.begin() + 4, record.begin() + 4192};
}

/// Where the registers of a forwarded record first differ from `want`
/// (bytes 4-4191 of a record); empty when they agree.
inline std::string RegisterDifference(const std::vector<std::uint8_t>& record,
                                      const std::vector<std::uint8_t>& want) {
  const std::vector<std::uint8_t> got = RegisterBytes(record);
  for (std::size_t i = 0; i < got.size() && i < want.size(); ++i) {
    if (got[i] != want[i]) {
      return "record byte " + std::to_string(i + 4) + " (register " +
             std::to_string(sim::map::RegisterOfOffset((i + 4) & ~std::size_t{1})) + ")";
    }
  }
  return got.size() == want.size() ? "" : "a record of another size";
}

/// Gives every register of the map a value of its own for each `salt`, so
/// that an answer taken for another request, or a block left over from
/// another round, shows.
inline void SaltUnit(sim::UnitModel& unit, int salt) {
  for (const sim::map::RecordRun& run : sim::map::kRecordRuns) {
    for (int r = run.first_register; r < run.first_register + run.registers; ++r) {
      unit.Set(r, static_cast<std::uint16_t>(r * 11 + salt * 257 + 1));
    }
  }
}

}  // namespace kp36::testing
