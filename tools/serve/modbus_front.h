// serve's Modbus TCP front as serve runs it: its options, the server on its
// own thread over the line's share, its start line and its log summary.
// Off, and every call a no-op, unless --modbus-listen is given.
#pragma once

#include <array>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/ctl_args.h"
#include "tools/serve/line_share.h"
#include "tools/serve/modbus_server.h"

namespace kp36ctl::serve {

/// `options` and the Modbus front's.
std::vector<OptionSpec> WithModbusOptions(std::vector<OptionSpec> options);
/// The front's lines of serve --help, a string literal that ends serve's help.
#define KP36_MODBUS_HELP                                                                     \
  "Modbus TCP server for other masters (off unless --modbus-listen is given):\n"             \
  "  --modbus-listen ADDR:PORT  answer function 03 from each unit's last completed round\n"  \
  "                             (PORT alone: on 127.0.0.1; port 0: a free one); the unit\n"  \
  "                             identifier is the unit's address on the line\n"              \
  "  --modbus-writes            carry out functions 06 and 16 on the line between rounds,\n" \
  "                             answered with the unit's echo (default: refused, 0x01)\n"    \
  "  --modbus-max-age SECONDS   refuse (0x0B) a round this old or older (default and\n"      \
  "                             at most 61, the stale boundary)\n"                           \
  "  --modbus-connections N     open connections in total (default 64)\n"                    \
  "  --modbus-per-client N      open connections from one client address (default 8)\n"      \
  "  --modbus-idle SECONDS      a connection that sends nothing for this long is closed\n"   \
  "                             (default 60)\n"                                              \
  "  --modbus-request-deadline SECONDS\n"                                                    \
  "                             a request not complete this long after its first byte\n"     \
  "                             closes its connection (default 5)\n"

class ModbusFront {
 public:
  /// `slaves`: the addresses of the line's units, their unit identifiers.
  /// Throws UsageError for a setting out of its range.
  ModbusFront(const Args& args, const std::vector<int>& slaves);
  ~ModbusFront();
  ModbusFront(const ModbusFront&) = delete;
  ModbusFront& operator=(const ModbusFront&) = delete;

  /// What the poller publishes to; null when off.
  LineShare* share() { return share_.get(); }
  /// The front's families for /metrics; empty when off.
  std::function<std::string()> Metrics() const;
  /// Binds; throws Failure. Before any thread of serve starts.
  void Bind();
  /// Serves on a thread of its own; says where on standard output.
  void Start();
  /// Sums up, at most once a minute, what was refused and closed.
  /// `final`: serve is stopping, say what is left.
  void Log(bool final);
  void Stop();

 private:
  std::string host_;
  int port_ = 0;
  std::unique_ptr<LineShare> share_;
  std::unique_ptr<ModbusServer> server_;
  std::thread thread_;
  // What the last summary counted, and when it was written.
  std::array<long, kModbusFunctionLabels.size() * kModbusResultCount> said_{};
  std::array<long, kModbusClosingKinds> closed_said_{};
  bool writes_ = false;
  time_t said_at_ = 0;
};

}  // namespace kp36ctl::serve
