// The bench host's Modbus link to a real line: Modbus RTU on a serial
// device (a real port or a pseudo-terminal), Modbus TCP, or RTU frames over
// a TCP connection (a transparent serial device server).
//
// libmodbus opens the line (serial settings, TCP connection); the link
// frames the requests and reads the answers itself, byte by byte, so that
// what reaches the transport is exactly what the unit sent (the transport,
// SPModbus::process, checks function, length, exception and echo), and so
// that an error line says what was seen: nothing, an answer cut short, bytes
// that are no frame, a damaged frame, another unit.
//
// What the link guarantees, so that an answer is never taken for the answer
// to another request, however late it comes:
//   - Before each request it drops what has arrived and not been read (a
//     repeated answer, noise); before each round, RTU, it also waits until
//     the line has been silent for one frame gap (3.5 characters).
//   - After every error (its own or the transport's refusal of an answer)
//     the line is out of step: the link waits until the line has been
//     silent for one byte timeout (so that it never talks over an answer
//     still on the wire), then sends a probe, a read whose answer length no
//     window of the round has, and reads and drops everything until the
//     probe's own answer has come back clean, probe after probe. The unit
//     answers in order, so once that answer is in, no earlier answer is
//     still on its way. No request goes out while the line is out of step.
//     What was dropped is named in the error line ("discarded 145 bytes
//     that came 2200 ms after the request").
//   - TCP: every request carries a transaction identifier of its own, and
//     an answer with another one is dropped; the probe after an error also
//     covers gateways that do not keep the identifiers.
//   - A round has a deadline (round_deadline_ms): a request is not sent, and
//     an answer not waited for, past it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "link/line_lock.h"
#include "link/link.h"
#include "link/modbus_settings.h"

typedef struct _modbus modbus_t;

namespace kp36::link {

class LibmodbusLink : public ModbusLink {
 public:
  LibmodbusLink() = default;
  ~LibmodbusLink() override;
  LibmodbusLink(const LibmodbusLink&) = delete;
  LibmodbusLink& operator=(const LibmodbusLink&) = delete;

  /// Opens the line (closing a line opened before); false with `error` set.
  bool Open(const ModbusSettings& settings, std::string& error);
  /// The same with the settings of a reading; a refused reading is refused
  /// with its error (and a line opened before stays open).
  bool Open(const ModbusSettingsReading& reading, std::string& error);
  void Close();
  bool is_open() const { return context_ != nullptr; }
  /// The last Open() was refused because another master holds the serial line.
  bool line_held() const { return lock_.held(); }
  const ModbusSettings& settings() const { return settings_; }
  /// Addresses another unit of the same line from the next request on (an
  /// RS-485 bus). A late answer of the unit before is another unit's frame
  /// to this link, and dropped as such.
  void SetSlave(int slave);

  LinkStatus Transact(const Pdu& request, Pdu& answer, std::string& error) override;
  void Flush() override;
  void BeforeRound() override;
  void AfterRound() override;

  /// Whether the line is known to be in step (no answer of an earlier
  /// request can still come).
  bool in_step() const { return in_step_; }
  /// Probes sent since the line was opened.
  int probes_sent() const { return probes_sent_; }

  /// Why a request was sent again.
  enum class RetryKind { kTimeout, kDamaged, kBusy };
  static const char* RetryKindName(RetryKind kind);
  /// Requests sent again since the line was opened, by why.
  int retries(RetryKind kind) const { return retries_[static_cast<int>(kind)]; }
  /// Called for every request sent again, with why and the failed
  /// attempt's line.
  void OnRetry(std::function<void(RetryKind, const std::string&)> listener) {
    on_retry_ = std::move(listener);
  }

 private:
  using Clock = std::chrono::steady_clock;

  // What a drain or a resynchronisation read and dropped.
  struct Dropped {
    std::size_t bytes = 0;
    Clock::time_point first;  // when the first of them came
    void Add(std::size_t n, Clock::time_point at) {
      if (n == 0) return;
      if (bytes == 0) first = at;
      bytes += n;
    }
  };

  // One attempt: resynchronises first when the line is out of step.
  LinkStatus TransactOnce(const Pdu& request, Pdu& answer, std::string& error);
  // Sleeps until `until`, at most until the round's deadline.
  void WaitUntil(Clock::time_point until) const;
  bool Send(const Pdu& request, std::string& error);
  LinkStatus ReceiveRtu(Pdu& answer, std::string& error);
  LinkStatus ReceiveTcp(Pdu& answer, std::string& error);
  // Appends bytes to `frame` until it holds `size` bytes; the first of them
  // by `first_by`, each further one within the byte timeout. False when the
  // line stays silent or fails.
  bool ReadUpTo(Pdu& frame, std::size_t size, Clock::time_point first_by);
  // Appends whatever comes until the line is silent for a byte timeout.
  void ReadUntilSilent(Pdu& frame, Clock::time_point give_up);
  // The error: brings the line back in step and names what it dropped.
  LinkStatus Fail(LinkStatus status, const std::string& what, std::string& error);
  // After an error: quiet, then probes until the line is in step; the
  // note for the error line.
  std::string SettleAfterError(bool timed_out);
  // Probes until one comes back clean (at most kProbeAttempts, never past
  // the round's deadline); true when the line is in step.
  bool Resync(Dropped& dropped);
  // One probe: sent, and everything read until its answer; true when it came.
  bool Probe(Dropped& dropped, bool& line_failed);
  // Takes whole frames off the front of `pending` (bytes that start no
  // frame are dropped one by one); true once the probe's answer is among them.
  bool TakeFrames(Pdu& pending, Clock::time_point since, std::uint8_t probe_count, bool line_quiet,
                  Dropped& dropped);
  // Reads and drops what comes until the line has been silent for a byte
  // timeout since the last byte or request, but not past `give_up`.
  void Quiet(Clock::time_point give_up, Dropped& dropped);
  // Reads and drops what comes until `listen_until` has passed and the line
  // has then been silent for `quiet`, but not past `give_up`.
  Dropped Drain(Clock::time_point listen_until, Clock::duration quiet, Clock::time_point give_up);
  // "; discarded 145 bytes that came 2200 ms after the request"
  std::string DroppedNote(const Dropped& dropped, const char* since, bool timed_out) const;
  std::string NotInStep() const;
  bool PastDeadline() const { return Clock::now() >= round_deadline_; }
  std::string DeadlinePassed() const;
  Clock::duration ByteTimeout() const;
  Clock::duration ResponseTimeout() const;
  Clock::duration FrameGap() const;

  ModbusSettings settings_;
  modbus_t* context_ = nullptr;
  LineLock lock_;                   // serial: the line, while it is open
  bool settled_ = true;             // nothing has been sent since the last settling
  bool in_step_ = true;             // no answer of an earlier request can still come
  Clock::time_point sent_at_;       // when the last request (or probe) went out
  Clock::time_point failed_at_;     // when the last failed request went out
  Clock::time_point last_byte_at_;  // when the last byte came
  Clock::time_point round_deadline_ = Clock::time_point::max();
  int round_answers_ = 0;       // answers of the round under way
  std::size_t next_probe_ = 0;  // index into the probe counts
  std::string probe_error_;     // why the last probe could not go out or be read
  int probes_sent_ = 0;
  int retries_[3] = {0, 0, 0};
  std::function<void(RetryKind, const std::string&)> on_retry_;
  std::uint16_t transaction_ = 0;  // TCP: identifier of the last request
};

}  // namespace kp36::link
