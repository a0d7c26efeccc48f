// What the polling thread shares with serve's Modbus TCP server: each
// unit's registers of its last completed round, and the writes that other
// masters ask for.
//
// The registers of a round are copied once, when the round completes, into
// an immutable block that replaces the unit's previous one whole (an atomic
// swap of a shared pointer). An answer takes one block and reads only it:
// never a round under way, never two rounds mixed, and the polling thread
// never waits for a reader.
//
// A write is queued by the server and carried out by the polling thread
// between two rounds, through the plug-in's write command and its echo
// check; the server is told when it is done. A write whose master has gone,
// or that has waited longer than kWriteWait, is never sent.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "unit/read_windows.h"

namespace kp36ctl::serve {

using ShareClock = std::chrono::steady_clock;

/// The registers a round reads, in polling order: record bytes 4-4191.
inline constexpr int kPolledRegisters =
    static_cast<int>((kp36::kPolledEnd - kp36::kPolledBegin) / 2);

/// Where register `address` stands among the polled registers; -1 when no
/// window of the round reads it.
constexpr int PolledIndex(int address) {
  std::size_t low = 0;
  std::size_t high = kp36::kReadWindows.size();
  while (low < high) {  // the windows rise without overlap
    const std::size_t middle = (low + high) / 2;
    const kp36::ReadWindow& window = kp36::kReadWindows[middle];
    if (address < window.first_register) {
      high = middle;
    } else if (address > window.last_register()) {
      low = middle + 1;
    } else {
      return static_cast<int>((window.record_offset - kp36::kPolledBegin) / 2) +
             (address - window.first_register);
    }
  }
  return -1;
}

static_assert(kPolledRegisters == 2094);
static_assert(PolledIndex(4) == 0 && PolledIndex(3) == -1);
static_assert(PolledIndex(4094) == -1, "the gap between the surge-protector switches");
static_assert(PolledIndex(7468) == kPolledRegisters - 1 && PolledIndex(7469) == -1);

/// One completed round of one unit, immutable once published.
struct RoundRegisters {
  long round = 0;  // the unit's completed rounds, this one included
  ShareClock::time_point completed_at;
  std::array<std::uint16_t, kPolledRegisters> words{};
};

/// A write a master asked for: registers `first` on of the unit at `slave`.
struct LineWrite {
  int slave = 0;
  std::uint16_t first = 0;
  std::vector<std::uint16_t> values;  // one for function 06
  bool single = true;                 // function 06 rather than 16
};

enum class WriteOutcome : std::uint8_t {
  kEchoed,     // the unit echoed the write as written
  kNoEcho,     // no echo came (or the write was never sent)
  kWrongEcho,  // an echo came that shows something else, or the device refused the write
};

/// A queued write, shared by the server (which waits for it) and the
/// polling thread (which carries it out).
struct PendingWrite {
  LineWrite write;
  ShareClock::time_point queued;
  std::atomic<bool> abandoned{false};  // its master has gone: not to be sent
  std::atomic<bool> done{false};       // `outcome` holds once this reads true
  WriteOutcome outcome = WriteOutcome::kNoEcho;
};

class LineShare {
 public:
  using Clock = std::function<ShareClock::time_point()>;
  /// How long a queued write may wait for the line before it is dropped unsent.
  static constexpr std::chrono::seconds kWriteWait{30};
  /// Writes queued at most at once; more are refused as busy.
  static constexpr std::size_t kMostQueuedWrites = 16;

  /// `slaves`: the line's units by address. `now` stamps each round (a
  /// clock moved by hand in tests).
  explicit LineShare(const std::vector<int>& slaves, Clock now = ShareClock::now);

  // --- the polling thread ---
  /// A round of the unit at `slave` completed with `record` (4199 bytes).
  void RoundCompleted(int slave, const std::vector<std::uint8_t>& record);
  bool WritesWaiting() const { return waiting_.load(); }
  /// Carries out the writes queued so far, oldest first, through `line`.
  void CarryOutWrites(const std::function<WriteOutcome(const LineWrite&)>& line);
  /// Called (on a server thread) when a write has been queued. Set before
  /// the threads start.
  void OnWriteQueued(std::function<void()> wake) { write_queued_ = std::move(wake); }

  // --- the server's threads ---
  bool Knows(int slave) const { return Slot(slave) != nullptr; }
  /// The unit's last completed round; null before the first or for an unknown unit.
  std::shared_ptr<const RoundRegisters> Last(int slave) const;
  /// False when kMostQueuedWrites wait already.
  bool Queue(const std::shared_ptr<PendingWrite>& write);
  /// Called (on the polling thread) when a write is done. Set before the threads start.
  void OnWriteDone(std::function<void()> told) { write_done_ = std::move(told); }
  ShareClock::time_point Now() const { return now_(); }

 private:
  struct UnitSlot {
    int slave = 0;
    long rounds = 0;                             // the polling thread's alone
    std::shared_ptr<const RoundRegisters> last;  // std::atomic_load / atomic_store only
  };
  const UnitSlot* Slot(int slave) const;

  const Clock now_;
  std::vector<UnitSlot> slots_;  // fixed at construction: readers need no lock
  mutable std::mutex queue_mutex_;
  std::deque<std::shared_ptr<PendingWrite>> queue_;
  std::atomic<bool> waiting_{false};
  std::function<void()> write_queued_;
  std::function<void()> write_done_;
};

}  // namespace kp36ctl::serve
