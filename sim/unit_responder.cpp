#include "sim/unit_responder.h"

#include <optional>
#include <utility>

namespace sim {
namespace {

namespace wire = kp36::wire;
using kp36::modbus::kReadHoldingRegisters;
using kp36::modbus::kWriteMultipleRegisters;
using kp36::modbus::kWriteSingleRegister;

bool IsEcho(const Bytes& pdu) {
  return pdu.size() == 5 && (pdu[0] == kWriteSingleRegister || pdu[0] == kWriteMultipleRegisters);
}

// An echo that shows something else than what was written: the value of a
// single write or the count of a multiple write, changed in its lowest bit.
void SpoilEcho(Bytes& pdu) {
  if (IsEcho(pdu)) pdu[4] ^= 0x01;
}

// An echo of another register: the address of a single write or the start
// of a multiple write, moved.
void MoveEchoedRegister(Bytes& pdu) {
  if (!IsEcho(pdu)) return;
  const auto moved = static_cast<std::uint16_t>(wire::Word(&pdu[1]) + kOtherRegisterOffset);
  pdu[1] = static_cast<std::uint8_t>(moved >> 8);
  pdu[2] = static_cast<std::uint8_t>(moved & 0xFF);
}

// A read answer whose byte count promises more data than follows.
void InflateByteCount(Bytes& pdu) {
  if (pdu.size() >= 2 && pdu[0] == kReadHoldingRegisters)
    pdu[1] = static_cast<std::uint8_t>(pdu[1] + 2);
}

}  // namespace

Bytes SecondUnitPdu(const Bytes& pdu) {
  Bytes other = pdu;
  if (other.size() < 2 || other[0] != kReadHoldingRegisters) return other;
  for (std::size_t at = 2; at + 1 < other.size(); at += 2) {
    const auto value = static_cast<std::uint16_t>(wire::Word(&other[at]) + kSecondUnitOffset);
    other[at] = static_cast<std::uint8_t>(value >> 8);
    other[at + 1] = static_cast<std::uint8_t>(value & 0xFF);
  }
  return other;
}

Bytes UnitResponder::OlderAnswer(const Bytes& request, const Bytes& current) {
  if (request.empty() || request[0] != kReadHoldingRegisters || current.empty() ||
      current[0] != kReadHoldingRegisters) {
    return current;  // only good read answers are kept
  }
  auto [known, fresh] = last_answers_.try_emplace(request, current);
  if (fresh) return current;
  return std::exchange(known->second, current);
}

Reply UnitResponder::Respond(const std::uint8_t* frame, std::size_t length) {
  const std::optional<wire::Adu> request = framing_ == Framing::kRtu
                                               ? wire::ParseRtuFrame(frame, length)
                                               : wire::ParseTcpFrame(frame, length);
  // A damaged frame or one for another unit goes unanswered, as on a real line.
  if (!request || request->pdu.empty()) return {};
  if (framing_ == Framing::kRtu) {
    if (request->address == wire::kBroadcastAddress) {
      unit_.Handle(request->pdu);  // broadcasts are carried out, never answered
      return {};
    }
    if (request->address != address_) return {};
  } else if (request->address != address_ && request->address != kTcpAnyUnit) {
    // Behind a gateway: the unit asked for is not there.
    Reply refused;
    refused.frame =
        Frame(*request, ExceptionPdu(request->pdu[0], kGatewayTargetFailed), Fault::kNone);
    return refused;
  }

  const Fault fault = faults_.Next();
  const int ms = faults_.TimeOf(fault);
  const Bytes pdu = AnswerPdu(request->pdu, fault);
  const Bytes older = OlderAnswer(request->pdu, pdu);
  Reply reply;
  reply.frame = Frame(*request, pdu, fault);
  reply.fault = fault;
  switch (fault) {
    case Fault::kNoAnswer:
      reply.frame.clear();
      break;
    case Fault::kDelay:
    case Fault::kDelayDrop:
    case Fault::kStall:
      reply.delay_ms = ms;
      break;
    case Fault::kTrickle:
      reply.byte_gap_ms = ms;
      break;
    case Fault::kRepeat:
      reply.later.push_back({ms, reply.frame});
      break;
    case Fault::kSecondUnit:
      reply.later.push_back({ms, Frame(*request, SecondUnitPdu(pdu), Fault::kNone), true});
      break;
    case Fault::kLate:
      reply.later.push_back({ms, Frame(*request, older, Fault::kNone)});
      reply.frame.clear();
      break;
    case Fault::kEcho:
      reply.frame.insert(reply.frame.begin(), frame, frame + length);
      break;
    default:
      break;
  }
  reply.drop_meanwhile = fault == Fault::kDelayDrop;
  return reply;
}

Bytes UnitResponder::AnswerPdu(const Bytes& request, Fault fault) {
  if (fault == Fault::kException) return ExceptionPdu(request[0], faults_.exception_code);
  if (fault == Fault::kBusy) return ExceptionPdu(request[0], kp36::modbus::kServerDeviceBusy);
  if (fault == Fault::kAck) return ExceptionPdu(request[0], kp36::modbus::kAcknowledge);
  Bytes pdu = unit_.Handle(request);
  if (fault == Fault::kBadEcho) SpoilEcho(pdu);
  if (fault == Fault::kOtherRegister) MoveEchoedRegister(pdu);
  if (fault == Fault::kBigCount) InflateByteCount(pdu);
  return pdu;
}

Bytes UnitResponder::Frame(const wire::Adu& request, const Bytes& pdu, Fault fault) const {
  Bytes frame = framing_ == Framing::kRtu
                    ? wire::RtuFrame(address_, pdu)
                    : wire::TcpFrame(request.transaction, request.address, pdu);
  if (fault == Fault::kBadCrc) {
    if (framing_ == Framing::kRtu) {
      frame.back() ^= 0xFF;
    } else {
      frame[3] ^= 0x01;  // TCP has no checksum: damage the protocol identifier
    }
  }
  if (fault == Fault::kCutShort) frame.resize(frame.size() / 2);
  // The extra bytes go out with the answer, in one write, as a unit that
  // repeats itself or a line that rings after the answer would send them.
  if (fault == Fault::kTwice) {
    const Bytes once = frame;
    frame.insert(frame.end(), once.begin(), once.end());
  }
  if (fault == Fault::kNoise) frame.insert(frame.end(), kNoiseBytes.begin(), kNoiseBytes.end());
  if (fault == Fault::kGarbage) frame = kGarbageBytes;
  return frame;
}

}  // namespace sim
