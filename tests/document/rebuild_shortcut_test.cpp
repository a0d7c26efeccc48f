// A rebuild finds its members through the rebuild shortcut; the document
// must come out byte for byte as from a build that looks every member up
// by name, whatever the rounds hold, however the alarm entries come and
// go, whatever the holder of the document's address did to it between two
// builds, and whatever a build writes in another order than the last.
#include "document/rebuild_shortcut.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <string>
#include <vector>

#include "acquisition/json_text.h"
#include "document/rebuild_shortcut_seam.h"
#include "testkit/console.h"
#include "testkit/record_builder.h"
#include "tests/support/device_fixture.h"

namespace kp36::testing {
namespace {

using kp36::document::RebuildShortcut;
using kp36::document::RebuildShortcutSeam;
using Build = RebuildShortcut::Build;

std::string Render(const Json::Value& document) { return kp36::FastJsonText(document); }

RecordBuilder Values(int round) {
  RecordBuilder r;
  for (int i = 0; i < 35; ++i) r.Line(Side::A, i, 1000 * round + i).Line(Side::B, i, -round * i);
  for (int n = 1; n <= 72; n += 7) r.Feeder(Side::B, n, kActivePower, 123456 * round + n);
  r.Set(Field::kEnvTemperature, static_cast<std::uint16_t>(231 + round));
  return r.TimeStamp(2024, 3, 5, 7, 4, static_cast<std::uint8_t>(round));
}

RecordBuilder Alarms(std::uint16_t switch_word, bool flags) {
  RecordBuilder r;
  r.Set(Field::kSpdSwitchA, switch_word).Set(Field::kMainSwitchB, switch_word);
  r.Set(Field::kSpdStateB, switch_word).FeederSwitch(Side::A, 7, switch_word);
  r.Flag(FlagList::kOvercurrent2, Side::B, 61, flags).Bit(Field::kPhaseLossBits, 8, flags);
  r.Bit(Field::kMainOpenBits, 2, flags);
  return r;
}

RecordBuilder AllBytes(char byte) {
  RecordBuilder r;
  const auto word = static_cast<std::uint16_t>(static_cast<unsigned char>(byte) * 0x0101);
  for (int reg = 4; reg <= 1895; ++reg) r.Register(reg, word);
  for (int reg = 4096; reg <= 4250; ++reg) r.Register(reg, word);
  for (int reg = 7424; reg <= 7468; ++reg) r.Register(reg, word);
  return r;
}

/// Round `round`: other values every round, and the integer "AlertArray"
/// entries present in odd rounds only.
RecordBuilder ValuesAndAlarms(int round) {
  RecordBuilder r = Values(round);
  const std::uint16_t alarm = round % 2 == 1 ? 1 : 0;
  r.Set(Field::kSpdSwitchA, alarm).Set(Field::kMainSwitchB, alarm);
  return r.Flag(FlagList::kSwitchAlarm, Side::A, round, true).Bit(Field::kPhaseLossBits, 8, alarm);
}

/// The shortcut device of the fixture and a twin that looks every member
/// up by name, both in the same bench host, stamped by the same clock.
class TwinDevicesTest : public DeviceTest {
 protected:
  TwinDevicesTest() {
    ManualClock::Set(boost::posix_time::time_from_string("2024-03-05 07:04:09"));
    Configure();
    host.Attach(reference, kDataId, Json::Value(Json::objectValue));
    RebuildShortcutSeam::LookUpByNameOnly(reference);
  }

  /// The same round on both devices.
  void Round(const RecordBuilder& record) {
    ASSERT_TRUE(device.LoadFromCache(record.bytes()));
    ASSERT_TRUE(reference.LoadFromCache(record.bytes()));
  }

  /// Command 801: the document text, brought up to date first.
  static std::string Text(KP36HW7260& unit) {
    std::vector<char> out(1 << 20);
    int used = 0;
    EXPECT_EQ(unit.DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()), used),
              0);
    return std::string(out.data(), static_cast<std::size_t>(used));
  }

  /// Command 803: the address of the live document.
  static Json::Value& Address(KP36HW7260& unit) {
    Json::Value* document = nullptr;
    int used = 0;
    EXPECT_EQ(
        unit.DeviceIoControl(803, nullptr, 0, &document, static_cast<int>(sizeof document), used),
        0);
    return *document;
  }

