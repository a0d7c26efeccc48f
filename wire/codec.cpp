#include "sim/modbus_frame.h"

namespace sim {
namespace {

void PutBigEndian(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

std::uint16_t BigEndian(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

std::uint16_t Crc16(const std::uint8_t* data, std::size_t length) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1u) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<std::uint16_t>(crc >> 1);
    }
  }
  return crc;
}

Bytes RtuFrame(std::uint8_t address, const Bytes& pdu) {
  Bytes frame;
  frame.reserve(pdu.size() + 3);
  frame.push_back(address);
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  const std::uint16_t crc = Crc16(frame.data(), frame.size());
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

Bytes TcpFrame(std::uint16_t transaction, std::uint8_t unit, const Bytes& pdu) {
  Bytes frame;
  frame.reserve(pdu.size() + kMbapHeaderBytes);
  PutBigEndian(frame, transaction);
  PutBigEndian(frame, 0);  // protocol: Modbus
  PutBigEndian(frame, static_cast<std::uint16_t>(pdu.size() + 1));
  frame.push_back(unit);
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  return frame;
}

std::optional<Request> ParseRtuFrame(const std::uint8_t* frame, std::size_t length) {
  if (frame == nullptr || length < 4) return std::nullopt;
  const std::uint16_t crc = Crc16(frame, length - 2);
  if (frame[length - 2] != (crc & 0xFF) || frame[length - 1] != (crc >> 8)) return std::nullopt;
  return Request{frame[0], 0, Bytes(frame + 1, frame + length - 2)};
}

std::optional<Request> ParseTcpFrame(const std::uint8_t* frame, std::size_t length) {
  if (frame == nullptr || length < kMbapHeaderBytes + 1) return std::nullopt;
  if (BigEndian(frame + 2) != 0 || BigEndian(frame + 4) != length - 6) return std::nullopt;
  return Request{frame[6], BigEndian(frame), Bytes(frame + kMbapHeaderBytes, frame + length)};
}

}  // namespace sim
