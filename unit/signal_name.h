// Composing a signal name: the format with its two texts, formatted with a
// size limit into a zeroed 128-byte buffer (a longer name is cut at 127
// bytes, never overrun).
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

namespace kp36 {

class SignalName {
 public:
  static constexpr std::size_t kBufferSize = 128;

  /// The name of `format` with `prefix` and `label`; valid until the next call.
  const char* Format(const char* format, const char* prefix, const char* label) {
    std::memset(buffer_, 0, sizeof buffer_);
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
#endif
    std::snprintf(buffer_, sizeof buffer_, format, prefix, label);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
    return buffer_;
  }

  std::string FormatString(const char* format, const char* prefix, const char* label) {
    return Format(format, prefix, label);
  }

 private:
  char buffer_[kBufferSize];
};

}  // namespace kp36
