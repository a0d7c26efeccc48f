#include "tools/serve/http_server.h"

#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "tools/serve/endpoints.h"

namespace kp36ctl::serve {

namespace {

// How often requests that wait for a document look again: a waiting
// request is suspended, so it holds none of the front threads meanwhile.
constexpr auto kLookAgainEvery = std::chrono::milliseconds(50);
// How long a stopping server lets the answers of resumed requests go out.
constexpr auto kDrainAtMost = std::chrono::seconds(2);

int Queue(MHD_Connection* connection, const Reply& reply) {
  MHD_Response* response = MHD_create_response_from_buffer(
      reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  for (const auto& [name, value] : reply.headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  if (!reply.type.empty()) MHD_add_response_header(response, "Content-Type", reply.type.c_str());
  const MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned int>(reply.status), response);
  MHD_destroy_response(response);
  return queued;
}

// The request's header lines and their bytes ("Name: value\r\n" each).
struct HeaderSize {
  unsigned lines = 0;
  std::size_t bytes = 0;
};

MHD_Result CountHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* size = static_cast<HeaderSize*>(cls);
  ++size->lines;
  size->bytes += std::strlen(key) + (value != nullptr ? std::strlen(value) : 0) + 4;
  return MHD_YES;
}

// The library's entry: first when a request's headers are in, then for
// each piece of its body and once at its end. A request refused for a limit
// or its method is answered on the first call, so that the library closes
// the connection without reading a body; a GET or HEAD at its end, so that
// the connection stays open for the next (pipelined) request.
MHD_Result Answer(void* self, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, std::size_t* upload_size, void** context) {
  auto* server = static_cast<HttpServer*>(self);
  if (*context == nullptr) {
    *context = self;
    const int refused = server->Refuse(connection, url, method);
    if (refused != -1) return refused == MHD_YES ? MHD_YES : MHD_NO;
    return MHD_YES;
  }
  if (*upload_size != 0) {
    *upload_size = 0;  // no endpoint takes a body
    return MHD_YES;
  }
  return server->Route(connection, url) == MHD_YES ? MHD_YES : MHD_NO;
}

MHD_Result AdmitConnection(void* self, const sockaddr*, socklen_t) {
  return static_cast<HttpServer*>(self)->Admit() ? MHD_YES : MHD_NO;
}

void ConnectionChanged(void* self, MHD_Connection* connection, void**,
                       MHD_ConnectionNotificationCode code) {
  auto* server = static_cast<HttpServer*>(self);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) server->Opened();
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) server->Closed(connection);
}

void LibraryMessage(void* self, const char* format, va_list arguments) {
  char text[256];
  std::vsnprintf(text, sizeof text, format, arguments);
  static_cast<HttpServer*>(self)->Note(text);
}

}  // namespace

bool ParseListen(const std::string& text, std::string& host, int& port) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  host = text.substr(0, colon);
  if (host.front() == '[') {
    if (host.back() != ']' || host.size() < 3) return false;
    host = host.substr(1, host.size() - 2);
  }
  const std::string digits = text.substr(colon + 1);
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  port = std::stoi(digits);
  return port <= 65535;
}

HttpServer::HttpServer(const Site& site, HttpLimits limits) : site_(site), limits_(limits) {}

HttpServer::~HttpServer() {
  Stop();
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
  if (listener_ >= 0) close(listener_);
}

bool HttpServer::Bind(const std::string& host, int port, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string where = host + ":" + std::to_string(port);
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    error = "cannot listen on " + where + ": not a numeric address";
    return false;
  }
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  const bool bound =
      fd >= 0 && bind(fd, found->ai_addr, found->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0;
  const int why = errno;
  freeaddrinfo(found);
  if (!bound) {
    if (fd >= 0) close(fd);
    error = "cannot listen on " + where + ": " + std::strerror(why);
    return false;
  }
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  listener_ = fd;
  return true;
}

