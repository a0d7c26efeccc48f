#include "link/line_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kp36::link {
namespace {

// The slave sides of pseudo-terminals: the Unix 98 ones (/dev/pts/N, eight
// majors from 136) and the old BSD ones (/dev/ttyp0 ...).
constexpr unsigned kPtySlaveFirstMajor = 136;
constexpr unsigned kPtySlaveMajors = 8;
constexpr unsigned kBsdPtySlaveMajor = 3;
static_assert(kPtySlaveFirstMajor + kPtySlaveMajors - 1 == 143, "Unix 98 pty slaves: 136-143");

// Whether `fd` is still the device at `path` (a USB adapter plugged again
// is a new device under the same name).
bool SameDevice(int fd, const std::string& path) {
  struct stat held {};
  struct stat named {};
  return fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 &&
         held.st_rdev == named.st_rdev && held.st_ino == named.st_ino &&
         held.st_dev == named.st_dev;
}

bool IsPseudoTerminal(int fd) {
  struct stat line {};
  if (fstat(fd, &line) != 0 || !S_ISCHR(line.st_mode)) return false;
  const unsigned device_major = major(line.st_rdev);
  return device_major == kBsdPtySlaveMajor ||
         (device_major >= kPtySlaveFirstMajor &&
          device_major < kPtySlaveFirstMajor + kPtySlaveMajors);
}

}  // namespace

std::string LineLock::HeldText(const std::string& path, bool marked_exclusive) {
  const long holder = Holder(path);
  const std::string line = "line " + path + " is held by another master";
  if (holder > 0) return line + " (process " + std::to_string(holder) + ")";
  if (holder < 0) return line + " (which process cannot be seen here: no /proc/locks)";
  if (marked_exclusive) {
    return line +
           " (none holds its lock: it is marked exclusive by a program that takes no "
           "lock, or was left so by one that has ended)";
  }
  return line + " (it has just let go)";
}

long LineLock::Holder(const std::string& path) {
  struct stat device {};
  if (stat(path.c_str(), &device) != 0) return 0;
  // /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 00:19:3 0 EOF"; the file as
  // major:minor (hex) of its file system and inode.
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%lu", major(device.st_dev), minor(device.st_dev),
                static_cast<unsigned long>(device.st_ino));
  std::ifstream locks("/proc/locks");
  if (!locks) return -1;
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string id, kind, mode, access, where;
    long pid = 0;
    if (fields >> id >> kind >> mode >> access >> pid >> where && kind == "FLOCK" &&
        where == file) {
      return pid;
    }
  }
  return 0;
}

bool LineLock::Take(const std::string& path, std::string& error) {
  held_ = false;
  if (fd_ >= 0 && path == path_ && SameDevice(fd_, path)) return true;  // kept across a reopen
  Release();
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    held_ = errno == EBUSY;  // another master made it exclusive
    error = held_ ? HeldText(path, true) : "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    close(fd);
    held_ = why == EWOULDBLOCK;
    error = held_ ? HeldText(path, false) : "cannot lock " + path + ": " + std::strerror(why);
    return false;
  }
  fd_ = fd;
  path_ = path;
  return true;
}

void LineLock::MakeExclusive(int fd) {
  if (fd >= 0 && !IsPseudoTerminal(fd) && ioctl(fd, TIOCEXCL) == 0) exclusive_fd_ = fd;
}

void LineLock::DropExclusive() {
  if (exclusive_fd_ < 0) return;
  ioctl(exclusive_fd_, TIOCNXCL);
  exclusive_fd_ = -1;
}

void LineLock::Release() {
  DropExclusive();
  if (fd_ >= 0) {
    close(fd_);  // and with it the lock
    fd_ = -1;
  }
  path_.clear();
}

}  // namespace kp36::link
