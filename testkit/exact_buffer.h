// Heap bytes of an exact size, for the buffers handed to the device.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kp36::testing {

/// Exactly `size` bytes from new[], so that AddressSanitizer sees any access
/// past them. A zero size still gives a valid, unique pointer, so a length
/// of 0 is never confused with a missing buffer.
class ExactBuffer {
 public:
  explicit ExactBuffer(std::size_t size, std::uint8_t fill = 0)
      : size_(size), bytes_(new std::uint8_t[size]) {
    std::fill(bytes_.get(), bytes_.get() + size_, fill);
  }
  explicit ExactBuffer(const std::vector<std::uint8_t>& bytes) : ExactBuffer(bytes.size()) {
    std::copy(bytes.begin(), bytes.end(), bytes_.get());
  }

  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  std::vector<std::uint8_t> bytes() const { return {bytes_.get(), bytes_.get() + size_}; }

 private:
  std::size_t size_;
  std::unique_ptr<std::uint8_t[]> bytes_;
};

}  // namespace kp36::testing
