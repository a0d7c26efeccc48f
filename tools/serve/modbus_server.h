// serve's Modbus TCP server: other masters (a site's SCADA, a technician's
// mbpoll) read each unit's last completed round, and with writes on, write
// through serve's own line between rounds. One thread, one poll() loop over
// non-blocking sockets; an idle connection costs no thread, and a write
// that waits for the line holds up only its own connection.
//
// A connection's requests are answered in order. What is over a limit is
// closed, never queued: connections in total and per client address, a
// connection that sends nothing for the idle time, a request not complete
// within the request deadline of its first byte, a header that frames no
// Modbus request, a master that does not read its answers.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "tools/serve/line_share.h"
#include "tools/serve/modbus_answers.h"

namespace kp36ctl::serve {

struct ModbusLimits {
  unsigned connections = 64;   // in total
  unsigned per_client = 8;     // from one client address
  double idle_seconds = 60;    // a connection that sends nothing is closed
  double request_seconds = 5;  // from a request's first byte to its last
};

/// Connections closed by the server, by why (the members below, in order).
inline constexpr std::size_t kModbusClosingKinds = 6;
/// Connections closed by the server, by why.
struct ModbusClosings {
  std::atomic<long> over_total{0};       // refused at once: the total limit
  std::atomic<long> over_per_client{0};  // refused at once: the per-client limit
  std::atomic<long> malformed{0};        // a header that frames no request
  std::atomic<long> idle{0};
  std::atomic<long> late_request{0};  // a request not complete within the deadline
  std::atomic<long> unread{0};        // answers piled up unread
};

class ModbusServer {
 public:
  /// Bytes of answers a master may leave unread before its connection is closed.
  static constexpr std::size_t kMostUnread = 64 * 1024;

  ModbusServer(LineShare& share, AnswerRules rules, ModbusLimits limits = {});
  ~ModbusServer();
  ModbusServer(const ModbusServer&) = delete;
  ModbusServer& operator=(const ModbusServer&) = delete;

  /// Binds numeric `host` (IPv4 or IPv6) at `port` (0: a free one); false with `error`.
  bool Bind(const std::string& host, int port, std::string& error);
  int port() const { return port_; }
  /// Serves until Stop(); writes still waiting are then dropped unsent.
  void Run();
  void Stop();
  bool running() const { return running_; }

  const ModbusCounters& counters() const { return counters_; }
  const ModbusClosings& closings() const { return closings_; }
  long open_connections() const { return open_.load(); }

 private:
  struct Connection;
  void Accept();
  /// Reads what came; false when the connection is to be closed.
  bool Receive(Connection& connection);
  /// Answers the complete requests read so far, in order, until one waits for the line.
  bool Answer(Connection& connection);
  bool FinishWrite(Connection& connection);
  bool Send(Connection& connection);
  /// Whether the connection stays: not idle, no request past its deadline.
  bool InTime(const Connection& connection, ShareClock::time_point now);
  void Close(Connection& connection);
  void Wake();

  LineShare& share_;
  const AnswerRules rules_;
  const ModbusLimits limits_;
  int listener_ = -1;
  int wake_fd_ = -1;  // an eventfd: a write done, or Stop()
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  std::atomic<long> open_{0};
  std::vector<std::unique_ptr<Connection>> connections_;  // the serving thread's alone
  ModbusCounters counters_;
  ModbusClosings closings_;
};

}  // namespace kp36ctl::serve
