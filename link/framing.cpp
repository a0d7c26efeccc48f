/*
 * Supplies the two framing tables, RTU and Modbus TCP, as sets of plain functions with matching
 * signatures, so callers work through a Framing without branching on the transport. A reader
 * measures the bytes received so far with answer_size, then checks the whole frame with intact,
 * reads its unit and cuts out the PDU with PduOf. PDU lengths come from the wire codec; the
 * functions here add or remove what surrounds the PDU. Nothing here keeps state between calls.
 */
#include "link/framing.h"

#include <cstdio>

#include "wire/codec.h"

namespace kp36::link {
namespace {

namespace wire = kp36::wire;

Bytes RtuFrame(std::uint16_t, std::uint8_t unit, const Bytes& pdu) {
  return wire::RtuFrame(unit, pdu);
}

// The address and the function code must both be in before the codec can judge the length; its 0
// and negative results pass through unchanged. An answer carrying two registers has a 6-byte PDU,
// so the frame is 1 + 6 + 2 = 9 bytes.
long RtuAnswerSize(const std::uint8_t* bytes, std::size_t have) {
  if (have < wire::kRtuAddressBytes + 1) return 0;
  const long pdu = wire::AnswerPduLength(bytes + wire::kRtuAddressBytes, have - 1);
  if (pdu <= 0) return pdu;
  return static_cast<long>(wire::kRtuAddressBytes + wire::kRtuCrcBytes) + pdu;
}

bool RtuIntact(const std::uint8_t* frame, std::size_t size) {
  return wire::CrcMatches(frame, size);
}

std::uint8_t RtuUnit(const std::uint8_t* frame) { return frame[0]; }
std::uint16_t NoTransaction(const std::uint8_t*) { return 0; }

std::string RtuNotAFrame(const Bytes& bytes) { return "not a Modbus frame: " + BytesSeen(bytes); }
std::string NoPduProblem(const std::uint8_t*, std::size_t) { return {}; }

Bytes TcpFrame(std::uint16_t transaction, std::uint8_t unit, const Bytes& pdu) {
  return wire::TcpFrame(transaction, unit, pdu);
}

long TcpAnswerSize(const std::uint8_t* bytes, std::size_t have) {
  if (have < wire::kMbapHeaderBytes) return 0;
  const wire::MbapHeader mbap = wire::ReadMbapHeader(bytes);
  return mbap.Frames() ? static_cast<long>(mbap.FrameBytes()) : -1;
}

// Modbus TCP frames carry no checksum, so there is nothing to compare.
bool TcpIntact(const std::uint8_t*, std::size_t) { return true; }
std::uint8_t TcpUnit(const std::uint8_t* frame) { return wire::ReadMbapHeader(frame).unit; }
std::uint16_t TcpTransaction(const std::uint8_t* frame) {
  return wire::ReadMbapHeader(frame).transaction;
}

std::string TcpNotAFrame(const Bytes& bytes) {
  if (bytes.size() < wire::kMbapHeaderBytes) return RtuNotAFrame(bytes);
  const wire::MbapHeader mbap = wire::ReadMbapHeader(bytes.data());
  // A nonzero protocol identifier is blamed first; otherwise the length is reported.
  const std::string header = mbap.protocol != 0
                                 ? "protocol identifier " + std::to_string(mbap.protocol)
                                 : "length " + std::to_string(mbap.length);
  return "not a Modbus frame: " + header + " in the MBAP header, " + BytesSeen(bytes);
}

// The header frames the PDU; a byte count past its end means bytes are missing.
std::string TcpPduProblem(const std::uint8_t* frame, std::size_t size) {
  // The frame must hold at least the whole header, or this unsigned subtraction wraps.
  const std::size_t pdu_bytes = size - wire::kMbapHeaderBytes;
  const long pdu = wire::AnswerPduLength(frame + wire::kMbapHeaderBytes, pdu_bytes);
  // Compared as signed, so a zero or negative length also counts as no problem here.
  if (pdu <= static_cast<long>(pdu_bytes)) return {};
  return "incomplete answer: " + std::to_string(size) + " of " +
         std::to_string(wire::kMbapHeaderBytes + static_cast<std::size_t>(pdu)) + " bytes";
}

}  // namespace

const Framing kRtuFraming = {
    "RTU",         true,      false,   wire::kRtuAddressBytes, wire::kRtuCrcBytes, RtuFrame,
    RtuAnswerSize, RtuIntact, RtuUnit, NoTransaction,          RtuNotAFrame,       NoPduProblem};

const Framing kTcpFraming = {"TCP",   false,          true,          wire::kMbapHeaderBytes,
                             0,       TcpFrame,       TcpAnswerSize, TcpIntact,
                             TcpUnit, TcpTransaction, TcpNotAFrame,  TcpPduProblem};

const Framing& FramingFor(const ModbusSettings& settings) {
  return settings.is_tcp() ? kTcpFraming : kRtuFraming;
}

// `size` must cover at least the header and trailer, or the range is invalid.
Bytes PduOf(const Framing& framing, const std::uint8_t* frame, std::size_t size) {
  return Bytes(frame + framing.header_bytes, frame + size - framing.trailer_bytes);
}

std::size_t ExpectedAnswerBytes(const Framing& framing, const Bytes& request) {
  if (request.empty()) return 0;
  std::size_t pdu = 0;
  // The register count sits in bytes 3 and 4, hence the minimum of five. Ten registers give a PDU
  // of 2 + 20 = 22 bytes, 25 as an RTU frame.
  if (request[0] == kp36::modbus::kReadHoldingRegisters && request.size() >= 5) {
    pdu = 2 + 2 * static_cast<std::size_t>(wire::Word(request.data() + 3));
  } else {
    const std::uint8_t function = request[0];
    // Only the function code is passed, so a length that depends on later bytes cannot be worked
    // out.
    const long fixed = wire::AnswerPduLength(&function, 1);
    if (fixed <= 0) return 0;
    pdu = static_cast<std::size_t>(fixed);
  }
  return framing.header_bytes + pdu + framing.trailer_bytes;
}

std::string BytesSeen(const Bytes& bytes) {
  // The count in the text is the full size even when the dump stops after twelve bytes and ends in
  // dots.
  constexpr std::size_t kShown = 12;
  std::string text = std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte (" : " bytes (");
  for (std::size_t i = 0; i < bytes.size() && i < kShown; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    text += (i == 0 ? "" : " ") + std::string(hex);
  }
  return text + (bytes.size() > kShown ? " ...)" : ")");
}

}  // namespace kp36::link
