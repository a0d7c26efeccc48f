#include "link/libmodbus_link.h"

#include <linux/serial.h>
#include <modbus/modbus.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/write_all.h"
#include "unit/read_windows.h"
#include "wire/codec.h"

namespace kp36::link {
namespace {

// Framing of requests and answers: the codec both ends of a line share.
namespace wire = kp36::wire;
using wire::AnswerPduLength;
using wire::kMaxPduBytes;
using wire::kRtuAddressBytes;
using wire::kRtuCrcBytes;
constexpr std::size_t kMbapBytes = wire::kMbapHeaderBytes;
constexpr std::uint8_t kReadHolding = kp36::modbus::kReadHoldingRegisters;

// The probe that proves the line in step after an error: a read of
// registers at the start of the round's first window (which the unit must
// answer), of a count that no window of the round has, so that its answer
// is never taken for a window's, nor a window's answer for the probe's.
// The counts take turns, so that the answers of probes sent one after
// another are told apart as well.
constexpr int kMostProbeRegisters = 16;
constexpr int kProbeAttempts = 4;  // per error, and per request while out of step

constexpr bool IsWindowCount(int count) {
  for (const kp36::ReadWindow& window : kp36::kReadWindows) {
    if (window.count == count) return true;
  }
  return false;
}

constexpr std::size_t ProbeCountsUpTo(int most) {
  std::size_t n = 0;
  for (int count = 1; count <= most; ++count) n += IsWindowCount(count) ? 0 : 1;
  return n;
}

template <std::size_t N>
constexpr std::array<std::uint8_t, N> ProbeCounts() {
  std::array<std::uint8_t, N> counts{};
  std::size_t n = 0;
  for (int count = 1; count <= kMostProbeRegisters; ++count) {
    if (!IsWindowCount(count)) counts[n++] = static_cast<std::uint8_t>(count);
  }
  return counts;
}

constexpr auto kProbeCounts = ProbeCounts<ProbeCountsUpTo(kMostProbeRegisters)>();
constexpr int kProbeRegister = kp36::kReadWindows[0].first_register;
static_assert(kProbeCounts.size() >= 8, "enough counts to tell several probes apart");
static_assert(kMostProbeRegisters <= kp36::kReadWindows[0].count,
              "the probe reads inside the first window");

bool IsProbeAnswer(const std::uint8_t* pdu, std::size_t size, int count) {
  return size == 2 + 2 * static_cast<std::size_t>(count) && pdu[0] == kReadHolding &&
         pdu[1] == 2 * count;
}

bool IsAnyProbeAnswer(const std::uint8_t* pdu, std::size_t size) {
  return std::any_of(kProbeCounts.begin(), kProbeCounts.end(),
                     [&](std::uint8_t count) { return IsProbeAnswer(pdu, size, count); });
}

// "9 bytes (3a 30 37 ...)": the first bytes of what came, for an error line.
std::string BytesSeen(const Pdu& bytes) {
  constexpr std::size_t kShown = 12;
  std::string text = std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte (" : " bytes (");
  for (std::size_t i = 0; i < bytes.size() && i < kShown; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    text += (i == 0 ? "" : " ") + std::string(hex);
  }
  return text + (bytes.size() > kShown ? " ...)" : ")");
}

std::string Incomplete(std::size_t got, std::size_t of) {
  return "incomplete answer: " + std::to_string(got) + " of " + std::to_string(of) + " bytes";
}

std::string IncompleteBeginning(std::size_t got) {
  return "incomplete answer: " + std::to_string(got) + (got == 1 ? " byte" : " bytes");
}

long Milliseconds(std::chrono::steady_clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Waits until `fd` has bytes to read, at most until `deadline`; false when
// it has none by then or the line failed.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Rounded up, so that a wait never ends before its deadline.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd line{fd, POLLIN, 0};
    const int ready = poll(&line, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    return (line.revents & POLLIN) != 0;
  }
}

// Reads what is there, up to `most` bytes: their number, 0 when there was
// nothing after all, -1 when the line has closed or failed.
// A socket that reads 0 bytes has closed; a serial device (libmodbus sets
// VMIN = VTIME = 0) reads 0 when nothing is there after all, which poll()
// may still have called readable: that is no failure, and a short sleep
// keeps such a line from spinning.
long ReadSome(int fd, std::uint8_t* into, std::size_t most, bool socket) {
  for (;;) {
    const ssize_t n = read(fd, into, most);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return 0;
    if (n == 0 && !socket) {
      // A device whose other side has gone (a pseudo-terminal's) hangs up.
      pollfd line{fd, POLLIN, 0};
      if (poll(&line, 1, 0) > 0 && (line.revents & POLLHUP) != 0) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return 0;
    }
    return n > 0 ? static_cast<long>(n) : -1;
  }
}

// True when the peer of socket `fd` has closed its end: a read would end,
// or fail with a reset. A peer that closed at once sends its FIN and then,
// for the request that reached it closed, a reset, which may come between
// the read that saw the end and this look.
bool PeerClosed(int fd) {
  std::uint8_t byte = 0;
  const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN));
}

constexpr const char* kClosed = "the unit or gateway closed the connection";

// Whether getaddrinfo knows `host`: libmodbus reports a name it cannot
// resolve as a refused connection.
bool Resolves(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (found != nullptr) freeaddrinfo(found);
  return rc == 0;
}

// The kernel's RS-485 mode, switched on through libmodbus, then given the
// RTS level while sending and the delays around it (the kernel counts them
// in milliseconds). A device without it (a pseudo-terminal, a USB adapter's
// driver) refuses the first request.
bool SetRs485(modbus_t* context, const ModbusSettings::Rs485& rs485, std::string& error) {
  const int fd = modbus_get_socket(context);
  serial_rs485 conf{};
  if (modbus_rtu_set_serial_mode(context, MODBUS_RTU_RS485) != 0 ||
      ioctl(fd, TIOCGRS485, &conf) != 0) {
    error = std::string("the device has no RS-485 mode (") + std::strerror(errno) +
            "); USB RS-485 adapters switch the direction by themselves, leave out \"rs485\" for "
            "them";
    return false;
  }
  conf.flags |= SER_RS485_ENABLED;
  if (rs485.rts_up_on_send) {
    conf.flags =
        (conf.flags | SER_RS485_RTS_ON_SEND) & ~static_cast<__u32>(SER_RS485_RTS_AFTER_SEND);
  } else {
    conf.flags =
        (conf.flags | SER_RS485_RTS_AFTER_SEND) & ~static_cast<__u32>(SER_RS485_RTS_ON_SEND);
  }
  conf.delay_rts_before_send = static_cast<__u32>((rs485.delay_before_us + 999) / 1000);
  conf.delay_rts_after_send = static_cast<__u32>((rs485.delay_after_us + 999) / 1000);
  if (ioctl(fd, TIOCSRS485, &conf) != 0) {
    error = std::string("the device refused its RS-485 settings (") + std::strerror(errno) + ")";
    return false;
  }
  return true;
}

}  // namespace

LibmodbusLink::~LibmodbusLink() { Close(); }

void LibmodbusLink::Close() {
  if (context_ == nullptr) return;
  lock_.Release();
  modbus_close(context_);
  modbus_free(context_);
  context_ = nullptr;
}

void LibmodbusLink::SetSlave(int slave) {
  settings_.slave = slave;
  if (context_ != nullptr) modbus_set_slave(context_, slave);
}

bool LibmodbusLink::Open(const ModbusSettingsReading& reading, std::string& error) {
  if (!reading.ok()) {
    error = reading.error;
    return false;
  }
  return Open(reading.settings, error);
}

bool LibmodbusLink::Open(const ModbusSettings& settings, std::string& error) {
  Close();
  settings_ = settings;
  const std::string where = settings.is_socket()
                                ? settings.tcp_host + ":" + std::to_string(settings.tcp_port)
                                : settings.port;
  if (settings.is_socket() && !Resolves(settings.tcp_host, settings.tcp_port)) {
    error = "cannot open " + where + ": name not resolved";
    return false;
  }
  // One master per serial line, checked before the line's settings are touched.
  if (!settings.is_socket() && !lock_.Take(settings.port, error)) return false;
  // RTU over TCP: libmodbus connects; the link frames the RTU itself.
  modbus_t* context =
      settings.is_socket()
          ? modbus_new_tcp_pi(settings.tcp_host.c_str(), std::to_string(settings.tcp_port).c_str())
          : modbus_new_rtu(settings.port.c_str(), settings.baud, settings.parity,
                           settings.data_bits, settings.stop_bits);
  if (context == nullptr) {
    error = settings.Describe() + ": " + modbus_strerror(errno);
    return false;
  }
  modbus_set_slave(context, settings.slave);
  // The connection attempt waits as long as an answer would.
  modbus_set_response_timeout(context, static_cast<std::uint32_t>(settings.timeout_ms / 1000),
                              static_cast<std::uint32_t>(settings.timeout_ms % 1000) * 1000);
  if (modbus_connect(context) != 0) {
    error = "cannot open " + where + ": " + modbus_strerror(errno);
    modbus_free(context);
    lock_.Release();
    return false;
  }
  if (!settings.is_socket()) lock_.MakeExclusive(modbus_get_socket(context));
  if (settings.rs485.enabled && !SetRs485(context, settings.rs485, error)) {
    error = "cannot open " + where + ": " + error;
    modbus_close(context);
    modbus_free(context);
    lock_.Release();
    return false;
  }
  if (settings.pause_after_open_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(settings.pause_after_open_ms));
  }
  context_ = context;
  settled_ = true;
  in_step_ = true;
  round_deadline_ = Clock::time_point::max();
  last_byte_at_ = sent_at_ = Clock::now();
  return true;
}

