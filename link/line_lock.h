// One master per serial line: an advisory lock (flock) on the device, taken
// before the line is opened and held while it is, and TIOCEXCL on the open
// line so that other programs' opens fail (for all but root). A second
// master is refused at once, naming the line and, where /proc/locks tells
// it, the process that holds it.
#pragma once

#include <string>

namespace kp36::link {

class LineLock {
 public:
  LineLock() = default;
  ~LineLock() { Release(); }
  LineLock(const LineLock&) = delete;
  LineLock& operator=(const LineLock&) = delete;

  /// Locks the device at `path`; false with `error` set when another
  /// process holds it (held() then tells so) or the device cannot be opened.
  bool Take(const std::string& path, std::string& error);
  /// Marks the open line `fd` exclusive (TIOCEXCL).
  void MakeExclusive(int fd);
  /// Gives the line up; the exclusive mark goes with the line's last close.
  void Release();
  /// The last Take() failed because another process holds the line.
  bool held() const { return held_; }

  /// The process holding an advisory lock on `path`, 0 when unknown.
  static long Holder(const std::string& path);

 private:
  int fd_ = -1;
  int exclusive_fd_ = -1;
  bool held_ = false;
};

}  // namespace kp36::link
