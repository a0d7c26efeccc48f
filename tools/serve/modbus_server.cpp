/*
 * Serves Modbus TCP from a single poll() loop. Run() watches the listener, an eventfd and the
 * connections; Receive() fills a connection's input, Answer() cuts it into requests and appends
 * the answers to its output, and Send() passes on what the socket takes. A write is queued on the
 * line's share instead, and its connection pauses until the share's callback wakes the loop and
 * FinishWrite() resumes it. Bind() has to succeed before Run(). Stop() and Wake() touch only a
 * flag and the eventfd, so other threads can call them; the connections belong to the serving
 * thread.
 */
#include "tools/serve/modbus_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "tools/serve/listen_socket.h"

namespace kp36ctl::serve {
namespace {

// How often the loop looks at the clocks of its connections when nothing comes.
constexpr int kTickMs = 100;
// The most one turn reads from a connection; what stays in the socket makes the next poll() report
// it again, so a busy master cannot hold up the others.
constexpr std::size_t kReadChunk = 4096;

double Since(ShareClock::time_point then, ShareClock::time_point now) {
  return std::chrono::duration<double>(now - then).count();
}

// The client's address alone (no port): what the per-client limit counts.
std::string ClientOf(const sockaddr_storage& address) {
  // The key is the raw address bytes, 16 for IPv6 and 4 for IPv4, meant for comparing and not for
  // printing.
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    return std::string(reinterpret_cast<const char*>(&v6.sin6_addr), sizeof v6.sin6_addr);
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
  return std::string(reinterpret_cast<const char*>(&v4.sin_addr), sizeof v4.sin_addr);
}

}  // namespace

// What a connection carries between turns: bytes not yet answered, answers not yet sent, and the
// write that pauses it. An entry marked closed has lost its descriptor but stays in the vector
// until the end of the turn.
struct ModbusServer::Connection {
  int fd = -1;
  std::string client;
  wire::Bytes in;
  wire::Bytes out;
  ShareClock::time_point last_heard;
  std::optional<ShareClock::time_point> request_began;  // a request has begun to come
  // The write this connection waits for, and the header its answer goes back with.
  std::shared_ptr<PendingWrite> write;
  std::uint16_t write_transaction = 0;
  std::uint8_t write_unit = 0;
  bool closed = false;
};

ModbusServer::ModbusServer(LineShare& share, AnswerRules rules, ModbusLimits limits)
    : share_(share), rules_(rules), limits_(limits) {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  share_.OnWriteDone([this] { Wake(); });
}

// Run() must have returned by now, since its loop uses both descriptors.
ModbusServer::~ModbusServer() {
  for (const auto& connection : connections_) Close(*connection);
  if (listener_ >= 0) close(listener_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

bool ModbusServer::Bind(const std::string& host, int port, std::string& error) {
  listener_ = ListenSocket(host, port, port_, error);
  return listener_ >= 0;
}

void ModbusServer::Wake() {
  const std::uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof one) < 0) {
    // The counter is already due to be read: the loop wakes either way.
  }
}

void ModbusServer::Stop() {
  // The flag is set before the wake; the other way round the loop could wake, find it unset and
  // sleep for another tick.
  stop_ = true;
  Wake();
}

void ModbusServer::Run() {
  running_ = true;
  std::vector<pollfd> polled;
  while (!stop_) {
    // Slot 0 is the listener, slot 1 the eventfd, and connection i sits at 2 + i.
    polled.assign({{listener_, POLLIN, 0}, {wake_fd_, POLLIN, 0}});
    for (const auto& c : connections_) {
      short events = POLLRDHUP;  // a master gone while its write waits
      // A connection waiting for its write, or whose master leaves its
      // answers unread, is not read from meanwhile.
      if (!c->write && c->out.size() < kMostUnread) events |= POLLIN;
      if (!c->out.empty()) events |= POLLOUT;
      polled.push_back({c->fd, events, 0});
    }
    const std::size_t existing = connections_.size();
    if (poll(polled.data(), polled.size(), kTickMs) < 0 && errno != EINTR) break;
    // Reading sets the eventfd back to 0 and comes before the look at the done flags: a write that
    // finishes after the look raises it again, and the next poll() returns at once. Several
    // finished writes can share one wake, so the loop goes through all connections.
    if ((polled[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      if (read(wake_fd_, &count, sizeof count) < 0) count = 0;
      for (const auto& c : connections_) {
        if (c->write && c->write->done.load(std::memory_order_acquire) && !FinishWrite(*c)) {
          Close(*c);
        }
      }
    }
    for (std::size_t i = 0; i < existing; ++i) {
      Connection& c = *connections_[i];
      const short revents = polled[2 + i].revents;
      // FinishWrite() above may have failed and closed this one after poll() filled in its events.
      if (c.closed || revents == 0) continue;
      bool keep = (revents & (POLLERR | POLLNVAL)) == 0;
      if (keep && c.write && (revents & (POLLRDHUP | POLLHUP)) != 0) keep = false;
      // A hang-up with no write waiting still goes through Receive(), so requests sent before it
      // can be read.
      if (keep && (revents & (POLLIN | POLLHUP | POLLRDHUP)) != 0) keep = Receive(c) && Answer(c);
      if (keep && (revents & POLLOUT) != 0) keep = Send(c);
      if (!keep) Close(c);
    }
    if ((polled[0].revents & POLLIN) != 0) Accept();
    const ShareClock::time_point now = ShareClock::now();
    for (const auto& c : connections_) {
      if (!c->closed && !InTime(*c, now)) Close(*c);
    }
    // Removal waits until here, as dropping an entry earlier would shift the indexes that tie
    // connections to polled.
    connections_.erase(
        std::remove_if(connections_.begin(), connections_.end(),
                       [](const std::unique_ptr<Connection>& c) { return c->closed; }),
        connections_.end());
  }
  for (const auto& c : connections_) Close(*c);
  connections_.clear();
  running_ = false;
}

void ModbusServer::Accept() {
  // Ends only when accept4 fails, so the listener must be non-blocking; otherwise the whole server
  // would wait here.
  for (;;) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&address), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // none left, or the master gave up meanwhile
    const std::string client = ClientOf(address);
    // Entries closed earlier in this turn are still in the vector and must not count against the
    // client.
    const auto from_client = std::count_if(
        connections_.begin(), connections_.end(),
        [&](const std::unique_ptr<Connection>& c) { return !c->closed && c->client == client; });
    // With a limit of 64, the 65th connection finds open_ at 64 and is closed. The total is tested
    // first, so one over both limits counts as over_total. open_ is not raised yet, hence
    // close(fd) and not Close().
    if (static_cast<unsigned>(open_.load()) >= limits_.connections) {
      ++closings_.over_total;
      close(fd);
      continue;
    }
    if (static_cast<unsigned>(from_client) >= limits_.per_client) {
      ++closings_.over_per_client;
      close(fd);
      continue;
    }
    const int yes = 1;  // an answer goes out whole at once, not held for more
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->client = client;
    connection->last_heard = ShareClock::now();
    connections_.push_back(std::move(connection));
    ++open_;
  }
}

bool ModbusServer::Receive(Connection& c) {
  std::uint8_t chunk[kReadChunk];
  const ssize_t n = recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n == 0) return false;  // the master closed its end
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  c.in.insert(c.in.end(), chunk, chunk + n);
  c.last_heard = ShareClock::now();
  // Set by the first byte and not moved by later ones, so a request that trickles in still runs
  // into its deadline.
  if (!c.request_began) c.request_began = c.last_heard;
  return true;
}