std::chrono::steady_clock::duration LibmodbusLink::ResponseTimeout() const {
  return std::chrono::milliseconds(settings_.timeout_ms);
}

std::chrono::steady_clock::duration LibmodbusLink::ByteTimeout() const {
  return std::chrono::milliseconds(settings_.byte_timeout_ms);
}

std::chrono::steady_clock::duration LibmodbusLink::FrameGap() const {
  return std::chrono::microseconds(settings_.FrameGapUs());
}

const char* LibmodbusLink::RetryKindName(RetryKind kind) {
  switch (kind) {
    case RetryKind::kTimeout:
      return "timeout";
    case RetryKind::kDamaged:
      return "damaged";
    case RetryKind::kBusy:
      return "busy";
  }
  return "";
}

// A read that failed is sent again once the line is back in step; a write
// is sent once (a write that went unanswered may have been carried out). A
// busy unit's refusal (exception 6, or 5: still processing) carried
// nothing out, so any request is sent again after a wait. All within the
// round's deadline.
LinkStatus LibmodbusLink::Transact(const Pdu& request, Pdu& answer, std::string& error) {
  const bool read = !request.empty() && request[0] == kReadHolding;
  int retries_left = read ? settings_.retries : 0;
  int busy_left = settings_.busy_retries;
  int sent = 0;
  for (;;) {
    const LinkStatus status = TransactOnce(request, answer, error);
    ++sent;
    const bool busy =
        status == LinkStatus::kOk && answer.size() == wire::kExceptionPduBytes &&
        (answer[0] & kp36::modbus::kExceptionBit) != 0 &&
        (answer[1] == kp36::modbus::kServerDeviceBusy || answer[1] == kp36::modbus::kAcknowledge);
    RetryKind kind = RetryKind::kBusy;
    if (busy && busy_left > 0) {
      --busy_left;
      error = "exception " + std::to_string(answer[1]);
    } else if (status != LinkStatus::kOk && retries_left > 0 && in_step_ && context_ != nullptr &&
               probe_error_.empty()) {
      --retries_left;
      kind = status == LinkStatus::kTimeout ? RetryKind::kTimeout : RetryKind::kDamaged;
    } else {
      if (status != LinkStatus::kOk && sent > 1)
        error += "; sent " + std::to_string(sent) + " times";
      return status;
    }
    if (PastDeadline()) {
      error = DeadlinePassed() + ": " + error;
      return status == LinkStatus::kOk ? LinkStatus::kError : status;
    }
    ++retries_[static_cast<int>(kind)];
    if (on_retry_) on_retry_(kind, error);
    if (kind == RetryKind::kBusy) {
      WaitUntil(Clock::now() + std::chrono::milliseconds(settings_.busy_retry_wait_ms));
    }
  }
}

