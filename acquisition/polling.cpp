// The polling round and the write echo: what each answer of the unit means
// is decided by the step alone.
//
// A round is assembled apart from the record and becomes the record only
// with its last answer, just before the round completes. So the record, and
// with it the document, the alarm pass and every forwarded or stored copy,
// always holds one whole round of the unit: a round under way, abandoned or
// restarted, a command between two answers or a cached record loaded
// meanwhile never mixes into it.
#include <cstring>

#include "device/kp36hw7260.h"
#include "unit/command_codes.h"
#include "unit/read_windows.h"

int KP36HW7260::RefreshStatus() {
  SMDSPDevice::RefreshStatus();
  step_ = kp36::kFirstReadStep;
  round_open_ = true;
  const kp36::ReadWindow& first = kp36::WindowOfStep(step_);
  modbus_read_registers(first.first_register, first.count);
  return 1;
}

// The arguments are not used: the response words are the host's tab_reg_,
// which always holds at least the count requested (zero beyond the answer).
int KP36HW7260::process_payload(SPModbus::tab_type /*words*/, unsigned int /*count*/) {
  if (kp36::IsReadStep(step_)) {
    const kp36::ReadWindow& answered = kp36::WindowOfStep(step_);
    auto* round = reinterpret_cast<unsigned char*>(&round_under_way_);
    std::memcpy(round + answered.record_offset, tab_reg_, answered.record_bytes());
    if (step_ == kp36::kLastReadStep) {
      if (round_open_) {
        // Steps only rise one by one from the first read, so every window
        // of the map has been answered in this round.
        std::memcpy(record_bytes() + kp36::kPolledBegin, round + kp36::kPolledBegin,
                    kp36::kPolledEnd - kp36::kPolledBegin);
      } else {
        // No round under way (the step stayed at the last read after the
        // round, or a cached record came since): the answer is its own
        // register only.
        std::memcpy(record_bytes() + answered.record_offset, tab_reg_, answered.record_bytes());
      }
      round_open_ = false;
      RoundDone();  // the step stays at the last read until the next round
      return 0;
    }
    ++step_;
    const kp36::ReadWindow& next = kp36::WindowOfStep(step_);
    modbus_read_registers(next.first_register, next.count);
    return 1;
  }
  if (step_ == kp36::kWriteOneEchoStep) {
    write_status_ =
        (tab_reg_[0] == write_expect_) ? kp36::kWriteEchoMatched : kp36::kWriteEchoDiffered;
    Reset();
    return 0;
  }
  if (step_ == kp36::kWriteManyEchoStep) {
    const bool echoed = tab_reg_[0] == kp36::kWriteManyEchoFunction && tab_reg_[1] == write_expect_;
    write_status_ = echoed ? kp36::kWriteEchoMatched : kp36::kWriteEchoDiffered;
    Reset();
    return 0;
  }
  return 1;  // no answer awaited at this step (also after a passed-on command)
}

int KP36HW7260::on_error() {
  const bool writing = step_ == kp36::kWriteOneEchoStep || step_ == kp36::kWriteManyEchoStep;
  if (writing && write_status_ == kp36::kWriteUnderWay) write_status_ = kp36::kWriteEchoDiffered;
  return SPModbus::on_error();
}
