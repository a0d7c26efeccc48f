#include "tools/ctl_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "common/json_error_line.h"
#include "tools/ctl_args.h"
#include "unit/kp36hw7260_data.h"
#include "unit/record_access.h"

namespace kp36ctl {
namespace {

// Names tried for one history record before giving up: far more than
// processes could take within one second.
constexpr int kHistoryNameAttempts = 10000;

// A history record is written under ".incoming-PID.tmp-XXXXXX" first: hidden,
// and no "record*" or "*.bin" glob takes it, should a kill leave it behind.
constexpr const char* kTemporaryStart = ".incoming-";

std::string TemporaryPrefix(pid_t process) {
  return kTemporaryStart + std::to_string(static_cast<long>(process));
}

// Removes the temporaries a killed process left in `directory`: those of
// processes that no longer run. Another running poll's stay.
void RemoveLeftTemporaries(const std::string& directory) {
  const std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(directory.c_str()), closedir);
  if (!folder) return;
  const std::string start = kTemporaryStart;
  // readdir64: a 32-bit build's readdir gives up on a 64-bit directory offset.
  while (const dirent64* entry = readdir64(folder.get())) {
    const std::string name = entry->d_name;
    if (name.compare(0, start.size(), start) != 0) continue;
    char* end = nullptr;
    const long pid = std::strtol(name.c_str() + start.size(), &end, 10);
    if (pid <= 0 || std::strncmp(end, ".tmp-", 5) != 0) continue;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      unlinkat(dirfd(folder.get()), name.c_str(), 0);
    }
  }
}

// Stops the build if a field is added behind the stamp or the record size changes alone. With the
// stamp in bytes 4192-4198, the record is 4199 bytes long.
static_assert(offsetof(KP36HW7260_Data_t, update_time) + sizeof(KP36HW7260_Data_t::update_time) ==
                  kp36::kRecordSize,
              "the time stamp ends the record");

// Takes the reason from errno, so it has to be called right after the failing call, before a close
// or unlink can overwrite it.
std::string SystemError(const std::string& path, const char* what) {
  return path + ": " + what + ": " + std::strerror(errno);
}

// The symbolic link case can come up only from CheckOutputFile, which uses lstat; stat and fstat
// in ReadInputFile look at the link's target.
std::string NotRegular(mode_t mode) {
  const char* kind = S_ISDIR(mode)    ? "a directory"
                     : S_ISFIFO(mode) ? "a FIFO"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                     : S_ISLNK(mode)  ? "a symbolic link"
                                      : "something";
  return std::string(kind) + ", not a regular file";
}

