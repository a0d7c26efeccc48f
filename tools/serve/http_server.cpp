#include "tools/serve/http_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "tools/serve/metrics.h"
#include "tools/serve/page_state.h"

namespace kp36ctl::serve {

extern const char* const kPage;  // tools/serve/page.html, built in

namespace {

const char* const kExpositionType = "text/plain; version=0.0.4; charset=utf-8";
const char* const kJsonType = "application/json; charset=utf-8";
// How long a request for the document waits for the polling thread to
// render it: it does so after the answer under way, or at once between rounds.
constexpr double kDocumentWaitSeconds = 10;
const char* const kTextType = "text/plain; charset=utf-8";

const std::set<std::string>& Paths() {
  static const std::set<std::string> paths = {"/",       "/api/state", "/metrics", "/document.json",
                                              "/alarms", "/healthz"};
  return paths;
}

void NoRound(httplib::Response& response) {
  response.status = 503;
  response.set_content("no polling round has completed yet\n", kTextType);
}

// The last round's text, or 503 while there is none.
template <typename Field>
void ServeRoundText(const ServeState& state, httplib::Response& response, Field field) {
  const Snapshot snapshot = state.Take();
  if (!snapshot.round) return NoRound(response);
  const std::string& text = field(*snapshot.round);
  if (text.empty()) return NoRound(response);
  response.set_header("Cache-Control", "no-store");
  response.set_content(text, kJsonType);
}

void Health(const ServeState& state, httplib::Response& response) {
  const Snapshot snapshot = state.Take();
  char text[160];
  if (!snapshot.round) {
    std::snprintf(text, sizeof text, "no round completed yet (%ld abandoned)\n",
                  snapshot.link.abandoned);
  } else {
    std::snprintf(text, sizeof text, "%s: last completed round %.1f s ago\n",
                  snapshot.Fresh() ? "ok" : "stale", snapshot.Age());
  }
  response.status = snapshot.Fresh() ? 200 : 503;
  response.set_header("Cache-Control", "no-store");
  response.set_content(text, kTextType);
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

HttpServer::HttpServer(const ServeState& state)
    : state_(state), server_(std::make_unique<httplib::Server>()) {
  server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  server_->set_read_timeout(kReadTimeoutSeconds, 0);
  server_->set_write_timeout(kWriteTimeoutSeconds, 0);
  server_->set_keep_alive_timeout(kReadTimeoutSeconds);
  server_->set_payload_max_length(kMaxBody);
  // An answer leaves in more than one write (head, then body): without
  // this, a small one on a kept-alive connection waits for the client's
  // delayed acknowledgement of the head (tens of milliseconds).
  server_->set_tcp_nodelay(true);
  Route();
}

HttpServer::~HttpServer() = default;

void HttpServer::Route() {
  // Known paths take GET and HEAD only; the library answers 404 for the rest.
  server_->set_pre_routing_handler([](const httplib::Request& request,
                                      httplib::Response& response) {
    if (request.method == "GET" || request.method == "HEAD" || Paths().count(request.path) == 0) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    response.status = 405;
    response.set_header("Allow", "GET, HEAD");
    response.set_content("method not allowed\n", kTextType);
    return httplib::Server::HandlerResponse::Handled;
  });
  server_->set_error_handler([](const httplib::Request&, httplib::Response& response) {
    if (!response.body.empty()) return;
    response.set_content(std::to_string(response.status) + "\n", kTextType);
  });
  server_->Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(kPage, "text/html; charset=utf-8");
  });
  server_->Get("/api/state", [this](const httplib::Request&, httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    response.set_content(StateJson(state_.Take()), kJsonType);
  });
  server_->Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(Exposition(state_.Take()), kExpositionType);
  });
  server_->Get("/document.json", [this](const httplib::Request&, httplib::Response& response) {
    const Snapshot snapshot = state_.Take();
    if (!snapshot.round) return NoRound(response);
    const std::shared_ptr<const std::string> text =
        state_.Document(snapshot.round, kDocumentWaitSeconds);
    if (!text || text->empty()) return NoRound(response);
    response.set_header("Cache-Control", "no-store");
    response.set_content(*text, kJsonType);
  });
  server_->Get("/alarms", [this](const httplib::Request&, httplib::Response& response) {
    ServeRoundText(state_, response,
                   [](const Round& round) -> const std::string& { return round.alarms_json; });
  });
  server_->Get("/healthz", [this](const httplib::Request&, httplib::Response& response) {
    Health(state_, response);
  });
}

bool HttpServer::Bind(const std::string& host, int port, std::string& error) {
  if (host.find(':') != std::string::npos) server_->set_address_family(AF_INET6);
  errno = 0;
  if (port == 0) {
    port_ = server_->bind_to_any_port(host);
  } else {
    port_ = server_->bind_to_port(host, port) ? port : -1;
  }
  if (port_ > 0) return true;
  error = "cannot listen on " + host + ":" + std::to_string(port) +
          (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
  return false;
}

void HttpServer::Run() { server_->listen_after_bind(); }

bool HttpServer::running() const { return server_->is_running(); }

void HttpServer::Stop() { server_->stop(); }

}  // namespace kp36ctl::serve
