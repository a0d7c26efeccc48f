// The bench host's Modbus link to a real line: Modbus RTU on a serial
// device (a real port or a pseudo-terminal) or Modbus TCP, through libmodbus.
//
// Requests go out as raw frames and the answer is read as the raw
// confirmation, so that what reaches the transport is exactly what the unit
// sent: the transport (SPModbus::process) checks function, length and
// exception itself, and a write echo is the unit's own echo. A timeout or a
// damaged frame is an error, and after every error the line is drained, so
// that a late answer is never taken for the answer to the next request.
#pragma once

#include <string>

#include "bench/link.h"
#include "host/json.h"

typedef struct _modbus modbus_t;

namespace bench {

/// The transport's settings: the "modbus" object of the device settings.
///   RTU: {"port": "/dev/ttyUSB0", "baud": 9600, "parity": "N", "data_bits": 8,
///         "stop_bits": 1, "slave": 1, "timeout_ms": 1000, "byte_timeout_ms": 500}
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
  const ModbusSettings& settings() const { return settings_; }

  LinkStatus Transact(const Pdu& request, Pdu& answer, std::string& error) override;
  void Flush() override;

 private:
  LinkStatus Fail(LinkStatus status, const std::string& what, std::string& error);
  bool FrameFits(const unsigned char* frame, int length, std::string& error) const;
  // Drops what arrives until the line has been silent for one response
  // timeout (at most four response timeouts in all).
  void Drain();

  ModbusSettings settings_;
  modbus_t* context_ = nullptr;
  bool drained_ = true;  // nothing has been sent since the last drain
};

}  // namespace bench
