// serve's Modbus TCP server in-process, over a share fed by the test in
// place of the poller: the answers of every kind of request, whole rounds
// under concurrent publishing, the socket loop's order and limits, and the
// writes' queue. A clock moved by hand ages the rounds.
#include "tools/serve/modbus_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/register_pattern.h"
#include "tools/serve/line_share.h"
#include "tools/serve/modbus_answers.h"
#include "unit/kp36hw7260_data.h"
#include "unit/read_windows.h"

namespace kp36ctl::serve {
namespace {

using namespace std::chrono_literals;
namespace modbus = kp36::modbus;

constexpr int kUnit = 1;
constexpr int kOtherUnit = 7;  // on the line, but no round of it completes

// A clock moved by hand, shared by the test and the share.
struct HandClock {
  std::shared_ptr<std::atomic<ShareClock::rep>> ticks =
      std::make_shared<std::atomic<ShareClock::rep>>(ShareClock::now().time_since_epoch().count());
  LineShare::Clock Function() const {
    auto t = ticks;
    return [t] { return ShareClock::time_point(ShareClock::duration(t->load())); };
  }
  void Move(std::chrono::duration<double> by) {
    *ticks += std::chrono::duration_cast<ShareClock::duration>(by).count();
  }
};

// A record whose every polled register tells the unit, the round and its
// address (the simulated unit's pattern), placed where the round puts it:
// the expectation is the pattern, not the server's own index.
std::vector<std::uint8_t> PatternRecord(int round) {
  std::vector<std::uint8_t> record(kp36::kRecordSize, 0xEE);
  for (std::size_t offset = kp36::kPolledBegin; offset < kp36::kPolledEnd; offset += 2) {
    const int address = kp36::RegisterOfRecordOffset(offset);
    const std::uint16_t word = sim::PatternValue({kUnit, round}, address);
    std::memcpy(&record[offset], &word, 2);
  }
  return record;
}

wire::Bytes ReadPdu(int first, int count) {
  return wire::ReadRequest(static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(count));
}

// The round an answer of `count` registers from `first` tells; -1 when its
// registers tell more than one round, another unit or no pattern at all.
int RoundOfAnswer(const wire::Bytes& pdu, int first, int count) {
  if (pdu.size() != 2 + 2 * static_cast<std::size_t>(count) || pdu[0] != 0x03) return -1;
  int round = -1;
  for (int i = 0; i < count; ++i) {
    const sim::PatternTag tag = sim::PatternTagOf(wire::Word(&pdu[2 + 2 * i]), first + i);
    if (tag.unit != kUnit || (round >= 0 && tag.round != round)) return -1;
    round = tag.round;
  }
  return round;
}

// The round an answer frame to a read of register 4 alone tells.
int FrameRound(const wire::Bytes& frame) {
  if (frame.size() < wire::kMbapHeaderBytes) return -1;
  return RoundOfAnswer(wire::Bytes(frame.begin() + wire::kMbapHeaderBytes, frame.end()), 4, 1);
}

class ModbusAnswers : public ::testing::Test {
 protected:
  HandClock clock_;
  LineShare share_{{kUnit, kOtherUnit}, clock_.Function()};
  AnswerRules rules_;

