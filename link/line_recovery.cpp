#include "link/line_recovery.h"

#include <algorithm>
#include <array>

#include "unit/read_windows.h"
#include "wire/codec.h"

namespace kp36::link {
namespace {

namespace wire = kp36::wire;
constexpr std::uint8_t kReadHolding = kp36::modbus::kReadHoldingRegisters;

// The probe reads registers at the start of the round's first window (which
// the unit must answer), of a count that no window of the round has, so
// that its answer is never taken for a window's, nor a window's for the
// probe's. The counts take turns, and one is not used again until the line
// has been in step since it was, so that the answers of probes sent one
// after another are told apart as well.
constexpr int kMostProbeRegisters = 16;

constexpr bool IsWindowCount(int count) {
  for (const kp36::ReadWindow& window : kp36::kReadWindows) {
    if (window.count == count) return true;
  }
  return false;
}

constexpr std::size_t ProbeCountsUpTo(int most) {
  std::size_t n = 0;
  for (int count = 1; count <= most; ++count) n += IsWindowCount(count) ? 0 : 1;
  return n;
}

template <std::size_t N>
constexpr std::array<std::uint8_t, N> ProbeCounts() {
  std::array<std::uint8_t, N> counts{};
  std::size_t n = 0;
  for (int count = 1; count <= kMostProbeRegisters; ++count) {
    if (!IsWindowCount(count)) counts[n++] = static_cast<std::uint8_t>(count);
  }
  return counts;
}

constexpr auto kProbeCounts = ProbeCounts<ProbeCountsUpTo(kMostProbeRegisters)>();
constexpr int kProbeRegister = kp36::kReadWindows[0].first_register;
static_assert(kProbeCounts.size() >= 2 * kProbeAttempts,
              "counts for two recoveries before one is used again");
static_assert(kMostProbeRegisters <= kp36::kReadWindows[0].count,
              "the probe reads inside the first window");
static_assert(kMostProbeRegisters < 32, "a bit per count in the used set");

bool IsProbeAnswer(const Bytes& pdu, int count) {
  return pdu.size() == 2 + 2 * static_cast<std::size_t>(count) && pdu[0] == kReadHolding &&
         pdu[1] == 2 * count;
}

bool IsAnyProbeAnswer(const Bytes& pdu) {
  return std::any_of(kProbeCounts.begin(), kProbeCounts.end(),
                     [&](std::uint8_t count) { return IsProbeAnswer(pdu, count); });
}

bool IsBusy(std::uint8_t exception) {
  return exception == kp36::modbus::kServerDeviceBusy || exception == kp36::modbus::kAcknowledge;
}

}  // namespace

bool IsProbe(const Bytes& request) {
  if (request.size() != 5 || request[0] != kReadHolding) return false;
  if (wire::Word(request.data() + 1) != kProbeRegister) return false;
  const int count = wire::Word(request.data() + 3);
  return std::find(kProbeCounts.begin(), kProbeCounts.end(), count) != kProbeCounts.end();
}

void LineRecovery::Attach(TimedLine* line, const Framing* framing, const ModbusSettings* settings) {
  line_ = line;
  framing_ = framing;
  settings_ = settings;
  in_step_ = true;
  used_counts_ = 0;
}

LineRecovery::Clock::duration LineRecovery::ResponseTimeout() const {
  return std::chrono::milliseconds(settings_->timeout_ms);
}

LineRecovery::Clock::duration LineRecovery::ByteTimeout() const {
  return std::chrono::milliseconds(settings_->byte_timeout_ms);
}

LineRecovery::Clock::duration LineRecovery::FrameGap() const {
  return std::chrono::microseconds(settings_->FrameGapUs());
}

bool LineRecovery::SilenceBeforeRequest(Dropped& dropped, std::string& error) {
  const Clock::time_point give_up = line_->Now() + ResponseTimeout();
  Bytes waiting;
  line_->ReadWaiting(waiting);
  dropped.Add(waiting.size(), line_->last_byte_at());
  if (line_->DropUntilSilent(FrameGap(), line_->last_activity(), give_up, dropped)) return true;
  error = line_->failed()         ? line_->line().FailureText()
          : line_->PastDeadline() ? std::string()
                                  : "not sent: the line was not silent for a frame gap within " +
                                        std::to_string(settings_->timeout_ms) + " ms";
  return false;
}

bool LineRecovery::SilentAfterAnswer(const Bytes& answer, Bytes& after) {
  // What comes within a frame gap is read until the line is silent for one,
  // so that it neither starts the next answer nor hides from the check.
  const Clock::time_point give_up = std::min(line_->Now() + ResponseTimeout(), line_->deadline());
  for (;;) {
    const Clock::time_point quiet_at = line_->last_byte_at() + FrameGap();
    if (line_->Now() >= give_up || !line_->line().WaitReadable(std::min(quiet_at, give_up))) break;
    line_->ReadWaiting(after);
    if (line_->failed()) return false;
  }
  // The same frame again (a unit that repeats itself) or bytes that are no
  // frame of our unit (noise) change nothing; another answer from our
  // address (a second unit on it, a late answer) makes this one doubtful.
  std::size_t at = 0;
  while (at < after.size()) {
    const long size = framing_->answer_size(after.data() + at, after.size() - at);
    const auto whole = static_cast<std::size_t>(size);
    if (size <= 0 || at + whole > after.size() || !framing_->intact(after.data() + at, whole)) {
      ++at;
      continue;
    }
    const bool ours = framing_->unit(after.data() + at) == settings_->slave;
    if (ours && !std::equal(answer.begin(), answer.end(), after.begin() + static_cast<long>(at),
                            after.begin() + static_cast<long>(at + whole))) {
      return false;
    }
    at += whole;
  }
  return true;
}

std::uint8_t LineRecovery::FreshProbeCount() {
  for (std::size_t tried = 0; tried < kProbeCounts.size(); ++tried) {
    const std::uint8_t count = kProbeCounts[next_probe_++ % kProbeCounts.size()];
    if ((used_counts_ & (1u << count)) == 0) {
      used_counts_ |= 1u << count;
      return count;
    }
  }
  return 0;
}

bool LineRecovery::Resync(Dropped& dropped, std::string& outcome) {
  outcome.clear();
  for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
    if (line_->PastDeadline()) break;
    // Half-duplex: the probe waits for the line to fall silent, so that it
    // never goes out over an answer still on the wire.
    line_->DropUntilSilent(ByteTimeout(), line_->last_activity(),
                           line_->Now() + ResponseTimeout() + ByteTimeout(), dropped);
    if (line_->failed()) {
      outcome = line_->line().FailureText();
      break;
    }
    if (line_->PastDeadline()) break;
    std::uint8_t count = FreshProbeCount();
    if (count == 0) {
      // Every count has gone out since the line was last in step: one is
      // used again only after the line has been silent for as long as a
      // probe's answer is awaited after it is in.
      const auto quiet = kAfterProbeTimeouts * ResponseTimeout();
      if (!line_->DropUntilSilent(quiet, line_->last_activity(), line_->Now() + 2 * quiet,
                                  dropped)) {
        outcome = "the line was not silent after " + std::to_string(kProbeCounts.size()) +
                  " resynchronising reads";
        break;
      }
      used_counts_ = 0;
      count = FreshProbeCount();
    }
    std::uint8_t exception = 0;
    const ProbeResult result = Probe(count, dropped, exception);
    if (result == ProbeResult::kLineFailed) {
      outcome = line_->failed() ? line_->line().FailureText() : outcome;
      break;
    }
    if (result == ProbeResult::kBusy || result == ProbeResult::kRefused) {
      outcome = std::string(result == ProbeResult::kBusy ? "busy " : "") + "(exception " +
                std::to_string(exception) + ") to the resynchronising read";
      if (result == ProbeResult::kBusy) {
        line_->WaitUntil(line_->Now() + std::chrono::milliseconds(settings_->busy_retry_wait_ms));
      }
      continue;
    }
    if (result == ProbeResult::kNoAnswer) {
      outcome = "no answer to the resynchronising read";
      continue;
    }
    // Answered: in step once nothing more comes for a while, unless what
    // may still come is another unit's, or carries the identifier of the
    // request it answers (Modbus TCP).
    if (suspect_unit_ != settings_->slave || framing_->carries_transaction) {
      in_step_ = true;
      used_counts_ = 0;
      return true;
    }
    Dropped late;
    const auto quiet = kAfterProbeTimeouts * ResponseTimeout();
    const bool silent =
        line_->DropUntilSilent(quiet, line_->last_byte_at(), line_->Now() + 2 * quiet, late);
    dropped.Add(late);
    if (silent && late.bytes == 0) {
      in_step_ = true;
      used_counts_ = 0;
      return true;
    }
    outcome = late.bytes > 0 ? "an answer came after the resynchronising read's"
                             : "no silence after the resynchronising read";
  }
  in_step_ = false;
  if (outcome.empty()) outcome = "no clean answer to the resynchronising read";
  return false;
}