bool ModbusServer::Answer(Connection& c) {
  std::size_t used = 0;
  while (!c.write) {
    std::size_t bytes = 0;
    const Framed framed = NextRequest(c.in.data() + used, c.in.size() - used, bytes);
    if (framed == Framed::kMalformed) {
      ++closings_.malformed;
      return false;
    }
    if (framed == Framed::kNeedMore) break;
    const std::optional<wire::Adu> request = wire::ParseTcpFrame(c.in.data() + used, bytes);
    used += bytes;
    if (!request) return false;  // framed above, so never
    const Decision decision = Decide(request->address, request->pdu, share_, rules_);
    if (decision.write) {
      auto pending = std::make_shared<PendingWrite>();
      pending->write = *decision.write;
      pending->queued = share_.Now();
      // A write the share does not take is answered as busy right away. One it takes ends the loop
      // through c.write, and requests behind it stay in c.in, which keeps the answers in order.
      if (share_.Queue(pending)) {
        c.write = std::move(pending);
        c.write_transaction = request->transaction;
        c.write_unit = request->address;
        continue;
      }
      counters_.Count(request->pdu[0], ModbusResult::kBusy);
      const wire::Bytes busy = ExceptionAnswer(request->pdu[0], ModbusResult::kBusy);
      const wire::Bytes frame = wire::TcpFrame(request->transaction, request->address, busy);
      c.out.insert(c.out.end(), frame.begin(), frame.end());
      continue;
    }
    counters_.Count(request->pdu[0], decision.result);
    const wire::Bytes frame = wire::TcpFrame(request->transaction, request->address, decision.pdu);
    c.out.insert(c.out.end(), frame.begin(), frame.end());
  }
  // With two requests of 12 bytes and 5 bytes of a third, used is 24; the 5 bytes stay and their
  // deadline starts now. With nothing left, only the idle limit applies.
  if (used > 0) {
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(used));
    // What is left is the beginning of the next request.
    c.request_began = c.in.empty() ? std::nullopt : std::optional(ShareClock::now());
  }
  // Sending comes before the size test, so only what the socket would not take counts as unread.
  if (!Send(c)) return false;
  if (c.out.size() > kMostUnread) {
    ++closings_.unread;
    return false;
  }
  return true;
}

