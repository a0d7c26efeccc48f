// The bench host's Modbus link to a real line: Modbus RTU on a serial
// device (a real port or a pseudo-terminal) or Modbus TCP.
//
// libmodbus opens the line (serial settings, TCP connection); the link
// frames the requests and reads the answers itself, byte by byte, so that
// what reaches the transport is exactly what the unit sent (the transport,
// SPModbus::process, checks function, length, exception and echo), and so
// that an error line says what was seen: nothing, an answer cut short, bytes
// that are no frame, a damaged frame, another unit.
//
// What the link guarantees, so that an answer is never taken for the answer
// to another request:
//   - Before each request it drops what has arrived and not been read (a
//     repeated answer, noise); before each round, RTU, it also waits until
//     the line has been silent for one frame gap (3.5 characters).
//   - RTU: after every error it listens until late_answer_factor response
//     timeouts have passed since the request went out, and then until the
//     line has been silent for one byte timeout; what comes meanwhile is
//     dropped and named in the error line ("discarded 145 bytes that came
//     2200 ms after the request"). An answer up to that late is seen and
//     discarded; a later one is not caught.
//   - TCP: every request carries a transaction identifier of its own, and
//     an answer with another one is dropped however late it comes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "bench/line_lock.h"
#include "bench/link.h"
#include "host/json.h"

typedef struct _modbus modbus_t;

namespace bench {

/// The transport's settings: the "modbus" object of the device settings.
///   RTU: {"port": "/dev/ttyUSB0", "baud": 9600, "parity": "N", "data_bits": 8,
///         "stop_bits": 1, "slave": 1, "timeout_ms": 1000, "byte_timeout_ms": 500,
///         "late_answer_factor": 4}
///   TCP: {"tcp": "127.0.0.1:1502", "slave": 1, "timeout_ms": 1000}
/// Exactly one of "port" and "tcp"; every other key is optional (defaults above).
struct ModbusSettings {
  std::string port;      // serial device
  std::string tcp_host;  // host of "tcp"
  int tcp_port = 0;
  int baud = 9600;
  char parity = 'N';
  int data_bits = 8;
  int stop_bits = 1;
  int slave = 1;
  int timeout_ms = 1000;      // for the answer to begin
  int byte_timeout_ms = 500;  // between two bytes of an answer
  // After an error (RTU), how many response timeouts after the request the
  // link listens for a late answer before the next request may go out.
  int late_answer_factor = 4;

  bool is_tcp() const { return !tcp_host.empty(); }
  /// "RTU /dev/ttyUSB0 9600 8N1 slave 1" or "TCP 127.0.0.1:1502 unit 1".
  std::string Describe() const;
};

/// Reads a "modbus" settings object; false with a one-line `error` when a
/// key is unknown or a value is out of range.
bool ParseModbusSettings(const Json::Value& modbus, ModbusSettings& settings, std::string& error);

class LibmodbusLink : public ModbusLink {
 public:
  LibmodbusLink() = default;
  ~LibmodbusLink() override;
  LibmodbusLink(const LibmodbusLink&) = delete;
  LibmodbusLink& operator=(const LibmodbusLink&) = delete;

  /// Opens the line (closing a line opened before); false with `error` set.
  bool Open(const ModbusSettings& settings, std::string& error);
  /// The same from a "modbus" settings object.
  bool Open(const Json::Value& modbus, std::string& error);
  void Close();
  bool is_open() const { return context_ != nullptr; }
  /// The last Open() was refused because another master holds the serial line.
  bool line_held() const { return lock_.held(); }
  const ModbusSettings& settings() const { return settings_; }

  LinkStatus Transact(const Pdu& request, Pdu& answer, std::string& error) override;
  void Flush() override;
  void BeforeRound() override;

 private:
  using Clock = std::chrono::steady_clock;

  // What a drain read and dropped.
  struct Dropped {
    std::size_t bytes = 0;
    Clock::time_point first;  // when the first of them came
  };

  bool Send(const Pdu& request, std::string& error);
  LinkStatus ReceiveRtu(Pdu& answer, std::string& error);
  LinkStatus ReceiveTcp(Pdu& answer, std::string& error);
  // Appends bytes to `frame` until it holds `size` bytes; the first of them
  // by `first_by`, each further one within the byte timeout. False when the
  // line stays silent or fails.
  bool ReadUpTo(Pdu& frame, std::size_t size, Clock::time_point first_by);
  // Appends whatever comes until the line is silent for a byte timeout.
  void ReadUntilSilent(Pdu& frame, Clock::time_point give_up);
  // The error: drains the line as after every error and names what it dropped.
  LinkStatus Fail(LinkStatus status, const std::string& what, std::string& error);
  std::string DrainAfterError(bool timed_out);
  // Reads and drops what comes until `listen_until` has passed and the line
  // has then been silent for `quiet`, but not past `give_up`.
  Dropped Drain(Clock::time_point listen_until, Clock::duration quiet, Clock::time_point give_up);
  Clock::duration ByteTimeout() const;
  Clock::duration ResponseTimeout() const;
  Clock::duration FrameGap() const;

  ModbusSettings settings_;
  modbus_t* context_ = nullptr;
  LineLock lock_;                  // RTU: the serial line, while it is open
  bool drained_ = true;            // nothing has been sent since the last drain
  Clock::time_point sent_at_;      // when the last request went out
  std::uint16_t transaction_ = 0;  // TCP: identifier of the last request
};

}  // namespace bench
