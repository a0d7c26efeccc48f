/*
 * Turns a snapshot of the polled data into the reply for a path, then fits that reply to the
 * client. Respond picks the branch; the data branches start from Base, which puts on the shared
 * headers, and either fill in a type and body or let Text turn the reply into one plain line.
 * Encoded is a separate, later step, since text can no longer be appended to a body once it is
 * compressed. Nothing but constant tables is kept between calls, so each answer follows from the
 * arguments and the snapshot alone.
 */
#include "tools/serve/endpoints.h"

#include <time.h>
#include <zlib.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "tools/serve/http_request.h"
#include "tools/serve/metrics.h"
#include "tools/serve/page_state.h"

namespace kp36ctl::serve {
namespace {

// "2026-12-18 12:02:02 UTC"
std::string ClockText(double unix_time) { return UtcText(unix_time, "%Y-%m-%d %H:%M:%S UTC"); }

Reply Base(const Snapshot& snapshot, bool with_time) {
  Reply reply;
  reply.headers.emplace_back("Cache-Control", "no-store");
  reply.headers.emplace_back("Kp36-Data-State", DataStateName(snapshot.State()));
  if (with_time && snapshot.round) {
    reply.headers.emplace_back("Last-Modified", HttpDate(snapshot.round->completed_unix));
  }
  return reply;
}

// Replaces status, type and body but leaves the headers, so a 503 built on Base still carries the
// data state and, where asked for, Last-Modified.
void Text(Reply& reply, int status, const std::string& line) {
  reply.status = status;
  reply.type = kTextType;
  reply.body = line + "\n";
}

// Why there are no data to serve: none yet (and why), or none fresh.
std::string NoDataReason(const Snapshot& snapshot) {
  const LinkCounters& link = snapshot.link;
  if (!snapshot.round) {
    std::string reason = "no round completed yet (" + std::to_string(link.abandoned) + " abandoned";
    if (!link.last_error.empty()) {
      reason += "; last error at " + ClockText(link.last_error_unix) + ": " + link.last_error;
    }
    return reason + ")";
  }
  char text[160];
  std::snprintf(text, sizeof text, "stale: last completed round %.1f s ago, at %s", snapshot.Age(),
                ClockText(snapshot.round->completed_unix).c_str());
  return text;
}

// A round's text, while it is fresh.
Reply RoundText(const Snapshot& snapshot, const std::string* text) {
  Reply reply = Base(snapshot, true);
  if (!snapshot.Fresh()) {
    Text(reply, 503, NoDataReason(snapshot));
    return reply;
  }
  // Tested after freshness, so a stale round gives its age as the reason even when its text is
  // missing too.
  if (text == nullptr || text->empty()) {
    Text(reply, 503, "the last completed round has no document");
    return reply;
  }
  reply.type = kJsonType;
  reply.body = *text;
  return reply;
}

Reply Health(const Snapshot& snapshot) {
  Reply reply = Base(snapshot, false);
  if (!snapshot.round) {
    Text(reply, 503, NoDataReason(snapshot));
    return reply;
  }
  char text[160];
  // Freshness decides the status and State() only the word: a young round in any state but kFresh
  // answers 200 with "trouble", while an old one answers 503 with "stale".
  std::snprintf(
      text, sizeof text, "%s: last completed round %.1f s ago",
      snapshot.Fresh() ? (snapshot.State() == DataState::kFresh ? "ok" : "trouble") : "stale",
      snapshot.Age());
  Text(reply, snapshot.Fresh() ? 200 : 503, text);
  return reply;
}

}  // namespace

std::string Reply::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return "";
}

// The list is a function-local static, so the returned reference stays valid for callers to keep.
const std::vector<std::string>& DataPaths() {
  static const std::vector<std::string> paths = {"/api/state", "/metrics", "/document.json",
                                                 "/alarms", "/healthz"};
  return paths;
}

Reply Respond(const std::string& path, const Snapshot& snapshot, const std::string* document) {
  if (path == "/api/state") {
    Reply reply = Base(snapshot, true);
    reply.type = kJsonType;
    reply.body = StateJson(snapshot);
    return reply;
  }
  if (path == "/metrics") {
    Reply reply = Base(snapshot, false);
    reply.type = kExpositionType;
    reply.body = Exposition(snapshot);
    return reply;
  }
  if (path == "/document.json") return RoundText(snapshot, document);
  if (path == "/alarms") {
    // RoundText copies the text into the body, so the pointer needs to last only for this call;
    // without a round there is nothing to point at.
    return RoundText(snapshot, snapshot.round ? &snapshot.round->AlarmsJson() : nullptr);
  }
  if (path == "/healthz") return Health(snapshot);
  Reply reply;
  Text(reply, 404, "404");
  return reply;
}