  /// Both 801 texts, which must be the same bytes; after a build, whole documents.
  void ExpectSameText(const char* when, bool built = true) {
    const std::string text = Text(device);
    ASSERT_EQ(text, Text(reference)) << when;
    if (built) {
      ASSERT_GT(text.size(), 100000u) << when;
    }
  }

  StdoutCapture quiet_;
  KP36HW7260 reference;
};

// --- rounds ----------------------------------------------------------------

struct RoundsCase {
  const char* label;
  std::vector<RecordBuilder> rounds;
};

void PrintTo(const RoundsCase& c, std::ostream* os) { *os << c.label; }

class RoundsTest : public TwinDevicesTest, public ::testing::WithParamInterface<RoundsCase> {};

TEST_P(RoundsTest, RebuildMatchesALookupByNameEveryRound) {
  int round = 0;
  for (const RecordBuilder& record : GetParam().rounds) {
    Round(record);
    ExpectSameText(("round " + std::to_string(round)).c_str());
    EXPECT_EQ(RebuildShortcutSeam::LastBuild(device),
              round == 0 ? Build::kRemembered : Build::kShortcut)
        << "round " << round;
    ++round;
  }
  EXPECT_EQ(RebuildShortcutSeam::LastBuild(reference), Build::kByName);
}

INSTANTIATE_TEST_SUITE_P(
    Rounds, RoundsTest,
    ::testing::Values(
        RoundsCase{"ValuesChange", {Values(1), Values(2), Values(3)}},
        RoundsCase{"AlarmEntriesComeAndGo",
                   {Alarms(0, false), Alarms(1, true), Alarms(0, false), Alarms(1, true),
                    Alarms(5, false)}},
        RoundsCase{"FirstRoundAlarmed", {Alarms(1, true), Alarms(2, false), Values(4)}},
        RoundsCase{"ExtremeWords", {AllBytes('\xFF'), AllBytes('\0'), AllBytes('\x7F')}}),
    [](const auto& info) { return std::string(info.param.label); });

// --- changes through the document's address --------------------------------

using Change = void (*)(Json::Value& document);

struct OutsideChangeCase {
  const char* label;
  Change change;
  /// How the first build after the change finds its members.
  Build build_after;
  /// For a change that makes the document or "AlertArray" no object: the
  /// next request rebuilds it at once, without a new round, and finds its
  /// members so.
  Build at_once = Build::kNone;
};

void PrintTo(const OutsideChangeCase& c, std::ostream* os) { *os << c.label; }

constexpr const char* kFrequencyA = "A路进线-频率";
constexpr const char* kFeederA1Alarm = "出线支路A1开关告警";

Json::Value& Alerts(Json::Value& document) { return document["AlertArray"]; }

