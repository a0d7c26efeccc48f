// A device attached to a recording bench host, with helpers to set record
// words and to read what the host's alarm service received.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/observer.h"
#include "testkit/console.h"
#include "tests/support/device_fixture.h"

namespace kp36::testing {

/// "406400101" and the sequence number in at least three digits.
inline std::string ExpectedAlarmId(unsigned int seq) {
  char text[32];
  std::snprintf(text, sizeof text, "406400101%03u", seq);
  return text;
}

class AlarmTest : public DeviceTest {
 protected:
  void SetUp() override {
    StdoutCapture quiet;
    ASSERT_TRUE(Configure());
  }

  void SetWord(std::size_t offset, std::uint16_t value) {
    std::memcpy(device.record_bytes() + offset, &value, sizeof value);
  }

  /// Completes a round over the current record; the reports of that round.
  std::vector<bench::AlarmReport> CompleteRound() {
    observer.Clear();
    StdoutCapture quiet;  // the round's console line is not under test here
    device.RoundDone();
    return observer.alarms;
  }

  /// Loads `record` as a cached record; the reports of the round it completes.
  std::vector<bench::AlarmReport> LoadCached(const std::vector<unsigned char>& record) {
    observer.Clear();
    StdoutCapture quiet;
    EXPECT_TRUE(device.LoadFromCache(record.data(), static_cast<int>(record.size())));
    return observer.alarms;
  }

  /// Checks one report's seven arguments.
  static void ExpectReport(const bench::AlarmReport& report, unsigned int seq,
                           const std::string& name, bool active) {
    EXPECT_EQ(report.kind, 2);
    EXPECT_EQ(report.id, ExpectedAlarmId(seq));
    EXPECT_EQ(report.id2, report.id);
    EXPECT_EQ(report.name, name);
    EXPECT_EQ(report.name2, name);
    EXPECT_EQ(report.active, active) << name;
    EXPECT_EQ(report.seq, seq);
  }
};

}  // namespace kp36::testing
