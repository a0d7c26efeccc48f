// Any settings object into InitSetting. The JSON library's own exceptions
// for a value of the wrong kind may leave InitSetting (the device lets them
// through to its caller); anything else is a finding.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

#include "bench/bench_host.h"
#include "device/kp36hw7260.h"
#include "fuzz/fuzz_support.h"
#include "testkit/manual_clock.h"

namespace {

bool Parse(const std::uint8_t* data, std::size_t size, Json::Value& value) {
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = 64;
  std::string errors;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  try {
    return Json::parseFromStream(builder, in, &value, &errors);
  } catch (const Json::Exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::SilenceConsole();  // the console lines are not the point here
  // A fixed time: the same input takes the same paths on every run.
  kp36::testing::ManualClock::Set(kp36::testing::ManualClock::Start());
  Json::Value settings;
  if (!Parse(data, size, settings)) return 0;
  bench::BenchHost host(nullptr, nullptr);
  KP36HW7260 device;
  try {
    host.Attach(device, 7, settings);
    host.Attach(device, 8, settings);  // repeated calls add or replace entries
  } catch (const Json::LogicError&) {
    // a value of the wrong kind, for example an object where text is read
  }
  return 0;
}
