#include "tools/serve/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "tools/serve/endpoints.h"
#include "tools/serve/listen_socket.h"

namespace kp36ctl::serve {

namespace {

// How often the loop looks at requests that wait for a document and at
// the deadlines.
constexpr auto kLookAgainEvery = std::chrono::milliseconds(50);
// How long a stopping server lets the answers go out.
constexpr auto kDrainAtMost = std::chrono::seconds(2);
constexpr std::size_t kReadChunk = 16384;
constexpr int kEventsAtOnce = 256;
// Descriptors beyond the connections: those closed within a turn of the
// loop (displaced by its accepts, or closed on its events), and the line,
// the log, the listener, the loop's own.
constexpr rlim_t kOtherDescriptors = 2 * kEventsAtOnce + 64;

struct StatusText {
  int status;
  const char* reason;
};
constexpr StatusText kReasons[] = {
    {200, "OK"},
    {301, "Moved Permanently"},
    {400, "Bad Request"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {414, "URI Too Long"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {503, "Service Unavailable"},
};

const char* Reason(int status) {
  for (const StatusText& text : kReasons) {
    if (text.status == status) return text.reason;
  }
  return "Status";
}

std::string ClientAddress(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text,
              sizeof text);
  } else if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, text,
              sizeof text);
  }
  return text;
}

// Room for every connection's descriptor: the soft limit raised towards the hard one.
void RoomForConnections(unsigned connections) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, connections + kOtherDescriptors);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

struct HttpServer::Peer {
  enum class Phase { kWaiting, kParked, kWriting };
  int fd = -1;
  std::string address;
  std::string in;
  std::string out;
  std::size_t sent = 0;
  Phase phase = Phase::kWaiting;
  Clock::time_point since;    // when it began to wait for its next request
  Clock::time_point last_io;  // when bytes last moved
  bool answered_one = false;
  bool close_after = false;      // once the answer is out
  bool says_keep_alive = false;  // an HTTP/1.0 client asked to keep the connection
  bool closed = false;           // its descriptor goes at the end of the loop's turn
  Request parked;                // waiting for a document, until `until`
  Clock::time_point until;
  bool watching = false;  // known to the loop's epoll
  unsigned watched = 0;
};

bool ParseListen(const std::string& text, std::string& host, int& port) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  host = text.substr(0, colon);
  if (host.front() == '[') {
    if (host.back() != ']' || host.size() < 3) return false;
    host = host.substr(1, host.size() - 2);
  }
  const std::string digits = text.substr(colon + 1);
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  port = std::stoi(digits);
  return port <= 65535;
}

HttpServer::HttpServer(const Site& site, HttpLimits limits)
    : site_(site),
      limits_(limits),
      head_limits_{limits.request_line_bytes, limits.header_bytes, limits.header_lines} {
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

HttpServer::~HttpServer() {
  Stop();
  for (auto& [fd, peer] : peers_) close(fd);
  if (listener_ >= 0) close(listener_);
  if (poll_ >= 0) close(poll_);
  if (wake_ >= 0) close(wake_);
}

bool HttpServer::Bind(const std::string& host, int port, std::string& error) {
  listener_ = ListenSocket(host, port, port_, error);
  return listener_ >= 0;
}

void HttpServer::Stop() {
  stop_ = true;
  WakeWaiting();
}

void HttpServer::WakeWaiting() {
  const std::uint64_t one = 1;
  if (wake_ >= 0 && write(wake_, &one, sizeof one) < 0) {
    // Already woken: the counter is full only when nobody reads it.
  }
}

void HttpServer::Run() {
  poll_ = epoll_create1(EPOLL_CLOEXEC);
  if (listener_ < 0 || poll_ < 0 || wake_ < 0) return;
  RoomForConnections(limits_.connections);
  epoll_event listening{EPOLLIN, {}};
  listening.data.fd = listener_;
  epoll_ctl(poll_, EPOLL_CTL_ADD, listener_, &listening);
  epoll_event woken{EPOLLIN, {}};
  woken.data.fd = wake_;
  epoll_ctl(poll_, EPOLL_CTL_ADD, wake_, &woken);
  running_ = true;
  auto next_tick = Clock::now();
  std::vector<epoll_event> events(kEventsAtOnce);
  while (!stop_) {
    // Deadlines and parked requests are looked at each tick; with no
    // connection there is nothing to look at, and the loop sleeps until one
    // comes (or Stop() wakes it), not a wake a tick on an idle front.
    const int tick_ms = peers_.empty() ? -1 : static_cast<int>(kLookAgainEvery.count());
    const int ready = epoll_wait(poll_, events.data(), kEventsAtOnce, tick_ms);
    bool wake = false;
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener_) {
        Accept();
      } else if (fd == wake_) {
        std::uint64_t count = 0;
        wake = read(wake_, &count, sizeof count) > 0;
      } else {
        const auto found = peers_.find(fd);
        if (found != peers_.end() && !found->second->closed)
          OnEvent(*found->second, events[i].events);
      }
    }
    if (wake || Clock::now() >= next_tick) {
      Tick(false);
      next_tick = Clock::now() + kLookAgainEvery;
    }
    Reap();
  }
  Drain();
  running_ = false;
}

