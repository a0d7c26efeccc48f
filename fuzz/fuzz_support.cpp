#include "fuzz/fuzz_support.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <iostream>
#include <sstream>

#include "device/clock.h"

namespace fuzz {
namespace {

const boost::posix_time::ptime kStart(boost::gregorian::date(2024, 3, 5),
                                      boost::posix_time::hours(7));
boost::posix_time::ptime g_now = kStart;

}  // namespace

void SilenceConsole() {
  static const bool silenced = [] {
    std::cout.setstate(std::ios::badbit);
    return true;
  }();
  (void)silenced;
}

void FixedClock::Install() {
  g_now = kStart;
  kp36::SetClockForTesting(&FixedClock::Now);
}

void FixedClock::Advance(long seconds) { g_now += boost::posix_time::seconds(seconds); }

boost::posix_time::ptime FixedClock::Now() { return g_now; }

bool ParseJson(const std::string& text, Json::Value& value) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["strictRoot"] = false;  // a document not yet built renders as null
  std::string errors;
  std::istringstream in(text);
  return Json::parseFromStream(builder, in, &value, &errors);
}

void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}

}  // namespace fuzz
