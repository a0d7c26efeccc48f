#include "link/byte_line.h"

#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/write_all.h"

namespace kp36::link {
namespace {

constexpr const char* kClosed = "the unit or gateway closed the connection";

}  // namespace

void DescriptorLine::SleepUntil(Clock::time_point until) {
  if (until > Clock::now()) std::this_thread::sleep_until(until);
}

bool DescriptorLine::WaitReadable(Clock::time_point deadline) {
  for (;;) {
    // Rounded up, so that a wait never ends before its deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd line{fd_, POLLIN, 0};
    const int ready = poll(&line, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    return (line.revents & POLLIN) != 0;
  }
}

// A socket that reads 0 bytes has closed; a serial device reads 0 when
// nothing is there after all, which poll() may still have called readable:
// that is no failure, and a short sleep keeps such a line from spinning.
long DescriptorLine::Read(std::uint8_t* into, std::size_t most) {
  for (;;) {
    const ssize_t n = read(fd_, into, most);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return 0;
    if (n == 0 && !socket_) {
      // A device whose other side has gone (a pseudo-terminal's) hangs up.
      pollfd line{fd_, POLLIN, 0};
      if (poll(&line, 1, 0) > 0 && (line.revents & POLLHUP) != 0) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return 0;
    }
    return n > 0 ? static_cast<long>(n) : -1;
  }
}

// A serial line's request has left only when the transmitter is empty:
// what came before that (an echo of the line itself) is no answer.
bool DescriptorLine::Send(const std::vector<std::uint8_t>& bytes, std::string& error) {
  if (!kp36::WriteAll(fd_, bytes, socket_)) {
    error = socket_ && (errno == EPIPE || errno == ECONNRESET)
                ? std::string(kClosed)
                : std::string("cannot send: ") + std::strerror(errno);
    return false;
  }
  if (!socket_) {
    while (tcdrain(fd_) != 0 && errno == EINTR) {
    }
  }
  return true;
}

std::string DescriptorLine::FailureText() const { return socket_ ? kClosed : "the line failed"; }

// A peer that closed at once sends its FIN and then, for the request that
// reached it closed, a reset, which may come between the read that saw the
// end and this look.
bool DescriptorLine::PeerClosed() {
  if (!socket_) return false;
  std::uint8_t byte = 0;
  const ssize_t n = recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN));
}

}  // namespace kp36::link

namespace kp36::link {

void TimedLine::Attach(ByteLine* line, Clock::duration byte_timeout, Clock::duration character) {
  line_ = line;
  byte_timeout_ = byte_timeout;
  character_ = character;
  deadline_ = Clock::time_point::max();
  failed_ = false;
  held_.clear();
  if (line_ != nullptr) last_byte_at_ = sent_at_ = line_->Now();
}

void TimedLine::WaitUntil(Clock::time_point until) {
  line_->SleepUntil(std::min(until, deadline_));
}

bool TimedLine::Send(const Bytes& bytes, std::string& error) {
  const bool sent = line_->Send(bytes, error);
  sent_at_ = line_->Now();
  return sent;
}

bool TimedLine::Readable(Clock::time_point deadline) {
  return !held_.empty() || line_->WaitReadable(deadline);
}

long TimedLine::ReadSome(std::uint8_t* into, std::size_t most) {
  if (!held_.empty()) {
    const std::size_t n = std::min(most, held_.size());
    std::copy(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n), into);
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
    last_read_brought_ = n > 0;
    return static_cast<long>(n);
  }
  const long n = line_->Read(into, most);
  if (n < 0) failed_ = true;
  if (n > 0) last_byte_at_ = line_->Now();
  last_read_brought_ = n > 0;
  return n;
}

bool TimedLine::ReadUpTo(Bytes& frame, std::size_t size, Clock::time_point first_by) {
  // The last read brought bytes of this frame on a line that brings them at
  // its pace: the rest is on the wire.
  bool coming = !frame.empty() && last_read_brought_ && paced_;
  while (frame.size() < size) {
    // Within a byte timeout of the last byte, not of the last read: a read
    // may bring nothing.
    const Clock::time_point by =
        std::min(frame.empty() ? first_by : last_byte_at_ + byte_timeout_, deadline_);
    const std::size_t had = frame.size();
    const std::size_t need = size - had;
    // Bytes put back are there at once: no sleep for them.
    const bool slept = coming && character_ > Clock::duration::zero() && held_.empty();
    if (slept) {
      line_->SleepUntil(std::min(last_byte_at_ + character_ * static_cast<Clock::rep>(need), by));
    } else if (!Readable(by)) {
      return false;
    }
    frame.resize(size);
    const long n = ReadSome(frame.data() + had, need);
    frame.resize(had + static_cast<std::size_t>(std::max(n, 0L)));
    if (n < 0) return false;
    // Bytes that were not all there as soon as the first came are paced.
    if (!slept) paced_ = static_cast<std::size_t>(n) < need;
    coming = last_read_brought_ && paced_;
  }
  return true;
}

void TimedLine::ReadUntilSilent(Bytes& frame, Clock::time_point give_up) {
  std::uint8_t chunk[256];
  give_up = std::min(give_up, deadline_);
  while (Now() < give_up && Readable(std::min(give_up, last_byte_at_ + byte_timeout_))) {
    const long n = ReadSome(chunk, sizeof chunk);
    if (n < 0) return;
    frame.insert(frame.end(), chunk, chunk + n);
  }
}

bool TimedLine::DropUntilSilent(Clock::duration quiet, Clock::time_point since,
                                Clock::time_point give_up, Dropped& dropped) {
  std::uint8_t chunk[256];
  give_up = std::min(give_up, deadline_);
  for (;;) {
    const Clock::time_point silent_at = std::max(last_byte_at_, since) + quiet;
    if (silent_at > give_up) {
      // Silent until give_up is not silent long enough; what comes is dropped.
      if (Now() >= give_up || !Readable(give_up)) return false;
    } else if (held_.empty() && (Now() >= silent_at || !line_->WaitReadable(silent_at))) {
      return true;
    }
    const long n = ReadSome(chunk, sizeof chunk);
    if (n < 0) return false;
    dropped.Add(static_cast<std::size_t>(n), last_byte_at_);
  }
}

void TimedLine::ReadWaiting(Bytes& into) {
  std::uint8_t chunk[256];
  while (Readable(Now())) {
    const long n = ReadSome(chunk, sizeof chunk);
    if (n <= 0) return;
    into.insert(into.end(), chunk, chunk + n);
  }
}

}  // namespace kp36::link
