// The simulated unit's scenario reader: any text as a scenario, from
// memory and from a file. A scenario with a mistake is refused as a whole
// (the unit keeps every register it had) with a message; one that is
// taken sets the same registers when it is applied a second time; the file
// reader agrees with the text reader and puts the path before its message.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "sim/scenario.h"
#include "sim/unit_model.h"

namespace {

// A file name of its own for each fuzzing process. The file exists only
// while an input is being read from it, so that no run leaves one behind.
const std::string& ScenarioPath() {
  static const std::string path = [] {
    char name[] = "/tmp/kp36-scenario-fuzz-XXXXXX";
    const int fd = mkstemp(name);
    FUZZ_CHECK(fd >= 0);
    close(fd);
    unlink(name);
    return std::string(name);
  }();
  return path;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  FUZZ_CHECK(file.good());
}

// Registers that are not all zero, so that a refused scenario that still
// wrote something shows.
std::unique_ptr<sim::UnitModel> PatternUnit() {
  auto unit = std::make_unique<sim::UnitModel>();
  for (int r = 0; r < sim::UnitModel::kRegisters; ++r) {
    unit->Set(r, static_cast<std::uint16_t>(r * 40503u + 7u));
  }
  return unit;
}

// Not instrumented for coverage: it compares 65536 registers per call.
__attribute__((no_sanitize("coverage"))) bool SameRegisters(const sim::UnitModel& a,
                                                            const sim::UnitModel& b) {
  for (int r = 0; r < sim::UnitModel::kRegisters; ++r) {
    if (a.Get(r) != b.Get(r)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static const std::unique_ptr<sim::UnitModel> before = PatternUnit();

  auto unit = std::make_unique<sim::UnitModel>(*before);
  std::string error;
  sim::Motion motion;
  const bool taken = sim::ApplyScenarioText(text, *unit, error, &motion);
  if (taken) {
    auto again = std::make_unique<sim::UnitModel>(*unit);
    std::string again_error;
    FUZZ_CHECK(sim::ApplyScenarioText(text, *again, again_error));
    FUZZ_CHECK(SameRegisters(*again, *unit));
    // Every entry and ramp was checked at load: the unit moves through
    // them to the end, each ramp between its two ends.
    auto moving = std::make_unique<sim::UnitModel>(*unit);
    for (const double seconds : {0.0, 0.5, 61.0, 2e9}) motion.Advance(seconds, *moving);
    for (const sim::Ramp& ramp : motion.ramps()) {
      for (const double seconds : {0.0, ramp.at + ramp.over / 3, 2e9}) {
        const long long value = ramp.ValueAt(seconds);
        FUZZ_CHECK(value >= std::min(ramp.from, ramp.to) && value <= std::max(ramp.from, ramp.to));
      }
    }
  } else {
    // One whole line: a key with a zero byte or a newline shows escaped.
    FUZZ_CHECK(!error.empty());
    FUZZ_CHECK(error.find_first_of(std::string("\0\n", 2)) == std::string::npos);
    FUZZ_CHECK(SameRegisters(*unit, *before));
  }

  const std::string& path = ScenarioPath();
  WriteFile(path, text);
  auto from_file = std::make_unique<sim::UnitModel>(*before);
  std::string file_error;
  const bool file_taken = sim::LoadScenarioFile(path, *from_file, file_error);
  unlink(path.c_str());
  FUZZ_CHECK(file_taken == taken);
  FUZZ_CHECK(SameRegisters(*from_file, *unit));
  if (!taken) FUZZ_CHECK(file_error == path + ": " + error);
  return 0;
}
