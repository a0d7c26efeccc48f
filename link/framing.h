// How requests and answers are framed on a line, one table per framing,
// chosen once when the line opens: RTU (address, PDU, CRC; on a serial line
// and over TCP alike) and Modbus TCP (MBAP header, PDU). The link asks the
// table and never the settings which transport it runs on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "link/modbus_settings.h"

namespace kp36::link {

using Bytes = std::vector<std::uint8_t>;

struct Framing {
  const char* name;
  /// RTU: a frame ends at its length, and the line must have been silent
  /// for a frame gap before a request (the only separator RTU has).
  bool silence_before_request;
  /// Modbus TCP: answers carry the request's transaction identifier.
  bool carries_transaction;
  std::size_t header_bytes;   // before the PDU
  std::size_t trailer_bytes;  // after it
  /// The frame of `pdu` to `unit` (`transaction` used only where carried).
  Bytes (*frame)(std::uint16_t transaction, std::uint8_t unit, const Bytes& pdu);
  /// The size of the answer frame at the front of `bytes` from its first
  /// `have` bytes: 0 while more are needed, -1 when they start no frame.
  long (*answer_size)(const std::uint8_t* bytes, std::size_t have);
  /// Whether a whole frame is intact (RTU: its CRC).
  bool (*intact)(const std::uint8_t* frame, std::size_t size);
  std::uint8_t (*unit)(const std::uint8_t* frame);
  std::uint16_t (*transaction)(const std::uint8_t* frame);
  /// Why bytes that start no frame are none: "9 bytes (3a 30 ...)", over
  /// TCP with what the header said.
  std::string (*not_a_frame)(const Bytes& bytes);
  /// A whole intact frame whose PDU is still not whole (TCP: a byte count
  /// past the header's length): the error, else empty.
  std::string (*pdu_problem)(const std::uint8_t* frame, std::size_t size);
};

extern const Framing kRtuFraming;
extern const Framing kTcpFraming;

/// The framing of the line `settings` open: Modbus TCP's for "tcp", RTU's
/// for a serial device and for "rtu_over_tcp".
const Framing& FramingFor(const ModbusSettings& settings);

/// The PDU inside a whole frame.
Bytes PduOf(const Framing& framing, const std::uint8_t* frame, std::size_t size);

/// The frame size of the regular answer to `request` (a read's registers, a
/// write's echo); 0 when the function frames no answer here.
std::size_t ExpectedAnswerBytes(const Framing& framing, const Bytes& request);

/// "9 bytes (3a 30 37 ...)": the first bytes of what came, for an error line.
std::string BytesSeen(const Bytes& bytes);

}  // namespace kp36::link
