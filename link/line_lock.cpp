/*
 * Holds a serial line through up to two descriptors: one that Take() opens itself and locks, and
 * one opened by the caller that MakeExclusive() marks and remembers. Release() undoes both and
 * runs at the start of each Take() and in the destructor, so one object holds at most one line.
 * When a refusal means the line is in use, Holder() supplies the process for the message.
 */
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

std::string HeldText(const std::string& path) {
  const long holder = LineLock::Holder(path);
  return "line " + path + " is held by another master" +
         (holder > 0 ? " (process " + std::to_string(holder) + ")" : std::string());
}

}  // namespace

long LineLock::Holder(const std::string& path) {
  struct stat device {};
  if (stat(path.c_str(), &device) != 0) return 0;
  // /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 00:19:3 0 EOF"; the file as
  // major:minor (hex) of its file system and inode.
  char file[64];
  // Hex numbers are padded to two digits and the inode is decimal: major 0, minor 5, inode 321
  // gives "00:05:321".
  std::snprintf(file, sizeof file, "%02x:%02x:%lu", major(device.st_dev), minor(device.st_dev),
                static_cast<unsigned long>(device.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string id, kind, mode, access, where;
    long pid = 0;
    // A waiting lock has "->" in the second field, so only real holders match.
    if (fields >> id >> kind >> mode >> access >> pid >> where && kind == "FLOCK" &&
        where == file) {
      return pid;
    }
  }
  return 0;
}

bool LineLock::Take(const std::string& path, std::string& error) {
  Release();
  held_ = false;
  // O_CLOEXEC keeps a started program from inheriting the descriptor and, with it, the lock.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    held_ = errno == EBUSY;  // another master made it exclusive
    error = held_ ? HeldText(path) : "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close() may overwrite errno.
    const int why = errno;
    close(fd);
    held_ = why == EWOULDBLOCK;
    error = held_ ? HeldText(path) : "cannot lock " + path + ": " + std::strerror(why);
    return false;
  }
  fd_ = fd;
  return true;
}

void LineLock::MakeExclusive(int fd) {
  if (fd >= 0 && ioctl(fd, TIOCEXCL) == 0) exclusive_fd_ = fd;
}

void LineLock::Release() {
  // The caller's descriptor is unmarked but not closed here, so Release() belongs before the
  // caller's own close.
  if (exclusive_fd_ >= 0) {
    ioctl(exclusive_fd_, TIOCNXCL);
    exclusive_fd_ = -1;
  }
  if (fd_ >= 0) {
    close(fd_);  // and with it the lock
    fd_ = -1;
  }
}

}  // namespace kp36::link
