// What the data endpoints answer in each state of the data, apart from the
// HTTP library: status, headers and body from a snapshot.
//
//   /api/state      always 200 (the page shows every state from it)
//   /metrics        always 200 (the link's families say what the data are worth)
//   /document.json  200 while the last round is younger than 61 s, else 503
//   /alarms         with a one-line reason (none yet, or stale since when)
//   /healthz        200 while the last round is younger than 61 s, else 503
//                   (a unit's readiness, at /unit/NAME/healthz; serve's own
//                   /healthz is its liveness: site.h)
//
// Every answer carries Cache-Control: no-store and Kp36-Data-State (no_data,
// fresh, trouble, stale); those that carry the round's data, and their 503s
// once a round has completed, carry Last-Modified: the round's completion.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tools/serve/serve_state.h"

namespace kp36ctl::serve {

struct Reply {
  int status = 200;
  std::string type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  /// The value of header `name`, empty when absent.
  std::string Header(const std::string& name) const;
};

inline constexpr const char* kTextType = "text/plain; charset=utf-8";
inline constexpr const char* kJsonType = "application/json; charset=utf-8";
inline constexpr const char* kHtmlType = "text/html; charset=utf-8";
inline constexpr const char* kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

/// A plain-text answer of one line (a line break added), with no headers.
Reply PlainReply(int status, const std::string& line);

/// The data endpoints' paths, in the order above.
const std::vector<std::string>& DataPaths();

/// The answer to GET `path` (one of DataPaths()). `document` is the 801 text
/// of the snapshot's round for /document.json (rendered on demand, so not
/// read from the round here), null when there is none.
Reply Respond(const std::string& path, const Snapshot& snapshot,
              const std::string* document = nullptr);

/// Whether an Accept-Encoding header value takes gzip: "gzip" (or
/// "x-gzip") or "*" with a weight above 0, gzip not refused by name.
bool AcceptsGzip(const std::string& accept_encoding);

/// The answer as it goes to a client whose request said `accept_encoding`:
/// a metrics exposition is gzip-compressed when the client takes gzip
/// (Content-Encoding: gzip), and says Vary: Accept-Encoding either way.
/// Other answers are left as they are.
Reply Encoded(Reply reply, const std::string& accept_encoding);

/// `text` in the gzip format (RFC 1952), at zlib's default level.
std::string Gzip(const std::string& text);

/// Wall-clock seconds since the epoch as UTC text in strftime `format`
/// (whole seconds).
std::string UtcText(double unix_time, const char* format);

/// An HTTP date (RFC 9110 IMF-fixdate) of wall-clock seconds since the epoch.
std::string HttpDate(double unix_time);

}  // namespace kp36ctl::serve
