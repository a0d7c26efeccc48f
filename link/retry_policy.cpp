#include "link/retry_policy.h"

#include "wire/codec.h"

namespace kp36::link {

const char* RetryKindName(RetryKind kind) {
  switch (kind) {
    case RetryKind::kTimeout:
      return "timeout";
    case RetryKind::kDamaged:
      return "damaged";
    case RetryKind::kBusy:
      return "busy";
  }
  return "";
}

bool IsBusyAnswer(const Pdu& answer) {
  return answer.size() == kp36::wire::kExceptionPduBytes &&
         (answer[0] & kp36::modbus::kExceptionBit) != 0 &&
         (answer[1] == kp36::modbus::kServerDeviceBusy || answer[1] == kp36::modbus::kAcknowledge);
}

RetryPolicy::Budget RetryPolicy::For(const Pdu& request, const ModbusSettings& settings) {
  const bool read = !request.empty() && request[0] == kp36::modbus::kReadHoldingRegisters;
  return Budget{read ? settings.retries : 0, settings.busy_retries, 0};
}

bool RetryPolicy::Again(Budget& budget, LinkStatus status, const Pdu& answer, bool line_ready,
                        RetryKind& kind) {
  ++budget.sent;
  if (status == LinkStatus::kOk) {
    if (!IsBusyAnswer(answer) || budget.busy == 0) return false;
    --budget.busy;
    kind = RetryKind::kBusy;
    return true;
  }
  if (budget.retries == 0 || !line_ready) return false;
  --budget.retries;
  kind = status == LinkStatus::kTimeout ? RetryKind::kTimeout : RetryKind::kDamaged;
  return true;
}

void RetryPolicy::Retried(RetryKind kind, const std::string& what) {
  ++retries_[static_cast<int>(kind)];
  if (on_retry_) on_retry_(kind, what);
}

}  // namespace kp36::link
