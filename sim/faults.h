// Fault injection for the simulated unit: which request goes wrong, and how.
// Pure: the plan only decides; the responder applies the fault to the answer
// frame and the servers carry out the delay.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace sim {

enum class Fault : std::uint8_t {
  kNone,
  kNoAnswer,       // the request is carried out, its answer never sent
  kBadCrc,         // the answer's checksum is wrong (TCP: its protocol identifier)
  kCutShort,       // only the first half of the answer is sent
  kException,      // an exception answer instead (the request is not carried out)
  kDelay,          // the answer is sent late; requests that come meanwhile are answered after it
  kBadEcho,        // a write echo shows another value (06) or count (16)
  kDelayDrop,      // the answer is sent late, and what comes meanwhile is dropped (a busy unit)
  kTwice,          // the answer is sent twice
  kNoise,          // line noise follows the answer
  kGarbage,        // bytes that are no Modbus frame instead of the answer
  kOtherRegister,  // a write echo names another register (address or start + 100)
  kBigCount,       // a read answer's byte count claims two bytes more than it carries
  kTrickle,        // the answer is sent one byte at a time, trickle_ms apart
  kBusy,           // exception 6 (server device busy) instead; the request is not carried out
  kAck,            // exception 5 (acknowledge: still processing) instead; not carried out
  kRepeat,         // the answer, and the same answer once more repeat_ms after it
  kSecondUnit,     // a second unit on the same address answers too, second_unit_ms after the
                   // first, with registers of its own
  kLate,           // the answer comes late_ms after the request with the values of the last
                   // answer to the same request, while the next requests are answered at once
  kStall,          // nothing for stall_ms; then this request and those that came meanwhile are
                   // answered in order (a gateway that queues)
  kEcho,           // the request's own bytes come back before the answer (an RS-485 adapter
                   // whose receiver stays on while it sends)
};

/// "no-answer", "bad-crc", "short", "exception", "delay", "bad-echo",
/// "delay-drop", "twice", "noise", "garbage", "other-register", "big-count",
/// "trickle", "busy", "ack", "repeat", "second-unit", "late", "stall", "echo"
/// ("none").
const char* FaultName(Fault fault);
std::optional<Fault> FaultByName(const std::string& name);

/// One rule: a fault on the listed request numbers (the first request the
/// unit answers is number 1), or, when none are listed, on each request
/// with the given probability. `ms`, when above 0, is the fault's time
/// (how late, how long, how far apart) in place of the plan's.
struct FaultRule {
  Fault fault = Fault::kNone;
  std::vector<int> requests;
  double probability = 0.0;
  int ms = 0;
};

/// "KIND@N[,N...]" (those requests) or "KIND%P" (P percent of the
/// requests), either followed by "+MS" for the fault's time.
bool ParseFaultRule(const std::string& text, FaultRule& rule, std::string& error);

class FaultPlan {
 public:
  explicit FaultPlan(std::uint32_t seed = 1) : random_(seed) {}

  void Add(FaultRule rule) { rules_.push_back(std::move(rule)); }
  bool empty() const { return rules_.empty(); }

  /// The fault for the next request. Rules are tried in the order they were
  /// added; every probability rule draws once per request, so a seed gives
  /// the same faults on every run.
  Fault Next();
  /// The time of the fault Next() chose last: its rule's, or the plan's
  /// for that kind (0 for a kind without one).
  int TimeOf(Fault fault) const;

  int requests_seen() const { return request_; }

  int delay_ms = 1500;                 // of Fault::kDelay and Fault::kDelayDrop
  int trickle_ms = 400;                // of Fault::kTrickle: under the default byte timeout
  std::uint8_t exception_code = 0x04;  // of Fault::kException: server device failure
  int repeat_ms = 2;                   // of Fault::kRepeat: after the first answer
  int second_unit_ms = 2;              // of Fault::kSecondUnit: after the first unit's answer
  int late_ms = 1050;                  // of Fault::kLate: after the request
  int stall_ms = 2500;                 // of Fault::kStall

 private:
  std::vector<FaultRule> rules_;
  std::mt19937 random_;
  int request_ = 0;
  int chosen_ms_ = 0;  // the time of the rule Next() chose last; 0: the plan's
};

}  // namespace sim
