// The HTTP side of kp36ctl serve (libmicrohttpd, an event loop on two
// threads: an idle connection costs no thread, nor does a request that
// waits for the document to be rendered): read-only endpoints over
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
// Any other method on these paths is 405, any other path 404. What is over
// a limit is refused (414, 431) or closed, never queued: connections in
// total and per client address, request line and header bytes, header
// lines, idle time of a connection. Pipelined requests are answered in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/serve/site.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace kp36ctl::serve {

/// "127.0.0.1:9726", "[::1]:9726" or "0.0.0.0:9726"; false for anything else.
bool ParseListen(const std::string& text, std::string& host, int& port);

struct HttpLimits {
  unsigned connections = 1024;  // in total
  unsigned per_client = 64;     // from one client address
  unsigned request_line_bytes = 8192;
  unsigned header_bytes = 8192;  // all header lines together
  unsigned header_lines = 100;
  unsigned idle_seconds = 10;  // a connection that sends nothing is closed
  unsigned threads = 2;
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
  void Stop();

  /// Requests refused for a limit since the start (request line, headers).
  long refused() const { return refused_; }
  /// Connections closed at once because the total limit was reached. (Those
  /// over the per-client limit the library closes without telling.)
  long connections_refused() const { return connections_refused_; }
  /// Called with each message of the library.
  void Note(const char* message);
  /// Whether a new connection may be taken: below the total limit. Those
  /// over it are closed at once, not left waiting in the listen queue.
  bool Admit();
  void Opened() { ++open_; }
  void Closed(MHD_Connection* connection);

  // On the library's threads: the answer to a request refused for a limit,
  // its method or its path (MHD_YES or MHD_NO once queued; -1 when it is
  // not refused), and the answer to a good one.
  int Refuse(MHD_Connection* connection, const std::string& url, const std::string& method);
  int Route(MHD_Connection* connection, const std::string& url);
  /// Looks at the requests that wait for a document at once (one has been
  /// rendered), not only at the next tick. Safe from any thread.
  void WakeWaiting() { ResumeWaiting(false); }

 private:
  const Site& site_;
  const HttpLimits limits_;
  int listener_ = -1;
  int port_ = 0;
  MHD_Daemon* daemon_ = nullptr;
  std::atomic<bool> running_{false};
  std::atomic<long> refused_{0};
  std::atomic<long> connections_refused_{0};
  std::atomic<long> open_{0};
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;

  // Requests that wait for a document: when each wait ends, and the
  // connections suspended since they were last looked at.
  void ResumeWaiting(bool draining);
  // Suspends a request until `until`; false when stopping (it is answered now).
  bool Suspend(MHD_Connection* connection, Clock::time_point until);
  std::size_t Waiting();
  std::mutex waiting_mutex_;
  std::unordered_map<MHD_Connection*, Clock::time_point> waiting_;
  std::vector<MHD_Connection*> suspended_;
  bool draining_ = false;  // stopping: no request waits any more
};

}  // namespace kp36ctl::serve
