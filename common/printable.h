// Control characters in a message as \u escapes, so that a text taken from
// input (a file, an argument) can never break or forge a line of output.
#pragma once

#include <cstdio>
#include <string>

namespace kp36 {

inline std::string Printable(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out += c;
      continue;
    }
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04x", byte);
    out += escape;
  }
  return out;
}

}  // namespace kp36
