// A device from construction to a completed round: defaults, settings,
// round completion, cached records and value queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/console.h"
#include "testkit/device_seam.h"
#include "testkit/value_query.h"
#include "tests/support/device_fixture.h"

namespace kp36::testing {
namespace {

using bench::HostCall;

// Drives a device through a test host and checks its fields, its console text and the calls an
// observer recorded. Configure hands over JSON settings; LoadFromCache then completes a round
// without a serial line: the record is stamped with the time of ManualClock, sent, and stored as
// history. The clock and the console capture have to be set before the call they serve. Value
// queries afterwards depend on the time passed since that round. ParseJson records a parse error
// as a test failure but still returns, so the caller goes on.
Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors;
  return value;
}

using DeviceLifecycleTest = DeviceTest;

TEST_F(DeviceLifecycleTest, NewDeviceHasItsDefaults) {
  EXPECT_EQ(device.b_mode_, 1);
  EXPECT_EQ(device.DeviceType(), "kp36hw7260");
  EXPECT_EQ(device.baud_, 9600);
  EXPECT_TRUE(device.transport_option_);
  EXPECT_EQ(DeviceSeam::WriteStatus(device), -1);
  EXPECT_EQ(DeviceSeam::WriteExpect(device), -1);
  EXPECT_TRUE(device.json_data_.isNull());
  // A default-constructed ptime is not_a_date_time, so together with the null document this shows
  // that no document has been built yet.
  EXPECT_TRUE(device.json_time_.is_not_a_date_time());
  const unsigned char* bytes = device.record_bytes();
  EXPECT_TRUE(std::all_of(bytes, bytes + kRecordSize, [](unsigned char b) { return b == 0; }));
  // Before the first completed round a query is answered with "data not ready".
  EXPECT_EQ(ValueQueryText(device), "数据未就绪");
}

struct SettingsCase {
  const char* label;
  const char* settings;
  int expected_mode;
  const char* expected_output;
};

// DeviceTest is already a GoogleTest fixture, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class InitSettingTest : public DeviceTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(InitSettingTest, ReadsModeAndThresholdsWithItsConsoleLines) {
  const SettingsCase& c = GetParam();
  StdoutCapture capture;
  EXPECT_TRUE(Configure(ParseJson(c.settings)));
  // The whole captured text is compared, so an empty expectation means that nothing was printed.
  EXPECT_EQ(capture.text(), c.expected_output);
  EXPECT_EQ(device.b_mode_, c.expected_mode);
  // The device id reaches the record in every case, also when the settings hold no "appSetting".
  EXPECT_EQ(device.record_.device_id, kDataId);
}

// A null mode keeps the default 1 and prints nothing, while text that is no number gives 0. Only
// mode 3 walks the thresholds. An entry becomes "NMAlarmID;ID;SignalNumber;", and a missing part
// leaves its place empty: an ID of 7 alone gives ";7;;". The member "n" is not an object, so it
// gets its "here" line and no alarm id.
const SettingsCase kSettingsCases[] = {
    {"NoAppSetting", R"({})", 1, ""},
    {"AppSettingNotObject", R"({"appSetting": 2})", 1, ""},
    {"ModeAsText", R"({"appSetting": {"b_mode": "2"}})", 2, "InitSetting 4711 b_mode_:2\n"},
    {"ModeAsNumber", R"({"appSetting": {"b_mode": 2}})", 2, "InitSetting 4711 b_mode_:2\n"},
    {"ModeNull", R"({"appSetting": {"b_mode": null}})", 1, ""},
    {"ModeNotNumeric", R"({"appSetting": {"b_mode": "x"}})", 0, "InitSetting 4711 b_mode_:0\n"},
    {"ThresholdsIgnoredInMode1",
     R"({"appSetting": {"b_mode": 1}, "thresholdSetting": {"k": {"ID": 7}}})", 1,
     "InitSetting 4711 b_mode_:1\n"},
    {"Mode3WithoutThresholds", R"({"appSetting": {"b_mode": 3}})", 3,
     "InitSetting 4711 b_mode_:3\nhere 1\n"},
    {"Mode3OnlyId",
     R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {"k": {"ID": 7}, "n": 5}})", 3,
     "InitSetting 4711 b_mode_:3\nhere 1\nhere 2\nhere k\n4711 NMAlarmID is missing\n"
     "4711 SignalNumber is missing\nmobile:k:;7;; level:0 value:0\nhere n\n"},
    {"Mode3AllFields",
     R"({"appSetting": {"b_mode": "3"}, "thresholdSetting": {"t1": {"SignalName": "温度",
         "NMAlarmID": "0406", "ID": 12, "SignalNumber": "001"}}})",
     3,
     "InitSetting 4711 b_mode_:3\nhere 1\nhere 2\nhere t1\nmobile:t1:0406;12;001; level:0 "
     "value:0\n"},
};

