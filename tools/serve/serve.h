// kp36ctl serve: the cabinet polled continuously and shown over HTTP, to a
// browser (a live page) and to a monitoring stack (Prometheus metrics).
#pragma once

#include <vector>

#include "host/json.h"
#include "tools/ctl_args.h"

namespace kp36ctl::serve {

extern const char* const kUsage;
extern const char* const kHelp;
/// The options of serve besides the common and connection ones.
const std::vector<OptionSpec>& Options();

/// Polls with the device `settings` (already checked) and serves until
/// SIGINT or SIGTERM; 0 then.
int Run(const Args& args, const Json::Value& settings);

}  // namespace kp36ctl::serve
