// What the fuzz targets share beyond the support library: a silent console
// for the whole run, strict JSON parsing, and a check that stops the run
// with a message.
#pragma once

#include <string>

#include "host/json.h"
#include "testkit/exact_buffer.h"

namespace fuzz {

/// The device's console lines are not under test here and would drown the
/// fuzzer's own output (and slow it down): muted for the rest of the run.
void SilenceConsole();

using kp36::testing::ExactBuffer;

/// Parses `text` as strict JSON; false when it does not parse.
bool ParseJson(const std::string& text, Json::Value& value);

/// Stops the run: a finding that is no sanitizer report.
[[noreturn]] void Fail(const char* what, const char* file, int line);

}  // namespace fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::fuzz::Fail(#condition, __FILE__, __LINE__))
