// A virtual serial cable: two pseudo-terminal pairs joined inside the
// process. A Modbus master opens master_path(), the simulated unit opens
// unit_path(), and a pump thread copies the bytes between the two pairs,
// optionally at the pace of a real line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

/// Time on a line of `baud` baud for one character (start, 8 data, stop
/// bits: 10 bits) and the silence that ends an RTU frame (3.5 characters).
struct LinePace {
  explicit LinePace(int baud) : character_ns(10'000'000'000LL / baud) {}
  long long character_ns;
  long long frame_gap_ns() const { return character_ns * 7 / 2; }
};

/// One chunk the pump carried: when it took the bytes off one end and when
/// it had handed the last of them to the other. What a test reads to tell a
/// line that lost an answer from a machine that delivered it late.
struct CarriedChunk {
  using Clock = std::chrono::steady_clock;
  bool to_unit = false;  // from the master's end to the unit's
  std::size_t bytes = 0;
  Clock::time_point taken;
  Clock::time_point delivered;
};

class VirtualCable {
 public:
  /// A new cable; `pace_baud` 0 copies bytes as fast as they come, any
  /// other value delivers each character 10/baud seconds after the last and
  /// starts every chunk (what one side wrote at once: a frame) no earlier
  /// than 3.5 character times after the line fell silent. Null on failure,
  /// with `error` set.
  static std::unique_ptr<VirtualCable> Open(int pace_baud, std::string& error);

  ~VirtualCable();
  VirtualCable(const VirtualCable&) = delete;
  VirtualCable& operator=(const VirtualCable&) = delete;

  const std::string& master_path() const { return master_end_.device; }
  const std::string& unit_path() const { return unit_end_.device; }

  /// Bytes carried so far in each direction.
  std::uint64_t bytes_to_unit() const { return to_unit_; }
  std::uint64_t bytes_to_master() const { return to_master_; }

  /// The last kKeptChunks chunks carried, oldest first.
  static constexpr std::size_t kKeptChunks = 1024;
  std::vector<CarriedChunk> carried() const;

 private:
  struct End {
    int controller = -1;  // the pseudo-terminal's controlling side, read and written by the pump
    int hold = -1;        // the device side, kept open so the pair never hangs up
    std::string device;   // the device side's path, for the user of this end
  };

  VirtualCable() = default;
  static bool OpenEnd(End& end, std::string& error);
  static void CloseEnd(End& end);
  void Pump();
  // Copies what `from` has to `to`; false when `from` has failed.
  bool Carry(End& from, End& to, std::atomic<std::uint64_t>& counter);
  void Deliver(int fd, const std::uint8_t* data, std::size_t length);

  End master_end_;
  End unit_end_;
  int wake_[2] = {-1, -1};
  int pace_baud_ = 0;
  long long line_free_at_ns_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> to_unit_{0};
  std::atomic<std::uint64_t> to_master_{0};
  mutable std::mutex carried_mutex_;
  std::deque<CarriedChunk> carried_;  // guarded by carried_mutex_
  std::thread pump_;
};

}  // namespace sim