void HttpServer::Run() {
  // The pool holds the request line, the headers and the answer's headers;
  // what does not fit is refused by the library (414, 431).
  const std::size_t memory = limits_.request_line_bytes + limits_.header_bytes + 8192;
  // The library's own total limit stops accepting (connections would wait
  // in the listen queue); it is set above ours, which closes them at once.
  const unsigned library_limit = limits_.connections + 64;
  daemon_ = MHD_start_daemon(
      MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG, 0,
      &AdmitConnection, this, &Answer, this, MHD_OPTION_NOTIFY_CONNECTION, &ConnectionChanged, this,
      MHD_OPTION_EXTERNAL_LOGGER, &LibraryMessage, this, MHD_OPTION_LISTEN_SOCKET, listener_,
      MHD_OPTION_THREAD_POOL_SIZE, limits_.threads, MHD_OPTION_CONNECTION_LIMIT, library_limit,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits_.per_client, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      memory, MHD_OPTION_CONNECTION_TIMEOUT, limits_.idle_seconds, MHD_OPTION_END);
  if (daemon_ == nullptr) return;
  running_ = true;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      // Idle while no request waits: a suspended one wakes this loop.
      stopped_.wait(lock, [this] { return stop_ || Waiting() > 0; });
      stopped_.wait_for(lock, kLookAgainEvery, [this] { return stop_; });
      ResumeWaiting(false);
    }
  }
  // The library must have no suspended connection when it stops: every
  // waiting request is answered now, with what there is.
  ResumeWaiting(true);
  const auto give_up = std::chrono::steady_clock::now() + kDrainAtMost;
  while (Waiting() > 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(kLookAgainEvery / 5);
  }
  running_ = false;
}

bool HttpServer::Suspend(MHD_Connection* connection, Clock::time_point until) {
  {
    std::lock_guard<std::mutex> lock(waiting_mutex_);
    if (draining_) return false;
    waiting_[connection] = until;
    MHD_suspend_connection(connection);
    suspended_.push_back(connection);
  }
  // Taken once, so that the loop either waits already or sees the request.
  { const std::lock_guard<std::mutex> lock(mutex_); }
  stopped_.notify_all();
  return true;
}

void HttpServer::ResumeWaiting(bool draining) {
  std::lock_guard<std::mutex> lock(waiting_mutex_);
  if (draining) draining_ = true;
  for (MHD_Connection* connection : suspended_) MHD_resume_connection(connection);
  suspended_.clear();
}

std::size_t HttpServer::Waiting() {
  std::lock_guard<std::mutex> lock(waiting_mutex_);
  return waiting_.size();
}

void HttpServer::Closed(MHD_Connection* connection) {
  --open_;
  std::lock_guard<std::mutex> lock(waiting_mutex_);
  waiting_.erase(connection);
}

void HttpServer::Note(const char* message) {
  // Counted for the log's summary; the library's other messages (clients
  // that vanish mid-request and the like) are no news for an operator.
  if (std::strstr(message, "connection limit") != nullptr) ++connections_refused_;
}

bool HttpServer::Admit() {
  if (open_ < static_cast<long>(limits_.connections)) return true;
  ++connections_refused_;
  return false;
}

void HttpServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  stopped_.notify_all();
}

int HttpServer::Refuse(MHD_Connection* connection, const std::string& url,
                       const std::string& method) {
  HeaderSize headers;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &CountHeader, &headers);
  if (url.size() + method.size() + 11 > limits_.request_line_bytes) {
    ++refused_;
    return Queue(connection, PlainReply(414, "request line too long"));
  }
  if (headers.lines > limits_.header_lines || headers.bytes > limits_.header_bytes) {
    ++refused_;
    return Queue(connection, PlainReply(431, "too many or too long header lines"));
  }
  if (method == "GET" || method == "HEAD") return -1;
  if (!site_.Knows(url)) return Queue(connection, PlainReply(404, "404"));
  Reply reply = PlainReply(405, "method not allowed");
  reply.headers.emplace_back("Allow", "GET, HEAD");
  return Queue(connection, reply);
}

// A request whose answer needs a document still to be rendered is
// suspended and looked at again every kLookAgainEvery, until the document
// is there or the wait is over: the front threads go on answering the
// other requests meanwhile.
int HttpServer::Route(MHD_Connection* connection, const std::string& url) {
  Clock::time_point until = Clock::now() + kDocumentWait;
  {
    std::lock_guard<std::mutex> lock(waiting_mutex_);
    const auto found = waiting_.find(connection);
    if (found != waiting_.end()) until = found->second;
    if (draining_) until = Clock::time_point::min();
  }
  std::optional<Reply> reply = site_.Respond(url, until);
  if (!reply && Suspend(connection, until)) return MHD_YES;
  if (!reply) reply = site_.Respond(url, Clock::time_point::min());
  {
    std::lock_guard<std::mutex> lock(waiting_mutex_);
    waiting_.erase(connection);
  }
  return Queue(connection, *reply);
}

}  // namespace kp36ctl::serve
