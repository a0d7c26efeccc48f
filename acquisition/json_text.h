// The document's text and a command's JSON input, read and written with the
// classic jsoncpp reader and writer: the host renders documents with
// FastWriter's compact form, so the plug-in's text is byte for byte the
// same. jsoncpp 1.9.4 and later mark both classes deprecated; the warning is
// silenced here, in one place, so that -Werror builds against every jsoncpp
// the plug-in supports.
#pragma once

#include <string>

#include "host/json.h"

namespace kp36 {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

/// `value` as one line of compact JSON text, newline-terminated.
inline std::string FastJsonText(const Json::Value& value) {
  return Json::FastWriter().write(value);
}

/// Parses `text` into `value`; false when it is no JSON text.
inline bool ParseJsonText(const std::string& text, Json::Value& value) {
  Json::Reader reader;
  return reader.parse(text, value);
}

#pragma GCC diagnostic pop

}  // namespace kp36