void LibmodbusLink::WaitUntil(Clock::time_point until) const {
  const Clock::time_point end = std::min(until, round_deadline_);
  if (end > Clock::now()) std::this_thread::sleep_until(end);
}

LinkStatus LibmodbusLink::TransactOnce(const Pdu& request, Pdu& answer, std::string& error) {
  answer.clear();
  if (context_ == nullptr) {
    error = "the Modbus line is not open";
    return LinkStatus::kError;
  }
  if (request.empty() || request.size() > kMaxPduBytes) {
    error = "a request of " + std::to_string(request.size()) + " bytes";
    return LinkStatus::kError;
  }
  if (PastDeadline()) {
    error = DeadlinePassed();
    return LinkStatus::kError;
  }
  // After an error that left the line out of step, nothing is sent until a
  // probe's answer has come back clean.
  if (!in_step_) {
    Dropped dropped;
    if (!Resync(dropped)) {
      error = probe_error_.empty() ? "not sent: " + NotInStep() : probe_error_;
      error += DroppedNote(dropped, "the last failed request", false);
      if (PastDeadline()) error = DeadlinePassed() + ": " + error;
      return dropped.bytes == 0 ? LinkStatus::kTimeout : LinkStatus::kError;
    }
  }
  // What came after the last answer (a repeated answer, noise) is no
  // answer to this request.
  modbus_flush(context_);
  if (!Send(request, error)) return Fail(LinkStatus::kError, error, error);
  const LinkStatus status =
      settings_.is_tcp() ? ReceiveTcp(answer, error) : ReceiveRtu(answer, error);
  if (status == LinkStatus::kOk) ++round_answers_;
  return status;
}