const OutsideChangeCase kOutsideChanges[] = {
    // The same members, every one in a new node: the walk finds them all.
    {"CopyAssigned", [](Json::Value& d) { d = Json::Value(d); }, Build::kShortcut},
    {"SwappedWithItsCopy",
     [](Json::Value& d) {
       Json::Value copy(d);
       d.swap(copy);
     },
     Build::kShortcut},
    {"MemberRemovedAndAddedAgain",  // same count, same names, one node freed
     [](Json::Value& d) {
       const Json::Value value = d[kFrequencyA];
       d.removeMember(kFrequencyA);
       d[kFrequencyA] = value;
     },
     Build::kShortcut},
    {"AlertArrayCopyAssigned", [](Json::Value& d) { Alerts(d) = Json::Value(Alerts(d)); },
     Build::kShortcut},
    // Members the build does not write are passed over, wherever they sort.
    {"MembersAdded",
     [](Json::Value& d) {
       d[""] = 1;
       d["外来的成员"] = "文本";
       d["\xEF\xBD\x9E"] = Json::Value(Json::arrayValue);
       Alerts(d)["外来的条目"] = true;
     },
     Build::kShortcut},
    {"IntegerEntryAdded", [](Json::Value& d) { Alerts(d)["B路进线防雷器开关状态"] = 1; },
     Build::kShortcut},
    {"ValueKindsChanged",
     [](Json::Value& d) {
       d[kFrequencyA] = Json::Value(Json::arrayValue);
       d["更新时间"] = Json::Value(Json::objectValue);
       Alerts(d)[kFeederA1Alarm] = "文本";
     },
     Build::kShortcut},
    // A remembered name is missing: the build falls back to the names.
    {"OneRemovedOneAdded",  // the member count is kept
     [](Json::Value& d) {
       d.removeMember(kFrequencyA);
       d["外来的成员"] = 1;
     },
     Build::kFellBack},
    {"AlertEntryRemovedOneAdded",
     [](Json::Value& d) {
       Alerts(d).removeMember(kFeederA1Alarm);
       Alerts(d)["外来的条目"] = false;
     },
     Build::kFellBack},
    {"MemberRenamed",
     [](Json::Value& d) {
       d["改过名的成员"] = d["更新时间"];
       d.removeMember("更新时间");
     },
     Build::kFellBack},
    {"Cleared", [](Json::Value& d) { d.clear(); }, Build::kFellBack},
    // No object any more: rebuilt as one at the next request.
    {"SwappedWithNull",
     [](Json::Value& d) {
       Json::Value nothing;
       d.swap(nothing);
     },
     Build::kShortcut, Build::kFellBack},
    {"DocumentMadeAText", [](Json::Value& d) { d = "文本"; }, Build::kShortcut, Build::kFellBack},
    {"SwappedWithAnotherObject",
     [](Json::Value& d) {
       Json::Value other(Json::objectValue);
       other[kFrequencyA] = 5;
       other["AlertArray"][kFeederA1Alarm] = true;
       d.swap(other);
     },
     Build::kFellBack},
    {"AlertArrayEmptied", [](Json::Value& d) { Alerts(d) = Json::Value(Json::objectValue); },
     Build::kFellBack},
    {"AlertArrayRemoved", [](Json::Value& d) { d.removeMember("AlertArray"); }, Build::kFellBack},
    // "AlertArray" no object any more: made one again at the next request, as the document.
    {"AlertArrayMadeANumber", [](Json::Value& d) { Alerts(d) = 5; }, Build::kShortcut,
     Build::kFellBack},
    {"AlertArrayMadeNull", [](Json::Value& d) { Alerts(d) = Json::Value(); }, Build::kShortcut,
     Build::kFellBack},
};

class OutsideChangeTest : public TwinDevicesTest,
                          public ::testing::WithParamInterface<OutsideChangeCase> {
 protected:
  void ChangeBoth() {
    GetParam().change(Address(device));
    GetParam().change(Address(reference));
  }

  /// A new round after the change, then both texts.
  void BuildAfterChange(int round) {
    const std::string when = "round " + std::to_string(round);
    Round(ValuesAndAlarms(round));
    ExpectSameText(when.c_str());
    EXPECT_EQ(RebuildShortcutSeam::LastBuild(device), GetParam().build_after) << when;
  }

  /// A request after the change, before a new round.
  void RequestWithoutARound() {
    const bool at_once = GetParam().at_once != Build::kNone;
    ExpectSameText("changed, no new round", at_once);
    if (at_once) {
      EXPECT_EQ(RebuildShortcutSeam::LastBuild(device), GetParam().at_once);
    }
  }
};

TEST_P(OutsideChangeTest, BuildAfterTheChangeMatchesALookupByName) {
  Round(ValuesAndAlarms(1));
  ExpectSameText("first build");
  Round(ValuesAndAlarms(2));
  ExpectSameText("second build");
  ASSERT_EQ(RebuildShortcutSeam::LastBuild(device), Build::kShortcut);

  ChangeBoth();
  RequestWithoutARound();
  BuildAfterChange(3);
  Round(ValuesAndAlarms(4));
  ExpectSameText("round 4");
  EXPECT_EQ(RebuildShortcutSeam::LastBuild(device), Build::kShortcut) << "round 4";

  ChangeBoth();  // once more, on a document that the fallback remembered
  RequestWithoutARound();
  BuildAfterChange(5);
  Round(ValuesAndAlarms(6));
  ExpectSameText("round 6");
}

INSTANTIATE_TEST_SUITE_P(Changes, OutsideChangeTest, ::testing::ValuesIn(kOutsideChanges),
                         [](const auto& info) { return std::string(info.param.label); });

// --- a build that writes otherwise than the last one -----------------------

