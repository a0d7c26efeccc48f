// jsoncpp's parse errors as one line for a message.
//
// The reader reports "* Line 3, Column 5\n  Missing ',' ...\n" per error,
// sometimes followed by "See Line 3, Column 1 for detail.\n"; the first
// error becomes "Line 3, Column 5: Missing ',' ...". The reason can quote
// the input (a duplicate key names the key), so it may hold line breaks or
// any other byte: it is taken up to the line of the next error's place or
// of a detail, and its control characters are escaped, so that the message
// stays one line. A text read from a file with CRLF line ends may leave a
// '\r' at a line's end; it is trimmed with the trailing blanks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <regex>
#include <string>

#include "common/printable.h"

namespace kp36 {

inline std::string FirstJsonError(const std::string& errors) {
  const auto trim = [](std::string text, const char* leading) {
    text.erase(0, text.find_first_not_of(leading));
    text.erase(text.find_last_not_of(" \r\n") + 1);
    return text;
  };
  const std::size_t place_end = std::min(errors.find('\n'), errors.size());
  const std::string place = trim(errors.substr(0, place_end), "* ");
  std::string what;
  if (place_end < errors.size()) {
    // The next error's place or a detail line, each a line of its own.
    static const std::regex next_line(
        "\n(\\* Line [0-9]+, Column [0-9]+|See Line [0-9]+, Column [0-9]+ for detail\\.)\n");
    std::smatch next;
    const auto begin = errors.begin() + static_cast<std::ptrdiff_t>(place_end + 1);
    const auto end =
        std::regex_search(begin, errors.end(), next, next_line) ? next[0].first : errors.end();
    what = trim(std::string(begin, end), " ");
  }
  return Printable(what.empty() ? place : place + ": " + what);
}

}  // namespace kp36
