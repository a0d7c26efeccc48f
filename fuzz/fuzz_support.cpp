/*
 * Mutes the console, parses JSON strictly and turns a failed check into a crash.
 */
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "testkit/console.h"

namespace fuzz {

// A function-local static: built on the first call, so calling this for every input mutes once.
void SilenceConsole() { static kp36::testing::StdoutMute mute; }

bool ParseJson(const std::string& text, Json::Value& value) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  // Must come after strictMode, which sets strictRoot to true.
  builder["strictRoot"] = false;  // a document not yet built renders as null
  std::string errors;
  std::istringstream in(text);
  return Json::parseFromStream(builder, in, &value, &errors);
}

void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
  // libFuzzer reports the SIGABRT as a crash and keeps the input.
  std::abort();
}

}  // namespace fuzz