  Decision Ask(int unit, const wire::Bytes& pdu) {
    return Decide(static_cast<std::uint8_t>(unit), pdu, share_, rules_);
  }
};

// Every window, spans across neighbouring windows, and the longest read:
// each answer is the registers of the last completed round, all of it.
TEST_F(ModbusAnswers, ReadsAnswerEveryPolledAddressFromTheLastRound) {
  share_.RoundCompleted(kUnit, PatternRecord(1));
  share_.RoundCompleted(kUnit, PatternRecord(2));
  for (const kp36::ReadWindow& window : kp36::kReadWindows) {
    const Decision d = Ask(kUnit, ReadPdu(window.first_register, window.count));
    EXPECT_EQ(d.result, ModbusResult::kOk) << window.first_register;
    EXPECT_EQ(RoundOfAnswer(d.pdu, window.first_register, window.count), 2)
        << "window from " << window.first_register;
  }
  struct Span {
    int first, count;
  };
  const Span spans[] = {
      {4, 125},     // line A and into line B
      {120, 60},    // line B into the first feeder triple
      {1800, 96},   // the last feeder triples into the apparent powers
      {4095, 125},  // surge-protector switch B through the switch states
      {4096, 5},    // one window exactly
      {7424, 45},   // the five flag windows at the end, to the last register
      {7468, 1},
  };
  for (const Span& span : spans) {
    const Decision d = Ask(kUnit, ReadPdu(span.first, span.count));
    EXPECT_EQ(d.result, ModbusResult::kOk) << span.first;
    EXPECT_EQ(RoundOfAnswer(d.pdu, span.first, span.count), 2) << "span from " << span.first;
  }
}

struct Refusal {
  const char* what;
  int unit;
  wire::Bytes pdu;
  ModbusResult result;
  std::uint8_t exception;
};

TEST_F(ModbusAnswers, RefusalsCarryTheirException) {
  share_.RoundCompleted(kUnit, PatternRecord(1));
  const Refusal refusals[] = {
      {"an unknown unit", 2, ReadPdu(4, 1), ModbusResult::kUnknownUnit, 0x0B},
      {"an unknown unit, any function",
       0,
       {0x2B, 0x0E, 0x01, 0x00},
       ModbusResult::kUnknownUnit,
       0x0B},
      {"input registers",
       kUnit,
       {0x04, 0x00, 0x04, 0x00, 0x01},
       ModbusResult::kIllegalFunction,
       0x01},
      {"device identification",
       kUnit,
       {0x2B, 0x0E, 0x01, 0x00},
       ModbusResult::kIllegalFunction,
       0x01},
      {"a single write, writes off",
       kUnit,
       {0x06, 0x10, 0x95, 0x01, 0x1F},
       ModbusResult::kWritesOff,
       0x01},
      {"a multiple write, writes off",
       kUnit,
       {0x10, 0x10, 0x97, 0x00, 0x01, 0x02, 0x00, 0x0B},
       ModbusResult::kWritesOff,
       0x01},
      {"no register", kUnit, ReadPdu(4, 0), ModbusResult::kIllegalValue, 0x03},
      {"126 registers", kUnit, ReadPdu(4, 126), ModbusResult::kIllegalValue, 0x03},
      {"a read one byte short", kUnit, {0x03, 0x00, 0x04, 0x00}, ModbusResult::kIllegalValue, 0x03},
      {"a read one byte long",
       kUnit,
       {0x03, 0x00, 0x04, 0x00, 0x01, 0x00},
       ModbusResult::kIllegalValue,
       0x03},
      {"before the first window", kUnit, ReadPdu(0, 5), ModbusResult::kIllegalAddress, 0x02},
      {"the register no window reads", kUnit, ReadPdu(4093, 3), ModbusResult::kIllegalAddress,
       0x02},
      {"after the last window", kUnit, ReadPdu(7460, 10), ModbusResult::kIllegalAddress, 0x02},
      {"between the map's blocks", kUnit, ReadPdu(1894, 4), ModbusResult::kIllegalAddress, 0x02},
      {"past 65535", kUnit, ReadPdu(65500, 100), ModbusResult::kIllegalAddress, 0x02},
      {"a unit with no round yet", kOtherUnit, ReadPdu(4, 1), ModbusResult::kNoData, 0x0B},
  };
  for (const Refusal& r : refusals) {
    const Decision d = Ask(r.unit, r.pdu);
    EXPECT_EQ(d.result, r.result) << r.what;
    EXPECT_FALSE(d.write) << r.what;
    ASSERT_EQ(d.pdu.size(), 2u) << r.what;
    EXPECT_EQ(d.pdu[0], r.pdu[0] | 0x80) << r.what;
    EXPECT_EQ(d.pdu[1], r.exception) << r.what;
  }
}

// From the stale boundary on (61 s; 60 s is still served), and from a
// shorter maximum age when one is set; values again once a round completes.
TEST_F(ModbusAnswers, AStaleRoundIsRefusedUntilTheNextCompletes) {
  share_.RoundCompleted(kUnit, PatternRecord(1));
  clock_.Move(60.9s);
  EXPECT_EQ(Ask(kUnit, ReadPdu(4, 2)).result, ModbusResult::kOk);
  clock_.Move(0.1s);
  const Decision stale = Ask(kUnit, ReadPdu(4, 2));
  EXPECT_EQ(stale.result, ModbusResult::kStale);
  EXPECT_EQ(stale.pdu, (wire::Bytes{0x83, 0x0B}));
  share_.RoundCompleted(kUnit, PatternRecord(2));
  EXPECT_EQ(RoundOfAnswer(Ask(kUnit, ReadPdu(4, 2)).pdu, 4, 2), 2);

  rules_.max_age_seconds = 10;
  clock_.Move(9.9s);
  EXPECT_EQ(Ask(kUnit, ReadPdu(4, 2)).result, ModbusResult::kOk);
  clock_.Move(0.1s);
  EXPECT_EQ(Ask(kUnit, ReadPdu(4, 2)).result, ModbusResult::kStale);
}

TEST_F(ModbusAnswers, WritesAreQueuedWhenOnAndAnsweredByTheirEcho) {
  rules_.writes = true;
  const Decision single = Ask(kUnit, {0x06, 0x10, 0x95, 0x01, 0x1F});
  ASSERT_TRUE(single.write);
  EXPECT_TRUE(single.pdu.empty());
  EXPECT_EQ(single.write->first, 4245);
  EXPECT_EQ(single.write->values, (std::vector<std::uint16_t>{287}));
  EXPECT_TRUE(single.write->single);
  EXPECT_EQ(WriteAnswer(*single.write, WriteOutcome::kEchoed).pdu,
            (wire::Bytes{0x06, 0x10, 0x95, 0x01, 0x1F}));

  const Decision many = Ask(kUnit, {0x10, 0x10, 0x97, 0x00, 0x02, 0x04, 0x00, 0x0B, 0x00, 0x0C});
  ASSERT_TRUE(many.write);
  EXPECT_EQ(many.write->first, 4247);
  EXPECT_EQ(many.write->values, (std::vector<std::uint16_t>{11, 12}));
  EXPECT_EQ(WriteAnswer(*many.write, WriteOutcome::kEchoed).pdu,
            (wire::Bytes{0x10, 0x10, 0x97, 0x00, 0x02}));
  EXPECT_EQ(WriteAnswer(*many.write, WriteOutcome::kNoEcho).pdu, (wire::Bytes{0x90, 0x0B}));
  EXPECT_EQ(WriteAnswer(*many.write, WriteOutcome::kWrongEcho).pdu, (wire::Bytes{0x90, 0x04}));

  const wire::Bytes wrong[] = {
      {0x10, 0x10, 0x97, 0x00, 0x02, 0x03, 0x00, 0x0B, 0x00},  // byte count not 2 x count
      {0x10, 0x10, 0x97, 0x00, 0x02, 0x04, 0x00, 0x0B, 0x00},  // one value byte missing
      {0x10, 0x10, 0x97, 0x00, 0x00, 0x00},                    // no register
      {0x06, 0x10, 0x95, 0x01},                                // a value byte missing
  };
  for (const wire::Bytes& pdu : wrong) {
    const Decision d = Ask(kUnit, pdu);
    EXPECT_EQ(d.result, ModbusResult::kIllegalValue);
    EXPECT_FALSE(d.write);
  }
  EXPECT_EQ(Ask(kUnit, {0x10, 0xFF, 0xFF, 0x00, 0x02, 0x04, 0, 1, 0, 2}).result,
            ModbusResult::kIllegalAddress);
}

// The queue: at most kMostQueuedWrites wait; one that waited longer than
// kWriteWait is answered without an echo and never sent.
TEST_F(ModbusAnswers, TheWriteQueueIsBoundedAndDropsWritesThatWaitedTooLong) {
  std::vector<std::shared_ptr<PendingWrite>> queued;
  for (std::size_t i = 0; i < LineShare::kMostQueuedWrites; ++i) {
    queued.push_back(std::make_shared<PendingWrite>());
    queued.back()->write = {kUnit, static_cast<std::uint16_t>(4245 + i), {1}, true};
    queued.back()->queued = share_.Now();
    ASSERT_TRUE(share_.Queue(queued.back()));
  }
  EXPECT_FALSE(share_.Queue(std::make_shared<PendingWrite>())) << "one more than the queue holds";
  clock_.Move(LineShare::kWriteWait + 1s);
  queued.front()->queued = share_.Now();  // this one has just come
  int sent = 0;
  share_.CarryOutWrites([&](const LineWrite&) {
    ++sent;
    return WriteOutcome::kEchoed;
  });
  EXPECT_EQ(sent, 1);
  EXPECT_FALSE(share_.WritesWaiting());
  EXPECT_EQ(queued.front()->outcome, WriteOutcome::kEchoed);
  for (std::size_t i = 1; i < queued.size(); ++i) {
    EXPECT_TRUE(queued[i]->done);
    EXPECT_EQ(queued[i]->outcome, WriteOutcome::kNoEcho);
  }
}

TEST(ModbusFraming, HeadersFrameRequestsOrCloseTheConnection) {
  struct Case {
    const char* what;
    wire::Bytes bytes;
    Framed framed;
    std::size_t frame_bytes;
  };
  const Case cases[] = {
      {"a read", {0, 1, 0, 0, 0, 6, 1, 3, 0, 4, 0, 1}, Framed::kFrame, 12},
      {"a read and the next one's start",
       {0, 1, 0, 0, 0, 6, 1, 3, 0, 4, 0, 1, 0, 2},
       Framed::kFrame,
       12},
      {"a header alone", {0, 1, 0, 0, 0, 6, 1}, Framed::kNeedMore, 0},
      {"a read cut short", {0, 1, 0, 0, 0, 6, 1, 3, 0}, Framed::kNeedMore, 0},
      {"another protocol", {0, 1, 0, 1}, Framed::kMalformed, 0},
      {"a length of 1", {0, 1, 0, 0, 0, 1}, Framed::kMalformed, 0},
      {"a length of 255", {0, 1, 0, 0, 0, 255}, Framed::kMalformed, 0},
      {"the longest length", {0, 1, 0, 0, 0, 254, 1}, Framed::kNeedMore, 0},
  };
  for (const Case& c : cases) {
    std::size_t bytes = 0;
    EXPECT_EQ(NextRequest(c.bytes.data(), c.bytes.size(), bytes), c.framed) << c.what;
    if (c.framed == Framed::kFrame) {
      EXPECT_EQ(bytes, c.frame_bytes) << c.what;
    }
  }
}

// Readers on several threads while rounds are published as fast as they
// can be: every answer, across windows, is one round, and a reader never
// sees a round older than one it has seen.
TEST(ModbusRounds, AnswersNeverMixRoundsWhileRoundsArePublished) {
  LineShare share({kUnit});
  share.RoundCompleted(kUnit, PatternRecord(0));
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> mixed{0};
  std::atomic<int> backwards{0};
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      const int first = r % 2 == 0 ? 4 : 7424;
      const int count = r % 2 == 0 ? 125 : 45;
      int last = -1;
      while (!done) {
        const Decision d = Decide(kUnit, ReadPdu(first, count), share, AnswerRules{});
        const int round = RoundOfAnswer(d.pdu, first, count);
        if (round < 0) ++mixed;
        if (round < last) ++backwards;
        last = round;
      }
    });
  }
  for (int round = 1; round < 2000; ++round) share.RoundCompleted(kUnit, PatternRecord(round));
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(backwards, 0);
}

