// The seam through which tests and fuzz targets read and set a device's
// write state and round under way, which are the polling round's own. The
// plug-in itself never includes this header.
#pragma once

#include "device/kp36hw7260.h"
#include "unit/kp36hw7260_data.h"

namespace kp36::testing {

struct DeviceSeam {
  /// The last write's status: -1 under way, 1 echo matched, 3 echo differed.
  static int& WriteStatus(KP36HW7260& device) { return device.write_status_; }
  static int WriteStatus(const KP36HW7260& device) { return device.write_status_; }
  /// What the echo of the last write must show: the value written or the register count.
  static int& WriteExpect(KP36HW7260& device) { return device.write_expect_; }
  static int WriteExpect(const KP36HW7260& device) { return device.write_expect_; }
  static const KP36HW7260_Data_t& RoundUnderWay(const KP36HW7260& device) {
    return device.round_under_way_;
  }
};

}  // namespace kp36::testing