/// One write of a build: a formatted name (prefix "") or, without a
/// format, the label as a literal name.
struct Write {
  const char* format;
  const char* label;
  bool alert;
};
using Writes = std::vector<Write>;

struct WriteOrderCase {
  const char* label;
  Writes first;
  Writes later;
  /// How the second, third and fourth build (all of `later`) find their members.
  std::array<Build, 3> builds;
};

void PrintTo(const WriteOrderCase& c, std::ostream* os) { *os << c.label; }

void BuildWith(RebuildShortcut& shortcut, Json::Value& document, const Writes& writes, int value) {
  shortcut.Begin(document);
  for (const Write& w : writes) {
    const int v = value++;
    if (w.alert) {
      const auto nodes = w.format != nullptr
                             ? shortcut.MemberWithAlert(document, w.format, "", w.label)
                             : shortcut.MemberWithAlert(document, w.label);
      *nodes.member = v;
      *nodes.alert = v % 2 == 0;
    } else if (w.format != nullptr) {
      shortcut.Member(document, w.format, "", w.label) = v;
    } else {
      shortcut.Member(document, w.label) = v;
    }
  }
  shortcut.End(document, true);
}

const Write kA1{"%s%s开关告警", "A1", true};
const Write kA2{"%s%s开关告警", "A2", true};
const Write kB7{"%s%s电压", "B07", false};
const Write kB8{"%s%s电压", "B08", false};
const Write kUpdate{nullptr, "更新时间", false};
const Writes kFive{kA1, kB7, kB8, kA2, kUpdate};
constexpr std::array<Build, 3> kShortcutFromNowOn{Build::kShortcut, Build::kShortcut,
                                                  Build::kShortcut};
constexpr std::array<Build, 3> kFallBackThenRemember{Build::kFellBack, Build::kRemembered,
                                                     Build::kShortcut};

// Where the later builds differ, they write members of the same kind, so
// that only the names tell the writes apart.
const WriteOrderCase kWriteOrders[] = {
    {"Same", kFive, kFive, kShortcutFromNowOn},
    // The same member named another way: checked as another write.
    {"LiteralNameForAFormattedOne",
     kFive,
     {kA1, {nullptr, "B07电压", false}, kB8, kA2, kUpdate},
     kFallBackThenRemember},
    {"Reordered", kFive, {kA2, kB7, kB8, kA1, kUpdate}, kFallBackThenRemember},
    {"OneSkippedInTheMiddle", kFive, {kA1, kB8, kA2, kUpdate}, kFallBackThenRemember},
    {"LastOneSkipped", kFive, {kA1, kB7, kB8, kA2}, kFallBackThenRemember},
    {"OneMore",
     kFive,
     {kA1, kB7, kB8, kA2, kUpdate, {"%s%s电压", "B09", false}},
     kFallBackThenRemember},
    {"OtherLabel",
     kFive,
     {kA1, kB7, {"%s%s电压", "B09", false}, kA2, kUpdate},
     kFallBackThenRemember},
    {"OtherPrefixedName",
     kFive,
     {kA1, kB7, kB8, {"%s%s开关告警", "A02", true}, kUpdate},
     kFallBackThenRemember},
    {"AlertEntryDropped",
     kFive,
     {{"%s%s开关告警", "A1", false}, kB7, kB8, kA2, kUpdate},
     kFallBackThenRemember},
    {"AlertEntryAdded",
     kFive,
     {kA1, {"%s%s电压", "B07", true}, kB8, kA2, kUpdate},
     kFallBackThenRemember},
    // Labels of any length are remembered, and a longer one differs from
    // its own beginning.
    {"LongLabel",
     {kA1, {"%s%s电压", "12345678", false}},
     {kA1, {"%s%s电压", "12345678", false}},
     kShortcutFromNowOn},
    {"LongLabelCut",
     {kA1, {"%s%s电压", "12345678", false}},
     {kA1, {"%s%s电压", "1234567", false}},
     kFallBackThenRemember},
    // Formats with other conversions than a plain "%s".
    {"OtherConversions",
     {{"%s%.2s电压", "B07", false}, {"%s%s-100%%", "A1", true}, kUpdate},
     {{"%s%.2s电压", "B07", false}, {"%s%s-100%%", "A1", true}, kUpdate},
     kShortcutFromNowOn},
    // A build that cannot be remembered: two writes of one member (the walk
    // cannot tell them apart). Every build looks its members up by name.
    {"OneMemberWrittenTwice",
     {kA1, kB7, kA1},
     {kA1, kB7, kA1},
     {Build::kRemembered, Build::kRemembered, Build::kRemembered}},
};

