// The head of an HTTP/1.x request (request line and header lines) read
// strictly: what two readers could read differently (a reverse proxy in
// front and this server) is refused, not guessed at. No endpoint takes a
// body or query arguments: the arguments are dropped from the path.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "tools/serve/http_refusals.h"

namespace kp36ctl::serve {

/// `text` in ASCII lower case (header names and codings are case-blind).
std::string Lower(std::string text);

/// `text` without the spaces and tabs around it (optional white space).
std::string Trimmed(const std::string& text);

struct HeadLimits {
  std::size_t request_line_bytes = 8192;
  std::size_t header_bytes = 8192;  // all header lines together, their line ends included
  std::size_t header_lines = 100;
};

struct Request {
  std::string method;
  std::string path;  // without the query
  bool http10 = false;
  bool keep_alive = true;
  bool has_body = false;  // never read: the connection closes after the answer
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

  /// The value of header `name` (lower case), empty when absent.
  std::string Header(const std::string& name) const;
};

struct HeadVerdict {
  enum class Is { kIncomplete, kRequest, kRefused } is = Is::kIncomplete;
  std::size_t consumed = 0;  // kRequest: the bytes of the head
  int status = 0;            // kRefused: 400, 414 or 431
  Refusal kind = Refusal::kMalformed;
  std::string why;  // kRefused: the answer's one line
};

/// Reads the head at the start of `in` into `request`.
HeadVerdict ReadHead(const std::string& in, const HeadLimits& limits, Request& request);

}  // namespace kp36ctl::serve
