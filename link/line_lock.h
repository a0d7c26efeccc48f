// One master per serial line: an advisory lock (flock) on the device, taken
// before the line is opened and held while it is (and across a reopen), and
// TIOCEXCL on the open line so that other programs' opens fail (for all but
// root) where the mark goes with the line's last close. A pseudo-terminal
// keeps the mark for as long as its other end is open, so a master that
// was killed would leave it shut to every ordinary user: there the advisory
// lock alone keeps masters apart. A second master is refused at once,
// naming the line and, where /proc/locks tells it, the process that holds
// it, or saying that none does or that none can be seen.
#pragma once

#include <string>

namespace kp36::link {

class LineLock {
 public:
  LineLock() = default;
  ~LineLock() { Release(); }
  LineLock(const LineLock&) = delete;
  LineLock& operator=(const LineLock&) = delete;

  /// Locks the device at `path` (at once when this lock holds it already);
  /// false with `error` set when another process holds it (held() then
  /// tells so) or the device cannot be opened.
  bool Take(const std::string& path, std::string& error);
  /// Marks the open line `fd` exclusive (TIOCEXCL) unless it is a
  /// pseudo-terminal.
  void MakeExclusive(int fd);
  /// Takes the exclusive mark off the line, which is about to close; the
  /// claim stays.
  void DropExclusive();
  /// Gives the line up; the exclusive mark goes with the line's last close.
  void Release();
  /// The last Take() failed because another process holds the line.
  bool held() const { return held_; }
  /// The device this lock holds, empty when none.
  const std::string& path() const { return path_; }

  /// The process holding an advisory lock on `path`: 0 when none does, -1
  /// when that cannot be seen (no /proc/locks, as in some sandboxes).
  static long Holder(const std::string& path);
  /// "line P is held by another master (process N)" and its forms for a
  /// holder that cannot be seen and for a line marked exclusive that no
  /// process holds.
  static std::string HeldText(const std::string& path, bool marked_exclusive);

 private:
  int fd_ = -1;
  int exclusive_fd_ = -1;
  bool held_ = false;
  std::string path_;
};

}  // namespace kp36::link