bool LibmodbusLink::Send(const Pdu& request, std::string& error) {
  if (settings_.pause_ms > 0) {
    WaitUntil(std::max(last_byte_at_, sent_at_) + std::chrono::milliseconds(settings_.pause_ms));
  }
  const auto unit = static_cast<std::uint8_t>(settings_.slave);
  const Pdu frame = settings_.is_tcp() ? wire::TcpFrame(++transaction_, unit, request)
                                       : wire::RtuFrame(unit, request);
  settled_ = false;
  const bool sent = kp36::WriteAll(modbus_get_socket(context_), frame, settings_.is_socket());
  sent_at_ = Clock::now();
  if (!sent && settings_.is_socket() && (errno == EPIPE || errno == ECONNRESET)) {
    error = kClosed;
  } else if (!sent) {
    error = std::string("cannot send: ") + std::strerror(errno);
  }
  return sent;
}

bool LibmodbusLink::ReadUpTo(Pdu& frame, std::size_t size, Clock::time_point first_by) {
  const int fd = modbus_get_socket(context_);
  while (frame.size() < size) {
    // Within a byte timeout of the last byte, not of the last read: a read
    // may bring nothing.
    const Clock::time_point by =
        std::min(frame.empty() ? first_by : last_byte_at_ + ByteTimeout(), round_deadline_);
    if (!WaitReadable(fd, by)) return false;
    const std::size_t had = frame.size();
    frame.resize(size);
    const long n = ReadSome(fd, frame.data() + had, size - had, settings_.is_socket());
    frame.resize(had + static_cast<std::size_t>(std::max(n, 0L)));
    if (n < 0) return false;
    if (n > 0) last_byte_at_ = Clock::now();
  }
  return true;
}

void LibmodbusLink::ReadUntilSilent(Pdu& frame, Clock::time_point give_up) {
  const int fd = modbus_get_socket(context_);
  std::uint8_t chunk[256];
  give_up = std::min(give_up, round_deadline_);
  while (Clock::now() < give_up &&
         WaitReadable(fd, std::min(give_up, last_byte_at_ + ByteTimeout()))) {
    const long n = ReadSome(fd, chunk, sizeof chunk, settings_.is_socket());
    if (n < 0) return;
    if (n > 0) last_byte_at_ = Clock::now();
    frame.insert(frame.end(), chunk, chunk + n);
  }
}

