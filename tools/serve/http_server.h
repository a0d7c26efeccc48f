// The HTTP side of kp36ctl serve: an event loop (epoll) on one thread, so
// that an idle connection costs no thread, nor does a request that waits
// for the document to be rendered. Read-only endpoints over the shared
// last round; nothing here reaches the device: the answers are copied out
// of the ServeState and rendered.
//
//   GET /               the live page (self-contained, no outside resources)
//   GET /api/state      what the page polls: cabinet, link health, current history
//   GET /metrics        Prometheus text exposition (with the front's refusals)
//   GET /document.json  the data document of the last round (command 801 text)
//   GET /alarms         the alarm reports of the last round, a JSON array
//   GET /healthz        serve's liveness (site.h); a unit's readiness at /unit/NAME/healthz
// (status and headers in each state of the data: tools/serve/endpoints.h)
//
// Any other method on these paths is 405, any other path 404; query
// arguments are ignored (no endpoint takes any). A crowd cannot take the
// front: a request line and headers must come whole within a deadline, and
// when the connections reach their total limit a new one displaces the one
// that has waited longest without a whole request, so that a client that
// asks at once is answered; the per-client limit stays. What is over a
// limit is refused (414, 431) or closed, never queued, and a malformed
// request is refused (400, tools/serve/http_request.h) and its connection
// closed. Every refusal is counted by kind (http_refusals.h). Pipelined
// requests are answered in order, one at a time.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/serve/http_refusals.h"
#include "tools/serve/http_request.h"
#include "tools/serve/site.h"

namespace kp36ctl::serve {

/// "127.0.0.1:9726", "[::1]:9726" or "0.0.0.0:9726"; false for anything else.
bool ParseListen(const std::string& text, std::string& host, int& port);

struct HttpLimits {
  unsigned connections = 1024;  // in total
  unsigned per_client = 64;     // from one client address
  unsigned request_line_bytes = 8192;
  unsigned header_bytes = 8192;  // all header lines together
  unsigned header_lines = 100;
  unsigned idle_seconds = 10;    // a connection that sends or takes nothing is closed
  unsigned request_seconds = 5;  // a request line and headers come whole within this
};

class HttpServer {
 public:
  explicit HttpServer(const Site& site, HttpLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// Binds `host`:`port` (0: a free port); false with `error` set.
  bool Bind(const std::string& host, int port, std::string& error);
  int port() const { return port_; }
  /// Serves until Stop().
  void Run();
  bool running() const { return running_; }
  /// Safe from any thread.
  void Stop();

  /// What was refused or closed since the start, by kind.
  const Refusals& refusals() const { return refusals_; }
  /// Looks at the requests that wait for a document at once (one has been
  /// rendered), not only at the next tick. Safe from any thread.
  void WakeWaiting();

 private:
  struct Peer;
  void Accept();
  void Admit(int fd, const std::string& address);
  Peer* OldestWaiting();
  void OnEvent(Peer& peer, unsigned events);
  void Read(Peer& peer);
  void Serve(Peer& peer);
  void Answer(Peer& peer, const Request& request);
  void Send(Peer& peer, const Reply& reply, bool head);
  void Flush(Peer& peer);
  void Tick(bool draining);
  void Watch(Peer& peer, unsigned events);
  void Close(Peer& peer, bool refused, Refusal kind = Refusal::kCount);
  void Drain();
  void Reap();
  Reply Finished(const Request& request, Reply reply) const;

  const Site& site_;
  const HttpLimits limits_;
  const HeadLimits head_limits_;
  int listener_ = -1;
  int port_ = 0;
  int poll_ = -1;
  int wake_ = -1;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  bool stopping_ = false;  // on the loop's thread: no further request is read
  Refusals refusals_;
  std::unordered_map<int, std::unique_ptr<Peer>> peers_;  // by descriptor
  std::unordered_map<std::string, unsigned> per_address_;
  unsigned open_ = 0;        // connections not closed
  std::vector<int> closed_;  // closed in this turn of the loop
};

}  // namespace kp36ctl::serve
