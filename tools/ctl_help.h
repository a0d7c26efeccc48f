// kp36ctl's help texts.
#pragma once

namespace kp36ctl {

/// A subcommand's usage line and the help text before its options.
struct CommandHelp {
  const char* usage;
  const char* help;
};

extern const CommandHelp kDemoHelp;
extern const CommandHelp kPollHelp;
extern const CommandHelp kReadHelp;
extern const CommandHelp kWriteHelp;
extern const CommandHelp kSimulateHelp;
extern const CommandHelp kDecodeHelp;
extern const CommandHelp kAlarmsHelp;

// The options of the connection, of fault injection and of every subcommand.
extern const char* const kConnectionHelp;
extern const char* const kFaultHelp;
extern const char* const kCommonHelp;

}  // namespace kp36ctl
