// The bench host's Modbus link to a real line: Modbus RTU on a serial
// device (a real port or a pseudo-terminal), Modbus TCP, or RTU frames over
// a TCP connection (a transparent serial device server).
//
// libmodbus only opens the line (serial settings, TCP connection); the
// link runs over the open descriptor as a byte line (see FramedLink for
// what it guarantees), framing requests and reading answers itself, byte
// by byte, so that what reaches the transport is exactly what the unit
// sent, and so that an error line says what was seen: nothing, an answer
// cut short, bytes that are no frame, a damaged frame, another unit.
#pragma once

#include <memory>
#include <string>

#include "link/byte_line.h"
#include "link/framed_link.h"
#include "link/line_lock.h"
#include "link/modbus_settings.h"

typedef struct _modbus modbus_t;

namespace kp36::link {

class LibmodbusLink : public FramedLink {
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
  /// Closes the line but keeps the claim on a serial one, for an Open() of
  /// the same line to follow: no other master can take it in between.
  void CloseKeepingClaim();
  bool is_open() const { return context_ != nullptr; }
  /// The last Open() was refused because another master holds the serial line.
  bool line_held() const { return lock_.held(); }

 private:
  modbus_t* context_ = nullptr;
  std::unique_ptr<DescriptorLine> line_;
  LineLock lock_;  // serial: the line, while it is open or about to reopen
  void CloseLine();
};

}  // namespace kp36::link
