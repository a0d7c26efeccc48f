/*
 * Copies the running refusal counters and turns them into a metrics family or an occasional log
 * line. Both outputs start from Refusals::Take, and RefusalLog remembers the counts and time of
 * its last line to report only the difference.
 */
#include "tools/serve/http_refusals.h"

#include "tools/serve/state_log.h"

namespace kp36ctl::serve {

// Each counter is loaded on its own, so refusals added meanwhile may show in some entries and not
// in others.
Refusals::Counts Refusals::Take() const {
  Counts counts{};
  for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = counts_[i];
  return counts;
}

std::string RefusalMetrics(const Refusals& refusals) {
  std::string out =
      "# HELP kp36_http_refused_total Connections and requests the HTTP front refused or closed "
      "for a limit or a malformed request, by kind.\n"
      "# TYPE kp36_http_refused_total counter\n";
  const Refusals::Counts counts = refusals.Take();
  for (std::size_t i = 0; i < counts.size(); ++i) {
    out += std::string("kp36_http_refused_total{reason=\"") + kRefusalKinds[i].reason + "\"} " +
           std::to_string(counts[i]) + "\n";
  }
  return out;
}

std::string RefusalLog::Observe(const Refusals& refusals, time_t now, bool final) {
  const Refusals::Counts counts = refusals.Take();
  if (counts == said_counts_) return "";
  // Leaves the remembered counts alone, so refusals held back here are added to the next line.
  if (said_ != 0 && now - said_ < 60 && !final) return "";
  std::string line;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const long since = counts[i] - said_counts_[i];
    if (since == 0) continue;
    line += (line.empty() ? "" : ", ") + std::to_string(since) + " " + kRefusalKinds[i].said;
  }
  line = LogStamp(static_cast<double>(now)) + " kp36ctl serve: HTTP limits hit: " + line +
         " since " + (said_ == 0 ? "the start" : LogStamp(static_cast<double>(said_)));
  said_counts_ = counts;
  said_ = now;
  return line;
}

}  // namespace kp36ctl::serve
