// The command codes the device handles itself; every other code is a status
// query that the host answers too. A write command also names the polling
// step that awaits its echo, and leaves its outcome in the write status.
#pragma once

#include "unit/modbus.h"

namespace kp36 {

// Steps outside the round. A write command sets the step to its own code;
// the echo of the write is the answer awaited there.
inline constexpr int kWriteOneEchoStep = 206;   // one register written
inline constexpr int kWriteManyEchoStep = 210;  // several registers written
// The echo of a multiple-register write carries the function code in its first word.
inline constexpr int kWriteManyEchoFunction = modbus::kWriteMultipleRegisters;

enum CommandCode : int {
  kWriteOne = kWriteOneEchoStep,    // words: register, value
  kWriteMany = kWriteManyEchoStep,  // words: start register, values...
  kSignalCommand = 310,             // JSON text, checked, then passed on
  kModeSignalCommand = 320,         // JSON text, checked unless in alarm mode 1
  kDocumentText = 801,              // the data document as JSON text
  kDocumentAddress = 803,           // the address of the data document
};

// write_status_: from the write until its echo, and after the echo.
inline constexpr int kWriteUnderWay = -1;
inline constexpr int kWriteEchoMatched = 1;
inline constexpr int kWriteEchoDiffered = 3;

static_assert(kWriteManyEchoFunction == 16);

}  // namespace kp36
