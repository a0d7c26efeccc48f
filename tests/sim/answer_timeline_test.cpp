// The times the virtual cable and the unit server keep, read back as one
// request's timeline: what a test relies on to tell an answer the machine
// delivered late from one the line lost. A timeline that called every
// answer late would excuse a link that drops them; one that lost track of
// the answer would fail a soak for the machine's sake.
#include "testkit/answer_timeline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "sim/faults.h"
#include "sim/unit_model.h"
#include "sim/unit_servers.h"
#include "sim/virtual_cable.h"
#include "wire/codec.h"

namespace {

using kp36::testing::AnswerTimeline;
using Clock = AnswerTimeline::Clock;
using std::chrono::milliseconds;

constexpr std::uint8_t kUnit = 7;
constexpr std::uint16_t kFirst = 4245;
constexpr std::uint16_t kCount = 3;
constexpr int kAnswerBytes = 5 + 2 * kCount;

struct Case {
  const char* name;
  sim::Fault fault;
  bool answered;
  milliseconds unit_takes;  // at least, from the request in hand to its answer
};

class AnswerTimelineTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    std::string error;
    cable_ = sim::VirtualCable::Open(0, error);
    ASSERT_TRUE(cable_) << error;
    unit_ = sim::UnitServer::StartRtu(cable_->unit_path(), {}, kUnit, sim::UnitModel(), error);
    ASSERT_TRUE(unit_) << error;
    master_ = open(cable_->master_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(master_, &tio), 0);
    cfmakeraw(&tio);
    ASSERT_EQ(tcsetattr(master_, TCSANOW, &tio), 0);
  }
  void TearDown() override {
    if (master_ >= 0) close(master_);
  }

  // Sends the read; the time it had gone out.
  Clock::time_point Send() {
    const sim::Bytes frame = kp36::wire::RtuFrame(kUnit, kp36::wire::ReadRequest(kFirst, kCount));
    EXPECT_EQ(write(master_, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    tcdrain(master_);
    return Clock::now();
  }

  // The bytes that come within `most`.
  int Receive(milliseconds most) {
    int got = 0;
    std::uint8_t buffer[64];
    pollfd in{master_, POLLIN, 0};
    while (poll(&in, 1, static_cast<int>(most.count())) > 0) {
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      got += static_cast<int>(n);
      if (got >= kAnswerBytes) break;
    }
    return got;
  }

  std::unique_ptr<sim::VirtualCable> cable_;
  std::unique_ptr<sim::UnitServer> unit_;
  int master_ = -1;
};

bool IsTheRead(const sim::Bytes& frame) {
  return frame.size() == 8 && frame[0] == kUnit && (frame[2] << 8 | frame[3]) == kFirst &&
         (frame[4] << 8 | frame[5]) == kCount;
}

TEST_P(AnswerTimelineTest, TellsWhenTheAnswerReachedTheMaster) {
  const Case& c = GetParam();
  unit_->With([&](sim::UnitModel&, sim::FaultPlan& faults) {
    faults.delay_ms = 300;
    if (c.fault != sim::Fault::kNone) faults.Add({c.fault, {2}, 0.0});
  });
  // An earlier answer to the same read, which must not be taken for this one.
  Send();
  ASSERT_EQ(Receive(milliseconds(5000)), kAnswerBytes);

  const Clock::time_point sent = Send();
  const int got = Receive(milliseconds(c.answered ? 5000 : 500));
  const AnswerTimeline timeline =
      kp36::testing::AwaitTimeline(sent, IsTheRead, *cable_, *unit_, milliseconds(1000));
  const std::string text = timeline.Text(milliseconds(100));
  ASSERT_TRUE(timeline.request_taken && timeline.request_handed && timeline.received) << text;
  EXPECT_LE(*timeline.request_taken, *timeline.request_handed) << text;
  // The cable stamps "handed" once its write has returned, and the unit's
  // thread may read the request (and stamp it) before that: the unit cannot
  // have it before the cable took it, but may before the cable's stamp.
  EXPECT_LE(*timeline.request_taken, *timeline.received) << text;
  if (!c.answered) {
    EXPECT_EQ(got, 0);
    EXPECT_FALSE(timeline.answering || timeline.answer_taken || timeline.delivered) << text;
    EXPECT_FALSE(timeline.DeliveredAfter(milliseconds(100))) << "an answer never sent: " << text;
    return;
  }
  EXPECT_EQ(got, kAnswerBytes);
  ASSERT_TRUE(timeline.answering && timeline.answer_taken && timeline.delivered) << text;
  EXPECT_GE(*timeline.answering - *timeline.received, c.unit_takes) << text;
  EXPECT_LE(*timeline.answering, *timeline.answer_taken) << text;
  EXPECT_LE(*timeline.answer_taken, *timeline.delivered) << text;
  EXPECT_LE(*timeline.delivered, Clock::now()) << text;
  // This answer is this request's, not the one before it; late only when
  // the unit kept it back (the other case is given all the time there is).
  EXPECT_GE(*timeline.received, sent - milliseconds(50)) << text;
  if (c.unit_takes.count() > 0) {
    EXPECT_TRUE(timeline.DeliveredAfter(c.unit_takes - milliseconds(50))) << text;
  } else {
    EXPECT_FALSE(timeline.DeliveredAfter(milliseconds(5000))) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTimelineTest,
    ::testing::Values(Case{"InTime", sim::Fault::kNone, true, milliseconds(0)},
                      Case{"KeptBack", sim::Fault::kDelay, true, milliseconds(300)},
                      Case{"NeverSent", sim::Fault::kNoAnswer, false, milliseconds(0)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