// Owns an open descriptor and closes it on every way out, exceptions included. A negative value
// stands for a failed open and is not closed; copying is deleted because two owners would close
// the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads until `bytes` is full or the file ends; the count read, -1 on error.
ssize_t ReadFull(int fd, std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
    // A signal that arrives before any byte was read is no error; the same read is made again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Goes on after a short write: if the first call takes 4096 of 4199 bytes, the next starts at
// offset 4096 with 103 left. On false, errno tells why.
bool WriteAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A write that takes nothing sets no errno and could repeat forever, so it is turned into an
    // I/O error.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes `bytes` to a new temporary file named `base` plus a unique suffix,
// flushed to the disk; its name, or "" with errno set.
std::string WriteTemporary(const std::string& base, const std::vector<std::uint8_t>& bytes) {
  std::string temporary = base + ".tmp-XXXXXX";
  // mkstemp writes the unique suffix over the six X's in place, so the string holds the real name
  // afterwards.
  const int fd = mkstemp(temporary.data());
  if (fd < 0) return "";
  // mkstemp creates the file readable by its owner alone, hence the fchmod. The chain stops at the
  // first failure, which leaves that step's errno in place for the next line.
  bool written = WriteAll(fd, bytes) && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  int saved = errno;
  // A failing close can be the first news of a lost write, so it counts too, but it does not hide
  // an earlier error.
  if (close(fd) != 0 && written) {
    written = false;
    saved = errno;
  }
  if (written) return temporary;
  unlink(temporary.c_str());
  // unlink may have changed errno; the caller's message needs the one from the step that failed.
  errno = saved;
  return "";
}

// The part before the last slash: "out/a.json" gives "out", "/a.json" gives "/", and "a.json"
// gives ".".
std::string Directory(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Makes a rename in `directory` durable: without it a power cut after the
// rename may leave the old name, or neither.
bool SyncDirectory(const std::string& directory) {
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  const int saved = errno;
  close(fd);
  errno = saved;
  return synced;
}

// Device and inode number together identify a file; an inode number alone may recur on another
// file system. stat follows links, and a path that does not exist makes the answer false.
bool SameNode(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

std::vector<std::uint8_t> ReadInputFile(const std::string& path, std::size_t limit,
                                        const std::string& too_large) {
  // Looked at before it is opened, so that a device is never opened at all;
  // O_NONBLOCK in case the name has become a FIFO since: the open does not
  // wait for a writer, and fstat refuses it.
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) throw UsageError(SystemError(path, "cannot read"));
  if (!S_ISREG(info.st_mode)) throw UsageError(path + ": cannot read: " + NotRegular(info.st_mode));
  const Descriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // The open descriptor is examined again because the name may point to another file since the
  // first stat. If open failed, fstat is not called and errno is still that of open.
  if (file.get() < 0 || fstat(file.get(), &info) != 0) {
    throw UsageError(SystemError(path, "cannot read"));
  }
  if (!S_ISREG(info.st_mode)) throw UsageError(path + ": cannot read: " + NotRegular(info.st_mode));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > limit) throw UsageError(path + ": " + std::to_string(size) + " bytes, " + too_large);
  // One byte more than the limit tells a file that grew since fstat.
  std::vector<std::uint8_t> bytes(limit + 1);
  // The buffer follows the limit and not st_size, so a file that reports size 0 while holding
  // data, as many under /proc do, is still read.
  const ssize_t n = ReadFull(file.get(), bytes);
  if (n < 0) throw UsageError(SystemError(path, "cannot read"));
  if (static_cast<std::size_t>(n) > limit) {
    throw UsageError(path + ": more than " + std::to_string(limit) + " bytes, " + too_large);
  }
  bytes.resize(static_cast<std::size_t>(n));
  return bytes;
}

Json::Value ReadSettingsFile(const std::string& path) {
  const std::vector<std::uint8_t> bytes =
      ReadInputFile(path, kSettingsFileLimit,
                    std::string("more than a settings file may hold (") + kJsonFileLimitText + ")");
  // The reader would stop at a zero byte and take the text before it;
  // whatever follows is as much the file as that.
  const auto zero = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  if (zero != bytes.end()) {
    throw UsageError("bad settings file " + path + ": a zero byte at byte " +
                     std::to_string(zero - bytes.begin()) + ", where only JSON text may be");
  }
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  const char* begin = reinterpret_cast<const char*>(bytes.data());
  Json::Value settings;
  std::string errors;
  bool parsed = false;
  try {
    parsed = reader->parse(begin, begin + bytes.size(), &settings, &errors);
  } catch (const Json::Exception& e) {
    // The reader throws instead of reporting nesting deeper than its limit.
    errors = e.what();
  }
  if (!parsed) throw UsageError("bad settings file " + path + ": " + kp36::FirstJsonError(errors));
  if (!settings.isObject()) throw UsageError("bad settings file " + path + ": not a JSON object");
  return settings;
}

// Creates each prefix in turn: "/a/b" makes "/a", then "/a/b". The search starts at index 1 so
// that a leading slash gives no empty part, and a prefix that already exists is passed over.
bool MakeDirectories(const std::string& path, std::string& error) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (!part.empty() && mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      error = SystemError(part, "cannot create the directory");
      return false;
    }
    if (slash == std::string::npos) return true;
  }
}

void CheckOutputFile(const std::string& option, const std::string& path) {
  struct stat info {};
  // lstat, not stat, so that a link is seen as a link and refused even if it leads to a regular
  // file.
  if (lstat(path.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode))
      throw UsageError(option + " " + path + ": " + NotRegular(info.st_mode));
    // An existing regular file is accepted; the later write replaces it.
    return;
  }
  const std::string directory = Directory(path);
  if (stat(directory.c_str(), &info) != 0) {
    throw UsageError(option + " " + SystemError(path, "cannot write"));
  }
  if (!S_ISDIR(info.st_mode)) {
    throw UsageError(option + " " + path + ": cannot write: " + directory + " is not a directory");
  }
}

// An absent path passes, since MakeDirectories can create it later. stat follows links, so a link
// to a directory passes as well.
void CheckOutputDirectory(const std::string& option, const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
    throw UsageError(option + " " + path + ": exists and is not a directory");
  }
}

