// A listening TCP socket on a numeric address, for serve's fronts.
#pragma once

#include <string>

namespace kp36ctl::serve {

/// A non-blocking socket listening on numeric `host` (IPv4 or IPv6) at
/// `port` (0: a free one, then told in `bound_port`); -1 with `error` set.
/// Non-blocking: the fronts accept until none is left, then go back to
/// their loops.
int ListenSocket(const std::string& host, int port, int& bound_port, std::string& error);

}  // namespace kp36ctl::serve
