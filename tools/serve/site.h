// The units of one serve, as HTTP sees them: which path belongs to which
// unit, the overview of the units, and each unit's own page.
//
//   GET /unit/NAME/               the unit's live page, its name in title and header
//   GET /unit/NAME/api/state, document.json, alarms, healthz, metrics
//                                 as the paths of a single unit (endpoints.h);
//                                 metrics: this unit's series only
//   GET /metrics                  every unit's series, each with cabinet="NAME"
//   GET /healthz                  serve's liveness: 200 while it runs, saying
//                                 whether the line is open and how many units
//                                 are fresh (readiness: each unit's healthz)
//   GET /api/units                the overview's data (several units)
//   GET /                         several units: the overview; one: its page
//   GET /api/state, /document.json, /alarms   one unit: its answers, as before
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/serve/endpoints.h"
#include "tools/serve/serve_state.h"

namespace kp36ctl::serve {

/// Whether `c` may stand in a unit's name: A-Z a-z 0-9 . _ -
bool UnitNameCharacter(char c);
/// Whether `name` may name a unit: 1 to 64 of A-Z a-z 0-9 . _ - (safe in a
/// URL path and a label value), not "." or "..". `error` says why not.
bool ValidUnitName(const std::string& name, std::string& error);

class Site {
 public:
  /// `units` are not owned; `page` is the live page of one unit.
  /// `more_metrics`, when given, adds families of the whole serve to /metrics.
  Site(std::vector<const ServeState*> units, const std::string& page,
       std::function<std::string()> more_metrics = nullptr);

  /// Whether GET `path` has an answer (other than 404).
  bool Knows(const std::string& path) const;
  /// The answer to GET `path`. None yet while it needs a document that the
  /// polling thread has still to render, until `document_wait_until`: ask
  /// again later (the document has been asked for). Never blocks.
  std::optional<Reply> Respond(const std::string& path,
                               Clock::time_point document_wait_until) const;

  /// The overview's data: each unit's name, data state, age, active alarms,
  /// feeders in alarm and link state, a JSON array.
  std::string UnitsJson() const;

 private:
  struct Unit {
    const ServeState* state;
    std::string prefix;  // "/unit/NAME/"
    std::string page;
  };
  const Unit* Owner(const std::string& path, std::string& rest) const;
  std::vector<Snapshot> TakeAll() const;

  std::vector<Unit> units_;
  std::function<std::string()> more_metrics_;
};

/// The overview page (several units), self-contained: tools/serve/overview.html, built in.
extern const char* const kOverviewPage;
/// The live page of one unit: tools/serve/page.html, built in (kp36serve_live).
extern const char* const kPage;

}  // namespace kp36ctl::serve
