// Bringing a line back in step after an error, and keeping it there: the
// silence before a request, the probe, the drain.
//
// After an error the line is out of step: an answer to an earlier request
// may still come. Recovery then waits until the line has been silent for a
// byte timeout (never talking over an answer still on the wire), sends a
// probe (a read whose answer length no window of the round has) and reads
// and drops everything until the probe's own answer has come back clean.
// A unit that answers in order has then nothing earlier on its way; one
// that answered the short probe before an earlier slow read may still
// send that read's answer, so the line is in step only once it has also
// stayed silent for kAfterProbeTimeouts response timeouts after the
// probe's answer. Whatever comes in that time is dropped and another probe
// is sent. When the request that failed was another unit's (a bus), its
// late answer carries that unit's address and is refused as such; over
// Modbus TCP it carries its request's transaction identifier and is
// dropped as such: then no silence is waited for.
#pragma once

#include <cstdint>
#include <string>

#include "link/byte_line.h"
#include "link/framing.h"
#include "link/modbus_settings.h"

namespace kp36::link {

/// Response timeouts of silence after a probe's answer before the line is
/// in step. A unit or gateway that answered the short probe first may still
/// be working on the failed read: it is given a response timeout to finish
/// it, and one more for a gateway that queued it behind a request of its
/// own (a late answer that comes just past one timeout after the probe's
/// is the case that a single timeout would let through). Every timeout
/// more adds as much to the cost of each error on an in-order line.
inline constexpr int kAfterProbeTimeouts = 2;
/// Probes per recovery (per error, and per request while out of step).
inline constexpr int kProbeAttempts = 4;

class LineRecovery {
 public:
  using Clock = TimedLine::Clock;

  void Attach(TimedLine* line, const Framing* framing, const ModbusSettings* settings);

  bool in_step() const { return in_step_; }
  /// An error: an answer from `unit` may still come.
  void LostStep(int unit) {
    in_step_ = false;
    suspect_unit_ = unit;
  }
  int probes_sent() const { return probes_sent_; }

  /// RTU: drops what comes until the line has been silent for a frame gap
  /// (a repeated answer, a second unit's, noise); false with `error` when
  /// it never falls silent before a response timeout or the deadline.
  bool SilenceBeforeRequest(Dropped& dropped, std::string& error);
  /// RTU, after the last byte of `answer` (its whole frame): reads what
  /// comes until the line has been silent for a frame gap into `after`;
  /// false when that holds another frame from our address than `answer`
  /// (a second unit on it, a late answer), which makes `answer` doubtful.
  bool SilentAfterAnswer(const Bytes& answer, Bytes& after);

  /// Probes until the line is in step (at most kProbeAttempts probes, never
  /// past the deadline); `dropped` gathers what was read and dropped,
  /// `outcome` says why it is not in step when it is not.
  bool Resync(Dropped& dropped, std::string& outcome);

 private:
  enum class ProbeResult { kAnswered, kNoAnswer, kBusy, kRefused, kLineFailed };
  ProbeResult Probe(std::uint8_t count, Dropped& dropped, std::uint8_t& exception);
  // Takes whole frames off the front of `pending`; true once the probe's
  // answer (or our unit's exception) is among them.
  bool TakeFrames(Bytes& pending, std::uint8_t count, bool line_quiet, Dropped& dropped,
                  std::uint8_t& exception);
  // A count no probe since the line was last in step has used; 0 when all
  // have been used.
  std::uint8_t FreshProbeCount();
  Clock::duration ResponseTimeout() const;
  Clock::duration ByteTimeout() const;
  Clock::duration FrameGap() const;

  TimedLine* line_ = nullptr;
  const Framing* framing_ = nullptr;
  const ModbusSettings* settings_ = nullptr;
  bool in_step_ = true;
  int suspect_unit_ = -1;          // whose answer may still come
  std::uint32_t used_counts_ = 0;  // bit per probe count used while out of step
  std::size_t next_probe_ = 0;
  int probes_sent_ = 0;
};

/// Whether `request` is a probe's (a read of a count no window has, from
/// the first window's start).
bool IsProbe(const Bytes& request);

}  // namespace kp36::link
