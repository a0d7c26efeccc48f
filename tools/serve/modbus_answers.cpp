#include "tools/serve/modbus_answers.h"

#include <chrono>

namespace kp36ctl::serve {
namespace {

namespace modbus = kp36::modbus;

constexpr std::size_t kReadRequestBytes = 5;        // function, start, count
constexpr std::size_t kSingleWriteBytes = 5;        // function, register, value
constexpr std::size_t kMultipleWriteHeadBytes = 6;  // function, start, count, byte count
constexpr std::size_t kMbapProtocolEnd = 4;         // transaction, protocol
constexpr std::size_t kMbapLengthEnd = 6;           // ... and length

Decision Refuse(std::uint8_t function, ModbusResult result) {
  return {result, ExceptionAnswer(function, result), std::nullopt};
}

// Whether `count` registers from `first` stay within the 16-bit addresses.
bool WithinAddresses(int first, int count) { return first + count - 1 <= modbus::kLastAddress; }

Decision Read(std::uint8_t unit, const wire::Bytes& request, const LineShare& share,
              const AnswerRules& rules) {
  const std::uint8_t function = request[0];
  if (request.size() != kReadRequestBytes) return Refuse(function, ModbusResult::kIllegalValue);
  const int first = wire::Word(&request[1]);
  const int count = wire::Word(&request[3]);
  if (count < 1 || count > modbus::kMaxReadRegisters) {
    return Refuse(function, ModbusResult::kIllegalValue);
  }
  if (!WithinAddresses(first, count)) return Refuse(function, ModbusResult::kIllegalAddress);
  for (int address = first; address < first + count; ++address) {
    if (PolledIndex(address) < 0) return Refuse(function, ModbusResult::kIllegalAddress);
  }
  // One round's block for the whole answer, taken once.
  const std::shared_ptr<const RoundRegisters> round = share.Last(unit);
  if (!round) return Refuse(function, ModbusResult::kNoData);
  const double age = std::chrono::duration<double>(share.Now() - round->completed_at).count();
  if (age >= rules.max_age_seconds) return Refuse(function, ModbusResult::kStale);
  Decision answer;
  answer.pdu.reserve(2 + 2 * static_cast<std::size_t>(count));
  answer.pdu.push_back(function);
  answer.pdu.push_back(static_cast<std::uint8_t>(2 * count));
  for (int address = first; address < first + count; ++address) {
    wire::PutWord(answer.pdu, round->words[static_cast<std::size_t>(PolledIndex(address))]);
  }
  return answer;
}

Decision Write(std::uint8_t unit, const wire::Bytes& request) {
  const std::uint8_t function = request[0];
  LineWrite write;
  write.slave = unit;
  write.single = function == modbus::kWriteSingleRegister;
  if (write.single) {
    if (request.size() != kSingleWriteBytes) return Refuse(function, ModbusResult::kIllegalValue);
    write.first = wire::Word(&request[1]);
    write.values.push_back(wire::Word(&request[3]));
    return {ModbusResult::kOk, {}, write};
  }
  if (request.size() < kMultipleWriteHeadBytes) {
    return Refuse(function, ModbusResult::kIllegalValue);
  }
  const int count = wire::Word(&request[3]);
  const std::size_t bytes = request[5];
  if (count < 1 || count > modbus::kMaxWriteRegisters ||
      bytes != 2 * static_cast<std::size_t>(count) ||
      request.size() != kMultipleWriteHeadBytes + bytes) {
    return Refuse(function, ModbusResult::kIllegalValue);
  }
  write.first = wire::Word(&request[1]);
  if (!WithinAddresses(write.first, count)) return Refuse(function, ModbusResult::kIllegalAddress);
  for (int i = 0; i < count; ++i) {
    write.values.push_back(wire::Word(&request[kMultipleWriteHeadBytes + 2 * i]));
  }
  return {ModbusResult::kOk, {}, write};
}

}  // namespace

Framed NextRequest(const std::uint8_t* data, std::size_t have, std::size_t& frame_bytes) {
  // A wrong protocol or length is told as soon as its bytes are in.
  if (have >= kMbapProtocolEnd && wire::Word(data + 2) != 0) return Framed::kMalformed;
  if (have >= kMbapLengthEnd) {
    const std::uint16_t length = wire::Word(data + 4);
    if (length < 2 || length > wire::kMaxMbapLength) return Framed::kMalformed;
  }
  if (have < wire::kMbapHeaderBytes) return Framed::kNeedMore;
  const wire::MbapHeader header = wire::ReadMbapHeader(data);
  if (!header.Frames()) return Framed::kMalformed;
  if (have < header.FrameBytes()) return Framed::kNeedMore;
  frame_bytes = header.FrameBytes();
  return Framed::kFrame;
}

wire::Bytes ExceptionAnswer(std::uint8_t function, ModbusResult result) {
  return {modbus::ExceptionFunction(function),
          kModbusResults[static_cast<std::size_t>(result)].exception};
}

Decision Decide(std::uint8_t unit, const wire::Bytes& request, const LineShare& share,
                const AnswerRules& rules) {
  const std::uint8_t function = request.empty() ? 0 : request[0];
  if (!share.Knows(unit)) return Refuse(function, ModbusResult::kUnknownUnit);
  switch (function) {
    case modbus::kReadHoldingRegisters:
      return Read(unit, request, share, rules);
    case modbus::kWriteSingleRegister:
    case modbus::kWriteMultipleRegisters:
      if (!rules.writes) return Refuse(function, ModbusResult::kWritesOff);
      return Write(unit, request);
    default:
      return Refuse(function, ModbusResult::kIllegalFunction);
  }
}

Decision WriteAnswer(const LineWrite& write, WriteOutcome outcome) {
  const std::uint8_t function =
      write.single ? modbus::kWriteSingleRegister : modbus::kWriteMultipleRegisters;
  if (outcome == WriteOutcome::kNoEcho) return Refuse(function, ModbusResult::kNoEcho);
  if (outcome == WriteOutcome::kWrongEcho) return Refuse(function, ModbusResult::kWrongEcho);
  Decision answer;
  answer.pdu.push_back(function);
  wire::PutWord(answer.pdu, write.first);
  wire::PutWord(answer.pdu, write.single ? write.values.front()
                                         : static_cast<std::uint16_t>(write.values.size()));
  return answer;
}

long ModbusCounters::Total() const {
  long total = 0;
  for (const auto& count : counts_) total += count.load(std::memory_order_relaxed);
  return total;
}

long ModbusCounters::Refused() const {
  long ok = 0;
  for (std::size_t function = 0; function < kModbusFunctionLabels.size(); ++function) {
    ok += Of(function, ModbusResult::kOk);
  }
  return Total() - ok;
}

std::string ModbusExposition(const ModbusCounters& counters) {
  std::string out =
      "# HELP kp36_modbus_server_requests_total Requests of other masters answered by the Modbus "
      "TCP server from the last completed rounds, by function and result (ok, or why refused).\n"
      "# TYPE kp36_modbus_server_requests_total counter\n";
  for (std::size_t function = 0; function < kModbusFunctionLabels.size(); ++function) {
    for (const ModbusResultFact& fact : kModbusResults) {
      if (!ResultOfFunction(function, fact.result)) continue;
      out += "kp36_modbus_server_requests_total{function=\"";
      out += kModbusFunctionLabels[function];
      out += "\",result=\"";
      out += fact.label;
      out += "\"} ";
      out += std::to_string(counters.Of(function, fact.result));
      out += '\n';
    }
  }
  return out;
}

}  // namespace kp36ctl::serve
