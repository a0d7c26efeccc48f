// The link's settings, read once from the "modbus" object of the device
// settings (when the bench host's transport is given them, or when kp36ctl
// has merged its flags in) and then handed on as a struct: the link opens
// the line with it, the tool names the line by it. Plain data, no libmodbus.
#pragma once

#include <string>

#include "host/json.h"

namespace kp36::link {

/// The transport's settings: the "modbus" object of the device settings.
///   RTU: {"port": "/dev/ttyUSB0", "baud": 9600, "parity": "N", "data_bits": 8,
///         "stop_bits": 1, "slave": 1, "timeout_ms": 1000, "byte_timeout_ms": 500,
///         "round_deadline_ms": 61000}
///   TCP: {"tcp": "127.0.0.1:1502", "slave": 1, "timeout_ms": 1000}
///   RTU over TCP: {"rtu_over_tcp": "192.0.2.10:4001", "slave": 1, ...}
/// Exactly one of "port", "tcp" and "rtu_over_tcp"; every other key is
/// optional (defaults above).
struct ModbusSettings {
  std::string port;      // serial device
  std::string tcp_host;  // host of "tcp" or "rtu_over_tcp"
  int tcp_port = 0;
  bool rtu_over_tcp = false;  // RTU frames over the TCP connection, no MBAP header
  int baud = 9600;
  char parity = 'N';
  int data_bits = 8;
  int stop_bits = 1;
  int slave = 1;
  int timeout_ms = 1000;      // for the answer to begin
  int byte_timeout_ms = 500;  // between two bytes of an answer
  // How long a round may take, from its start; 0: DefaultRoundDeadlineMs().
  int round_deadline_ms = 0;
  // A read that timed out or came back damaged is sent again this many
  // times, once the line is back in step (writes are sent once).
  int retries = 1;
  // A request answered with exception 6 (busy) or 5 (acknowledge) is sent
  // again after busy_retry_wait_ms, this many times.
  int busy_retries = 3;
  int busy_retry_wait_ms = 100;
  int pause_ms = 0;             // between an answer and the next request
  int pause_after_open_ms = 0;  // after the line or connection opens
  // RTU: the line hands back our own request before the answer (an RS-485
  // transceiver whose receiver stays on while sending); it is read and
  // checked first.
  bool echo = false;
  // RTU: the kernel's RS-485 mode (driver enable on RTS), when given.
  struct Rs485 {
    bool enabled = false;
    bool rts_up_on_send = true;  // "rts": "up" (RTS high while sending) or "down"
    int delay_before_us = 0;
    int delay_after_us = 0;
  } rs485;

  /// Whether the line is a TCP connection (Modbus TCP or RTU over TCP).
  bool is_socket() const { return !tcp_host.empty(); }
  /// Whether frames carry the MBAP header (Modbus TCP); otherwise RTU.
  bool is_tcp() const { return is_socket() && !rtu_over_tcp; }
  /// The unit addresses the line can carry: an RTU address (serial or over
  /// TCP) is 1-247, a Modbus TCP unit identifier 0-255.
  int lowest_slave() const { return is_tcp() ? 0 : 1; }
  int highest_slave() const { return is_tcp() ? 255 : 247; }
  /// The silence that ends an RTU frame, in microseconds.
  long FrameGapUs() const;
  /// One character on the serial line at the baud, in microseconds.
  long CharacterUs() const;
  /// The wire time of the round's 65 requests and answers at the baud (RTU,
  /// also over TCP, for the serial line behind the server; 0 for Modbus TCP) plus one response
  /// timeout for each, at most the 61 s after which the device calls its data stale.
  int DefaultRoundDeadlineMs() const;
  int RoundDeadlineMs() const {
    return round_deadline_ms > 0 ? round_deadline_ms : DefaultRoundDeadlineMs();
  }
  /// "RTU /dev/ttyUSB0 9600 8N1 slave 1", "TCP 127.0.0.1:1502 unit 1" or
  /// "RTU over TCP 192.0.2.10:4001 slave 1".
  std::string Describe() const;
  /// The same without the address: "RTU /dev/ttyUSB0 9600 8N1".
  std::string DescribeLine() const;
};

/// A "modbus" settings object as read: the settings, or why they were
/// refused (then `settings` holds the defaults). A reading of nothing (a
/// device given no "modbus" object) is the refusal of a missing object.
struct ModbusSettingsReading {
  ModbusSettings settings;
  std::string error = "the modbus settings must be an object";
  bool ok() const { return error.empty(); }
};

/// Reads a "modbus" settings object; refused with a one-line error when it
/// is no object, a key is unknown or a value is out of range.
ModbusSettingsReading ReadModbusSettings(const Json::Value& modbus);

}  // namespace kp36::link
