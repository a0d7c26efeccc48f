// Modbus on the wire, for both ends of a line: the bench host's link that
// sends requests and the simulated unit that answers them. An application
// data unit is a PDU (function code and data) framed for its transport:
//   RTU: address, PDU, CRC-16 low byte first (Modbus over serial line
//        V1.02, 2.5.1);
//   TCP: MBAP header (transaction, protocol 0, length, unit identifier),
//        PDU (Modbus messaging on TCP/IP V1.0b, 3.1.3).
// Words inside a PDU and the MBAP header are big-endian (Modbus
// application protocol V1.1b3, 4.2).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

#include "unit/modbus.h"

namespace kp36::wire {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kMaxPduBytes = 253;  // application protocol, 4.1
inline constexpr std::size_t kRtuAddressBytes = 1;
inline constexpr std::size_t kRtuCrcBytes = 2;
inline constexpr std::size_t kMbapHeaderBytes = 7;
/// The MBAP length counts the unit identifier and the PDU.
inline constexpr std::size_t kMaxMbapLength = 1 + kMaxPduBytes;
/// An exception PDU: the function code with modbus::kExceptionBit, one exception code.
inline constexpr std::size_t kExceptionPduBytes = 2;
/// An RTU request to this address is carried out by every unit, answered by none.
inline constexpr std::uint8_t kBroadcastAddress = 0;

// --- big-endian words -------------------------------------------------------

/// The word at `p`, high byte first.
constexpr std::uint16_t Word(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

/// A word as it lay in memory high byte first, in the host's order.
constexpr std::uint16_t FromBigEndian(std::uint16_t stored) {
  if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) return stored;
  return static_cast<std::uint16_t>((stored >> 8) | (stored << 8));
}
static_assert(__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__ || FromBigEndian(0x1234) == 0x3412);

/// Appends `value`, high byte first.
inline void PutWord(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// --- CRC-16 -----------------------------------------------------------------

namespace detail {

/// The CRC-16 of Modbus RTU (polynomial 0xA001 reflected) of one byte
/// value, bit by bit: the table below holds it for every value.
constexpr std::uint16_t CrcOfByte(std::uint16_t crc) {
  for (int bit = 0; bit < 8; ++bit) {
    crc = (crc & 1u) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                          : static_cast<std::uint16_t>(crc >> 1);
  }
  return crc;
}

constexpr std::array<std::uint16_t, 256> MakeCrcTable() {
  std::array<std::uint16_t, 256> table{};
  for (std::size_t value = 0; value < table.size(); ++value) {
    table[value] = CrcOfByte(static_cast<std::uint16_t>(value));
  }
  return table;
}

inline constexpr std::array<std::uint16_t, 256> kCrcTable = MakeCrcTable();
static_assert(kCrcTable[1] == 0xC0C1 && kCrcTable[255] == 0x4040);

}  // namespace detail

/// CRC-16 of Modbus RTU (polynomial 0xA001 reflected, start 0xFFFF), a
/// byte at a time from the table.
constexpr std::uint16_t Crc16(const std::uint8_t* data, std::size_t length) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < length; ++i) {
    crc = static_cast<std::uint16_t>((crc >> 8) ^ detail::kCrcTable[(crc ^ data[i]) & 0xFF]);
  }
  return crc;
}

/// Whether the last two of `length` bytes are the CRC of those before them.
constexpr bool CrcMatches(const std::uint8_t* frame, std::size_t length) {
  if (length < kRtuCrcBytes) return false;
  const std::uint16_t crc = Crc16(frame, length - kRtuCrcBytes);
  return frame[length - 2] == (crc & 0xFF) && frame[length - 1] == (crc >> 8);
}

// --- application data units -------------------------------------------------

/// The PDU of a read of `count` holding registers from `first` on
/// (function 03, application protocol 6.3), written over `pdu`, whose room
/// is kept: a poller that sends one read after another allocates nothing.
inline void PutReadRequest(Bytes& pdu, std::uint16_t first, std::uint16_t count) {
  pdu.resize(5);
  pdu[0] = modbus::kReadHoldingRegisters;
  pdu[1] = static_cast<std::uint8_t>(first >> 8);
  pdu[2] = static_cast<std::uint8_t>(first & 0xFF);
  pdu[3] = static_cast<std::uint8_t>(count >> 8);
  pdu[4] = static_cast<std::uint8_t>(count & 0xFF);
}
/// The same as a new PDU.
inline Bytes ReadRequest(std::uint16_t first, std::uint16_t count) {
  Bytes pdu;
  PutReadRequest(pdu, first, count);
  return pdu;
}

/// Address, PDU, CRC.
Bytes RtuFrame(std::uint8_t address, const Bytes& pdu);

/// MBAP header and PDU.
Bytes TcpFrame(std::uint16_t transaction, std::uint8_t unit, const Bytes& pdu);

/// A frame taken apart.
struct Adu {
  std::uint8_t address = 0;       // RTU address or TCP unit identifier
  std::uint16_t transaction = 0;  // TCP only
  Bytes pdu;
};

/// The parts of a complete RTU frame; nothing when it is too short or its
/// CRC does not match.
std::optional<Adu> ParseRtuFrame(const std::uint8_t* frame, std::size_t length);

