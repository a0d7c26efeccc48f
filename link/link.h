// The Modbus link behind the bench host's read and write calls.
//
// A link carries one request PDU (function code and data, without address
// or checksum) to the unit and brings back the answer PDU. Framing, address
// and checksum are the link's business; checking the answer against the
// request is the transport's (SPModbus::process).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kp36::link {

using Pdu = std::vector<std::uint8_t>;

enum class LinkStatus {
  kOk,       // an answer PDU arrived (it may still be an exception or malformed)
  kTimeout,  // no answer within the response timeout
  kError,    // the frame was damaged, cut short or no frame at all, or the line failed
};

class ModbusLink {
 public:
  virtual ~ModbusLink() = default;
  /// Sends `request` and waits for the answer.
  virtual LinkStatus Transact(const Pdu& request, Pdu& answer, std::string& error) = 0;
  /// Called after the transport refused an answer (or the link failed):
  /// brings the line back in step, so that a late answer is never taken for
  /// the answer to the next request.
  virtual void Flush() {}
  /// Called when the transport refused an answer, with why: the link keeps
  /// it as the cause of what fails after it, and brings the line back in
  /// step (Flush).
  virtual void Refused(const std::string& why) {
    (void)why;
    Flush();
  }
  /// Called before a polling round starts: drops what is left on the line
  /// from before (a repeated answer, noise), so that the round's first
  /// answer is its own.
  virtual void BeforeRound() {}
  /// Called when a polling round has ended, completed or not.
  virtual void AfterRound() {}
};

/// A link whose unit is a function in the same process.
class InProcessLink : public ModbusLink {
 public:
  using Server = std::function<LinkStatus(const Pdu& request, Pdu& answer)>;
  explicit InProcessLink(Server server) : server_(std::move(server)) {}
  LinkStatus Transact(const Pdu& request, Pdu& answer, std::string& error) override;
  int transactions() const { return transactions_; }

 private:
  Server server_;
  int transactions_ = 0;
};

}  // namespace kp36::link
