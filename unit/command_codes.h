// The command codes the device handles itself; every other code is a status
// query that the host answers too.
#pragma once

#include "acquisition/read_windows.h"

namespace kp36 {

enum CommandCode : int {
  kWriteOne = kWriteOneEchoStep,    // words: register, value
  kWriteMany = kWriteManyEchoStep,  // words: start register, values...
  kSignalCommand = 310,             // JSON text, checked, then passed on
  kModeSignalCommand = 320,         // JSON text, checked unless in alarm mode 1
  kDocumentText = 801,              // the data document as JSON text
  kDocumentAddress = 803,           // the address of the data document
};

}  // namespace kp36
