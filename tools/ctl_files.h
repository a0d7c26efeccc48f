// kp36ctl's doors to the file system. Input files are regular files read
// with a cap (a FIFO, a device or a directory is refused without waiting on
// it); outputs are written whole, to a temporary file renamed into place;
// history records never replace a file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/json.h"

namespace kp36ctl {

/// The most a settings file or a scenario file may hold; a real one is a few
/// kilobytes.
inline constexpr std::size_t kSettingsFileLimit = 1 << 20;
inline constexpr std::size_t kScenarioFileLimit = 1 << 20;
inline constexpr const char* kJsonFileLimitText = "1 MiB";

/// The whole of a regular file of at most `limit` bytes. Throws UsageError
/// naming the path when it cannot be read, is not a regular file, or holds
/// more: then the text is "PATH: N bytes, " + `too_large`.
std::vector<std::uint8_t> ReadInputFile(const std::string& path, std::size_t limit,
                                        const std::string& too_large);

/// A settings file: a JSON object; throws UsageError saying what is wrong.
Json::Value ReadSettingsFile(const std::string& path);

/// mkdir -p; false with `error` set.
bool MakeDirectories(const std::string& path, std::string& error);

/// Throws UsageError when `path` exists as anything but a regular file, or
/// its directory does not exist (`option` names the flag that gave it): an
/// output meant for a file never lands on a directory, a device or a link,
/// and a mistyped folder is told before a poll, not after it.
void CheckOutputFile(const std::string& option, const std::string& path);
/// The same for a directory of outputs: absent, or a directory.
void CheckOutputDirectory(const std::string& option, const std::string& path);
/// True when the two paths name one file (the same text, or the same name in
/// the same directory, or one file reached both ways).
bool SameFile(const std::string& a, const std::string& b);

/// Writes `bytes` to a temporary file beside `path` and renames it over
/// `path`, so that `path` is never seen half-written.
bool WriteFileAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes,
                         std::string& error);
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error);

/// Moves `from` to `to` unless `to` exists: renameat2(RENAME_NOREPLACE), or
/// link() and unlink() where the file system does not offer it. False with
/// errno set (EEXIST when `to` is taken).
bool RenameNoReplace(const std::string& from, const std::string& to);

/// "record-20261218-120202-4711-1.bin": the round's time stamp (bytes
/// 4192-4198 of the record), the process and its count of records. The
/// stamp comes first, so names sort by time.
std::string HistoryName(const std::uint8_t* record, pid_t process, int count);

/// "2026-12-18 12:02:02": the time stamp a record carries.
std::string RecordTimeText(const std::uint8_t* record);
/// "record time 2026-12-18 12:02:02", or "invalid record time (65535-13-00
/// 99:99:99)" when the stamp names no date or time of day that exists.
std::string RecordTimeLine(const std::uint8_t* record);

/// Stores history records in one directory (created when the first record
/// comes), each under a name no file has yet: a name that is taken, by
/// another process or an older run, is skipped for the next count. A record
/// is written under a hidden temporary name and renamed, the directory
/// synced after each rename; the first store removes the temporaries that
/// killed processes left.
class HistoryStore {
 public:
  HistoryStore(std::string directory, pid_t process);
  /// Writes one record; false with `error` set. On success `path` names it.
  bool Store(const std::vector<std::uint8_t>& record, std::string& path, std::string& error);

 private:
  std::string directory_;
  pid_t process_;
  int next_count_ = 1;
  bool swept_ = false;  // the temporaries of killed processes removed
};

}  // namespace kp36ctl
