/*
 * Passes finished rounds from the polling thread to readers by an atomic pointer swap, and passes
 * writes the other way through a queue under a mutex. Queue raises waiting_ and calls
 * write_queued_; CarryOutWrites then empties the queue, stores each sent or expired write's
 * outcome, sets done and calls write_done_. Both callbacks run with the mutex released.
 */
#include "tools/serve/line_share.h"

#include <algorithm>

#include "unit/record_access.h"

namespace kp36ctl::serve {

LineShare::LineShare(const std::vector<int>& slaves, Clock now) : now_(std::move(now)) {
  for (const int slave : slaves) slots_.push_back({slave, 0, nullptr});
}

const LineShare::UnitSlot* LineShare::Slot(int slave) const {
  for (const UnitSlot& slot : slots_) {
    if (slot.slave == slave) return &slot;
  }
  return nullptr;
}

void LineShare::RoundCompleted(int slave, const std::vector<std::uint8_t>& record) {
  const auto slot = std::find_if(slots_.begin(), slots_.end(),
                                 [slave](const UnitSlot& unit) { return unit.slave == slave; });
  // An unknown unit or a short record changes nothing: the earlier round stays published and its
  // count does not move.
  if (slot == slots_.end() || record.size() < kp36::kPolledEnd) return;
  auto registers = std::make_shared<RoundRegisters>();
  registers->round = ++slot->rounds;
  registers->completed_at = now_();
  for (int i = 0; i < kPolledRegisters; ++i) {
    registers->words[static_cast<std::size_t>(i)] =
        kp36::ReadWord(record.data() + kp36::kPolledBegin + 2 * static_cast<std::size_t>(i));
  }
  std::atomic_store(&slot->last, std::shared_ptr<const RoundRegisters>(std::move(registers)));
}

std::shared_ptr<const RoundRegisters> LineShare::Last(int slave) const {
  const UnitSlot* slot = Slot(slave);
  return slot == nullptr ? nullptr : std::atomic_load(&slot->last);
}

bool LineShare::Queue(const std::shared_ptr<PendingWrite>& write) {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (queue_.size() >= kMostQueuedWrites) return false;
    queue_.push_back(write);
    waiting_ = true;
  }
  if (write_queued_) write_queued_();
  return true;
}

void LineShare::CarryOutWrites(const std::function<WriteOutcome(const LineWrite&)>& line) {
  for (;;) {
    std::shared_ptr<PendingWrite> next;
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      if (queue_.empty()) {
        // Cleared under the mutex that Queue sets it under, so it cannot end false while a write
        // is queued.
        waiting_ = false;
        return;
      }
      next = queue_.front();
      queue_.pop_front();
    }
    const bool expired = now_() - next->queued > kWriteWait;
    if (next->abandoned) continue;  // nobody waits for its answer: never sent
    next->outcome = expired ? WriteOutcome::kNoEcho : line(next->write);
    // Stored after outcome with release order, so a reader that loads done with acquire order sees
    // the outcome.
    next->done.store(true, std::memory_order_release);
    if (write_done_) write_done_();
  }
}

}  // namespace kp36ctl::serve
