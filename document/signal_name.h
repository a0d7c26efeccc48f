// Composing a signal name: the format with its two texts, formatted with a
// size limit into a zeroed 128-byte buffer (a longer name is cut at 127
// bytes, never overrun). And telling, without formatting, whether a name is
// the one a format and its two texts compose.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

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

/// Whether SignalName::Format(format, prefix, label) gives `name`, decided
/// by comparing the format's pieces with the name in place: about the cost
/// of comparing two names, a fraction of formatting one. It knows the
/// conversions that signal name formats use, "%s" (at most two) and "%%";
/// a format with any other conversion, or a null text, never matches.
inline bool SignalNameIs(std::string_view name, const char* format, const char* prefix,
                         const char* label) {
  constexpr std::size_t kLongest = SignalName::kBufferSize - 1;  // Format cuts the rest
  std::size_t matched = 0;
  // Compares the next `length` bytes of the composed name, as far as they
  // are not cut off, with `piece`.
  const auto piece_matches = [&](const char* piece, std::size_t length) {
    length = std::min(length, kLongest - matched);
    if (length > name.size() - matched || name.compare(matched, length, piece, length) != 0) {
      return false;
    }
    matched += length;
    return true;
  };
  const char* const texts[] = {prefix, label};
  std::size_t texts_used = 0;
  for (const char* f = format; *f != '\0' && matched < kLongest;) {
    const char* percent = std::strchr(f, '%');
    const std::size_t run =
        percent != nullptr ? static_cast<std::size_t>(percent - f) : std::strlen(f);
    if (!piece_matches(f, run)) return false;
    if (percent == nullptr) break;
    if (percent[1] == '%') {
      if (!piece_matches("%", 1)) return false;
    } else {
      if (percent[1] != 's' || texts_used == 2) return false;
      const char* text = texts[texts_used++];
      if (text == nullptr || !piece_matches(text, std::strlen(text))) return false;
    }
    f = percent + 2;
  }
  return matched == name.size();
}

}  // namespace kp36