Reply PlainReply(int status, const std::string& line) {
  Reply reply;
  Text(reply, status, line);
  return reply;
}

namespace {

// A coding of Accept-Encoding and its weight (q=, 1 when not given).
struct Coding {
  std::string name;
  double weight = 1;
};

// Splits one list item at its first semicolon: " GZIP;Q=0.5" gives name "gzip" and weight 0.5.
// Both halves are lowered and trimmed before they are compared. A weight that does not start with
// a number reads as 0, which counts as a refusal.
Coding ParseCoding(const std::string& item) {
  Coding coding;
  const std::size_t semicolon = item.find(';');
  coding.name = Lower(Trimmed(item.substr(0, semicolon)));
  if (semicolon == std::string::npos) return coding;
  const std::string parameter = Lower(Trimmed(item.substr(semicolon + 1)));
  if (parameter.rfind("q=", 0) == 0) coding.weight = std::strtod(parameter.c_str() + 2, nullptr);
  return coding;
}

}  // namespace

// A weight of 0 has to stay distinct from "not named", hence the -1 start values. "gzip;q=0, *"
// leaves gzip at 0 and any at 1 and gives false, because a refusal by name beats the wildcard;
// "br, *;q=0.1" leaves gzip at -1 and gives true.
bool AcceptsGzip(const std::string& accept_encoding) {
  double gzip = -1;  // not named
  double any = -1;
  std::size_t begin = 0;
  while (begin <= accept_encoding.size()) {
    // A missing comma is clamped to the end of the text, so the last item is read like the others
    // and begin then becomes size + 1, which ends the loop. An empty header value makes one pass
    // with an empty name and accepts nothing.
    const std::size_t comma = std::min(accept_encoding.find(',', begin), accept_encoding.size());
    const Coding coding = ParseCoding(accept_encoding.substr(begin, comma - begin));
    if (coding.name == "gzip" || coding.name == "x-gzip") gzip = coding.weight;
    if (coding.name == "*") any = coding.weight;
    begin = comma + 1;
  }
  return gzip > 0 || (gzip < 0 && any > 0);
}

std::string Gzip(const std::string& text) {
  z_stream stream{};
  // 15 window bits, +16 for the gzip header and trailer.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("zlib: deflateInit2 failed");
  }
  // deflateBound gives the worst-case size for this stream's settings, so a single deflate call
  // with Z_FINISH has room for the whole output and no loop is needed.
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  // The buffer is cut from the bound to the bytes really written. The stream is released before
  // the result is checked, so the throw below does not leak zlib's state.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("zlib: deflate did not finish");
  return out;
}

// Must run once the body is final: HttpServer::Finished appends the refusal counters first, and
// Send takes Content-Length from the body returned here.
Reply Encoded(Reply reply, const std::string& accept_encoding) {
  if (reply.type != kExpositionType) return reply;
  // Added before the client's choice is looked at, so that a cache also learns from the
  // uncompressed answer that the two forms differ.
  reply.headers.emplace_back("Vary", "Accept-Encoding");
  if (!AcceptsGzip(accept_encoding)) return reply;
  reply.body = Gzip(reply.body);
  reply.headers.emplace_back("Content-Encoding", "gzip");
  return reply;
}

std::string UtcText(double unix_time, const char* format) {
  // Floor rather than plain truncation keeps times before the epoch in the right second: -0.5
  // becomes -1, not 0. The expanded `format` must fit in 63 characters.
  const time_t seconds = static_cast<time_t>(std::floor(unix_time));
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  std::strftime(text, sizeof text, format, &parts);
  return text;
}

// Day and month names come from fixed tables because strftime's follow the locale, while an HTTP
// date is always English. For example, 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string HttpDate(double unix_time) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t seconds = static_cast<time_t>(std::floor(unix_time));
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday],
                parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                parts.tm_min, parts.tm_sec);
  return text;
}

}  // namespace kp36ctl::serve
