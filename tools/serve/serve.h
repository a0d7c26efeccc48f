// kp36ctl serve: the cabinet polled continuously and shown over HTTP, to a
// browser (a live page) and to a monitoring stack (Prometheus metrics).
#pragma once

#include <vector>

#include "tools/ctl_args.h"
#include "tools/ctl_settings.h"

namespace kp36ctl::serve {

extern const char* const kUsage;
extern const char* const kHelp;
/// The options of serve besides the common and connection ones.
const std::vector<OptionSpec>& Options();

/// Polls the line of `connection` and serves until SIGINT or SIGTERM; 0 then.
int Run(const Args& args, const Connection& connection);

}  // namespace kp36ctl::serve
