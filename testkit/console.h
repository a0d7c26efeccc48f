// Captures what the code under test writes to std::cout.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

namespace kp36::testing {

class StdoutCapture {
 public:
  StdoutCapture() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~StdoutCapture() { std::cout.rdbuf(old_); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* old_;
};

}  // namespace kp36::testing
