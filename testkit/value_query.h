// A device's answer to a value query: it never returns a value, so the
// answer is the text of the std::out_of_range it throws.
#pragma once

#include <stdexcept>
#include <string>

#include "host/vdevice_interface.h"

namespace kp36::testing {

inline std::string ValueQueryText(const VDeviceInterface& device) {
  try {
    device.Get_Value(0, "A路进线-频率");
  } catch (const std::out_of_range& e) {
    return e.what();
  }
  return "(a value)";
}

}  // namespace kp36::testing