// RTU: address, PDU, CRC. The PDU's length follows from its function code
// (and byte count), so the frame ends where it must, not at a pause.
LinkStatus LibmodbusLink::ReceiveRtu(Pdu& answer, std::string& error) {
  Pdu frame;
  const Clock::time_point answer_by = sent_at_ + ResponseTimeout();
  if (!ReadUpTo(frame, kRtuAddressBytes + 1, answer_by)) {
    if (frame.empty() && settings_.is_socket() && PeerClosed(modbus_get_socket(context_))) {
      return Fail(LinkStatus::kError, kClosed, error);
    }
    if (frame.empty()) {
      return Fail(LinkStatus::kTimeout,
                  "no answer within " + std::to_string(settings_.timeout_ms) + " ms", error);
    }
    return Fail(LinkStatus::kError, IncompleteBeginning(frame.size()), error);
  }
  long pdu_length = 0;
  while ((pdu_length = AnswerPduLength(frame.data() + 1, frame.size() - 1)) == 0) {
    if (!ReadUpTo(frame, frame.size() + 1, answer_by)) {
      return Fail(LinkStatus::kError, IncompleteBeginning(frame.size()), error);
    }
  }
  if (pdu_length < 0) {
    ReadUntilSilent(frame, sent_at_ + 2 * ResponseTimeout());
    return Fail(LinkStatus::kError, "not a Modbus frame: " + BytesSeen(frame), error);
  }
  const std::size_t size = kRtuAddressBytes + static_cast<std::size_t>(pdu_length) + kRtuCrcBytes;
  if (!ReadUpTo(frame, size, answer_by)) {
    return Fail(LinkStatus::kError, Incomplete(frame.size(), size), error);
  }
  const bool crc_good = wire::CrcMatches(frame.data(), size);
  if (frame[0] != settings_.slave) {
    // A frame of another unit is whole; bytes that only start like one are no frame.
    return Fail(LinkStatus::kError,
                crc_good ? "answer from unit " + std::to_string(frame[0])
                         : "not a Modbus frame: " + BytesSeen(frame),
                error);
  }
  if (!crc_good) return Fail(LinkStatus::kError, "CRC error", error);
  answer.assign(frame.begin() + kRtuAddressBytes, frame.end() - kRtuCrcBytes);
  return LinkStatus::kOk;
}

// TCP: MBAP header and PDU. Frames of earlier requests (another
// transaction identifier) are read and dropped while the answer is awaited.
LinkStatus LibmodbusLink::ReceiveTcp(Pdu& answer, std::string& error) {
  const Clock::time_point answer_by = sent_at_ + ResponseTimeout();
  std::size_t earlier = 0;  // bytes of answers to earlier requests
  for (;;) {
    Pdu frame;
    if (!ReadUpTo(frame, kMbapBytes, answer_by)) {
      if (frame.empty() && PeerClosed(modbus_get_socket(context_))) {
        return Fail(LinkStatus::kError, kClosed, error);
      }
      if (frame.empty()) {
        std::string what = "no answer within " + std::to_string(settings_.timeout_ms) + " ms";
        if (earlier > 0) {
          what +=
              "; discarded " + std::to_string(earlier) + " bytes of answers to earlier requests";
        }
        return Fail(LinkStatus::kTimeout, what, error);
      }
      return Fail(LinkStatus::kError, IncompleteBeginning(frame.size()), error);
    }
    const wire::MbapHeader mbap = wire::ReadMbapHeader(frame.data());
    if (!mbap.Frames()) {
      // Whatever else comes belongs to it (a serial frame from a gateway in
      // the wrong mode, another service's text): shown with it.
      const std::string header = mbap.protocol != 0
                                     ? "protocol identifier " + std::to_string(mbap.protocol)
                                     : "length " + std::to_string(mbap.length);
      ReadUntilSilent(frame, answer_by + ResponseTimeout());
      return Fail(LinkStatus::kError,
                  "not a Modbus frame: " + header + " in the MBAP header, " + BytesSeen(frame),
                  error);
    }
    const std::size_t size = mbap.FrameBytes();
    if (!ReadUpTo(frame, size, answer_by)) {
      return Fail(LinkStatus::kError, Incomplete(frame.size(), size), error);
    }
    if (mbap.transaction != transaction_) {  // the answer to an earlier request
      earlier += frame.size();
      continue;
    }
    if (mbap.unit != settings_.slave) {
      return Fail(LinkStatus::kError, "answer from unit " + std::to_string(mbap.unit), error);
    }
    // The header frames the PDU; a byte count past its end means bytes are missing.
    const long pdu_length = AnswerPduLength(frame.data() + kMbapBytes, size - kMbapBytes);
    if (pdu_length > static_cast<long>(size - kMbapBytes)) {
      return Fail(LinkStatus::kError,
                  Incomplete(size, kMbapBytes + static_cast<std::size_t>(pdu_length)), error);
    }
    answer.assign(frame.begin() + kMbapBytes, frame.end());
    return LinkStatus::kOk;
  }
}

LinkStatus LibmodbusLink::Fail(LinkStatus status, const std::string& what, std::string& error) {
  const bool at_deadline = PastDeadline();
  error = what + SettleAfterError(status == LinkStatus::kTimeout);
  if (at_deadline) error = DeadlinePassed() + ": " + error;
  return status;
}

