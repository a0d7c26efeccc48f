/*
 * Opens the socket in the order resolve, create, bind, listen, then reads back the port; a failure
 * closes the descriptor and returns -1.
 */
#include "tools/serve/listen_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kp36ctl::serve {

int ListenSocket(const std::string& host, int port, int& bound_port, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric only, so no name lookup can block; a host name fails here.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string where = host + ":" + std::to_string(port);
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    error = "cannot listen on " + where + ": not a numeric address";
    return -1;
  }
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int yes = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  const bool bound =
      fd >= 0 && bind(fd, found->ai_addr, found->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0;
  // Saved at once, since freeaddrinfo and close may change errno before the message is built.
  const int why = errno;
  freeaddrinfo(found);
  if (!bound) {
    if (fd >= 0) close(fd);
    error = "cannot listen on " + where + ": " + std::strerror(why);
    return -1;
  }
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // With port 0 the system picks the port, and it is known only from the bound socket.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  bound_port =
      ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return fd;
}

}  // namespace kp36ctl::serve
