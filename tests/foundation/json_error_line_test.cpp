// jsoncpp's error report of a real parse, as the one line the tool and the
// simulator print, whatever the line ends of the text.
#include "common/json_error_line.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/json.h"

namespace {

// Feeds broken JSON to a strict jsoncpp reader and passes its report to kp36::FirstJsonError,
// which must boil it down to a single line. ErrorsOf supplies the report and expects the parse to
// fail; strict mode matters because it also rejects duplicate keys. One suite varies the line
// ends, the other the bytes inside a quoted key.
std::string ErrorsOf(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_FALSE(reader->parse(text.data(), text.data() + text.size(), &value, &errors));
  return errors;
}

struct ErrorCase {
  const char* name;
  const char* text;
};

class JsonErrorLineTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(JsonErrorLineTest, FirstErrorOnOneLineWithPlaceAndReason) {
  const std::string line = kp36::FirstJsonError(ErrorsOf(GetParam().text));
  EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
  // rfind with position 0 tests only the beginning of the line.
  EXPECT_EQ(line.rfind("Line 2, Column ", 0), 0u) << line;
  EXPECT_NE(line.find(": "), std::string::npos) << line;
  EXPECT_NE(line.back(), ' ');
}

INSTANTIATE_TEST_SUITE_P(LineEnds, JsonErrorLineTest,
                         ::testing::Values(ErrorCase{"Lf", "{\"a\": 1\n\"b\": 2}\n"},
                                           ErrorCase{"CrLf", "{\"a\": 1\r\n\"b\": 2}\r\n"},
                                           ErrorCase{"Cr", "{\"a\": 1\r\n\"b\"\r: }\r\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A duplicate key is quoted in the reason: whatever bytes it holds, the
// whole key shows, escaped, on the one line.
struct QuotedKeyCase {
  const char* name;
  std::string text;
  const char* shown;
};

class JsonErrorQuotedKeyTest : public ::testing::TestWithParam<QuotedKeyCase> {};

TEST_P(JsonErrorQuotedKeyTest, WholeKeyEscapedOnOneLine) {
  const std::string line = kp36::FirstJsonError(ErrorsOf(GetParam().text));
  // The length is given because the leading zero byte would otherwise end the set at once.
  EXPECT_EQ(line.find_first_of(std::string("\0\r\n", 3)), std::string::npos) << line;
  EXPECT_NE(line.find(GetParam().shown), std::string::npos) << line;
  EXPECT_EQ(line.find("See Line"), std::string::npos) << line;
}

// The parser decodes the escapes, so the reported key holds a real newline or zero byte. In
// LineLookalike the key imitates the "* Line" with which jsoncpp begins each error, so cutting the
// report there would lose part of the key.
INSTANTIATE_TEST_SUITE_P(
    Keys, JsonErrorQuotedKeyTest,
    ::testing::Values(QuotedKeyCase{"Newline", "{\"a\\nb\": 1, \"a\\nb\": 2}", "'a\\u000ab'"},
                      QuotedKeyCase{"ZeroByte", std::string("{\"a\\u0000b\": 1, \"a\\u0000b\": 2}"),
                                    "'a\\u0000b'"},
                      QuotedKeyCase{"LineLookalike", "{\"x\\n* Line 9\": 1, \"x\\n* Line 9\": 2}",
                                    "'x\\u000a"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
