/*
 * Puts simulated units on a serial line or a loopback TCP port, served by background threads. A
 * serial line has one serving thread; a TCP port has one that accepts masters and gives each
 * connection its own thread, framed as Modbus TCP or as RTU. Every path hands a whole frame to
 * Answer, which works out the reply under mutex_ and then waits and sends without it. The loops
 * wait in short polls so that they notice stop_, which the destructor sets before it joins the
 * threads.
 */
#include "sim/unit_servers.h"

#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>

#include "common/write_all.h"

namespace sim {
namespace {

namespace wire = kp36::wire;

// How often the serving loops look at the stop flag.
constexpr int kPollMs = 50;

// Reads errno, so it has to be called straight after the libmodbus call that failed.
std::string ModbusFailure(const std::string& what) { return what + ": " + modbus_strerror(errno); }

// One byte of `fd` within `ms`; false when none came.
bool ReadByte(int fd, std::uint8_t& byte, int ms) {
  pollfd in{fd, POLLIN, 0};
  if (poll(&in, 1, ms) <= 0) return false;
  return read(fd, &byte, 1) == 1;
}

// A request frame of an RTU line, for whichever unit it is addressed to
// (libmodbus's own receive drops those not for its one address): its
// length follows from the function code; a function of unknown length ends
// at a pause. 0 when nothing came within `first_ms` or the frame broke off.
int ReceiveAnyRtu(int fd, std::uint8_t* frame, int capacity, int first_ms) {
  // The longest pause allowed inside a frame whose length is known.
  constexpr int kByteMs = 500;
  int have = 0;
  if (!ReadByte(fd, frame[have], first_ms)) return 0;
  ++have;
  int want = 0;  // 0: not known yet
  while (have < capacity) {
    const std::size_t pdu_bytes = static_cast<std::size_t>(have) - wire::kRtuAddressBytes;
    // The length is asked for after each byte until it is known. A read request has a 5-byte PDU,
    // so want becomes 1 + 5 + 2 = 8.
    const long pdu = want == 0 ? wire::RequestPduLength(frame + 1, pdu_bytes) : 0;
    if (pdu > 0) {
      want = static_cast<int>(wire::kRtuAddressBytes + static_cast<std::size_t>(pdu) +
                              wire::kRtuCrcBytes);
    }
    if (want != 0 && have >= want) break;
    // A pause means two things: with the length known the frame broke off and is dropped (0); with
    // it unknown, 20 ms of silence is the end of the frame, and what came is returned.
    if (!ReadByte(fd, frame[have], want != 0 ? kByteMs : 20)) return want != 0 ? 0 : have;
    ++have;
  }
  // A buffer that fills up before the length is known also gives 0.
  return want != 0 && have == want ? have : 0;
}

}  // namespace

// The responder works on the server's own copy of the model, so later changes to the caller's
// model do not reach the served unit.
UnitServer::UnitServer(const UnitModel& unit, std::uint8_t address, Framing framing)
    : unit_(unit), responder_(unit_, address, framing) {}

// The order matters: the serving thread is joined first because it alone adds and removes
// connections, then the connection threads, and only then are the listener and the context they
// may be using closed and freed.
UnitServer::~UnitServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (Connection& connection : connections_) connection.thread.join();
  if (listener_ >= 0) close(listener_);
  if (context_ != nullptr) {
    modbus_close(context_);
    modbus_free(context_);
  }
}

std::unique_ptr<UnitServer> UnitServer::StartRtu(const std::string& device,
                                                 const SerialParams& line, std::uint8_t address,
                                                 const UnitModel& unit, std::string& error) {
  // An early return below destroys the server, and its destructor releases what was set up by
  // then. The thread is started last, when nothing can fail any more before the server is
  // returned.
  std::unique_ptr<UnitServer> server(new UnitServer(unit, address, Framing::kRtu));
  server->context_ =
      modbus_new_rtu(device.c_str(), line.baud, line.parity, line.data_bits, line.stop_bits);
  if (server->context_ == nullptr) {
    error = ModbusFailure(device);
    return nullptr;
  }
  // With this set, modbus_receive passes over requests to other units, which is why ServeRtu
  // changes to ReceiveAnyRtu once a second unit is added.
  modbus_set_slave(server->context_, address);
  if (modbus_connect(server->context_) != 0) {
    error = ModbusFailure(device);
    return nullptr;
  }
  // Makes modbus_receive give up with ETIMEDOUT after 50,000 microseconds, so that ServeRtu gets
  // back to its stop check.
  modbus_set_indication_timeout(server->context_, 0, kPollMs * 1000);
  server->thread_ = std::thread(&UnitServer::ServeRtu, server.get());
  return server;
}