class WriteOrderTest : public ::testing::TestWithParam<WriteOrderCase> {};

TEST_P(WriteOrderTest, EveryWriteGoesToTheMemberItNames) {
  RebuildShortcut shortcut;
  RebuildShortcut by_name(RebuildShortcut::Lookup::kByNameOnly);
  Json::Value document;
  Json::Value reference;
  BuildWith(shortcut, document, GetParam().first, 100);
  BuildWith(by_name, reference, GetParam().first, 100);
  ASSERT_EQ(Render(document), Render(reference));
  EXPECT_EQ(shortcut.last_build(), Build::kRemembered);
  for (int build = 0; build < 3; ++build) {
    BuildWith(shortcut, document, GetParam().later, 200 + 10 * build);
    BuildWith(by_name, reference, GetParam().later, 200 + 10 * build);
    ASSERT_EQ(Render(document), Render(reference)) << "build " << build + 2;
    EXPECT_EQ(shortcut.last_build(), GetParam().builds[build]) << "build " << build + 2;
  }
}

INSTANTIATE_TEST_SUITE_P(Writes, WriteOrderTest, ::testing::ValuesIn(kWriteOrders),
                         [](const auto& info) { return std::string(info.param.label); });

// Builds with more distinct formats, or more label text, than a remembered
// write can name are not remembered: every build goes by name, and writes
// what the reference writes.
TEST(RebuildShortcutTest, BuildsBeyondWhatAWriteCanNameGoByName) {
  std::vector<std::string> formats;
  std::vector<std::string> labels;
  for (int i = 0; i < 300; ++i) formats.push_back("%s%s-" + std::to_string(i));
  for (int i = 0; i < 4000; ++i) labels.push_back("L" + std::to_string(100000 + i));
  const auto many_formats = [&] {
    Writes writes;
    for (const std::string& f : formats) writes.push_back({f.c_str(), "A1", false});
    return writes;
  }();
  const auto much_label_text = [&] {
    Writes writes;
    for (const std::string& l : labels) writes.push_back({"%s%s电压", l.c_str(), false});
    return writes;
  }();
  for (const Writes* writes : {&many_formats, &much_label_text}) {
    RebuildShortcut shortcut;
    RebuildShortcut by_name(RebuildShortcut::Lookup::kByNameOnly);
    Json::Value document;
    Json::Value reference;
    for (int build = 0; build < 3; ++build) {
      BuildWith(shortcut, document, *writes, 10 * build);
      BuildWith(by_name, reference, *writes, 10 * build);
      ASSERT_EQ(Render(document), Render(reference)) << "build " << build + 1;
      EXPECT_EQ(shortcut.last_build(), Build::kRemembered) << "build " << build + 1;
    }
  }
}

TEST(RebuildShortcutTest, BuildThatStopsHalfWayLeavesNothingRemembered) {
  RebuildShortcut shortcut;
  Json::Value document;
  BuildWith(shortcut, document, kFive, 1);
  BuildWith(shortcut, document, kFive, 2);
  ASSERT_EQ(shortcut.last_build(), Build::kShortcut);

  shortcut.Begin(document);
  *shortcut.MemberWithAlert(document, kA1.format, "", kA1.label).member = 3;
  shortcut.End(document, false);
  EXPECT_EQ(shortcut.last_build(), Build::kNone);
  // Outside a build, members are found by name.
  shortcut.Member(document, "新成员") = 4;
  EXPECT_EQ(document["新成员"], Json::Value(4));

  document = Json::Value(document);  // the old nodes are gone
  BuildWith(shortcut, document, kFive, 5);
  EXPECT_EQ(shortcut.last_build(), Build::kRemembered);
  EXPECT_EQ(document["B07电压"], Json::Value(6));
  EXPECT_EQ(document["A2开关告警"], Json::Value(8));
  EXPECT_EQ(document["AlertArray"]["A2开关告警"], Json::Value(true));
}

}  // namespace
}  // namespace kp36::testing
