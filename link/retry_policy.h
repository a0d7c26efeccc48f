// When a request is sent again. A read that got no answer, or a damaged
// one, is sent again (`retries` times) once the line is back in step, so
// that a retried answer can never land in another window. A write is sent
// once whatever `retries` says: one that went unanswered may have been
// carried out. A busy unit's refusal (exception 6, or 5: still processing)
// carried nothing out, so any request is sent again after
// `busy_retry_wait_ms`, `busy_retries` times. All within the round's
// deadline.
#pragma once

#include <functional>
#include <string>

#include "link/framing.h"
#include "link/link.h"
#include "link/modbus_settings.h"

namespace kp36::link {

/// Why a request was sent again.
enum class RetryKind { kTimeout, kDamaged, kBusy };
const char* RetryKindName(RetryKind kind);

/// Whether `answer` is a busy unit's refusal (exception 6 or 5).
bool IsBusyAnswer(const Pdu& answer);

class RetryPolicy {
 public:
  /// What is left of one request's sends.
  struct Budget {
    int retries = 0;
    int busy = 0;
    int sent = 0;
  };

  /// The sends of `request` under `settings`.
  static Budget For(const Pdu& request, const ModbusSettings& settings);
  /// After a send that came back with `status` and `answer`: whether to
  /// send again and why (`line_ready`: the line is in step and open).
  static bool Again(Budget& budget, LinkStatus status, const Pdu& answer, bool line_ready,
                    RetryKind& kind);

  /// Counts a request sent again and tells the listener.
  void Retried(RetryKind kind, const std::string& what);
  int retries(RetryKind kind) const { return retries_[static_cast<int>(kind)]; }
  void OnRetry(std::function<void(RetryKind, const std::string&)> listener) {
    on_retry_ = std::move(listener);
  }

 private:
  int retries_[3] = {0, 0, 0};
  std::function<void(RetryKind, const std::string&)> on_retry_;
};

}  // namespace kp36::link
