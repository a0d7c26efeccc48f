// The Modbus link over a byte line: frames each request by the line's
// framing table, takes an answer only for the request just sent, and leaves
// recovery to LineRecovery and resending to RetryPolicy.
//
// What it guarantees, so that an answer is never taken for the answer to
// another request:
//   - RTU (serial and over TCP): immediately before each request (after any
//     pause_ms) the line has been silent for one frame gap, and what came
//     is dropped; bytes that came while the request was still being sent
//     (before the transmitter was empty) are dropped too, unless the line
//     echoes (`echo`: then exactly the request's bytes are read and checked
//     first). An answer is taken only when the line then stays silent for a
//     frame gap after its last byte: a repeated answer, or a second unit on
//     the same address, within a frame gap of it makes it an error.
//   - Every answer ends where its frame ends (the length from the function
//     code and byte count), from our unit, its checksum good; TCP: with the
//     request's own transaction identifier (others are dropped).
//   - After every error the line is out of step and nothing is sent until
//     LineRecovery has brought it back (probe, then silence): an answer
//     overtaken by the probe's is dropped up to kAfterProbeTimeouts (two)
//     response timeouts after the probe's answer; for a unit that answers in
//     order, however late it comes. Probe counts are not used twice while
//     the line is out of step, so no probe takes an earlier one's answer.
//   - A round has a deadline (round_deadline_ms): no request is sent, and no
//     answer waited for, past it.
// Not guaranteed: a stale RTU frame that starts after the request has gone
// out and ends more than a frame gap before the real answer starts is taken
// when its length fits (on a real bus the two collide and the CRC fails).
// The cost of one error at 9600 baud 8N1 with the defaults (1000 ms
// timeout, 500 ms byte timeout): after no answer the timeout, one probe
// (17.7-46.9 ms of bytes) and two timeouts of silence, about 3030 ms; after
// a damaged answer its bytes, the byte timeout, the probe and the silence,
// about 2690 ms for window 1. Every RTU answer also waits a frame gap
// (3.65 ms) of silence after it.
// Error lines keep their cause: the first failure since the last clean
// answer leads every line until one comes, followed by how the recovery
// went ("window 5 (registers 252-287): no answer within 1000 ms; then busy
// (exception 6) to the resynchronising read: the line is not back in step").
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "link/byte_line.h"
#include "link/framing.h"
#include "link/line_recovery.h"
#include "link/link.h"
#include "link/modbus_settings.h"
#include "link/retry_policy.h"

namespace kp36::link {

/// "window 5 (registers 252-287)", "the resynchronising read", "the write
/// of register 4245": the request an error line is about.
std::string RequestName(const Pdu& request);

class FramedLink : public ModbusLink {
 public:
  using RetryKind = kp36::link::RetryKind;
  static const char* RetryKindName(RetryKind kind) { return kp36::link::RetryKindName(kind); }

  /// Runs over `line` (not owned; null detaches) with `settings`.
  void Attach(ByteLine* line, const ModbusSettings& settings);
  bool attached() const { return line_.attached(); }
  const ModbusSettings& settings() const { return settings_; }
  /// Addresses another unit of the same line from the next request on (an
  /// RS-485 bus). A late answer of the unit before is another unit's frame
  /// to this link, and dropped as such.
  void SetSlave(int slave) { settings_.slave = slave; }

  LinkStatus Transact(const Pdu& request, Pdu& answer, std::string& error) override;
  void Flush() override;
  void Refused(const std::string& why) override;
  void BeforeRound() override;
  void AfterRound() override;

  /// Whether requests may follow the ones from now on. With nothing to
  /// follow (a one-shot read or write, a poll's last round), a failed
  /// request is reported at once, without resynchronising reads, and one
  /// that got no answer is not sent again: a silent unit costs one response
  /// timeout. The line is left out of step, so a request that comes after
  /// all resynchronises first.
  void SetNothingFollows(bool nothing_follows) { one_shot_ = nothing_follows; }

  /// Whether the line is known to be in step (no answer of an earlier
  /// request can still come).
  bool in_step() const { return recovery_.in_step(); }
  /// Probes sent since the line was opened.
  int probes_sent() const { return recovery_.probes_sent(); }
  /// When the last request that failed went out (its answer was due a
  /// response timeout later).
  TimedLine::Clock::time_point failed_request_sent_at() const { return failed_at_; }
  /// Requests sent again since the line was opened, by why.
  int retries(RetryKind kind) const { return retry_.retries(kind); }
  /// Called for every request sent again, with why and the failed attempt's line.
  void OnRetry(std::function<void(RetryKind, const std::string&)> listener) {
    retry_.OnRetry(std::move(listener));
  }

 protected:
  ModbusSettings settings_;

 private:
  using Clock = TimedLine::Clock;

  LinkStatus TransactOnce(const Pdu& request, Pdu& answer, std::string& error);
  bool TakeEcho(const Bytes& sent, std::string& error, LinkStatus& status);
  LinkStatus Receive(Pdu& answer, std::string& error);
  // The error `what` about the request waited for: brings the line back in
  // step and composes the line.
  LinkStatus Fail(LinkStatus status, const std::string& what, std::string& error);
  // After an error: probes until the line is in step; the note for the line.
  std::string Recover(bool timed_out);
  // After an error with nothing to follow: out of step, left for the next request.
  void LeaveOutOfStep();
  // The line for `failure`: after the run's first failure when there was one.
  std::string Compose(const std::string& failure);
  // Prefixed with the deadline when it has passed.
  std::string AtDeadline(const std::string& line) const;
  std::string DroppedNote(const Dropped& dropped, bool timed_out) const;
  // Whether the request, sent in `took`, went out at the baud.
  bool WentOutAtTheBaud(Clock::duration took) const;
  // What of `early` follows the request's whole echo (all of it when it
  // does not begin with one).
  Bytes AfterEcho(const Bytes& early) const;
  // Whether `bytes` are (the start of) the request just sent.
  bool EchoesRequest(const Bytes& bytes) const;
  std::string WaitingFor() const { return RequestName(waiting_request_); }
  Clock::duration ResponseTimeout() const {
    return std::chrono::milliseconds(settings_.timeout_ms);
  }

  TimedLine line_;
  const Framing* framing_ = &kRtuFraming;
  LineRecovery recovery_;
  RetryPolicy retry_;
  bool settled_ = true;          // nothing has been sent since the last recovery
  bool one_shot_ = false;        // nothing follows: see SetNothingFollows
  bool may_retry_ = false;       // the request under way may be sent again
  Clock::time_point failed_at_;  // when the last failed request went out
  Bytes sent_frame_;             // the request just sent, as framed
  Bytes frame_;                  // the answer frame being read
  Pdu waiting_request_;          // the request waited for (named only in an error line)
  std::string cause_;            // the first failure since the last clean answer
  std::string last_line_;        // the last error line the link gave
  int round_answers_ = 0;        // answers of the round under way
  std::uint16_t transaction_ = 0;
};

}  // namespace kp36::link
