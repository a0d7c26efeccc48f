#include "link/framed_link.h"

#include <algorithm>

#include "unit/read_windows.h"
#include "wire/codec.h"

namespace kp36::link {
namespace {

namespace wire = kp36::wire;

constexpr const char* kDeadlinePrefix = "round abandoned at its deadline of ";

long Milliseconds(std::chrono::steady_clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string Registers(int first, int count) {
  return count == 1
             ? "register " + std::to_string(first)
             : "registers " + std::to_string(first) + "-" + std::to_string(first + count - 1);
}

std::string Incomplete(std::size_t got, std::size_t of) {
  return "incomplete answer: " + std::to_string(got) + " of " + std::to_string(of) + " bytes";
}

std::string IncompleteBeginning(std::size_t got) {
  return "incomplete answer: " + std::to_string(got) + (got == 1 ? " byte" : " bytes");
}

bool IsException(const Pdu& answer) {
  return !answer.empty() && (answer[0] & kp36::modbus::kExceptionBit) != 0;
}

}  // namespace

std::string RequestName(const Pdu& request) {
  if (request.size() < 5) return "the request";
  const int first = wire::Word(request.data() + 1);
  const int count = wire::Word(request.data() + 3);
  if (IsProbe(request)) return "the resynchronising read";
  switch (request[0]) {
    case kp36::modbus::kReadHoldingRegisters:
      for (std::size_t i = 0; i < kp36::kReadWindows.size(); ++i) {
        const kp36::ReadWindow& window = kp36::kReadWindows[i];
        if (window.first_register == first && window.count == count) {
          return "window " + std::to_string(i) + " (" + Registers(first, count) + ")";
        }
      }
      return "the read of " + Registers(first, count);
    case kp36::modbus::kWriteSingleRegister:
      return "the write of " + Registers(first, 1);
    case kp36::modbus::kWriteMultipleRegisters:
      return "the write of " + Registers(first, count);
    default:
      return "the request";
  }
}

void FramedLink::Attach(ByteLine* line, const ModbusSettings& settings) {
  settings_ = settings;
  framing_ = &FramingFor(settings_);
  // A serial line brings an answer at its pace; a socket, as it was sent.
  const auto character = settings_.is_socket() ? std::chrono::microseconds::zero()
                                               : std::chrono::microseconds(settings_.CharacterUs());
  line_.Attach(line, std::chrono::milliseconds(settings_.byte_timeout_ms), character);
  recovery_.Attach(&line_, framing_, &settings_);
  settled_ = true;
  cause_.clear();
  round_answers_ = 0;
}

// A read that failed is sent again once the line is back in step; see
// RetryPolicy for what is sent again when.
LinkStatus FramedLink::Transact(const Pdu& request, Pdu& answer, std::string& error) {
  RetryPolicy::Budget budget = RetryPolicy::For(request, settings_);
  for (;;) {
    may_retry_ = budget.retries > 0;
    const LinkStatus status = TransactOnce(request, answer, error);
    const bool line_ready = line_.attached() && recovery_.in_step() && !line_.failed();
    RetryKind kind = RetryKind::kBusy;
    if (!RetryPolicy::Again(budget, status, answer, line_ready, kind)) {
      if (status != LinkStatus::kOk && budget.sent > 1)
        error += "; sent " + std::to_string(budget.sent) + " times";
      if (status != LinkStatus::kOk) last_line_ = error;
      return status;
    }
    if (kind == RetryKind::kBusy) {
      // A busy unit is the cause of what fails after it, until it answers.
      error = Compose(WaitingFor() + ": busy (exception " + std::to_string(answer[1]) + ")");
    }
    if (line_.PastDeadline()) {
      error = AtDeadline(error);
      last_line_ = error;
      return LinkStatus::kError;
    }
    retry_.Retried(kind, error);
    if (kind == RetryKind::kBusy) {
      line_.WaitUntil(line_.Now() + std::chrono::milliseconds(settings_.busy_retry_wait_ms));
    }
  }
}

LinkStatus FramedLink::TransactOnce(const Pdu& request, Pdu& answer, std::string& error) {
  answer.clear();
  if (!line_.attached()) {
    error = "the Modbus line is not open";
    return LinkStatus::kError;
  }
  if (request.empty() || request.size() > wire::kMaxPduBytes) {
    error = "a request of " + std::to_string(request.size()) + " bytes";
    return LinkStatus::kError;
  }
  waiting_request_.assign(request.begin(), request.end());
  if (line_.PastDeadline()) {
    // The run's cause says why the request waited; else it was never sent.
    error = AtDeadline(cause_.empty() ? Compose(WaitingFor() + ": not sent") : cause_);
    return LinkStatus::kError;
  }
  // After an error that left the line out of step, nothing is sent until
  // recovery has brought it back.
  if (!recovery_.in_step()) {
    Dropped dropped;
    std::string outcome;
    if (!recovery_.Resync(dropped, outcome)) {
      // The cause's own recovery may have ended alike: said once.
      const std::string why = cause_.find(outcome) == std::string::npos
                                  ? outcome + ": the line is not back in step"
                                  : "the line is still not back in step";
      error = AtDeadline(Compose(WaitingFor() + " not sent: " + why + DroppedNote(dropped, false)));
      return dropped.bytes == 0 ? LinkStatus::kTimeout : LinkStatus::kError;
    }
    cause_.clear();
  }
  if (settings_.pause_ms > 0) {
    line_.WaitUntil(line_.last_activity() + std::chrono::milliseconds(settings_.pause_ms));
  }
  if (framing_->silence_before_request) {
    Dropped dropped;
    std::string why;
    if (!recovery_.SilenceBeforeRequest(dropped, why)) {
      error = AtDeadline(Compose(WaitingFor() + ": " + (why.empty() ? "not sent" : why)));
      return LinkStatus::kError;
    }
  }
  sent_frame_ =
      framing_->frame(++transaction_, static_cast<std::uint8_t>(settings_.slave), request);
  settled_ = false;
  const Clock::time_point sending = line_.Now();
  if (!line_.Send(sent_frame_, error)) return Fail(LinkStatus::kError, error, error);
  if (settings_.echo) {
    LinkStatus status = LinkStatus::kOk;
    if (!TakeEcho(sent_frame_, error, status)) return status;
  } else if (framing_->silence_before_request && WentOutAtTheBaud(line_.sent_at() - sending)) {
    // The line's echo of the request, which came while it was going out,
    // is no answer to it. Anything after it is kept: when this thread is
    // kept from running on a busy machine, the transmitter is reported
    // empty late, and a unit may have begun its answer by then.
    Bytes early;
    line_.ReadWaiting(early);
    line_.PutBack(AfterEcho(early));
  }
  const LinkStatus status = Receive(answer, error);
  if (status != LinkStatus::kOk) return status;
  if (!IsException(answer)) {
    ++round_answers_;
    cause_.clear();
  }
  return status;
}

bool FramedLink::TakeEcho(const Bytes& sent, std::string& error, LinkStatus& status) {
  Bytes echo;
  if (!line_.ReadUpTo(echo, sent.size(), line_.sent_at() + ResponseTimeout())) {
    status = echo.empty() ? LinkStatus::kTimeout : LinkStatus::kError;
    status = Fail(status,
                  echo.empty()
                      ? "no echo of the request within " + std::to_string(settings_.timeout_ms) +
                            " ms (the line does not echo: leave out echo)"
                      : "the echo of the request was cut short: " + BytesSeen(echo),
                  error);
    return false;
  }
  if (echo != sent) {
    status =
        Fail(LinkStatus::kError, "the echo differs from the request: " + BytesSeen(echo), error);
    return false;
  }
  return true;
}

// A serial transmitter that took the request's time at the baud to empty
// is a real line, where nothing the unit sends can come before the
// request's end. A pseudo-terminal, a socket or an adapter that reports
// empty early gives no such bound (the answer may already be in), so there
// bytes are told apart by what they are (an echo) and not by when.
bool FramedLink::WentOutAtTheBaud(Clock::duration took) const {
  const auto wire =
      std::chrono::microseconds(settings_.CharacterUs() * static_cast<long>(sent_frame_.size()));
  return 2 * took >= wire;
}

// An answer begins like its request (address, function): only the whole
// request is taken for its echo.
Bytes FramedLink::AfterEcho(const Bytes& early) const {
  const bool echoed = early.size() >= sent_frame_.size() &&
                      std::equal(sent_frame_.begin(), sent_frame_.end(), early.begin());
  return Bytes(early.begin() + static_cast<std::ptrdiff_t>(echoed ? sent_frame_.size() : 0),
               early.end());
}

bool FramedLink::EchoesRequest(const Bytes& bytes) const {
  return !settings_.echo && framing_->silence_before_request && bytes.size() >= 2 &&
         std::equal(bytes.begin(),
                    bytes.begin() +
                        static_cast<std::ptrdiff_t>(std::min(bytes.size(), sent_frame_.size())),
                    sent_frame_.begin());
}

// The frame's length follows from its header, function code and byte count,
// so it ends where it must, not at a pause. Frames of earlier requests
// (another transaction identifier, where frames carry one) are dropped.
LinkStatus FramedLink::Receive(Pdu& answer, std::string& error) {
  const Clock::time_point answer_by = line_.sent_at() + ResponseTimeout();
  std::size_t earlier = 0;  // bytes of answers to earlier requests
  const std::string echoed = "the line echoes the request: set echo";
  // Every answer frame holds at least an exception's PDU: that much is read
  // at once before the frame's length is looked at.
  const std::size_t least =
      framing_->header_bytes + wire::kExceptionPduBytes + framing_->trailer_bytes;
  for (;;) {
    Bytes& frame = frame_;  // kept from answer to answer for its room
    frame.clear();
    if (!line_.ReadUpTo(frame, least, answer_by) && frame.empty()) {
      if (line_.failed() || line_.line().PeerClosed()) {
        return Fail(LinkStatus::kError, line_.line().FailureText(), error);
      }
      std::string what = "no answer within " + std::to_string(settings_.timeout_ms) + " ms";
      if (earlier > 0) {
        what += "; discarded " + std::to_string(earlier) + " bytes of answers to earlier requests";
      }
      return Fail(LinkStatus::kTimeout, what, error);
    }
    long size = 0;
    while ((size = framing_->answer_size(frame.data(), frame.size())) == 0) {
      if (!line_.ReadUpTo(frame, frame.size() + 1, answer_by)) {
        return Fail(LinkStatus::kError, IncompleteBeginning(frame.size()), error);
      }
    }
    if (size < 0) {
      // Whatever else comes belongs to it (a frame of another protocol,
      // text): shown with it.
      line_.ReadUntilSilent(frame, answer_by + ResponseTimeout());
      return Fail(LinkStatus::kError, EchoesRequest(frame) ? echoed : framing_->not_a_frame(frame),
                  error);
    }
    const auto whole = static_cast<std::size_t>(size);
    if (!line_.ReadUpTo(frame, whole, answer_by)) {
      return Fail(LinkStatus::kError,
                  EchoesRequest(frame) ? echoed : Incomplete(frame.size(), whole), error);
    }
    const bool ours = framing_->unit(frame.data()) == settings_.slave;
    if (!framing_->intact(frame.data(), whole)) {
      if (EchoesRequest(frame)) {
        line_.ReadUpTo(frame, sent_frame_.size(), line_.last_byte_at());
        return Fail(LinkStatus::kError, echoed, error);
      }
      // A frame of another unit is whole; bytes that only start like one are no frame.
      return Fail(LinkStatus::kError, ours ? "CRC error" : framing_->not_a_frame(frame), error);
    }
    if (framing_->carries_transaction && framing_->transaction(frame.data()) != transaction_) {
      earlier += frame.size();
      continue;
    }
    if (!ours) {
      return Fail(LinkStatus::kError,
                  "answer from unit " + std::to_string(framing_->unit(frame.data())), error);
    }
    const std::string problem = framing_->pdu_problem(frame.data(), whole);
    if (!problem.empty()) return Fail(LinkStatus::kError, problem, error);
    if (framing_->silence_before_request) {
      Bytes after;
      if (!recovery_.SilentAfterAnswer(frame, after)) {
        const bool echo = frame == sent_frame_;
        return Fail(LinkStatus::kError,
                    echo ? echoed
                         : "another answer followed within a frame gap (" + BytesSeen(after) +
                               "): a late answer, or a second unit on address " +
                               std::to_string(settings_.slave),
                    error);
      }
    }
    // Into the transport's own buffer, whose room it keeps.
    answer.assign(frame.begin() + static_cast<std::ptrdiff_t>(framing_->header_bytes),
                  frame.begin() + static_cast<std::ptrdiff_t>(whole - framing_->trailer_bytes));
    return LinkStatus::kOk;
  }
}

LinkStatus FramedLink::Fail(LinkStatus status, const std::string& what, std::string& error) {
  const bool at_deadline = line_.PastDeadline();
  const bool timed_out = status == LinkStatus::kTimeout;
  if (one_shot_ && (timed_out || !may_retry_)) {
    LeaveOutOfStep();
    error = Compose(WaitingFor() + ": " + what);
    if (at_deadline) error = AtDeadline(error);
    return status;
  }
  const std::string failure = WaitingFor() + ": " + what + Recover(timed_out);
  error = Compose(failure);
  if (at_deadline) error = AtDeadline(error);
  // A run of errors ends once the line is back in step.
  if (recovery_.in_step()) cause_.clear();
  return status;
}

std::string FramedLink::Recover(bool timed_out) {
  if (!line_.attached() || settled_) return {};
  settled_ = true;
  failed_at_ = line_.sent_at();
  recovery_.LostStep(settings_.slave);
  Dropped dropped;
  std::string outcome;
  const bool back = recovery_.Resync(dropped, outcome);
  std::string note = DroppedNote(dropped, timed_out);
  // A line that failed or closed says so already.
  if (!back && !line_.failed()) note += "; then " + outcome + ": the line is not back in step";
  return note;
}

void FramedLink::LeaveOutOfStep() {
  if (!line_.attached() || settled_) return;
  settled_ = true;
  failed_at_ = line_.sent_at();
  recovery_.LostStep(settings_.slave);
}

std::string FramedLink::Compose(const std::string& failure) {
  if (cause_.empty()) {
    cause_ = failure;
    return failure;
  }
  if (failure == cause_ || cause_.find(failure) != std::string::npos) return cause_;
  return cause_ + "; then " + failure;
}

std::string FramedLink::AtDeadline(const std::string& line) const {
  if (!line_.PastDeadline() || line.rfind(kDeadlinePrefix, 0) == 0) return line;
  // The request waited for is named once, also when the line begins with it.
  const std::string named = WaitingFor() + ": ";
  const std::string rest = line.rfind(named, 0) == 0 ? line.substr(named.size()) : line;
  return kDeadlinePrefix + std::to_string(settings_.RoundDeadlineMs()) + " ms, after " +
         std::to_string(round_answers_) + (round_answers_ == 1 ? " answer" : " answers") +
         ", waiting for " + named + rest;
}

std::string FramedLink::DroppedNote(const Dropped& dropped, bool timed_out) const {
  if (dropped.bytes == 0) return {};
  std::string note = "; discarded " + std::to_string(dropped.bytes) +
                     (dropped.bytes == 1 ? " byte that came " : " bytes that came ") +
                     std::to_string(Milliseconds(dropped.first - failed_at_)) +
                     " ms after the request";
  if (timed_out) note += " (raise timeout_ms if the unit answers that late)";
  return note;
}

void FramedLink::Flush() {
  if (!line_.attached() || settled_) return;
  Recover(false);
}

void FramedLink::Refused(const std::string& why) {
  // The link's own line comes back here too: it is no refusal.
  if (cause_.empty() && !why.empty() && why != last_line_) cause_ = WaitingFor() + ": " + why;
  Flush();
}

void FramedLink::AfterRound() { line_.SetDeadline(Clock::time_point::max()); }

void FramedLink::BeforeRound() {
  if (!line_.attached()) return;
  line_.SetDeadline(line_.Now() + std::chrono::milliseconds(settings_.RoundDeadlineMs()));
  round_answers_ = 0;
}

}  // namespace kp36::link