std::unique_ptr<UnitServer> UnitServer::StartTcp(int port, std::uint8_t address,
                                                 const UnitModel& unit, std::string& error) {
  return Listen(port, address, unit, Framing::kTcp, error);
}

std::unique_ptr<UnitServer> UnitServer::StartRtuOverTcp(int port, std::uint8_t address,
                                                        const UnitModel& unit, std::string& error) {
  return Listen(port, address, unit, Framing::kRtu, error);
}

std::unique_ptr<UnitServer> UnitServer::Listen(int port, std::uint8_t address,
                                               const UnitModel& unit, Framing framing,
                                               std::string& error) {
  // Port 0 is allowed: the system then picks a free port, which getsockname reads back into port_
  // below.
  if (port < 0 || port > 65535) {
    error = "TCP ports are 0 to 65535";
    return nullptr;
  }
  std::unique_ptr<UnitServer> server(new UnitServer(unit, address, framing));
  server->socket_ = true;
  server->context_ = modbus_new_tcp("127.0.0.1", port);
  if (server->context_ == nullptr) {
    error = ModbusFailure("127.0.0.1");
    return nullptr;
  }
  server->listener_ = modbus_tcp_listen(server->context_, kMaxConnections);
  if (server->listener_ < 0) {
    error = ModbusFailure("127.0.0.1:" + std::to_string(port));
    return nullptr;
  }
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  if (getsockname(server->listener_, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
    error = std::string("getsockname: ") + std::strerror(errno);
    return nullptr;
  }
  server->port_ = ntohs(bound.sin_port);
  modbus_set_indication_timeout(server->context_, 0, kPollMs * 1000);
  server->thread_ = std::thread(&UnitServer::ServeTcp, server.get());
  return server;
}

// Keeps the queue sorted by due time, so WaitMs and SendDue need to look only at the front. The
// stable sort leaves frames due at the same moment in the order they were added.
void UnitServer::LaterFrames::Add(const std::vector<LaterFrame>& frames) {
  const auto now = std::chrono::steady_clock::now();
  for (const LaterFrame& later : frames) {
    waiting_.emplace_back(now + std::chrono::milliseconds(later.after_ms), later.frame);
  }
  std::stable_sort(waiting_.begin(), waiting_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

int UnitServer::LaterFrames::WaitMs(int most) const {
  if (waiting_.empty()) return most;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(waiting_.front().first -
                                                                 std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, most));
}

// With `answer_first`, a due frame stays queued while input is waiting on `fd`, so the request is
// answered before it. The check is made again for each frame, as input may arrive between two
// sends.
void UnitServer::LaterFrames::SendDue(int fd, bool socket, bool answer_first) {
  while (!waiting_.empty() && waiting_.front().first <= std::chrono::steady_clock::now()) {
    pollfd in{fd, POLLIN, 0};
    if (answer_first && poll(&in, 1, 0) > 0) return;
    if (!waiting_.front().second.empty()) kp36::WriteAll(fd, waiting_.front().second, socket);
    waiting_.erase(waiting_.begin());
  }
}

void UnitServer::ServeRtu() {
  std::uint8_t frame[MODBUS_RTU_MAX_ADU_LENGTH];
  while (!stop_) {
    // libmodbus's receive waits a whole poll for a request; frames waiting
    // for their time need the shorter wait of the unit's own receive.
    if (several_ || !later_.empty()) {
      const int fd = modbus_get_socket(context_);
      const int length = ReceiveAnyRtu(fd, frame, sizeof frame, later_.WaitMs(kPollMs));
      if (length > 0) Answer(context_, fd, frame, length, &later_);
      later_.SendDue(fd, socket_);
      continue;
    }
    // A timeout is the normal idle case and a bad CRC goes unanswered, so neither counts as a line
    // failure; a length of 0 is a frame for another unit.
    const int length = modbus_receive(context_, frame);
    if (length > 0) {
      Answer(context_, modbus_get_socket(context_), frame, length, &later_);
    } else if (length < 0 && errno != ETIMEDOUT && errno != EMBBADCRC) {
      // The line failed (the other end went away): try again shortly.
      SleepUnlessStopped(kPollMs);
    }
  }
}

void UnitServer::ServeTcp() {
  while (!stop_) {
    // Finished connections are joined here, on the thread that adds them. `done` is the last thing
    // a connection thread sets, so the join hardly waits.
    connections_.remove_if([](Connection& c) {
      if (!c.done) return false;
      c.thread.join();
      return true;
    });
    pollfd incoming{listener_, POLLIN, 0};
    if (poll(&incoming, 1, kPollMs) <= 0) continue;
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    if (static_cast<int>(connections_.size()) >= kMaxConnections) {
      close(fd);  // a gateway with every connection taken refuses one more
      continue;
    }
    // The entry is made before its thread starts, because the thread gets a reference to it.
    // Adding or removing other list entries does not move it.
    Connection& connection = connections_.emplace_back();
    connection.thread =
        std::thread(responder_.framing() == Framing::kRtu ? &UnitServer::ServeRtuConnection
                                                          : &UnitServer::ServeConnection,
                    this, fd, std::ref(connection));
  }
}

// One master's connection: its own libmodbus context, so that framing and
// flushing stay with it.
void UnitServer::ServeConnection(int fd, Connection& connection) {
  modbus_t* context = modbus_new_tcp("127.0.0.1", port_);
  if (context != nullptr) {
    modbus_set_socket(context, fd);
    modbus_set_indication_timeout(context, 0, kPollMs * 1000);
    std::uint8_t frame[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stop_) {
      const int length = modbus_receive(context, frame);
      if (length > 0) {
        // Without a queue, Answer sends the later frames itself before it returns, so this master
        // gets everything in order.
        Answer(context, fd, frame, length, nullptr);
      } else if (length < 0 && errno != ETIMEDOUT) {
        break;  // the client left
      }
    }
    // The context lets go of the descriptor before it is freed; the close below is the one that
    // ends the connection.
    modbus_set_socket(context, -1);
    modbus_free(context);
  }
  close(fd);
  connection.done = true;
}

// Refuses an address that the first unit or a neighbour already has. The lock keeps Answer from
// searching the list while it grows, and several_ makes a serial line switch to ReceiveAnyRtu on
// its next turn.
bool UnitServer::AddUnit(std::uint8_t address, const UnitModel& unit) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (At(address) != nullptr) return false;
  neighbours_.emplace_back(unit, address, responder_.framing());
  several_ = true;
  return true;
}

// Takes no lock itself: AddUnit and Answer call it with mutex_ held.
UnitResponder* UnitServer::At(std::uint8_t address) {
  if (responder_.address() == address) return &responder_;
  for (Neighbour& neighbour : neighbours_) {
    if (neighbour.responder.address() == address) return &neighbour.responder;
  }
  return nullptr;
}

// Collects bytes in `pending` and cuts requests out by computed length and CRC, since one recv may
// bring part of a frame or several. If the context cannot be made, the loop is skipped and the
// connection is closed and marked done.
void UnitServer::ServeRtuConnection(int fd, Connection& connection) {
  // libmodbus frames no RTU on a socket; its TCP context only flushes.
  modbus_t* context = modbus_new_tcp("127.0.0.1", port_);
  if (context != nullptr) modbus_set_socket(context, fd);
  Bytes pending;
  LaterFrames later;
  std::uint8_t chunk[512];
  while (!stop_ && context != nullptr) {
    later.SendDue(fd, true);
    pollfd in{fd, POLLIN, 0};
    const int ready = poll(&in, 1, later.WaitMs(kPollMs));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) {
      // With frames queued the poll may have been cut short for one of them, so this timeout does
      // not prove a silence and `pending` is kept.
      if (!later.empty()) continue;
      pending.clear();  // a frame's bytes come together; a silence ends what was begun
      continue;
    }
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the client left
    pending.insert(pending.end(), chunk, chunk + n);
    while (pending.size() >= wire::kRtuAddressBytes + 1) {
      // Above 0 is the PDU length, 0 means more bytes are needed to tell, and below 0 no request
      // can start here.
      const long pdu = wire::RequestPduLength(pending.data() + 1, pending.size() - 1);
      const std::size_t size =
          pdu <= 0 ? 0
                   : wire::kRtuAddressBytes + static_cast<std::size_t>(pdu) + wire::kRtuCrcBytes;
      // Resynchronises one byte at a time: when 8 bytes look like a read request but the CRC is
      // wrong, the first is dropped and the next is tried as an address.
      if (pdu < 0 ||
          (size != 0 && pending.size() >= size && !wire::CrcMatches(pending.data(), size))) {
        pending.erase(pending.begin());  // no request starts here
        continue;
      }
      if (size == 0 || pending.size() < size) break;  // more is to come
      const Bytes frame(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
      // True means the unit was deaf during its delay. Answer has flushed what was still in the
      // socket; requests already read into `pending` have to go too.
      if (Answer(context, fd, frame.data(), static_cast<int>(frame.size()), &later)) {
        pending.clear();
      }
    }
  }
  if (context != nullptr) {
    modbus_set_socket(context, -1);
    modbus_free(context);
  }
  close(fd);
  connection.done = true;
}

// Starts the clock for the motion and advances it to 0 at once, so that entries due at the start
// are in the registers before the first request is answered.
void UnitServer::Move(const Motion& motion) {
  std::lock_guard<std::mutex> lock(mutex_);
  motion_ = motion;
  moving_since_ = std::chrono::steady_clock::now();
  motion_.Advance(0.0, unit_);
}

// Returns whether the caller must also drop the input it has already read. The mutex is held only
// while the reply is worked out, so one connection's delays and slow sends do not hold up the
// others.
bool UnitServer::Answer(modbus_t* context, int fd, const std::uint8_t* frame, int length,
                        LaterFrames* later) {
  AnsweredRequest record;
  record.received = AnsweredRequest::Clock::now();
  record.request.assign(frame, frame + length);
  Reply reply;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Apart from the start in Move, the motion advances only here: a request after 10 quiet
    // seconds first catches up on everything due in that time.
    if (!motion_.empty()) {
      const std::chrono::duration<double> since = std::chrono::steady_clock::now() - moving_since_;
      motion_.Advance(since.count(), unit_);
    }
    // On a bus every unit hears every frame; the one addressed answers.
    // Behind a gateway the unit identifier picks the unit; the first one
    // answers any other (255, or an identifier no unit has, refused).
    const bool tcp = responder_.framing() == Framing::kTcp;
    // The unit identifier is the last byte of the 7-byte MBAP header, index 6; an RTU frame begins
    // with the address.
    const int at = tcp ? static_cast<int>(wire::kMbapHeaderBytes) - 1 : 0;
    UnitResponder* responder = length > at ? At(frame[at]) : nullptr;
    if (responder == nullptr) responder = &responder_;
    // requests_ goes up only if the fault plan saw the frame. Respond returns before it asks the
    // plan for damaged frames, broadcasts and frames for other units.
    const int before = responder->faults().requests_seen();
    reply = responder->Respond(frame, static_cast<std::size_t>(length));
    if (responder->faults().requests_seen() != before) ++requests_;
  }
  // When the server stops during the delay, nothing is sent or recorded.
  if (reply.delay_ms > 0 && !SleepSending(reply.delay_ms, fd, later)) return reply.drop_meanwhile;
  // A busy unit hears nothing of what came while it was busy.
  if (reply.drop_meanwhile) modbus_flush(context);
  // Taken after the delay, so the gap between `received` and this shows how long the unit held the
  // answer back.
  record.answering = AnsweredRequest::Clock::now();
  if (reply.byte_gap_ms <= 0) {
    if (!reply.frame.empty()) kp36::WriteAll(fd, reply.frame, socket_);
  } else {
    for (std::size_t i = 0; i < reply.frame.size(); ++i) {
      // The gap comes before every byte but the first: 8 bytes at 10 ms take 70 ms.
      if (i > 0 && !SleepUnlessStopped(reply.byte_gap_ms)) break;
      kp36::WriteAll(fd, Bytes{reply.frame[i]}, socket_);
    }
  }
  record.answer_bytes = reply.frame.size();
  Record(record);
  // Frames that hold the line go out before anything else is answered, as
  // do all of them on Modbus TCP (one master's connection, in order).
  int waited_ms = 0;
  for (const LaterFrame& frame_later : reply.later) {
    // A frame that does not hold the line goes into the caller's queue, and the serving loop can
    // take new requests until it is due.
    if (later != nullptr && !frame_later.holds_line) {
      later->Add({frame_later});
      continue;
    }
    // after_ms counts from the answer, not from the frame before, so only the rest is waited:
    // frames at 30 and 50 ms sleep 30 and then 20.
    if (!SleepSending(std::max(0, frame_later.after_ms - waited_ms), fd, later)) break;
    waited_ms = std::max(waited_ms, frame_later.after_ms);
    kp36::WriteAll(fd, frame_later.frame, socket_);
  }
  return reply.drop_meanwhile;
}

// Has a mutex of its own, so reading the records does not wait for a reply being worked out.
// Beyond kKeptAnswers the oldest record is dropped.
void UnitServer::Record(const AnsweredRequest& request) {
  std::lock_guard<std::mutex> lock(answered_mutex_);
  answered_.push_back(request);
  if (answered_.size() > kKeptAnswers) answered_.pop_front();
}

std::vector<AnsweredRequest> UnitServer::answered() const {
  std::lock_guard<std::mutex> lock(answered_mutex_);
  return {answered_.begin(), answered_.end()};
}

// A wait that still sends queued frames when they fall due. It passes false for `answer_first`:
// this thread is busy with a request, so waiting input must not hold them back. False means the
// server is stopping.
bool UnitServer::SleepSending(int ms, int fd, LaterFrames* later) const {
  if (later == nullptr) return SleepUnlessStopped(ms);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stop_ && std::chrono::steady_clock::now() < until) {
    later->SendDue(fd, socket_, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return !stop_;
}

// Sleeps in 5 ms steps so that a long delay does not hold up the destructor's join; the wait can
// overrun by about one step.
bool UnitServer::SleepUnlessStopped(int ms) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stop_ && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !stop_;
}

}  // namespace sim
