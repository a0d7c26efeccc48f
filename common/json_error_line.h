// jsoncpp's parse errors as one line for a message.
//
// The reader reports "* Line 3, Column 5\n  Missing ',' ...\n" per error;
// the first error becomes "Line 3, Column 5: Missing ',' ...". A text read
// from a file with CRLF line ends may leave a '\r' at a line's end; it is
// trimmed with the trailing blanks, so that the message stays one line.
#pragma once

#include <sstream>
#include <string>

namespace kp36 {

inline std::string FirstJsonError(const std::string& errors) {
  std::istringstream lines(errors);
  std::string place;
  std::string what;
  std::getline(lines, place);
  std::getline(lines, what);
  const auto trim = [](std::string& text, const char* leading) {
    text.erase(0, text.find_first_not_of(leading));
    text.erase(text.find_last_not_of(" \r") + 1);
  };
  trim(place, "* ");
  trim(what, " ");
  return what.empty() ? place : place + ": " + what;
}

}  // namespace kp36
