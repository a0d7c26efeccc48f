// What serve's HTTP front refused or closed, by kind: counted as it
// happens, exposed as kp36_http_refused_total{reason} and summed up in the
// log at most once a minute.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <ctime>
#include <string>

namespace kp36ctl::serve {

enum class Refusal : std::size_t {
  kConnections,  // the total limit reached, no connection to displace: closed at once
  kDisplaced,    // closed to make room: it had waited longest without a whole request
  kPerClient,    // the per-client limit reached: closed at once
  kDeadline,     // no whole request line and headers within the deadline: closed
  kSlowReader,   // an answer not taken for the idle time: closed
  kRequestLine,  // 414: request line too long
  kHeaders,      // 431: too many or too long header lines
  kMalformed,    // 400: a request that two readers could read differently, or none
  kCount
};

struct RefusalKind {
  const char* reason;  // the metric's label value
  const char* said;    // in the log's summary, after the count
};

inline constexpr std::array<RefusalKind, static_cast<std::size_t>(Refusal::kCount)> kRefusalKinds =
    {{
        {"connections", "connection(s) closed at once (connection limit, none to displace)"},
        {"displaced", "connection(s) displaced (connection limit; waited longest)"},
        {"per_client", "connection(s) closed at once (per-client limit)"},
        {"deadline", "connection(s) closed (no whole request within the deadline)"},
        {"slow_reader", "connection(s) closed (answer not taken)"},
        {"request_line", "request(s) refused 414 (request line too long)"},
        {"headers", "request(s) refused 431 (headers too large)"},
        {"malformed", "request(s) refused 400 (malformed)"},
    }};
static_assert(kRefusalKinds.size() == 8, "one entry per kind of refusal");

class Refusals {
 public:
  using Counts = std::array<long, static_cast<std::size_t>(Refusal::kCount)>;
  void Add(Refusal kind) { ++counts_[static_cast<std::size_t>(kind)]; }
  long Of(Refusal kind) const { return counts_[static_cast<std::size_t>(kind)]; }
  Counts Take() const;

 private:
  std::array<std::atomic<long>, static_cast<std::size_t>(Refusal::kCount)> counts_{};
};

/// The kp36_http_refused_total family, every kind with its count.
std::string RefusalMetrics(const Refusals& refusals);

/// The refusals since the last line, summed up at most once a minute.
class RefusalLog {
 public:
  /// The line to write, empty when there is none; `final`: serve is
  /// stopping, say what is left.
  std::string Observe(const Refusals& refusals, time_t now, bool final);

 private:
  Refusals::Counts said_counts_{};
  time_t said_ = 0;
};

}  // namespace kp36ctl::serve
