// The byte line under the link: a descriptor (a serial device or a TCP
// socket) with its clock. The link reads and writes bytes and asks the time
// through it only, so that its recovery runs as well over a scripted line
// whose clock is moved by hand.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kp36::link {

using Bytes = std::vector<std::uint8_t>;

class ByteLine {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~ByteLine() = default;

  virtual Clock::time_point Now() const = 0;
  virtual void SleepUntil(Clock::time_point until) = 0;
  /// Waits until bytes can be read, at most until `deadline`; false when
  /// none came by then (a failed line shows in the next Read()).
  virtual bool WaitReadable(Clock::time_point deadline) = 0;
  /// Reads what is there, up to `most` bytes: their number, 0 when there
  /// was nothing after all, -1 when the line has closed or failed.
  virtual long Read(std::uint8_t* into, std::size_t most) = 0;
  /// Sends every byte and returns once they have left (a serial line's
  /// transmitter is empty); false with `error` set.
  virtual bool Send(const std::vector<std::uint8_t>& bytes, std::string& error) = 0;
  /// Why the line failed when Read() said so.
  virtual std::string FailureText() const = 0;
  /// A line that has closed (a socket whose peer is gone), when known.
  virtual bool PeerClosed() { return false; }
};

/// A serial device (libmodbus sets VMIN = VTIME = 0) or a connected socket.
class DescriptorLine : public ByteLine {
 public:
  DescriptorLine(int fd, bool socket) : fd_(fd), socket_(socket) {}

  Clock::time_point Now() const override { return Clock::now(); }
  void SleepUntil(Clock::time_point until) override;
  bool WaitReadable(Clock::time_point deadline) override;
  long Read(std::uint8_t* into, std::size_t most) override;
  bool Send(const std::vector<std::uint8_t>& bytes, std::string& error) override;
  std::string FailureText() const override;
  bool PeerClosed() override;

 private:
  int fd_;
  bool socket_;
};

}  // namespace kp36::link

namespace kp36::link {

/// What the link read and dropped: how many bytes, and when the first came.
struct Dropped {
  std::size_t bytes = 0;
  ByteLine::Clock::time_point first;
  void Add(std::size_t n, ByteLine::Clock::time_point at) {
    if (n == 0) return;
    if (bytes == 0) first = at;
    bytes += n;
  }
  void Add(const Dropped& more) { Add(more.bytes, more.first); }
};

/// A byte line with the round's deadline and the byte timeout: the reads
/// the link is built of, none of which waits past the deadline.
class TimedLine {
 public:
  using Clock = ByteLine::Clock;

  /// `character`: one character's time on the wire where the line is
  /// paced by it (a serial line), else zero.
  void Attach(ByteLine* line, Clock::duration byte_timeout,
              Clock::duration character = Clock::duration::zero());
  bool attached() const { return line_ != nullptr; }
  ByteLine& line() { return *line_; }

  Clock::time_point Now() const { return line_->Now(); }
  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  Clock::time_point deadline() const { return deadline_; }
  bool PastDeadline() const { return Now() >= deadline_; }
  /// Sleeps until `until`, at most until the deadline.
  void WaitUntil(Clock::time_point until);

  /// Sends and notes when the bytes had left.
  bool Send(const Bytes& bytes, std::string& error);
  Clock::time_point sent_at() const { return sent_at_; }
  Clock::time_point last_byte_at() const { return last_byte_at_; }
  /// The later of the last byte and the last request.
  Clock::time_point last_activity() const { return std::max(last_byte_at_, sent_at_); }
  /// Whether a read found the line closed or failed.
  bool failed() const { return failed_; }

  /// Appends bytes to `frame` until it holds `size`; the first by
  /// `first_by`, each further one within the byte timeout of the last.
  /// False when the line stays silent or fails. On a paced line, once bytes
  /// come, the rest is read when it can all be there at the line's pace
  /// (never later than the byte timeout allows): a wake per frame, not per
  /// byte. A unit that stops within that time is noticed a byte timeout
  /// after the read that found its last byte.
  bool ReadUpTo(Bytes& frame, std::size_t size, Clock::time_point first_by);
  /// Appends whatever comes until the line is silent for a byte timeout.
  void ReadUntilSilent(Bytes& frame, Clock::time_point give_up);
  /// Reads and drops what comes until the line has been silent for `quiet`
  /// since the later of the last byte and `since`, but not past `give_up`;
  /// true when it was silent that long.
  bool DropUntilSilent(Clock::duration quiet, Clock::time_point since, Clock::time_point give_up,
                       Dropped& dropped);
  /// Reads what is there already, without waiting.
  void ReadWaiting(Bytes& into);
  /// `bytes` read and not used: the next reads take them first.
  void PutBack(const Bytes& bytes) { held_.insert(held_.begin(), bytes.begin(), bytes.end()); }

 private:
  long ReadSome(std::uint8_t* into, std::size_t most);
  // Bytes to read by `deadline`: held back ones, or the line's.
  bool Readable(Clock::time_point deadline);

  ByteLine* line_ = nullptr;
  Clock::duration byte_timeout_{};
  Clock::duration character_{};
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point sent_at_;
  Clock::time_point last_byte_at_;
  bool failed_ = false;
  bool last_read_brought_ = false;  // the last read brought bytes
  bool paced_ = false;              // the last frame came at the line's pace
  Bytes held_;                      // put back, read before the line's
};

}  // namespace kp36::link
