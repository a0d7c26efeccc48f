// Writes every byte of a frame to a serial line or a socket: a short write,
// an interrupted one and a full output buffer (non-blocking descriptors) are
// taken up again. Sends on a socket never raise SIGPIPE; a peer that closed
// shows as a failed write with errno EPIPE or ECONNRESET.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kp36 {

/// False with errno set when the line failed before every byte went out.
inline bool WriteAll(int fd, const std::vector<std::uint8_t>& bytes, bool socket) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = socket ? send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
                             : write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd out{fd, POLLOUT, 0};
      if (poll(&out, 1, 1000) > 0) continue;
    }
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace kp36
