// A listening TCP socket on a numeric address, for serve's fronts.
#pragma once

#include <string>

namespace kp36ctl::serve {

/// A socket listening on numeric `host` (IPv4 or IPv6) at `port` (0: a free
/// one, then told in `bound_port`); -1 with `error` set.
int ListenSocket(const std::string& host, int port, int& bound_port, std::string& error);

}  // namespace kp36ctl::serve
