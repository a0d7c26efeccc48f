// One command through the device's command entry, with every part of it
// taken from the fuzzer's input: the code, the input bytes and their length,
// the output buffer's length. Input and output live in heap buffers of
// exactly the lengths given, so any access past them is a sanitizer report.
// What the entry promises for each code is checked after the call.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include "device/kp36hw7260.h"

namespace fuzz {

/// What the bench host's own command handling answers a passed-on command.
inline constexpr int kHostResult = 7;

/// Runs one fuzzed command and checks its result. No exception may leave
/// the entry; running out of memory is the only one let through (and
/// ignored), since the entry makes no promise about it.
void RunFuzzedCommand(KP36HW7260& device, FuzzedDataProvider& input);

}  // namespace fuzz