// Neither RTU nor a gateway that does not keep the transaction identifiers
// has anything to tell a late answer from the answer to the next request;
// the probe's answer, whose length no window has, does.
std::string LibmodbusLink::SettleAfterError(bool timed_out) {
  if (context_ == nullptr || settled_) return {};
  settled_ = true;
  failed_at_ = sent_at_;
  in_step_ = false;
  Dropped dropped;
  const bool back = Resync(dropped);
  std::string note = DroppedNote(dropped, "the request", timed_out);
  // A line that failed or closed says so already.
  if (!back && probe_error_.empty()) note += "; " + NotInStep();
  return note;
}

bool LibmodbusLink::Resync(Dropped& dropped) {
  probe_error_.clear();
  for (int attempt = 0; attempt < kProbeAttempts && context_ != nullptr; ++attempt) {
    if (PastDeadline()) break;
    // Half-duplex: the probe waits for the line to fall silent, so that it
    // never goes out over an answer still on the wire.
    Quiet(std::min(round_deadline_, Clock::now() + ResponseTimeout() + ByteTimeout()), dropped);
    if (PastDeadline()) break;
    bool line_failed = false;
    if (Probe(dropped, line_failed)) {
      in_step_ = true;
      settled_ = true;
      return true;
    }
    if (line_failed) break;
  }
  in_step_ = false;
  settled_ = true;
  return false;
}

bool LibmodbusLink::Probe(Dropped& dropped, bool& line_failed) {
  const std::uint8_t count = kProbeCounts[next_probe_++ % kProbeCounts.size()];
  const Pdu probe = wire::ReadRequest(kProbeRegister, count);
  if (!Send(probe, probe_error_)) {
    line_failed = true;
    return false;
  }
  ++probes_sent_;
  const int fd = modbus_get_socket(context_);
  const Clock::time_point answer_by = std::min(sent_at_ + ResponseTimeout(), round_deadline_);
  // A line that never falls silent still ends the attempt.
  const Clock::time_point give_up =
      std::min(sent_at_ + 2 * ResponseTimeout() + ByteTimeout(), round_deadline_);
  Pdu pending;
  Clock::time_point pending_since;
  std::uint8_t chunk[256];
  for (;;) {
    // An answer begins by answer_by, or goes on within a byte timeout.
    const Clock::time_point by =
        std::min(give_up, pending.empty() ? std::max(answer_by, last_byte_at_ + ByteTimeout())
                                          : last_byte_at_ + ByteTimeout());
    if (Clock::now() >= by || !WaitReadable(fd, by)) {
      if (pending.empty()) return false;
      // What is left is no whole frame: dropped, byte by byte, in case a
      // frame starts within it.
      if (TakeFrames(pending, pending_since, count, true, dropped)) return true;
      if (Clock::now() >= give_up) return false;
      continue;
    }
    const long n = ReadSome(fd, chunk, sizeof chunk, settings_.is_socket());
    if (n < 0) {
      line_failed = true;
      probe_error_ = settings_.is_socket() ? kClosed : "the line failed";
      return false;
    }
    if (n == 0) continue;
    last_byte_at_ = Clock::now();
    if (pending.empty()) pending_since = last_byte_at_;
    pending.insert(pending.end(), chunk, chunk + n);
    if (TakeFrames(pending, pending_since, count, false, dropped)) return true;
  }
}

