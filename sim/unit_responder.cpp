#include "sim/unit_responder.h"

#include <optional>

namespace sim {
namespace {

using kp36::modbus::kWriteMultipleRegisters;
using kp36::modbus::kWriteSingleRegister;

// An echo that shows something else than what was written: the value of a
// single write or the count of a multiple write, changed in its lowest bit.
void SpoilEcho(Bytes& pdu) {
  const bool is_echo =
      pdu.size() == 5 && (pdu[0] == kWriteSingleRegister || pdu[0] == kWriteMultipleRegisters);
  if (is_echo) pdu[4] ^= 0x01;
}

}  // namespace

Reply UnitResponder::Respond(const std::uint8_t* frame, std::size_t length) {
  const std::optional<Request> request =
      framing_ == Framing::kRtu ? ParseRtuFrame(frame, length) : ParseTcpFrame(frame, length);
  // A damaged frame or one for another unit goes unanswered, as on a real line.
  if (!request || request->pdu.empty()) return {};
  if (framing_ == Framing::kRtu) {
    if (request->address == kBroadcastAddress) {
      unit_.Handle(request->pdu);  // broadcasts are carried out, never answered
      return {};
    }
    if (request->address != address_) return {};
  } else if (request->address != address_ && request->address != kTcpAnyUnit) {
    // Behind a gateway: the unit asked for is not there.
    return {Frame(*request, ExceptionPdu(request->pdu[0], kGatewayTargetFailed), Fault::kNone), 0,
            Fault::kNone};
  }

  const Fault fault = faults_.Next();
  const Bytes pdu = AnswerPdu(request->pdu, fault);
  Reply reply{Frame(*request, pdu, fault), 0, fault};
  if (fault == Fault::kNoAnswer) reply.frame.clear();
  if (fault == Fault::kDelay) reply.delay_ms = faults_.delay_ms;
  return reply;
}

Bytes UnitResponder::AnswerPdu(const Bytes& request, Fault fault) {
  if (fault == Fault::kException) return ExceptionPdu(request[0], faults_.exception_code);
  Bytes pdu = unit_.Handle(request);
  if (fault == Fault::kBadEcho) SpoilEcho(pdu);
  return pdu;
}

Bytes UnitResponder::Frame(const Request& request, const Bytes& pdu, Fault fault) const {
  Bytes frame = framing_ == Framing::kRtu ? RtuFrame(address_, pdu)
                                          : TcpFrame(request.transaction, request.address, pdu);
  if (fault == Fault::kBadCrc) {
    if (framing_ == Framing::kRtu) {
      frame.back() ^= 0xFF;
    } else {
      frame[3] ^= 0x01;  // TCP has no checksum: damage the protocol identifier
    }
  }
  if (fault == Fault::kCutShort) frame.resize(frame.size() / 2);
  return frame;
}

}  // namespace sim