/// The parts of a complete TCP frame; nothing when the header does not fit
/// (another protocol, a length other than what follows it).
std::optional<Adu> ParseTcpFrame(const std::uint8_t* frame, std::size_t length);

struct MbapHeader {
  std::uint16_t transaction = 0;
  std::uint16_t protocol = 0;  // 0: Modbus
  std::uint16_t length = 0;    // bytes that follow it: unit identifier and PDU
  std::uint8_t unit = 0;

  /// Whether it can head a Modbus frame: protocol 0, a unit identifier and
  /// a PDU of 1 to kMaxPduBytes bytes.
  constexpr bool Frames() const { return protocol == 0 && length >= 2 && length <= kMaxMbapLength; }
  /// The whole frame's size.
  constexpr std::size_t FrameBytes() const { return kMbapHeaderBytes - 1 + length; }
};

/// The header in the first kMbapHeaderBytes bytes at `p`.
constexpr MbapHeader ReadMbapHeader(const std::uint8_t* p) {
  return {Word(p), Word(p + 2), Word(p + 4), p[6]};
}

// --- answer lengths ---------------------------------------------------------

/// How long the answer PDU of a function is: a byte count and that many
/// bytes (reads, application protocol 6.1-6.4), or a fixed length (write
/// echoes, 6.5, 6.6, 6.11, 6.12).
struct AnswerShape {
  std::uint8_t function;
  std::size_t fixed_bytes;  // 0: function code, byte count, then the counted bytes
};

inline constexpr AnswerShape kAnswerShapes[] = {
    {0x01, 0}, {0x02, 0}, {0x03, 0}, {0x04, 0},  // read coils, inputs, holding and input registers
    {0x05, 5}, {0x06, 5}, {0x0F, 5}, {0x10, 5},  // echoes: address or start, value or quantity
};

/// The length of an answer PDU from its first `have` bytes: 0 while more
/// are needed to tell, -1 when the function code frames no answer.
constexpr long AnswerPduLength(const std::uint8_t* pdu, std::size_t have) {
  if (have < 1) return 0;
  if ((pdu[0] & modbus::kExceptionBit) != 0) return kExceptionPduBytes;
  for (const AnswerShape& shape : kAnswerShapes) {
    if (shape.function != pdu[0]) continue;
    if (shape.fixed_bytes != 0) return static_cast<long>(shape.fixed_bytes);
    return have < 2 ? 0 : 2 + static_cast<long>(pdu[1]);
  }
  return -1;
}

// --- request lengths --------------------------------------------------------

/// How long the request PDU of a function is: a fixed length (reads and
/// single writes: address or start, quantity or value; 6.1-6.6), or a
/// fixed head whose last byte counts the bytes after it (multiple writes:
/// start, quantity, byte count; 6.11, 6.12).
struct RequestShape {
  std::uint8_t function;
  std::size_t head_bytes;  // function code included
  bool counted;            // the head's last byte counts the bytes that follow
};

inline constexpr RequestShape kRequestShapes[] = {
    {0x01, 5, false}, {0x02, 5, false}, {0x03, 5, false}, {0x04, 5, false},
    {0x05, 5, false}, {0x06, 5, false}, {0x0F, 6, true},  {0x10, 6, true},
};

/// The length of a request PDU from its first `have` bytes: 0 while more
/// are needed to tell, -1 when the function code frames no request here.
constexpr long RequestPduLength(const std::uint8_t* pdu, std::size_t have) {
  if (have < 1) return 0;
  for (const RequestShape& shape : kRequestShapes) {
    if (shape.function != pdu[0]) continue;
    if (!shape.counted) return static_cast<long>(shape.head_bytes);
    if (have < shape.head_bytes) return 0;
    return static_cast<long>(shape.head_bytes) + pdu[shape.head_bytes - 1];
  }
  return -1;
}

namespace codec_checks {

constexpr bool RequestsMatchAnswers() {
  if (std::size(kRequestShapes) != std::size(kAnswerShapes)) return false;
  for (std::size_t i = 0; i < std::size(kRequestShapes); ++i) {
    if (kRequestShapes[i].function != kAnswerShapes[i].function) return false;
  }
  return true;
}
static_assert(RequestsMatchAnswers(), "a request shape for every answer shape");

constexpr bool ShapesAreAnswers() {
  std::uint8_t last = 0;
  for (const AnswerShape& shape : kAnswerShapes) {
    if (shape.function <= last || (shape.function & modbus::kExceptionBit) != 0) return false;
    if (shape.fixed_bytes != 0 && shape.fixed_bytes != 5) return false;
    last = shape.function;
  }
  return true;
}
static_assert(ShapesAreAnswers(), "one shape per function code, none an exception");

// The CRC example of Modbus over serial line V1.02: 02 07 carries CRC 0x1241.
constexpr std::uint8_t kSerialLineExample[] = {0x02, 0x07, 0x41, 0x12};
static_assert(Crc16(kSerialLineExample, 2) == 0x1241);
static_assert(CrcMatches(kSerialLineExample, sizeof kSerialLineExample));

// The longest read answer fits one PDU and one MBAP length.
static_assert(2 + 2 * modbus::kMaxReadRegisters <= kMaxPduBytes);
static_assert(kMaxMbapLength == 254);

}  // namespace codec_checks
}  // namespace kp36::wire