// Comparing name and directory finds two spellings of a file that does not exist yet, such as
// "out/a.json" and "./out/a.json". The last test finds hard and symbolic links, but needs both
// files to exist.
bool SameFile(const std::string& a, const std::string& b) {
  return a == b || (BaseName(a) == BaseName(b) && SameNode(Directory(a), Directory(b))) ||
         SameNode(a, b);
}

bool WriteFileAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes,
                         std::string& error) {
  const std::string temporary = WriteTemporary(path, bytes);
  if (temporary.empty()) {
    error = SystemError(path, "cannot write");
    return false;
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    error = SystemError(path, "cannot write");
    unlink(temporary.c_str());
    return false;
  }
  if (!SyncDirectory(Directory(path))) {
    error = SystemError(Directory(path), "cannot sync the directory");
    return false;
  }
  return true;
}

bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error) {
  return WriteFileAtomically(path, std::vector<std::uint8_t>(text.begin(), text.end()), error);
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Just these codes mean that the flag is not supported. Others, EEXIST above all, go back to the
  // caller, and HistoryStore depends on that one to try the next name.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  // A file system without the flag (NFS, for one): a new hard link is
  // refused just the same when `to` exists.
  if (link(from.c_str(), to.c_str()) != 0) return false;
  // For a moment the file has both names. The result is ignored because the record is already in
  // place under its new name.
  unlink(from.c_str());
  return true;
}

// The date and time are padded with zeros so that names sort by time. Process and count are not,
// so within one second and process count 10 sorts before count 2.
std::string HistoryName(const std::uint8_t* record, pid_t process, int count) {
  const kp36::RecordTime t = kp36::ReadRecordTime(record);
  char name[96];
  std::snprintf(name, sizeof name, "record-%04u%02u%02u-%02u%02u%02u-%ld-%d.bin", t.year, t.month,
                t.day, t.hour, t.minute, t.second, static_cast<long>(process), count);
  return name;
}

namespace {

bool LeapYear(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// A calendar date and a time of day that exist (no leap seconds: the
// unit's clock has none).
bool PossibleTime(const kp36::RecordTime& t) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.month < 1 || t.month > 12 || t.day < 1) return false;
  // The month was checked above, so the index stays within the table. February 29 passes in 2028
  // (28 + 1 days) and fails in 2026.
  const unsigned days = kDays[t.month - 1] + (t.month == 2 && LeapYear(t.year) ? 1 : 0);
  return t.day <= days && t.hour < 24 && t.minute < 60 && t.second < 60;
}

}  // namespace

std::string RecordTimeText(const std::uint8_t* record) {
  return kp36::StampText(kp36::ReadRecordTime(record));
}

// The stamp's text is kept even when it is impossible, so the user can see what the record holds;
// month 13, for one, gives the "invalid" form.
std::string RecordTimeLine(const std::uint8_t* record) {
  const std::string text = RecordTimeText(record);
  return PossibleTime(kp36::ReadRecordTime(record)) ? "record time " + text
                                                    : "invalid record time (" + text + ")";
}

HistoryStore::HistoryStore(std::string directory, pid_t process)
    : directory_(std::move(directory)), process_(process) {}

bool HistoryStore::Store(const std::vector<std::uint8_t>& record, std::string& path,
                         std::string& error) {
  if (record.size() != kp36::kRecordSize) {
    error = "a history record of " + std::to_string(record.size()) + " bytes";
    return false;
  }
  if (!MakeDirectories(directory_, error)) return false;
  // A hidden name that no record glob takes, should a kill leave it behind.
  if (!swept_) {
    RemoveLeftTemporaries(directory_);
    swept_ = true;
  }
  const std::string temporary =
      WriteTemporary(directory_ + "/" + TemporaryPrefix(process_), record);
  if (temporary.empty()) {
    error = SystemError(directory_, "cannot write a history record");
    return false;
  }
  for (int attempt = 0; attempt < kHistoryNameAttempts; ++attempt) {
    const std::string name = directory_ + "/" + HistoryName(record.data(), process_, next_count_++);
    if (RenameNoReplace(temporary, name)) {
      path = name;
      if (!SyncDirectory(directory_)) {
        error = SystemError(directory_, "cannot sync the directory");
        return false;
      }
      return true;
    }
    if (errno != EEXIST) {
      error = SystemError(name, "cannot write");
      unlink(temporary.c_str());
      return false;
    }
  }
  unlink(temporary.c_str());
  error = directory_ + ": no free name for a history record";
  return false;
}

}  // namespace kp36ctl