// --- connections ---------------------------------------------------------------------

void HttpServer::Accept() {
  for (int taken = 0; taken < kEventsAtOnce; ++taken) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&address), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // none left, or no descriptor: the next turn tries again
    Admit(fd, ClientAddress(address));
  }
}

// Over the per-client limit: closed at once. At the total limit: the
// connection that has waited longest without a whole request makes room;
// when every connection has one (answers being written or waiting for a
// document), the new one is closed at once.
void HttpServer::Admit(int fd, const std::string& address) {
  const auto from = per_address_.find(address);
  if (from != per_address_.end() && from->second >= limits_.per_client) {
    refusals_.Add(Refusal::kPerClient);
    close(fd);
    return;
  }
  if (open_ >= limits_.connections) {
    Peer* oldest = OldestWaiting();
    if (oldest == nullptr) {
      refusals_.Add(Refusal::kConnections);
      close(fd);
      return;
    }
    Close(*oldest, true, Refusal::kDisplaced);
  }
  ++per_address_[address];
  ++open_;
  auto peer = std::make_unique<Peer>();
  peer->fd = fd;
  peer->address = address;
  peer->since = peer->last_io = Clock::now();
  Peer& added = *peer;
  peers_[fd] = std::move(peer);
  Watch(added, EPOLLIN);
}

HttpServer::Peer* HttpServer::OldestWaiting() {
  Peer* oldest = nullptr;
  for (const auto& [fd, peer] : peers_) {
    if (peer->closed || peer->phase != Peer::Phase::kWaiting) continue;
    if (oldest == nullptr || peer->since < oldest->since) oldest = peer.get();
  }
  return oldest;
}

// `events` 0: none but hangups and errors, which are always reported.
void HttpServer::Watch(Peer& peer, unsigned events) {
  if (peer.watching && peer.watched == events) return;
  epoll_event event{events, {}};
  event.data.fd = peer.fd;
  epoll_ctl(poll_, peer.watching ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, peer.fd, &event);
  peer.watching = true;
  peer.watched = events;
}

void HttpServer::Close(Peer& peer, bool refused, Refusal kind) {
  if (peer.closed) return;
  if (refused) refusals_.Add(kind);
  peer.closed = true;
  closed_.push_back(peer.fd);
  --open_;
  epoll_ctl(poll_, EPOLL_CTL_DEL, peer.fd, nullptr);
  const auto from = per_address_.find(peer.address);
  if (from != per_address_.end() && --from->second == 0) per_address_.erase(from);
}

// --- requests ------------------------------------------------------------------------

void HttpServer::OnEvent(Peer& peer, unsigned events) {
  if ((events & EPOLLIN) != 0 && peer.phase == Peer::Phase::kWaiting) {
    Read(peer);
    return;
  }
  if ((events & EPOLLOUT) != 0 && peer.phase == Peer::Phase::kWriting) {
    Flush(peer);
    if (!peer.closed && peer.phase == Peer::Phase::kWaiting) Serve(peer);
    return;
  }
  if ((events & (EPOLLHUP | EPOLLERR)) != 0) Close(peer, false);
}

void HttpServer::Read(Peer& peer) {
  char chunk[kReadChunk];
  const ssize_t got = recv(peer.fd, chunk, sizeof chunk, 0);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
    Close(peer, false);
    return;
  }
  if (got < 0) return;
  peer.in.append(chunk, static_cast<std::size_t>(got));
  peer.last_io = Clock::now();
  Serve(peer);
}

// The requests read so far, in order, while each answer goes out at once.
void HttpServer::Serve(Peer& peer) {
  while (!peer.closed && !stopping_ && peer.phase == Peer::Phase::kWaiting) {
    Request request;
    const HeadVerdict verdict = ReadHead(peer.in, head_limits_, request);
    if (verdict.is == HeadVerdict::Is::kIncomplete) return;
    if (verdict.is == HeadVerdict::Is::kRefused) {
      refusals_.Add(verdict.kind);
      peer.close_after = true;
      Send(peer, PlainReply(verdict.status, verdict.why), false);
      return;
    }
    peer.in.erase(0, verdict.consumed);
    // A body is never read: what follows it could be taken for a request.
    if (request.has_body || !request.keep_alive) peer.close_after = true;
    peer.says_keep_alive = request.http10 && !peer.close_after;
    Answer(peer, request);
  }
}

void HttpServer::Answer(Peer& peer, const Request& request) {
  const bool head = request.method == "HEAD";
  if (request.method != "GET" && !head) {
    if (!site_.Knows(request.path)) {
      Send(peer, PlainReply(404, "404"), false);
      return;
    }
    Reply reply = PlainReply(405, "method not allowed");
    reply.headers.emplace_back("Allow", "GET, HEAD");
    Send(peer, reply, false);
    return;
  }
  const Clock::time_point until = Clock::now() + kDocumentWait;
  std::optional<Reply> reply = site_.Respond(request.path, until);
  if (!reply) {
    // Waits for the document without holding the loop: looked at each tick.
    peer.phase = Peer::Phase::kParked;
    peer.parked = request;
    peer.until = until;
    Watch(peer, 0);
    return;
  }
  Send(peer, Finished(request, *reply), head);
}