LineRecovery::ProbeResult LineRecovery::Probe(std::uint8_t count, Dropped& dropped,
                                              std::uint8_t& exception) {
  const Bytes probe = wire::ReadRequest(kProbeRegister, count);
  std::string error;
  if (!line_->Send(framing_->frame(0, static_cast<std::uint8_t>(settings_->slave), probe), error)) {
    return ProbeResult::kLineFailed;
  }
  ++probes_sent_;
  const Clock::time_point sent = line_->sent_at();
  const Clock::time_point answer_by = sent + ResponseTimeout();
  // A line that never falls silent still ends the attempt.
  const Clock::time_point give_up = sent + 2 * ResponseTimeout() + ByteTimeout();
  Bytes pending;
  for (;;) {
    if (line_->PastDeadline()) return ProbeResult::kNoAnswer;
    // An answer begins by answer_by, or goes on within a byte timeout.
    const Clock::time_point by = std::min(
        give_up, pending.empty() ? std::max(answer_by, line_->last_byte_at() + ByteTimeout())
                                 : line_->last_byte_at() + ByteTimeout());
    Bytes more;
    if (line_->Now() < by && line_->ReadUpTo(more, 1, by)) {
      line_->ReadWaiting(more);
      pending.insert(pending.end(), more.begin(), more.end());
      if (TakeFrames(pending, count, false, dropped, exception)) {
        if (exception == 0) return ProbeResult::kAnswered;
        return IsBusy(exception) ? ProbeResult::kBusy : ProbeResult::kRefused;
      }
      continue;
    }
    if (line_->failed()) return ProbeResult::kLineFailed;
    if (pending.empty()) return ProbeResult::kNoAnswer;
    // What is left is no whole frame: dropped, byte by byte, in case a
    // frame starts within it.
    if (TakeFrames(pending, count, true, dropped, exception)) {
      if (exception == 0) return ProbeResult::kAnswered;
      return IsBusy(exception) ? ProbeResult::kBusy : ProbeResult::kRefused;
    }
    if (line_->Now() >= give_up) return ProbeResult::kNoAnswer;
  }
}