bool LibmodbusLink::TakeFrames(Pdu& pending, Clock::time_point since, std::uint8_t count,
                               bool line_quiet, Dropped& dropped) {
  const auto drop = [&](std::size_t n) {
    dropped.Add(n, since);
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
  };
  while (!pending.empty()) {
    std::size_t size = 0;    // of the frame at the front; 0 while unknown
    std::size_t header = 0;  // bytes before its PDU
    bool framed = false;     // a whole frame, its checksum or header good
    bool ours = false;       // from our unit
    if (settings_.is_tcp()) {
      header = kMbapBytes;
      if (pending.size() >= kMbapBytes) {
        const wire::MbapHeader mbap = wire::ReadMbapHeader(pending.data());
        if (!mbap.Frames()) {
          drop(1);
          continue;
        }
        size = mbap.FrameBytes();
      }
      framed = size != 0 && pending.size() >= size;
      ours = framed && pending[6] == settings_.slave;
    } else {
      header = kRtuAddressBytes;
      const long pdu_length =
          pending.size() < 2 ? 0 : AnswerPduLength(pending.data() + 1, pending.size() - 1);
      if (pdu_length < 0) {
        drop(1);
        continue;
      }
      if (pdu_length > 0)
        size = kRtuAddressBytes + static_cast<std::size_t>(pdu_length) + kRtuCrcBytes;
      if (size != 0 && pending.size() >= size) {
        framed = wire::CrcMatches(pending.data(), size);
        if (!framed) {
          drop(1);
          continue;
        }
        ours = pending[0] == settings_.slave;
      }
    }
    if (!framed) {
      if (!line_quiet) return false;  // more is to come
      drop(1);
      continue;
    }
    const std::uint8_t* pdu = pending.data() + header;
    const std::size_t pdu_size = size - header - (settings_.is_tcp() ? 0 : kRtuCrcBytes);
    if (ours && IsProbeAnswer(pdu, pdu_size, count)) {
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
      return true;
    }
    if (ours && IsAnyProbeAnswer(pdu, pdu_size)) {
      // The answer to an earlier probe: our own, not worth naming.
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
      continue;
    }
    drop(size);
  }
  return false;
}

void LibmodbusLink::Quiet(Clock::time_point give_up, Dropped& dropped) {
  const int fd = modbus_get_socket(context_);
  std::uint8_t chunk[256];
  for (;;) {
    const Clock::time_point until =
        std::min(std::max(last_byte_at_, sent_at_) + ByteTimeout(), give_up);
    if (Clock::now() >= until || !WaitReadable(fd, until)) return;
    const long n = ReadSome(fd, chunk, sizeof chunk, settings_.is_socket());
    if (n < 0) return;
    if (n == 0) continue;
    last_byte_at_ = Clock::now();
    dropped.Add(static_cast<std::size_t>(n), last_byte_at_);
  }
}

std::string LibmodbusLink::DroppedNote(const Dropped& dropped, const char* since,
                                       bool timed_out) const {
  if (dropped.bytes == 0) return {};
  std::string note = "; discarded " + std::to_string(dropped.bytes) +
                     (dropped.bytes == 1 ? " byte that came " : " bytes that came ") +
                     std::to_string(Milliseconds(dropped.first - failed_at_)) + " ms after " +
                     since;
  if (timed_out) note += " (raise timeout_ms if the unit answers that late)";
  return note;
}

std::string LibmodbusLink::NotInStep() const {
  return "the line is not back in step (no clean answer to the resynchronising read)";
}

std::string LibmodbusLink::DeadlinePassed() const {
  return "round abandoned at its deadline of " + std::to_string(settings_.RoundDeadlineMs()) +
         " ms, after " + std::to_string(round_answers_) +
         (round_answers_ == 1 ? " answer" : " answers");
}

LibmodbusLink::Dropped LibmodbusLink::Drain(Clock::time_point listen_until, Clock::duration quiet,
                                            Clock::time_point give_up) {
  Dropped dropped;
  const int fd = modbus_get_socket(context_);
  Clock::time_point end = std::max(listen_until, Clock::now() + quiet);
  std::uint8_t chunk[256];
  while (fd >= 0) {
    const Clock::time_point until = std::min(end, give_up);
    if (Clock::now() >= until || !WaitReadable(fd, until)) break;
    const long n = ReadSome(fd, chunk, sizeof chunk, settings_.is_socket());
    if (n < 0) break;  // the line has closed or failed
    if (n == 0) continue;
    last_byte_at_ = Clock::now();
    dropped.Add(static_cast<std::size_t>(n), last_byte_at_);
    end = std::max(listen_until, last_byte_at_ + quiet);
  }
  return dropped;
}

void LibmodbusLink::Flush() {
  if (context_ == nullptr) return;
  if (!settled_) {
    SettleAfterError(false);
    return;
  }
  modbus_flush(context_);
}

void LibmodbusLink::AfterRound() { round_deadline_ = Clock::time_point::max(); }

void LibmodbusLink::BeforeRound() {
  if (context_ == nullptr) return;
  round_deadline_ = Clock::now() + std::chrono::milliseconds(settings_.RoundDeadlineMs());
  round_answers_ = 0;
  modbus_flush(context_);
  if (settings_.is_tcp()) return;
  // What is still on its way after the last round ends within a frame gap.
  const Clock::time_point now = Clock::now();
  Drain(now, FrameGap(), now + ResponseTimeout());
}

}  // namespace kp36::link