bool ModbusServer::FinishWrite(Connection& c) {
  const Decision decision = WriteAnswer(c.write->write, c.write->outcome);
  const std::uint8_t function = c.write->write.single ? kp36::modbus::kWriteSingleRegister
                                                      : kp36::modbus::kWriteMultipleRegisters;
  // A write is counted now that its result is known; one whose connection closed earlier is not
  // counted.
  counters_.Count(function, decision.result);
  const wire::Bytes frame = wire::TcpFrame(c.write_transaction, c.write_unit, decision.pdu);
  c.out.insert(c.out.end(), frame.begin(), frame.end());
  // Cleared before Answer(), whose loop does not run while a write is set. Answer() then also
  // sends the frame just added.
  c.write.reset();
  c.last_heard = ShareClock::now();  // the wait was the line's, not the master's
  return Answer(c);
}

bool ModbusServer::Send(Connection& c) {
  while (!c.out.empty()) {
    // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE, which by default
    // ends the process.
    const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // A full socket buffer is no failure: the rest stays in c.out and Run() asks for POLLOUT.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    c.out.erase(c.out.begin(), c.out.begin() + n);
  }
  return true;
}

// Counts the closing it decides on, so Run() asks once per open connection and closes it on false.
bool ModbusServer::InTime(const Connection& c, ShareClock::time_point now) {
  if (c.write) return true;  // waiting for the line, not for the master
  if (c.request_began && Since(*c.request_began, now) > limits_.request_seconds) {
    ++closings_.late_request;
    return false;
  }
  if (Since(c.last_heard, now) > limits_.idle_seconds) {
    ++closings_.idle;
    return false;
  }
  return true;
}

void ModbusServer::Close(Connection& c) {
  // A second close would lower open_ twice and could hit a descriptor number already in use again.
  if (c.closed) return;
  c.closed = true;
  if (c.write) c.write->abandoned = true;  // not sent, if it still waits
  c.write.reset();
  close(c.fd);
  --open_;
}

}  // namespace kp36ctl::serve