bool LineRecovery::TakeFrames(Bytes& pending, std::uint8_t count, bool line_quiet, Dropped& dropped,
                              std::uint8_t& exception) {
  const auto drop = [&](std::size_t n) {
    dropped.Add(n, line_->last_byte_at());
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
  };
  while (!pending.empty()) {
    const long size = framing_->answer_size(pending.data(), pending.size());
    if (size < 0) {
      drop(1);
      continue;
    }
    const auto whole = static_cast<std::size_t>(size);
    if (size == 0 || pending.size() < whole) {
      if (!line_quiet) return false;  // more is to come
      drop(1);
      continue;
    }
    if (!framing_->intact(pending.data(), whole)) {
      drop(1);
      continue;
    }
    const bool ours = framing_->unit(pending.data()) == settings_->slave;
    const Bytes pdu = PduOf(*framing_, pending.data(), whole);
    if (ours && IsProbeAnswer(pdu, count)) {
      pending.erase(pending.begin(), pending.begin() + size);
      return true;
    }
    if (ours && pdu.size() == wire::kExceptionPduBytes &&
        pdu[0] == (kReadHolding | kp36::modbus::kExceptionBit)) {
      // An exception answers some read: busy, the unit is working still.
      exception = pdu[1];
      pending.erase(pending.begin(), pending.begin() + size);
      return true;
    }
    if (ours && IsAnyProbeAnswer(pdu)) {
      // The answer to an earlier probe: our own, not worth naming.
      pending.erase(pending.begin(), pending.begin() + size);
      continue;
    }
    drop(whole);
  }
  return false;
}

}  // namespace kp36::link
