#include "tools/serve/site.h"

#include <algorithm>
#include <cmath>

#include "host/json.h"
#include "tools/serve/metrics.h"
#include "tools/serve/page_state.h"

namespace kp36ctl::serve {
namespace {

constexpr std::size_t kLongestUnitName = 64;
const char* const kProductTitle = "KP36HW7260 配电柜";

// The page with the unit's name before the product's in the title and the header.
std::string NamedPage(const std::string& page, const std::string& name) {
  std::string out = page;
  const std::string product = kProductTitle;
  for (const std::string tag : {"<title>", "<h1>"}) {
    // For a unit hall-1 the title reads "hall-1 · KP36HW7260 配电柜"; a tag not directly followed by
    // the product's title is left as it is.
    const std::size_t at = out.find(tag + product);
    if (at != std::string::npos) out.insert(at + tag.size(), name + " · ");
  }
  return out;
}

Reply Html(const std::string& body) {
  Reply reply;
  reply.type = kHtmlType;
  reply.body = body;
  reply.headers.emplace_back("Cache-Control", "no-store");
  return reply;
}

// The link as the overview shows it: "ok" only while the data are fresh.
const char* LinkState(const Snapshot& unit) {
  const LinkCounters& link = unit.link;
  // Failures come first, so a broken line shows even while its last round is still young or before
  // there is one.
  if (link.failures_since_round > 0) {
    return link.last_error_kind == ErrorKind::kOpen ? "not_open" : "failing";
  }
  if (unit.State() == DataState::kFresh) return "ok";
  return unit.round ? "overdue" : "waiting";
}

// What the line's first unit knows of the line: open, or why not.
std::string LineText(const Snapshot& unit) {
  const LinkCounters& link = unit.link;
  const bool failing_open =
      link.failures_since_round > 0 && link.last_error_kind == ErrorKind::kOpen;
  if (failing_open) return "the line will not open: " + link.last_error;
  return link.opens == 0 ? "the line has not opened yet" : "the line is open";
}

// serve's liveness: it answers while it runs, whatever its units' data
// are worth; what it says of the line and the units is for a reader.
Reply Liveness(const std::vector<Snapshot>& units) {
  int fresh = 0;
  for (const Snapshot& unit : units) fresh += unit.State() == DataState::kFresh;
  Reply reply = PlainReply(200, "ok: serve is alive; " + LineText(units.front()) + "; " +
                                    std::to_string(fresh) + " of " + std::to_string(units.size()) +
                                    " unit(s) fresh");
  reply.headers.emplace_back("Cache-Control", "no-store");
  return reply;
}

// The answer of one unit's data path; none yet while the document it needs
// is still to be rendered by the polling thread and `document_wait_until`
// has not passed.
std::optional<Reply> UnitAnswer(const ServeState& state, const std::string& path,
                                Clock::time_point document_wait_until) {
  Snapshot snapshot = state.Take();
  // A fresh snapshot has a round, which Document needs; without one the path is answered at once
  // and no rendering is asked for.
  if (path != "/document.json" || !snapshot.Fresh()) return serve::Respond(path, snapshot);
  // The document is rendered when it is first asked for in a round; it may
  // be of a round completed meanwhile, whose time then goes with it.
  const std::shared_ptr<const std::string> text = state.Document(snapshot.round);
  if (!text && Clock::now() < document_wait_until) return std::nullopt;
  Snapshot now = state.Take();
  // Equal pointers show that the text belongs to the newer round; only then does the newer
  // snapshot replace the old one, so text and time stay together.
  if (text && now.round && now.round != snapshot.round && state.Document(now.round) == text) {
    snapshot = std::move(now);
  }
  return serve::Respond(path, snapshot, text.get());
}

}  // namespace

bool UnitNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool ValidUnitName(const std::string& name, std::string& error) {
  if (name.empty() || name.size() > kLongestUnitName) {
    error = "a unit name has 1 to 64 characters, not " + std::to_string(name.size());
    return false;
  }
  for (const char c : name) {
    if (!UnitNameCharacter(c)) {
      error = "a unit name has only A-Z, a-z, 0-9, '.', '_' and '-': '" + ValidUtf8(name) + "'";
      return false;
    }
  }
  // Both pass the character test above, but URL clients resolve them as path segments:
  // /unit/../metrics would become /metrics.
  if (name == "." || name == "..") {
    error = "a unit name is not '.' or '..'";
    return false;
  }
  return true;
}

Site::Site(std::vector<const ServeState*> units, const std::string& page,
           std::function<std::string()> more_metrics)
    : more_metrics_(std::move(more_metrics)) {
  for (const ServeState* unit : units) {
    units_.push_back({unit, "/unit/" + unit->name() + "/", NamedPage(page, unit->name())});
  }
}

const Site::Unit* Site::Owner(const std::string& path, std::string& rest) const {
  if (path.compare(0, 6, "/unit/") != 0) return nullptr;
  for (const Unit& unit : units_) {
    if (path.compare(0, unit.prefix.size(), unit.prefix) == 0) {
      // For unit a the prefix /unit/a/ has 8 characters, so /unit/a/metrics is cut at 7 and keeps
      // its slash.
      rest = path.substr(unit.prefix.size() - 1);  // "/", "/metrics", ...
      return &unit;
    }
    if (path.size() + 1 == unit.prefix.size() && unit.prefix.compare(0, path.size(), path) == 0) {
      rest = "";  // the unit's page without its final slash
      return &unit;
    }
  }
  return nullptr;
}

bool Site::Knows(const std::string& path) const {
  const std::vector<std::string>& data = DataPaths();
  const auto is_data = [&](const std::string& p) {
    return std::find(data.begin(), data.end(), p) != data.end();
  };
  std::string rest;
  if (Owner(path, rest) != nullptr) return rest.empty() || rest == "/" || is_data(rest);
  if (path == "/" || path == "/metrics" || path == "/healthz") return true;
  // With several units a bare /document.json names none of them, so it is unknown; /api/units
  // exists just in that case.
  return units_.size() == 1 ? is_data(path) : path == "/api/units";
}

std::vector<Snapshot> Site::TakeAll() const {
  std::vector<Snapshot> all;
  all.reserve(units_.size());
  for (const Unit& unit : units_) all.push_back(unit.state->Take());
  return all;
}

std::optional<Reply> Site::Respond(const std::string& path,
                                   Clock::time_point document_wait_until) const {
  std::string rest;
  if (const Unit* unit = Owner(path, rest)) {
    if (rest.empty()) {
      Reply moved = PlainReply(301, unit->prefix);
      moved.headers.emplace_back("Location", unit->prefix);
      return moved;
    }
    if (rest == "/") return Html(unit->page);
    return UnitAnswer(*unit->state, rest, document_wait_until);
  }
  const bool single = units_.size() == 1;
  if (path == "/healthz") return Liveness(TakeAll());
  if (path == "/") return Html(single ? units_.front().page : kOverviewPage);
  if (path == "/metrics") {
    Reply reply = serve::Respond("/metrics", units_.front().state->Take());
    if (!single) reply.body = Exposition(TakeAll());
    if (!single) reply.headers = {{"Cache-Control", "no-store"}};
    if (more_metrics_) reply.body += more_metrics_();
    return reply;
  }
  if (single) return UnitAnswer(*units_.front().state, path, document_wait_until);
  if (path == "/api/units") {
    Reply reply;
    reply.type = kJsonType;
    reply.body = UnitsJson();
    reply.headers.emplace_back("Cache-Control", "no-store");
    return reply;
  }
  return PlainReply(404, "404");
}

std::string Site::UnitsJson() const {
  Json::Value all(Json::arrayValue);
  for (const Snapshot& unit : TakeAll()) {
    Json::Value entry;
    entry["name"] = unit.name;
    entry["state"] = DataStateName(unit.State());
    entry["age_seconds"] =
        unit.round ? Json::Value(std::round(unit.Age() * 10) / 10) : Json::Value();
    entry["link"] = LinkState(unit);
    entry["last_error"] = unit.link.last_error;
    // What the unit's last round showed, while it is fresh; unknown otherwise.
    Json::Value alarms;
    Json::Value feeders;
    if (unit.Fresh()) {
      int active = 0;
      for (const bench::AlarmReport& alarm : unit.round->cabinet.alarms) active += alarm.active;
      int in_alarm = 0;
      for (const kp36::FeederReading& feeder : unit.round->cabinet.feeders) {
        in_alarm += FeederInAlarm(feeder);
      }
      alarms = active;
      feeders = in_alarm;
    }
    entry["active_alarms"] = alarms;
    entry["feeders_in_alarm"] = feeders;
    all.append(entry);
  }
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, all);
}

}  // namespace kp36ctl::serve
