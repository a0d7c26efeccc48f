/*
 * Carries bytes between the controlling sides of two pseudo-terminal pairs on one pump thread.
 * Open sets up both pairs and a wake pipe before it starts the thread, so Pump finds its
 * descriptors ready. Each chunk goes from poll through Carry to Deliver, which writes it at once
 * or character by character against the monotonic clock. The pacing state belongs to the pump
 * thread alone, while the counters are atomic and the chunk log sits behind a mutex for readers
 * elsewhere. The destructor wakes and joins the pump before it closes the descriptors.
 */
#include "sim/virtual_cable.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sim {
namespace {

long long NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

void SleepUntilNs(long long deadline) {
  timespec at{static_cast<time_t>(deadline / 1'000'000'000LL),
              static_cast<long>(deadline % 1'000'000'000LL)};
  // The error comes back as the result, not in errno. Since the deadline is absolute, a sleep cut
  // short by a signal is just repeated, and a deadline already past returns at once.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

std::string Failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// No echo, no line editing, no character translation: the bytes as they are.
bool MakeRaw(int fd) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return false;
  cfmakeraw(&tio);
  return tcsetattr(fd, TCSANOW, &tio) == 0;
}

// Writes all of `data` to a non-blocking descriptor; gives up on a side that
// takes nothing for a second (nobody reads it), so the pump never hangs.
void WriteAll(int fd, const std::uint8_t* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n > 0) {
      data += n;
      length -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return;
    // The second runs anew for each wait, so it bounds one stall and not the whole transfer.
    pollfd out{fd, POLLOUT, 0};
    if (poll(&out, 1, 1000) <= 0) return;
  }
}

}  // namespace

std::unique_ptr<VirtualCable> VirtualCable::Open(int pace_baud, std::string& error) {
  if (pace_baud < 0) {
    error = "the pace must be a baud rate";
    return nullptr;
  }
  std::unique_ptr<VirtualCable> cable(new VirtualCable());
  cable->pace_baud_ = pace_baud;
  // An early return destroys the cable, and its destructor closes just what was opened:
  // descriptors not reached yet are still -1.
  if (!OpenEnd(cable->master_end_, error) || !OpenEnd(cable->unit_end_, error)) return nullptr;
  if (pipe2(cable->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = Failure("pipe");
    return nullptr;
  }
  cable->pump_ = std::thread(&VirtualCable::Pump, cable.get());
  return cable;
}

bool VirtualCable::OpenEnd(End& end, std::string& error) {
  end.controller = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (end.controller < 0) {
    error = Failure("posix_openpt");
    return false;
  }
  char name[128] = {};
  if (grantpt(end.controller) != 0 || unlockpt(end.controller) != 0 ||
      ptsname_r(end.controller, name, sizeof name) != 0) {
    error = Failure("pseudo-terminal");
    return false;
  }
  end.device = name;
  // With no device side open, reads on the controlling side fail on Linux and Carry would end the
  // pump. This descriptor lets a user close the path and open it again.
  end.hold = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (end.hold < 0 || !MakeRaw(end.hold)) {
    error = Failure(name);
    return false;
  }
  return true;
}

void VirtualCable::CloseEnd(End& end) {
  if (end.hold >= 0) close(end.hold);
  if (end.controller >= 0) close(end.controller);
  end = End{};
}

VirtualCable::~VirtualCable() {
  // Set before the wake byte goes out: the byte ends the wait in poll, the flag ends a paced chunk
  // between two characters.
  stop_ = true;
  if (wake_[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = write(wake_[1], &byte, 1);
  }
  if (pump_.joinable()) pump_.join();
  CloseEnd(master_end_);
  CloseEnd(unit_end_);
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

void VirtualCable::Pump() {
  while (!stop_) {
    pollfd fds[3] = {{master_end_.controller, POLLIN, 0},
                     {unit_end_.controller, POLLIN, 0},
                     {wake_[0], POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents != 0) return;
    if (fds[0].revents != 0 && !Carry(master_end_, unit_end_, to_unit_)) return;
    if (fds[1].revents != 0 && !Carry(unit_end_, master_end_, to_master_)) return;
  }
}

bool VirtualCable::Carry(End& from, End& to, std::atomic<std::uint64_t>& counter) {
  std::uint8_t buffer[512];
  CarriedChunk chunk;
  // The direction is told by address, so callers must pass the member itself, not a copy.
  chunk.to_unit = &from == &master_end_;
  const ssize_t n = read(from.controller, buffer, sizeof buffer);
  chunk.taken = CarriedChunk::Clock::now();
  // A read that finds nothing leaves the pump running; another error stops it for both directions.
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  if (n == 0) return false;
  Deliver(to.controller, buffer, static_cast<std::size_t>(n));
  chunk.delivered = CarriedChunk::Clock::now();
  chunk.bytes = static_cast<std::size_t>(n);
  counter += chunk.bytes;
  // Locked only after delivery, so carried() need not wait while a paced chunk crawls out.
  std::lock_guard<std::mutex> lock(carried_mutex_);
  carried_.push_back(chunk);
  if (carried_.size() > kKeptChunks) carried_.pop_front();
  return true;
}

std::vector<CarriedChunk> VirtualCable::carried() const {
  std::lock_guard<std::mutex> lock(carried_mutex_);
  return {carried_.begin(), carried_.end()};
}

void VirtualCable::Deliver(int fd, const std::uint8_t* data, std::size_t length) {
  if (pace_baud_ == 0) {
    WriteAll(fd, data, length);
    return;
  }
  const LinePace pace(pace_baud_);
  // Both directions share line_free_at_ns_, so an answer also keeps the gap after its request. At
  // 9600 baud a character takes 1,041,666 ns and the gap 3,645,831 ns: a chunk coming 1 ms after
  // the line fell free starts 2.65 ms later, one coming after 10 ms starts at once.
  const long long now = NowNs();
  // A chunk after silence is a new frame: it waits out the frame gap.
  long long at = now >= line_free_at_ns_ ? std::max(now, line_free_at_ns_ + pace.frame_gap_ns())
                                         : line_free_at_ns_;
  // Deadlines add up from the start time, not from each wake-up, so one late sleep does not push
  // back the characters after it.
  for (std::size_t i = 0; i < length && !stop_; ++i) {
    at += pace.character_ns;  // the character has arrived once its stop bit is through
    SleepUntilNs(at);
    WriteAll(fd, data + i, 1);
  }
  line_free_at_ns_ = at;
}

}  // namespace sim
