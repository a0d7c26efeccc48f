// Telling whether a name is the one a format and its two texts compose
// must agree with composing it: for every signal name format, and at the
// edges of the formatting (a cut name, "%%", conversions it does not know).
#include "document/signal_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "document/signal_formats.h"

namespace kp36 {
namespace {

// Composes names with SignalName::FormatString and puts each one, together with slightly altered
// copies, to SignalNameIs, which must accept the first and refuse the rest. AllFormats joins the
// format tables and the single formats into one list for the sweep over prefixes and labels. A
// parameterised suite repeats the check on long or unusual texts. The last test gives SignalNameIs
// formats and null texts without composing anything.
std::vector<const char*> AllFormats() {
  std::vector<const char*> formats(formats::kInline.begin(), formats::kInline.end());
  for (const auto& quantity : formats::kFeederQuantities) formats.push_back(quantity.format);
  for (const char* f :
       {formats::kASwitchAlarmStatus, formats::kASwitchOpenStatus, formats::kBSwitchAlarmStatus,
        formats::kBSwitchOpenStatus, formats::kFeederSwitchAlert, formats::kFeederCurrentHAlert,
        formats::kFeederCurrentHHAlert, formats::kFeederSwitchOpenAlert, formats::kNodeTempAlert,
        formats::kFeederCurrentLAlert, formats::kFeederCurrentLLAlert, formats::kTempNode}) {
    formats.push_back(f);
  }
  return formats;
}

/// The name with its last byte dropped, with one byte more, and with its
/// first and its last byte changed.
std::vector<std::string> NearMisses(const std::string& name) {
  // The appended zero byte counts in the std::string, so the name is one byte longer although its
  // C string reads the same; a comparison that stops at the first zero would accept it.
  std::vector<std::string> misses{name + "x", name + '\0'};
  // An empty name has no byte to drop or change: size() - 1 would wrap, and front() and back() are
  // undefined.
  if (!name.empty()) {
    misses.push_back(name.substr(0, name.size() - 1));
    std::string first = name;
    // Flipping the lowest bit is sure to give another byte, such as '@' for 'A'.
    first.front() = static_cast<char>(first.front() ^ 1);
    std::string last = name;
    last.back() = static_cast<char>(last.back() ^ 1);
    misses.push_back(first);
    misses.push_back(last);
  }
  return misses;
}

TEST(SignalNameTest, EveryFormatMatchesWhatItComposesAndNothingNextToIt) {
  const char* const prefixes[] = {"", formats::kFeederFlagPrefixA, formats::kFeederFlagPrefixB};
  const char* const labels[] = {"", "A", "B", "A01", "B72", "1", "72"};
  int names = 0;
  for (const char* format : AllFormats()) {
    for (const char* prefix : prefixes) {
      for (const char* label : labels) {
        SignalName composer;
        const std::string name = composer.FormatString(format, prefix, label);
        ASSERT_TRUE(SignalNameIs(name, format, prefix, label)) << name;
        for (const std::string& miss : NearMisses(name)) {
          ASSERT_FALSE(SignalNameIs(miss, format, prefix, label)) << name;
        }
        ++names;
      }
    }
  }
  // Pins the length of the list: AllFormats names 12 formats one by one, so the two tables supply
  // 41. A format added to either changes the total of 1113, and this number has to follow.
  EXPECT_EQ(names, 53 * 3 * 7);
}

struct EdgeCase {
  const char* label;
  const char* format;
  std::string prefix;
  std::string text;
};

void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.label; }

class SignalNameEdgeTest : public ::testing::TestWithParam<EdgeCase> {};

// The composed name, cut or not, is the one name that matches.
TEST_P(SignalNameEdgeTest, MatchesExactlyTheComposedName) {
  const EdgeCase& c = GetParam();
  SignalName composer;
  const std::string name = composer.FormatString(c.format, c.prefix.c_str(), c.text.c_str());
  EXPECT_TRUE(SignalNameIs(name, c.format, c.prefix.c_str(), c.text.c_str()));
  for (const std::string& miss : NearMisses(name)) {
    EXPECT_FALSE(SignalNameIs(miss, c.format, c.prefix.c_str(), c.text.c_str())) << miss;
  }
}

const std::string k120(120, 'x');

// Percent composes to "100%a-b%", and OneConversion leaves its second text unused. Without a cut,
// the last four cases would take 141, 141, 127 and 137 bytes in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Edges, SignalNameEdgeTest,
    ::testing::Values(EdgeCase{"NoConversion", "更新时间", "p", "q"},
                      EdgeCase{"EmptyFormat", "", "p", "q"},
                      EdgeCase{"OnlyTheTexts", "%s%s", "出线支路A", "12"},
                      EdgeCase{"Percent", "100%%%s-%s%%", "a", "b"},
                      EdgeCase{"OneConversion", "%s路", "A", "unused"},
                      EdgeCase{"CutInTheLiteral", "%s%s电流过流一级", k120, "A01"},
                      EdgeCase{"CutInTheSecondText", "%s-%s", k120, std::string(20, 'y')},
                      EdgeCase{"CutExactlyAtTheEnd", "%s%s", k120, "1234567"},
                      EdgeCase{"CutInACharacter", "%s%s开关告警", std::string(125, 'x'), ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SignalNameTest, ConversionsItDoesNotKnowNeverMatch) {
  // A width, a flag, another type, a third %s with no text left for it, or a lone % at the end
  // makes the whole format match nothing, even a name that looks plausible.
  for (const char* format : {"%d", "%5s", "%s%s%s", "a%", "%-s", "%c"}) {
    for (const char* name : {"", "%d", "a", "ab", "abc", "a%"}) {
      EXPECT_FALSE(SignalNameIs(name, format, "a", "b")) << format << " / " << name;
    }
  }
  // glibc prints a null %s argument as "(null)"; a null text must not match even that.
  EXPECT_FALSE(SignalNameIs("(null)", "%s", nullptr, "b"));
  EXPECT_FALSE(SignalNameIs("a(null)", "%s%s", "a", nullptr));
}

}  // namespace
}  // namespace kp36
