// A reader that requests and renders the document while rounds complete on
// another thread must only ever see whole documents: every member from one
// and the same round. Run it under ThreadSanitizer as well.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/json_text.h"
#include "testkit/console.h"
#include "testkit/record_builder.h"
#include "tests/support/device_fixture.h"

namespace kp36::testing {
namespace {

constexpr int kRounds = 60;

// Round r shows r in members written early, midway and late in a build.
RecordBuilder RoundRecord(int r) {
  RecordBuilder record;
  record.Line(Side::A, 0, 100 * r)
      .Feeder(Side::B, 72, kCurrentLoadRatio, 100 * r)
      .Set(Field::kEnvTemperature, static_cast<std::uint16_t>(10 * r))
      .Flag(FlagList::kSwitchOpen, Side::B, 72, r % 2 == 1)
      .Bit(Field::kMainOpenBits, 2, r % 2 == 1);
  return record;
}

// The round that the document shows, or -1 when its members disagree.
int RoundShown(const Json::Value& document) {
  const int r = document["A路进线-频率"].asInt();
  const bool odd = r % 2 == 1;
  const bool whole = document["B72电流负载比"].asInt() == r &&
                     document["环境温度"].asDouble() == r &&
                     document["AlertArray"]["出线支路B72开关分闸"].asBool() == odd &&
                     document["AlertArray"]["系统进线总开关开关分闸"].asBool() == odd;
  return whole ? r : -1;
}

// Whether this process can start a thread at all. A user-mode emulator
// with a mismatched C library can crash in the first thread start, so the
// probe runs in a child process.
bool ThreadsCanStart() {
  const pid_t child = fork();
  if (child == 0) {
    std::thread([] {}).join();
    _exit(0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

using ConcurrentReaderTest = DeviceTest;

TEST_F(ConcurrentReaderTest, RenderingNeverSeesAHalfBuiltDocument) {
  if (!ThreadsCanStart()) GTEST_SKIP() << "this runtime cannot start a thread";
  Configure();
  std::vector<std::string> records;
  for (int r = 0; r <= kRounds; ++r) records.push_back(RoundRecord(r).bytes());
  StdoutCapture quiet;
  ASSERT_TRUE(device.LoadFromCache(records[0]));
  device.GenJsonData();

  std::atomic<bool> done{false};
  std::atomic<int> rounds_written{0};
  std::vector<int> seen;
  int broken = 0;
  std::thread reader([&] {
    // At most two renderings per round, so that the reader cannot starve
    // the writer of the lock.
    int rendered_round = -1;
    int renderings = 0;
    while (!done.load()) {
      const int written = rounds_written.load();
      if (written == rendered_round && renderings >= 2) {
        std::this_thread::yield();
        continue;
      }
      if (written != rendered_round) rendered_round = written, renderings = 0;
      ++renderings;
      device.GenJsonData();
      std::lock_guard<std::mutex> lock(device.json_mutex_);
      const std::string text = kp36::FastJsonText(device.json_data_);
      EXPECT_FALSE(text.empty());
      const int r = RoundShown(device.json_data_);
      if (r < 0) ++broken;
      if (seen.empty() || seen.back() != r) seen.push_back(r);
    }
  });

  // The host hands a device one operation at a time, so a round never
  // completes in the middle of a build; here the document lock stands in
  // for that, which leaves the document's own locking as the only thing
  // between the builds and the rendering.
  for (int r = 1; r <= kRounds; ++r) {
    {
      std::lock_guard<std::mutex> lock(device.json_mutex_);
      EXPECT_TRUE(device.LoadFromCache(records[r]));
    }
    device.GenJsonData();
    rounds_written.store(r);
  }
  done.store(true);
  reader.join();

  EXPECT_EQ(broken, 0);
  ASSERT_FALSE(seen.empty());
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
  EXPECT_EQ(RoundShown(device.json_data_), kRounds);
}

}  // namespace
}  // namespace kp36::testing
