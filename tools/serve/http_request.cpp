/*
 * Checks and splits the head of a request from the bytes a connection has buffered so far.
 * ReadHead finds the head's end, has Incomplete apply the size limits, then hands the request line
 * to RequestLine and the collected headers to Framing. No parsing state is kept between calls: the
 * caller passes the buffer again as it grows, and erases the consumed bytes after each request. In
 * the helpers a default verdict, kIncomplete, means "no objection"; only ReadHead turns it into
 * kRequest.
 */
#include "tools/serve/http_request.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace kp36ctl::serve {
namespace {

constexpr const char* kLineEnd = "\r\n";
// Must stay the length of kLineEnd; the offsets below are all built on it.
constexpr std::size_t kLineEndBytes = 2;

HeadVerdict Refused(int status, Refusal kind, const std::string& why) {
  HeadVerdict verdict;
  verdict.is = HeadVerdict::Is::kRefused;
  verdict.status = status;
  verdict.kind = kind;
  verdict.why = why;
  return verdict;
}

HeadVerdict Malformed(const std::string& why) { return Refused(400, Refusal::kMalformed, why); }

// A control byte (a bare CR or LF among them, and NUL); a tab is allowed in values.
bool HasControl(const std::string& text, std::size_t from, std::size_t to, bool tab_allowed) {
  for (std::size_t i = from; i < to; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && !(tab_allowed && c == '\t')) || c == 0x7f) return true;
  }
  return false;
}

// The characters of a method or a header name (RFC 9110 token).
bool IsToken(const std::string& text) {
  static const std::string kSpecials = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kSpecials.find(c) != std::string::npos;
  });
}

// Whether the comma-separated `list` holds `word` (lower case).
bool HasWord(const std::string& list, const std::string& word) {
  // Commas on both sides make the search match whole words only: "Keep-Alive, Upgrade" becomes
  // ",keep-alive,upgrade,", and "close" is not found in "closed".
  std::string words = ",";
  for (const char c : Lower(list)) {
    if (c != ' ' && c != '\t') words += c;
  }
  return (words + ",").find("," + word + ",") != std::string::npos;
}

// The limits and the bytes of a head not yet whole.
// `in` up to `stop`: the head's end when it is whole (pipelined requests may follow).
HeadVerdict Incomplete(const std::string& whole, std::size_t start, std::size_t stop,
                       const HeadLimits& limits) {
  // Cutting at `stop` keeps pipelined requests behind a whole head from counting towards this
  // one's limits.
  const std::string in = whole.substr(0, stop);
  const std::size_t line_end = in.find(kLineEnd, start);
  // Without a line end, what has arrived so far is measured, so an endless request line is refused
  // without waiting for its end. A line of exactly the limit still passes.
  const std::size_t line_bytes = (line_end == std::string::npos ? in.size() : line_end) - start;
  if (line_bytes > limits.request_line_bytes) {
    return Refused(414, Refusal::kRequestLine, "request line too long");
  }
  const std::size_t end = line_end == std::string::npos ? in.size() : line_end;
  if (HasControl(in, start, end, false)) return Malformed("a control byte in the request line");
  if (line_end == std::string::npos) return {};
  std::size_t lines = 0;
  // Counts the line ends after the request line, one per header line. `stop` leaves out the blank
  // line, so "GET / HTTP/1.1", "Host: a" and a blank line give 1 line and 25 - 14 - 2 = 9 header
  // bytes.
  for (std::size_t at = in.find(kLineEnd, line_end + kLineEndBytes); at != std::string::npos;
       at = in.find(kLineEnd, at + kLineEndBytes)) {
    ++lines;
  }
  if (in.size() - line_end - kLineEndBytes > limits.header_bytes || lines > limits.header_lines) {
    return Refused(431, Refusal::kHeaders, "too many or too long header lines");
  }
  return {};
}

// "GET /path?query HTTP/1.1"
HeadVerdict RequestLine(const std::string& line, Request& request) {
  const std::size_t first = line.find(' ');
  // Exactly two spaces are required, so a doubled space or a space inside the target is refused
  // rather than split by guesswork.
  const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
  if (second == std::string::npos || line.find(' ', second + 1) != std::string::npos) {
    return Malformed("not a request line");
  }
  request.method = line.substr(0, first);
  const std::string target = line.substr(first + 1, second - first - 1);
  const std::string version = line.substr(second + 1);
  if (!IsToken(request.method)) return Malformed("not a method");
  if (target.empty() || target.front() != '/') return Malformed("not a path");
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return Malformed("not HTTP/1.0 or 1.1");
  request.http10 = version == "HTTP/1.0";
  // With no "?" or "#" the search gives npos and substr keeps the whole target; "/metrics?x=1"
  // becomes "/metrics".
  request.path = target.substr(0, target.find_first_of("?#"));
  return {};
}

