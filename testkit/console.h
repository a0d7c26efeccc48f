// The device's console lines (std::cout) caught for a check, or thrown away
// where they are not under test: one way for tests, benchmarks and fuzz
// targets, by putting another buffer behind std::cout for a scope.
#pragma once

#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>

namespace kp36::testing {

/// Keeps what is written to std::cout while it lives.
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

/// Drops what is written to std::cout while it lives, keeping nothing (a
/// benchmark or a fuzz run would otherwise measure or grow a buffer).
class StdoutMute {
 public:
  StdoutMute() : old_(std::cout.rdbuf(&sink_)) {}
  ~StdoutMute() { std::cout.rdbuf(old_); }
  StdoutMute(const StdoutMute&) = delete;
  StdoutMute& operator=(const StdoutMute&) = delete;

 private:
  class Sink : public std::streambuf {
   protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
  };
  Sink sink_;
  std::streambuf* old_;
};

}  // namespace kp36::testing
