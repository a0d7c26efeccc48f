// The alarm report: identifier from the sequence counter, the seven
// arguments in order, the counter advanced modulo 65536.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "tests/alarms/alarm_test_support.h"

namespace kp36::testing {
namespace {

// Sets the device's sequence counter, sends one alarm report and compares what the recording host
// received with a table row. Each row gives the counter before the call, the identifier written
// from it and the counter afterwards.
struct ReportCase {
  const char* label;
  std::uint16_t seq;
  const char* id;
  std::uint16_t next;
  bool active;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.label; }

class AlarmReportTest : public AlarmTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(AlarmReportTest, CarriesTheCounterInTheIdentifierAndAdvancesIt) {
  const ReportCase& c = GetParam();
  // The counter is written directly, so each row starts from its own number and 65535 needs no
  // long run of reports.
  device.alarm_seq_ = c.seq;
  device.ReportAlarm("A路进线防雷器状态", c.active);

  // ASSERT ends the test here if no report came, because the next line indexes the vector.
  ASSERT_EQ(observer.alarms.size(), 1u);
  const bench::AlarmReport& report = observer.alarms[0];
  EXPECT_EQ(report.kind, 2);
  EXPECT_EQ(report.id, c.id);
  EXPECT_EQ(report.id2, c.id);
  EXPECT_EQ(report.name, "A路进线防雷器状态");
  EXPECT_EQ(report.name2, "A路进线防雷器状态");
  EXPECT_EQ(report.active, c.active);
  EXPECT_EQ(report.seq, c.seq);
  // After 65535 the counter is expected at 0, while the report itself still carries 65535.
  EXPECT_EQ(device.alarm_seq_, c.next);
}

// Width three is a minimum: longer numbers are written in full.
const ReportCase kReportCases[] = {
    {"First", 1, "406400101001", 2, false},
    {"LastOfCatalogue", 84, "406400101084", 85, true},
    {"ThreeDigits", 999, "406400101999", 1000, true},
    {"FourDigits", 1000, "4064001011000", 1001, false},
    {"Zero", 0, "406400101000", 1, true},
    {"WrapsAfterLargest", 65535, "40640010165535", 0, false},
};

INSTANTIATE_TEST_SUITE_P(Counter, AlarmReportTest, ::testing::ValuesIn(kReportCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kp36::testing
