// The HTTP side of kp36ctl serve (cpp-httplib): read-only endpoints over
// the shared last round. Nothing here reaches the device; the handlers only
// copy a snapshot out of the ServeState and render it.
//
//   GET /               the live page (self-contained, no outside resources)
//   GET /api/state      what the page polls: cabinet, link health, current history
//   GET /metrics        Prometheus text exposition
//   GET /document.json  the data document of the last round (command 801 text)
//   GET /alarms         the alarm reports of the last round, a JSON array
//   GET /healthz        200 while rounds complete, 503 once none has for 61 s
// (status and headers in each state of the data: tools/serve/endpoints.h)
//
// Any other method on these paths is 405, any other path 404. The library
// refuses request lines and header lines longer than 8192 bytes; a client
// that sends nothing for 5 s is dropped.
#pragma once

#include <memory>
#include <string>

#include "tools/serve/serve_state.h"

namespace httplib {
class Server;
}

namespace kp36ctl::serve {

/// "127.0.0.1:9726", "[::1]:9726" or "0.0.0.0:9726"; false for anything else.
bool ParseListen(const std::string& text, std::string& host, int& port);

class HttpServer {
 public:
  static constexpr int kWorkers = 8;
  static constexpr int kReadTimeoutSeconds = 5;
  static constexpr int kWriteTimeoutSeconds = 5;
  static constexpr int kMaxBody = 4096;  // no endpoint takes a body

  explicit HttpServer(const ServeState& state);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// Binds `host`:`port` (0: a free port); false with `error` set.
  bool Bind(const std::string& host, int port, std::string& error);
  int port() const { return port_; }
  /// Serves until Stop().
  void Run();
  bool running() const;
  void Stop();

 private:
  void Route();

  const ServeState& state_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
};

}  // namespace kp36ctl::serve