INSTANTIATE_TEST_SUITE_P(Settings, InitSettingTest, ::testing::ValuesIn(kSettingsCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The transport reads its "modbus" object once, when the device is given its
// settings: the link opens with what it kept, or is refused with its error.
// The device's baud is the raw "baud" where it is a whole number, even in
// settings the transport refuses.
TEST(TransportSettings, KeptAsReadWhenTheDeviceIsGivenItsSettings) {
  StdoutCapture capture;  // the device's own console lines
  // Exactly one of described and error is set in each case, and described also tells whether the
  // reading must be ok.
  const struct {
    const char* settings;
    const char* described;  // the line, when the settings were taken
    const char* error;      // why not, else
    int baud;
  } cases[] = {
      {R"({})", nullptr, "the modbus settings must be an object", 9600},
      {R"({"modbus": 5})", nullptr, "the modbus settings must be an object", 9600},
      {R"({"modbus": {"port": "/dev/ttyS1", "baud": 19200, "slave": 4}})",
       "RTU /dev/ttyS1 19200 8N1 slave 4", nullptr, 19200},
      {R"({"modbus": {"tcp": "192.0.2.7:1502", "slave": 0, "timeout_ms": 250}})",
       "TCP 192.0.2.7:1502 unit 0", nullptr, 9600},
      {R"({"modbus": {"port": "/dev/x", "baud": 2400, "slave": 248}})", nullptr,
       "modbus.slave must be a whole number from 1 to 247", 2400},
      {R"({"modbus": {"port": "/dev/x", "baud": "19200"}})", nullptr,
       "modbus.baud must be a whole number from 1 to 4000000", 9600},
  };
  for (const auto& c : cases) {
    // A fresh rig for each case, because a transport that has read its settings once would keep
    // those of the case before.
    Rig rig;
    // Attach succeeds even when the transport settings are refused; the refusal shows only in the
    // reading that the host keeps.
    ASSERT_TRUE(rig.Attach(ParseJson(c.settings))) << c.settings;
    const kp36::link::ModbusSettingsReading& kept = rig.host.transport_settings(rig.device);
    EXPECT_EQ(kept.ok(), c.described != nullptr) << c.settings;
    // Picks the text that is set, since comparing a std::string with a null pointer is undefined.
    EXPECT_EQ(kept.ok() ? kept.settings.Describe() : kept.error,
              c.described != nullptr ? c.described : c.error)
        << c.settings;
    EXPECT_EQ(rig.device.baud_, c.baud) << c.settings;
  }
  // Given settings without "modbus" later, the transport keeps what it read.
  Rig rig;
  ASSERT_TRUE(rig.Attach(ParseJson(R"({"modbus": {"tcp": "h:1", "timeout_ms": 250}})")));
  ASSERT_TRUE(rig.Attach(ParseJson(R"({"appSetting": {}})")));
  // Reading again would have given the "must be an object" error of the first case and lost the
  // 250 ms.
  EXPECT_EQ(rig.host.transport_settings(rig.device).settings.timeout_ms, 250);
}

TEST_F(DeviceLifecycleTest, ThresholdSettingFillsTheMapsAndHostTables) {
  // Filled before Configure, so that the console line shows whether the existing level and value
  // are looked up or reset.
  device.level_table_["t1"] = 2;
  device.value_table_["t1"] = 1.5f;
  StdoutCapture capture;
  Configure(ParseJson(R"({"appSetting": {"b_mode": 3}, "thresholdSetting":
      {"t1": {"SignalName": "温度", "ID": "7"}, "t2": {"ID": 7}}})"));
  EXPECT_NE(capture.text().find("mobile:t1:;7;; level:2 value:1.5\n"), std::string::npos);
  // The text "7" and the number 7 lead to the same alarm id.
  EXPECT_EQ(device.alarm_ids_.at("t1"), ";7;;");
  EXPECT_EQ(device.alarm_ids_.at("t2"), ";7;;");
  EXPECT_EQ(device.signal_names_.at("t1"), "温度");
  // Without a "SignalName" no entry is made, not even an empty one.
  EXPECT_EQ(device.signal_names_.count("t2"), 0u);
  EXPECT_EQ(device.level_table_.at("t2"), 0);  // added by the lookup
}

TEST_F(DeviceLifecycleTest, WrongKindOfSettingPropagatesAndKeepsEarlierEntries) {
  StdoutCapture capture;
  // An array cannot be converted to text, so jsoncpp throws, and Configure lets the exception
  // through. jsoncpp walks the members in key order, so "a" was stored before "b" failed.
  EXPECT_THROW(Configure(ParseJson(R"({"appSetting": {"b_mode": 3}, "thresholdSetting":
      {"a": {"ID": "1"}, "b": {"ID": [1]}}})")),
               Json::Exception);
  EXPECT_EQ(device.alarm_ids_.at("a"), ";1;;");
}

// Drops the threshold reports, whose number and position do not matter to the order under test.
// The list is taken by value, so the observer keeps its own complete.
std::vector<HostCall> WithoutAlarmReports(std::vector<HostCall> calls) {
  calls.erase(std::remove(calls.begin(), calls.end(), HostCall::kCheckThreshold), calls.end());
  return calls;
}

TEST_F(DeviceLifecycleTest, CachedRecordCompletesARoundInOrder) {
  Configure();
  ManualClock::Set(boost::posix_time::time_from_string("2024-03-05 07:04:09"));
  // A fill byte other than zero tells cached bytes from those of an empty record.
  std::string cached(kRecordSize, '\x5A');
  StdoutCapture capture;
  ASSERT_TRUE(device.LoadFromCache(cached));

  // The record is sent before the reset, and the batch is checked before the history is saved.
  EXPECT_EQ(WithoutAlarmReports(observer.calls),
            (std::vector<HostCall>{HostCall::kSendSP, HostCall::kReset, HostCall::kBatchCheck,
                                   HostCall::kSaveHistory}));
  EXPECT_NE(capture.text().find("rvSize is 0\n"), std::string::npos);
  ASSERT_EQ(observer.sent.size(), 1u);
  EXPECT_EQ(observer.sent[0].kind, 5156);
  EXPECT_FALSE(observer.sent[0].now);
  // Checked with ASSERT because the stamp below is taken from the last seven bytes.
  ASSERT_EQ(observer.sent[0].bytes.size(), kRecordSize);
  // The cached time stamp is replaced by the time of loading.
  const std::vector<std::uint8_t> stamp(observer.sent[0].bytes.end() - 7,
                                        observer.sent[0].bytes.end());
  // The year comes first as two bytes, low byte first: 2024 is 0x07E8, so E8 07. Month, day, hour,
  // minute and second follow with one byte each.
  EXPECT_EQ(stamp, (std::vector<std::uint8_t>{0xE8, 0x07, 3, 5, 7, 4, 9}));
  EXPECT_EQ(observer.history.at(0), observer.sent[0].bytes);
  // The stamp fills bytes 4192-4198 of the 4199, so this is the last byte before it and must still
  // be the cached one.
  EXPECT_EQ(observer.sent[0].bytes[4191], 0x5A);
  EXPECT_TRUE(device.data_valid_);
  EXPECT_EQ(device.last_update_, ManualClock::Now());
  // The sequence starts at 1 and moves on by one for each alarm reported.
  EXPECT_EQ(device.alarm_seq_, 1 + observer.alarms.size());
  EXPECT_TRUE(device.rule_batch_.empty());
}

TEST_F(DeviceLifecycleTest, CacheOfWrongSizeIsRefused) {
  Configure();
  // One byte short, one byte long, and a null pointer with the right length are all refused before
  // anything changes.
  EXPECT_FALSE(device.LoadFromCache(std::string(kRecordSize - 1, '\1')));
  EXPECT_FALSE(device.LoadFromCache(std::string(kRecordSize + 1, '\1')));
  EXPECT_FALSE(device.LoadFromCache(nullptr, static_cast<int>(kRecordSize)));
  EXPECT_TRUE(observer.calls.empty());
  EXPECT_FALSE(device.data_valid_);
  // The refused caches were filled with 1, so a zero here shows that none of their bytes were
  // copied.
  EXPECT_EQ(device.record_bytes()[10], 0);
}

TEST_F(DeviceLifecycleTest, BatchResultIsKeptAndTheBatchCleared) {
  Configure();
  // Set before the round, because the controller gives this answer when the batch is checked.
  host.controller()->batch_result = true;
  device.rule_batch_.push_back(rule_value{"x", "y", true, 1});
  StdoutCapture capture;
  device.LoadFromCache(std::string(kRecordSize, '\0'));
  EXPECT_NE(capture.text().find("rvSize is 1\n"), std::string::npos);
  EXPECT_EQ(observer.batches, std::vector<std::size_t>{1});
  EXPECT_TRUE(device.alarm_result_);
  // The batch is emptied after its check, so the next round does not judge the same values again.
  EXPECT_TRUE(device.rule_batch_.empty());
}

struct AgeCase {
  long seconds;
  const char* expected;
};

class ValueQueryTest : public DeviceTest, public ::testing::WithParamInterface<AgeCase> {};

TEST_P(ValueQueryTest, TextFollowsTheAgeOfTheLastRound) {
  Configure();
  ManualClock::Set(boost::posix_time::time_from_string("2024-03-05 07:04:09"));
  StdoutCapture capture;
  device.LoadFromCache(std::string(kRecordSize, '\0'));
  // The clock moves only after the round, so the last update stays at 07:04:09 and the query sees
  // exactly this age.
  ManualClock::Advance(GetParam().seconds);
  EXPECT_EQ(ValueQueryText(device), GetParam().expected);
}

// The limit lies between 60 and 61 seconds: at 60 the round still counts as fresh and the answer
// is "variable not supported", at 61 it is "data timed out". A clock set back by an hour gives a
// negative age, which counts as fresh.
INSTANTIATE_TEST_SUITE_P(Ages, ValueQueryTest,
                         ::testing::Values(AgeCase{0, "不支持变量"}, AgeCase{60, "不支持变量"},
                                           AgeCase{61, "数据已超时"}, AgeCase{86400, "数据已超时"},
                                           AgeCase{-3600, "不支持变量"}));

}  // namespace
}  // namespace kp36::testing
