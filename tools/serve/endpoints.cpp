/*
 * Turns a path and a snapshot into a finished Reply, so the HTTP side only has to send it. Respond
 * picks the endpoint, Base starts its headers, and the body comes from a renderer, from text made
 * for the round, or from a one-line reason. Replies copy what they carry, and no call leaves state
 * behind for the next.
 */
#include "tools/serve/endpoints.h"

#include <time.h>

#include <cmath>
#include <cstdio>

#include "tools/serve/metrics.h"
#include "tools/serve/page_state.h"

namespace kp36ctl::serve {
namespace {

const char* const kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

// "2026-12-18 12:02:02 UTC"
std::string ClockText(double unix_time) { return UtcText(unix_time, "%Y-%m-%d %H:%M:%S UTC"); }

Reply Base(const Snapshot& snapshot, bool with_time) {
  Reply reply;
  reply.headers.emplace_back("Cache-Control", "no-store");
  reply.headers.emplace_back("Kp36-Data-State", DataStateName(snapshot.State()));
  // Without a completed round there is no time to give, so the header is left out even when asked
  // for.
  if (with_time && snapshot.round) {
    reply.headers.emplace_back("Last-Modified", HttpDate(snapshot.round->completed_unix));
  }
  return reply;
}

// Replaces status, type and body but leaves the headers, so a 503 built on Base keeps them.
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
  // Freshness is tested before the text, so an old round's document is withheld even when it is at
  // hand.
  if (!snapshot.Fresh()) {
    Text(reply, 503, NoDataReason(snapshot));
    return reply;
  }
  // A fresh round can still lack its text; that is a 503 too, not an empty 200.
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
  // Trouble still answers 200: the status follows the round's age alone, and only the word tells
  // the two fresh cases apart.
  std::snprintf(
      text, sizeof text, "%s: last completed round %.1f s ago",
      snapshot.Fresh() ? (snapshot.State() == DataState::kFresh ? "ok" : "trouble") : "stale",
      snapshot.Age());
  Text(reply, snapshot.Fresh() ? 200 : 503, text);
  return reply;
}

}  // namespace

std::string Reply::Header(const std::string& name) const {
  // The match is case-sensitive and the first one wins; the content type is kept in `type`, so it
  // is not found here.
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return "";
}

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
    // The pointer reaches into the snapshot's round, which outlives the call; RoundText copies the
    // text.
    return RoundText(snapshot, snapshot.round ? &snapshot.round->alarms_json : nullptr);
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

std::string UtcText(double unix_time, const char* format) {
  // Floor rather than a plain cast, which rounds toward zero: -0.5 becomes -1, the second it lies
  // in, not 0.
  const time_t seconds = static_cast<time_t>(std::floor(unix_time));
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  std::strftime(text, sizeof text, format, &parts);
  return text;
}

std::string HttpDate(double unix_time) {
  // Names come from tables because strftime's follow the locale, while HTTP dates are always
  // English. tm_wday counts from Sunday and tm_mon from January, both from 0, so time 0 gives
  // "Thu, 01 Jan 1970 00:00:00 GMT".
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
