// serve's Modbus TCP server: the answer to a read from the last round
// in-process, and a read's round trip over loopback through the server's
// socket loop (one master, one request at a time). Per-request CPU of a
// whole serve under outside load: benchmarks/modbus_load.sh.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tools/serve/line_share.h"
#include "tools/serve/modbus_answers.h"
#include "tools/serve/modbus_server.h"
#include "unit/kp36hw7260_data.h"

namespace kp36::benchmarks {
namespace {

using namespace kp36ctl::serve;

// Gives the share one completed round for unit 1, so that reads have a record to be answered from
// with no device polled.
void Publish(LineShare& share) {
  share.RoundCompleted(1, std::vector<std::uint8_t>(kp36::kRecordSize, 0x5A));
}

// Times Decide alone, with no socket: the request is built once, outside the loop. The argument is
// the register count, 125 being the most one Modbus read may ask for.
void BM_ModbusAnswerRead(benchmark::State& state) {
  LineShare share({1});
  Publish(share);
  const wire::Bytes request = wire::ReadRequest(4, static_cast<std::uint16_t>(state.range(0)));
  for (auto _ : state) {
    Decision d = Decide(1, request, share, AnswerRules{});
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_ModbusAnswerRead)->Arg(1)->Arg(125);

void BM_ModbusReadOverLoopback(benchmark::State& state) {
  LineShare share({1});
  Publish(share);
  ModbusServer server(share, AnswerRules{});
  std::string error;
  // Port 0 lets the kernel pick a free port, which port() gives for the connect below.
  if (!server.Bind("127.0.0.1", 0, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  // From here on every path must reach the join: destroying a joinable std::thread ends the
  // process. So a failed connect only marks the run as skipped, which keeps the loop from
  // iterating, and falls through to the cleanup.
  std::thread serving([&] { server.Run(); });
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    state.SkipWithError("no connection");
  }
  const wire::Bytes frame =
      wire::TcpFrame(1, 1, wire::ReadRequest(4, static_cast<std::uint16_t>(state.range(0))));
  // Function code, byte count and two bytes per register follow the header: 2 + 2 * 125 = 252
  // bytes for 125 registers.
  const std::size_t answer =
      wire::kMbapHeaderBytes + 2 + 2 * static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> buffer(answer);
  for (auto _ : state) {
    if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
      state.SkipWithError("send");
      break;
    }
    std::size_t have = 0;
    // TCP may deliver one answer in several pieces.
    while (have < answer) {
      const ssize_t n = recv(fd, buffer.data() + have, answer - have, 0);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
  }
  close(fd);
  // Stop comes before join, which waits for Run to return; both precede the destruction of the
  // server and share that the thread uses.
  server.Stop();
  serving.join();
}
// Wall time, because the server's work runs on another thread, outside this thread's CPU time.
BENCHMARK(BM_ModbusReadOverLoopback)->Arg(125)->UseRealTime();

}  // namespace
}  // namespace kp36::benchmarks
