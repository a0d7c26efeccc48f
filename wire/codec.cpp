/*
 * Wraps a PDU for either transport and unwraps it again, each parser undoing its builder. The
 * parsers take one whole frame and copy its PDU, so the result outlives the input buffer.
 */
#include "wire/codec.h"

namespace kp36::wire {

Bytes RtuFrame(std::uint8_t address, const Bytes& pdu) {
  Bytes frame;
  frame.reserve(kRtuAddressBytes + pdu.size() + kRtuCrcBytes);
  frame.push_back(address);
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  // Taken before the CRC bytes are appended, so it covers address and PDU, the range CrcMatches
  // recomputes.
  const std::uint16_t crc = Crc16(frame.data(), frame.size());
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));  // low byte first
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

Bytes TcpFrame(std::uint16_t transaction, std::uint8_t unit, const Bytes& pdu) {
  Bytes frame;
  frame.reserve(kMbapHeaderBytes + pdu.size());
  PutWord(frame, transaction);
  PutWord(frame, 0);  // protocol: Modbus
  // Counts the unit byte too: a 5-byte read request gives 6.
  PutWord(frame, static_cast<std::uint16_t>(pdu.size() + 1));
  frame.push_back(unit);
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  return frame;
}

std::optional<Adu> ParseRtuFrame(const std::uint8_t* frame, std::size_t length) {
  // At least 4 bytes, so the PDU holds a function code.
  if (frame == nullptr || length < kRtuAddressBytes + 1 + kRtuCrcBytes) return std::nullopt;
  if (!CrcMatches(frame, length)) return std::nullopt;
  return Adu{frame[0], 0, Bytes(frame + kRtuAddressBytes, frame + length - kRtuCrcBytes)};
}

std::optional<Adu> ParseTcpFrame(const std::uint8_t* frame, std::size_t length) {
  if (frame == nullptr || length < kMbapHeaderBytes + 1) return std::nullopt;
  const MbapHeader header = ReadMbapHeader(frame);
  // A length field of 6 demands exactly 12 bytes; one more or fewer rejects the frame.
  if (header.protocol != 0 || header.FrameBytes() != length) return std::nullopt;
  return Adu{header.unit, header.transaction, Bytes(frame + kMbapHeaderBytes, frame + length)};
}

}  // namespace kp36::wire
