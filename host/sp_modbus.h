// The host's Modbus master transport.
//
// A device issues one request at a time through the modbus_* calls; the host
// sends it, receives the answer and calls process(), which checks the frame
// and then either fills the response words and calls process_payload(), or
// calls on_error(). Nothing is retried by the transport. How the host frames,
// times and checks a request is its own business and is kept on its side,
// out of the device's object.
#pragma once

#include <cstdint>

#include "host/smd_sp_device.h"

class HOST_API SPModbus : public SMDSPDevice {
 public:
  /// Register values of the last answer, first register first.
  using tab_type = const std::uint16_t*;

  /// Response words hold the largest read of the Modbus application
  /// protocol (125 registers, function 03) and are zero-filled beyond the
  /// answer, so a device may always read the count it requested.
  static constexpr int kMaxResponseWords = 125;
  /// The most registers one write of function 16 carries (Modbus
  /// application protocol V1.1b3, 6.12); modbus_write_registers refuses more.
  static constexpr int kMaxWriteWords = 123;

  SPModbus();
  ~SPModbus() override;

  /// Reads the transport's own settings keys from the whole settings object.
  /// The device returns the result as it is.
  bool InitSetting(const Json::Value& settings) override;
  /// Checks a received Modbus PDU (function code and data, no address or
  /// checksum) against the pending request, then calls process_payload() or
  /// on_error().
  int process(unsigned char* frame, unsigned int length) override;

  /// Called with the answer to the last request: `count` response words.
  virtual int process_payload(tab_type words, unsigned int count) = 0;  // slot 31
  /// Called instead when the request failed. Prints "SPModbus get error".
  virtual int on_error();  // slot 32

  /// Function 03. The device relies on a later process_payload() call with
  /// the `count` register values, in order, in the response words.
  int modbus_read_registers(int start, int count);
  /// Function 06. The device relies on a later process_payload() call with
  /// the echo: response word 0 is the value echoed.
  int modbus_write_register(int address, int value);
  /// Function 16. The device relies on a later process_payload() call with
  /// the echo: response word 0 = 16, word 1 = the count echoed.
  int modbus_write_registers(int start, int count, const unsigned short* values);

  // Host state shared with the device.
  int step_ = 0;                   ///< the device's polling step; the host only keeps it
  bool transport_option_ = false;  ///< host transport option, set by devices
  std::uint16_t tab_reg_[kMaxResponseWords] = {};  ///< response words of the last answer
};
