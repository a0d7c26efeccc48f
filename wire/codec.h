// Modbus application data units around a PDU: the RTU frame (address, PDU,
// CRC-16 low byte first) and the TCP frame (MBAP header, PDU).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

using Bytes = std::vector<std::uint8_t>;

/// CRC-16 of Modbus RTU (polynomial 0xA001 reflected, start 0xFFFF).
std::uint16_t Crc16(const std::uint8_t* data, std::size_t length);

/// Address, PDU, CRC.
Bytes RtuFrame(std::uint8_t address, const Bytes& pdu);

/// MBAP header (transaction, protocol 0, length, unit) and PDU.
Bytes TcpFrame(std::uint16_t transaction, std::uint8_t unit, const Bytes& pdu);

/// A request frame taken apart.
struct Request {
  std::uint8_t address = 0;       // RTU address or TCP unit identifier
  std::uint16_t transaction = 0;  // TCP only
  Bytes pdu;
};

/// The parts of a complete RTU frame; nothing when it is too short or its
/// CRC does not match.
std::optional<Request> ParseRtuFrame(const std::uint8_t* frame, std::size_t length);

/// The parts of a complete TCP frame; nothing when the header does not fit.
std::optional<Request> ParseTcpFrame(const std::uint8_t* frame, std::size_t length);

inline constexpr std::size_t kMbapHeaderBytes = 7;
inline constexpr std::uint8_t kBroadcastAddress = 0;

}  // namespace sim