TEST(ModbusCountersTest, TheFamilyShowsEveryPossiblePairAndItsCount) {
  ModbusCounters counters;
  counters.Count(0x03, ModbusResult::kOk);
  counters.Count(0x03, ModbusResult::kOk);
  counters.Count(0x10, ModbusResult::kWrongEcho);
  counters.Count(0x2B, ModbusResult::kIllegalFunction);
  const std::string text = ModbusExposition(counters);
  EXPECT_NE(text.find("kp36_modbus_server_requests_total{function=\"03\",result=\"ok\"} 2\n"),
            std::string::npos);
  EXPECT_NE(
      text.find("kp36_modbus_server_requests_total{function=\"16\",result=\"wrong_echo\"} 1\n"),
      std::string::npos);
  EXPECT_NE(text.find("{function=\"other\",result=\"illegal_function\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("{function=\"03\",result=\"stale\"} 0\n"), std::string::npos);
  EXPECT_EQ(text.find("{function=\"03\",result=\"no_echo\"}"), std::string::npos);
  EXPECT_EQ(text.find("{function=\"other\",result=\"ok\"}"), std::string::npos);
  EXPECT_EQ(counters.Total(), 4);
  EXPECT_EQ(counters.Refused(), 2);
}

// --- the socket loop --------------------------------------------------------

// A master's connection from a loopback address of the test's choosing.
class Master {
 public:
  Master(int port, const char* from = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
  }
  ~Master() { close(fd_); }
  bool connected() const { return connected_; }
  void Send(const wire::Bytes& bytes) {
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  /// One answer frame; empty when none comes within `limit` or the server closed.
  wire::Bytes Receive(std::chrono::milliseconds limit = 5000ms) {
    wire::Bytes frame;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::size_t bytes = 0;
      if (frame.size() >= wire::kMbapHeaderBytes &&
          NextRequest(frame.data(), frame.size(), bytes) == Framed::kFrame) {
        return frame;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      std::uint8_t byte = 0;
      if (recv(fd_, &byte, 1, 0) != 1) return {};
      frame.push_back(byte);
    }
  }
  /// Whether the server has closed this connection (within `limit`).
  bool Closed(std::chrono::milliseconds limit = 5000ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    std::uint8_t byte = 0;
    return recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class ModbusSockets : public ::testing::Test {
 protected:
  void Start(AnswerRules rules, ModbusLimits limits) {
    server_ = std::make_unique<ModbusServer>(share_, rules, limits);
    std::string error;
    ASSERT_TRUE(server_->Bind("127.0.0.1", 0, error)) << error;
    thread_ = std::thread([this] { server_->Run(); });
  }
  void TearDown() override {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return server_->port(); }
  // Waits until the server holds `count` connections.
  bool OpenConnections(long count) {
    for (int i = 0; i < 200 && server_->open_connections() != count; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return server_->open_connections() == count;
  }

  // Waits until the server has queued a write.
  bool WriteQueued() {
    for (int i = 0; i < 200 && !share_.WritesWaiting(); ++i) std::this_thread::sleep_for(10ms);
    return share_.WritesWaiting();
  }

  LineShare share_{{kUnit}};
  std::unique_ptr<ModbusServer> server_;
  std::thread thread_;
};

TEST_F(ModbusSockets, PipelinedRequestsAreAnsweredInOrderAndABadHeaderCloses) {
  share_.RoundCompleted(kUnit, PatternRecord(5));
  Start({}, {});
  Master master(port());
  ASSERT_TRUE(master.connected());
  // Three requests in one send, the last split over two.
  wire::Bytes bytes = wire::TcpFrame(1, kUnit, ReadPdu(4, 3));
  const wire::Bytes second = wire::TcpFrame(2, 9, ReadPdu(4, 3));
  const wire::Bytes third = wire::TcpFrame(3, kUnit, ReadPdu(7468, 1));
  bytes.insert(bytes.end(), second.begin(), second.end());
  bytes.insert(bytes.end(), third.begin(), third.begin() + 5);
  master.Send(bytes);
  const wire::Bytes first_answer = master.Receive();
  ASSERT_FALSE(first_answer.empty());
  EXPECT_EQ(wire::Word(&first_answer[0]), 1);
  EXPECT_EQ(RoundOfAnswer(wire::Bytes(first_answer.begin() + 7, first_answer.end()), 4, 3), 5);
  EXPECT_EQ(master.Receive(), wire::TcpFrame(2, 9, {0x83, 0x0B}));
  master.Send(wire::Bytes(third.begin() + 5, third.end()));
  const wire::Bytes last = master.Receive();
  ASSERT_EQ(last.size(), 7u + 4u);
  EXPECT_EQ(wire::Word(&last[0]), 3);
  EXPECT_EQ(wire::Word(&last[9]), sim::PatternValue({kUnit, 5}, 7468));

  master.Send({0, 4, 0, 1, 0, 6, 1, 3, 0, 4, 0, 1});  // protocol 1
  EXPECT_TRUE(master.Closed());
  EXPECT_EQ(server_->closings().malformed, 1);
  EXPECT_EQ(server_->counters().Of(0, ModbusResult::kOk), 2);
  EXPECT_EQ(server_->counters().Of(0, ModbusResult::kUnknownUnit), 1);
}

// The limits count connections by client address: other loopback
// addresses are other clients.
TEST_F(ModbusSockets, ConnectionsOverALimitAreClosedAtOnce) {
  ModbusLimits limits;
  limits.connections = 4;
  limits.per_client = 2;
  Start({}, limits);
  Master a1(port(), "127.0.0.2");
  Master a2(port(), "127.0.0.2");
  ASSERT_TRUE(OpenConnections(2));
  Master a3(port(), "127.0.0.2");
  EXPECT_TRUE(a3.Closed()) << "a third from one client";
  Master b1(port(), "127.0.0.3");
  Master b2(port(), "127.0.0.3");
  ASSERT_TRUE(OpenConnections(4));
  EXPECT_FALSE(b2.Closed(200ms)) << "another client has its own two";
  Master c1(port(), "127.0.0.4");
  EXPECT_TRUE(c1.Closed()) << "the fifth in all";
  EXPECT_EQ(server_->closings().over_per_client, 1);
  EXPECT_EQ(server_->closings().over_total, 1);
  // Those kept are served.
  share_.RoundCompleted(kUnit, PatternRecord(1));
  b2.Send(wire::TcpFrame(7, kUnit, ReadPdu(4, 1)));
  EXPECT_EQ(FrameRound(b2.Receive()), 1);
}

TEST_F(ModbusSockets, IdleConnectionsAndLateRequestsAreClosed) {
  ModbusLimits limits;
  limits.idle_seconds = 1;
  limits.request_seconds = 0.5;
  Start({}, limits);
  Master idle(port(), "127.0.0.2");
  Master slow(port(), "127.0.0.3");
  ASSERT_TRUE(OpenConnections(2));
  slow.Send({0, 1, 0, 0, 0, 6, 1, 3});  // and never the rest
  EXPECT_TRUE(slow.Closed(900ms)) << "the request deadline, before the idle time";
  EXPECT_TRUE(idle.Closed(3000ms));
  EXPECT_EQ(server_->closings().late_request, 1);
  EXPECT_EQ(server_->closings().idle, 1);
}

// A write waits on its connection for the line; the next request on that
// connection is answered after it. One whose master has gone is never sent.
TEST_F(ModbusSockets, WritesWaitForTheLineAndAnAbandonedOneIsNeverSent) {
  share_.RoundCompleted(kUnit, PatternRecord(3));
  AnswerRules rules;
  rules.writes = true;
  Start(rules, {});
  std::vector<LineWrite> sent;
  const auto line = [&](const LineWrite& write) {
    sent.push_back(write);
    return write.values.front() == 13 ? WriteOutcome::kWrongEcho : WriteOutcome::kEchoed;
  };
  Master master(port());
  master.Send(wire::TcpFrame(1, kUnit, {0x06, 0x10, 0x95, 0x01, 0x1F}));
  wire::Bytes read = wire::TcpFrame(2, kUnit, ReadPdu(4, 1));
  master.Send(read);
  EXPECT_TRUE(master.Receive(300ms).empty()) << "answered before the line carried it out";
  ASSERT_TRUE(WriteQueued());
  share_.CarryOutWrites(line);
  EXPECT_EQ(master.Receive(), wire::TcpFrame(1, kUnit, {0x06, 0x10, 0x95, 0x01, 0x1F}));
  EXPECT_EQ(FrameRound(master.Receive()), 3);

  master.Send(wire::TcpFrame(3, kUnit, {0x10, 0x10, 0x97, 0x00, 0x01, 0x02, 0x00, 0x0D}));
  ASSERT_TRUE(WriteQueued());
  share_.CarryOutWrites(line);
  EXPECT_EQ(master.Receive(), wire::TcpFrame(3, kUnit, {0x90, 0x04}));

  {
    Master gone(port());
    gone.Send(wire::TcpFrame(4, kUnit, {0x06, 0x10, 0x95, 0x00, 0x63}));
    ASSERT_TRUE(WriteQueued());
  }
  ASSERT_TRUE(OpenConnections(1));
  share_.CarryOutWrites(line);
  ASSERT_EQ(sent.size(), 2u) << "the write of a closed connection went on the line";
  EXPECT_EQ(sent[0].first, 4245);
  EXPECT_EQ(sent[1].values, (std::vector<std::uint16_t>{13}));
  EXPECT_EQ(server_->counters().Of(1, ModbusResult::kOk), 1);
  EXPECT_EQ(server_->counters().Of(2, ModbusResult::kWrongEcho), 1);
}

}  // namespace
}  // namespace kp36ctl::serve