// What the header lines say about the request's framing and connection.
HeadVerdict Framing(Request& request) {
  std::set<std::string> lengths;
  int hosts = 0;
  bool chunked_or_other = false;
  for (const auto& [name, value] : request.headers) {
    if (name == "content-length") {
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
        return Malformed("Content-Length is not a number");
      }
      // Leading zeros are dropped but the last digit is kept: "007" becomes "7" and "000" becomes
      // "0". Repeated headers with equal values thus fall together in the set, and since the
      // number stays text, a very long one cannot overflow. The empty check above keeps size() - 1
      // from wrapping.
      lengths.insert(value.substr(std::min(value.find_first_not_of('0'), value.size() - 1)));
    }
    hosts += name == "host";
    chunked_or_other = chunked_or_other || name == "transfer-encoding";
  }
  if (lengths.size() > 1) return Malformed("two different Content-Length");
  // The two headers give rival ways to find the body's end, so a proxy and this server could
  // disagree on where the next request starts.
  if (!lengths.empty() && chunked_or_other) {
    return Malformed("Content-Length with Transfer-Encoding");
  }
  if (hosts > 1) return Malformed("two Host header lines");
  if (hosts == 0 && !request.http10) return Malformed("HTTP/1.1 without Host");
  // Comparing with "0" is enough because the zeros were stripped above. Any Transfer-Encoding
  // counts as a body, whatever its value.
  request.has_body = chunked_or_other || (!lengths.empty() && *lengths.begin() != "0");
  const std::string connection = request.Header("connection");
  // The default depends on the version: HTTP/1.0 closes unless asked to keep the connection,
  // HTTP/1.1 keeps it unless told to close.
  request.keep_alive =
      request.http10 ? HasWord(connection, "keep-alive") : !HasWord(connection, "close");
  return {};
}

}  // namespace

std::string Request::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return "";
}

// `request` is left untouched while the head is incomplete, and may be partly filled after a
// refusal, so use it only on kRequest.
HeadVerdict ReadHead(const std::string& in, const HeadLimits& limits, Request& request) {
  // Empty lines before a request line are skipped (a client's stray line end).
  std::size_t start = 0;
  while (in.compare(start, kLineEndBytes, kLineEnd) == 0) start += kLineEndBytes;
  const std::size_t head_end = in.find("\r\n\r\n", start);
  // Keeps the last header's line end and drops the blank line's, so each header line in the range
  // ends the same way.
  const std::size_t stop = head_end == std::string::npos ? in.size() : head_end + kLineEndBytes;
  const HeadVerdict partial = Incomplete(in, start, stop, limits);
  if (partial.is == HeadVerdict::Is::kRefused || head_end == std::string::npos) return partial;

  request = Request();
  const std::size_t line_end = in.find(kLineEnd, start);
  HeadVerdict verdict = RequestLine(in.substr(start, line_end - start), request);
  if (verdict.is == HeadVerdict::Is::kRefused) return verdict;
  // With no header lines `at` already equals the bound and the loop is skipped. Otherwise the
  // search for a line end always succeeds, since the head's own end is still ahead.
  for (std::size_t at = line_end + kLineEndBytes; at < head_end + kLineEndBytes;) {
    const std::size_t end = in.find(kLineEnd, at);
    if (HasControl(in, at, end, true)) return Malformed("a control byte in a header line");
    const std::string line = in.substr(at, end - at);
    at = end + kLineEndBytes;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) return Malformed("a header line without a colon");
    std::string name = line.substr(0, colon);
    // Also refuses a space before the colon, as in "Host : a", which some readers would accept as
    // Host.
    if (!IsToken(name)) return Malformed("not a header name (or a folded line)");
    request.headers.emplace_back(Lower(name), Trimmed(line.substr(colon + 1)));
  }
  verdict = Framing(request);
  if (verdict.is == HeadVerdict::Is::kRefused) return verdict;
  verdict.is = HeadVerdict::Is::kRequest;
  // Counted from the start of `in`, so skipped empty lines are consumed too, as is the closing
  // blank line.
  verdict.consumed = head_end + 2 * kLineEndBytes;
  return verdict;
}

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which bytes above 0x7f can be as plain char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  // Blank or empty text ends here, so the backward search below always finds a character.
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace kp36ctl::serve