// The site's answer as sent: an exposition with the front's own family,
// compressed when the client takes it.
Reply HttpServer::Finished(const Request& request, Reply reply) const {
  if (request.path == "/metrics" && reply.status == 200) reply.body += RefusalMetrics(refusals_);
  return Encoded(std::move(reply), request.Header("accept-encoding"));
}

void HttpServer::Send(Peer& peer, const Reply& reply, bool head) {
  std::string& out = peer.out;
  out = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
  out += "Date: " + HttpDate(static_cast<double>(time(nullptr))) + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  if (!reply.type.empty()) out += "Content-Type: " + reply.type + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  if (peer.close_after) out += "Connection: close\r\n";
  if (peer.says_keep_alive && !peer.close_after) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  if (!head) out += reply.body;
  peer.sent = 0;
  peer.phase = Peer::Phase::kWriting;
  peer.answered_one = true;
  Flush(peer);
}

void HttpServer::Flush(Peer& peer) {
  while (peer.sent < peer.out.size()) {
    const ssize_t put =
        send(peer.fd, peer.out.data() + peer.sent, peer.out.size() - peer.sent, MSG_NOSIGNAL);
    if (put < 0 && (errno == EAGAIN || errno == EINTR)) {
      Watch(peer, EPOLLOUT);
      return;
    }
    if (put <= 0) {
      Close(peer, false);
      return;
    }
    peer.sent += static_cast<std::size_t>(put);
    peer.last_io = Clock::now();
  }
  if (peer.close_after || stopping_) {
    shutdown(peer.fd, SHUT_WR);
    Close(peer, false);
    return;
  }
  peer.out.clear();
  peer.out.shrink_to_fit();
  peer.phase = Peer::Phase::kWaiting;
  peer.since = Clock::now();
  Watch(peer, EPOLLIN);
}

// --- the loop's turn: waiting requests, deadlines, closed connections -----------------

void HttpServer::Tick(bool draining) {
  const Clock::time_point now = Clock::now();
  const auto deadline = std::chrono::seconds(limits_.request_seconds);
  const auto idle = std::chrono::seconds(limits_.idle_seconds);
  std::vector<Peer*> parked;
  for (const auto& [fd, peer] : peers_) {
    if (peer->closed) continue;
    switch (peer->phase) {
      case Peer::Phase::kParked:
        parked.push_back(peer.get());
        break;
      case Peer::Phase::kWaiting:
        // A request begun, or none yet on this connection: the deadline.
        // Between kept-alive requests, the idle time.
        if ((!peer->in.empty() || !peer->answered_one) && now - peer->since > deadline) {
          Close(*peer, true, Refusal::kDeadline);
        } else if (now - peer->last_io > idle && now - peer->since > idle) {
          Close(*peer, false);
        }
        break;
      case Peer::Phase::kWriting:
        if (now - peer->last_io > idle) Close(*peer, true, Refusal::kSlowReader);
        break;
    }
  }
  for (Peer* peer : parked) {
    const Clock::time_point until = draining ? Clock::time_point::min() : peer->until;
    std::optional<Reply> reply = site_.Respond(peer->parked.path, until);
    if (!reply) continue;
    Send(*peer, Finished(peer->parked, *reply), peer->parked.method == "HEAD");
    if (!peer->closed && peer->phase == Peer::Phase::kWaiting) Serve(*peer);
  }
}

// The descriptors of the connections closed in this turn of the loop: only
// now, so that none is taken again by a new connection within the turn.
void HttpServer::Reap() {
  for (const int fd : closed_) {
    close(fd);
    peers_.erase(fd);
  }
  closed_.clear();
}

// Stopping: no request is read any more, every waiting one is answered now
// with what there is, and the answers have a moment to go out.
void HttpServer::Drain() {
  stopping_ = true;
  epoll_ctl(poll_, EPOLL_CTL_DEL, listener_, nullptr);
  Tick(true);
  const auto give_up = Clock::now() + kDrainAtMost;
  std::vector<epoll_event> events(kEventsAtOnce);
  while (Clock::now() < give_up) {
    bool writing = false;
    for (const auto& [fd, peer] : peers_) {
      writing |= !peer->closed && peer->phase == Peer::Phase::kWriting;
    }
    if (!writing) break;
    const int ready = epoll_wait(poll_, events.data(), kEventsAtOnce, 20);
    for (int i = 0; i < ready; ++i) {
      const auto found = peers_.find(events[i].data.fd);
      if (found == peers_.end() || found->second->closed) continue;
      if (found->second->phase == Peer::Phase::kWriting) Flush(*found->second);
    }
    Tick(true);
    Reap();
  }
  Reap();
  for (auto& [fd, peer] : peers_) close(fd);
  peers_.clear();
}

}  // namespace kp36ctl::serve
