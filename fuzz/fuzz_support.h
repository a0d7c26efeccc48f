// What the fuzz targets share: a silent console, a fixed clock, heap
// buffers of an exact size, and a check that stops the run with a message.
#pragma once

#include <algorithm>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/json.h"

namespace fuzz {

/// The device's console lines are not under test here and would drown the
/// fuzzer's own output (and slow it down).
void SilenceConsole();

/// A clock that only moves when the target moves it, so that every input
/// replays the same way.
class FixedClock {
 public:
  /// Installs the clock at its start time.
  static void Install();
  static void Advance(long seconds);
  static boost::posix_time::ptime Now();
};

/// Exactly `size` heap bytes from new[], so that AddressSanitizer sees any
/// access past them. A zero size still gives a valid, unique pointer.
class ExactBuffer {
 public:
  explicit ExactBuffer(std::size_t size) : size_(size), bytes_(new std::uint8_t[size]()) {}
  explicit ExactBuffer(const std::vector<std::uint8_t>& bytes) : ExactBuffer(bytes.size()) {
    if (!bytes.empty()) std::copy(bytes.begin(), bytes.end(), bytes_.get());
  }
  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  std::unique_ptr<std::uint8_t[]> bytes_;
};

/// Parses `text` as strict JSON; false when it does not parse.
bool ParseJson(const std::string& text, Json::Value& value);

/// Stops the run: a finding that is no sanitizer report.
[[noreturn]] void Fail(const char* what, const char* file, int line);

}  // namespace fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::fuzz::Fail(#condition, __FILE__, __LINE__))
