// Any byte stream from a master into serve's Modbus TCP server's framing
// and answers, as a connection's bytes are taken: request after request
// until one needs more bytes or its header frames none. Every answer must
// be a well-formed PDU: an exception of the request's function with the
// result's code, the registers of the published round at the addresses
// asked for, or a write that stays within the addresses and the count a
// write may have.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "tools/serve/line_share.h"
#include "tools/serve/modbus_answers.h"
#include "unit/kp36hw7260_data.h"
#include "unit/read_windows.h"

namespace {

using namespace kp36ctl::serve;
namespace modbus = kp36::modbus;

constexpr int kUnit = 1;        // a round published
constexpr int kSilentUnit = 7;  // on the line, no round yet

void Check(bool holds) {
  if (!holds) std::abort();
}

// Register `address` of the published round: its own address, mixed.
std::uint16_t Expected(int address) { return static_cast<std::uint16_t>(address * 40503 + 7); }

const LineShare& Share() {
  static const std::unique_ptr<LineShare> share = [] {
    // A clock that stands still: the round is never stale, on every run alike.
    const auto now = ShareClock::now();
    auto made =
        std::make_unique<LineShare>(std::vector<int>{kUnit, kSilentUnit}, [now] { return now; });
    std::vector<std::uint8_t> record(kp36::kRecordSize, 0);
    for (std::size_t offset = kp36::kPolledBegin; offset < kp36::kPolledEnd; offset += 2) {
      const std::uint16_t word = Expected(kp36::RegisterOfRecordOffset(offset));
      std::memcpy(&record[offset], &word, sizeof word);  // processor byte order
    }
    made->RoundCompleted(kUnit, record);
    return made;
  }();
  return *share;
}

void CheckException(const Decision& d, std::uint8_t function) {
  Check(d.pdu.size() == 2 && !d.write);
  Check(d.pdu[0] == modbus::ExceptionFunction(function));
  Check(d.pdu[1] == kModbusResults[static_cast<std::size_t>(d.result)].exception);
}

void CheckRead(const Decision& d, const wire::Bytes& request) {
  const int first = wire::Word(&request[1]);
  const int count = wire::Word(&request[3]);
  Check(count >= 1 && count <= modbus::kMaxReadRegisters);
  Check(d.pdu.size() == 2 + 2 * static_cast<std::size_t>(count) && d.pdu[1] == 2 * count);
  for (int i = 0; i < count; ++i) {
    Check(PolledIndex(first + i) >= 0);
    Check(wire::Word(&d.pdu[2 + 2 * static_cast<std::size_t>(i)]) == Expected(first + i));
  }
}

void CheckWrite(const Decision& d, std::uint8_t function) {
  Check(d.write && d.pdu.empty());
  const LineWrite& write = *d.write;
  Check(write.single == (function == modbus::kWriteSingleRegister));
  Check(!write.values.empty() && write.values.size() <= modbus::kMaxWriteRegisters);
  Check(write.first + write.values.size() - 1 <= modbus::kLastAddress);
  for (const WriteOutcome outcome :
       {WriteOutcome::kEchoed, WriteOutcome::kNoEcho, WriteOutcome::kWrongEcho}) {
    const Decision answer = WriteAnswer(write, outcome);
    if (outcome != WriteOutcome::kEchoed) {
      CheckException(answer, function);
      continue;
    }
    Check(answer.pdu.size() == 5 && answer.pdu[0] == function);
    Check(wire::Word(&answer.pdu[1]) == write.first);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  AnswerRules rules;
  rules.writes = size > 0 && (data[0] & 1) != 0;  // both ways, by the stream's first byte
  std::size_t used = 0;
  while (used < size) {
    std::size_t bytes = 0;
    const Framed framed = NextRequest(data + used, size - used, bytes);
    if (framed != Framed::kFrame) break;  // more is needed, or the connection is closed
    Check(bytes >= wire::kMbapHeaderBytes + 1 && bytes <= size - used);
    const std::optional<wire::Adu> request = wire::ParseTcpFrame(data + used, bytes);
    Check(request.has_value() && !request->pdu.empty());
    used += bytes;
    const std::uint8_t function = request->pdu[0];
    const Decision d = Decide(request->address, request->pdu, Share(), rules);
    Check(d.pdu.size() <= wire::kMaxPduBytes);
    if (d.result != ModbusResult::kOk) {
      CheckException(d, function);
    } else if (function == modbus::kReadHoldingRegisters) {
      Check(request->address == kUnit);
      CheckRead(d, request->pdu);
    } else {
      Check(rules.writes && (request->address == kUnit || request->address == kSilentUnit));
      CheckWrite(d, function);
    }
  }
  return 0;
}
