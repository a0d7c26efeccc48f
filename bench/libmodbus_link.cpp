/*
 * Carries Modbus requests over libmodbus, as RTU on a serial device or as TCP, and hands back the
 * bare PDU of the answer. Settings come from JSON through a parser that accepts or refuses them as
 * a whole; opening then builds a libmodbus context from them. A transaction sends one raw request,
 * waits for its confirmation and checks the envelope (length, MBAP header, unit); function codes
 * and exceptions are left to the caller. Failed transactions drain the line before returning, so
 * that a late answer is not taken for the next one. The flag drained_ ties this together: it tells
 * Flush() whether a quick flush is enough.
 */
#include "bench/libmodbus_link.h"

#include <modbus/modbus.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>

namespace bench {
namespace {

constexpr int kMaxPduBytes = 253;  // Modbus application protocol, 4.1

// A key that is absent or null keeps its default. (The transport's own
// InitSetting reads "baud" through the non-const operator[], which leaves a
// null "baud" behind when there was none.)
bool Given(const Json::Value& modbus, const char* key) {
  return modbus.isMember(key) && !modbus[key].isNull();
}

// Integer key in [low, high].
bool ReadInt(const Json::Value& modbus, const char* key, int low, int high, int& value,
             std::string& error) {
  if (!Given(modbus, key)) return true;
  const Json::Value& v = modbus[key];
  // The order matters: asInt() throws on a number that does not fit an int, so isInt() has to come
  // first. A whole number written as 9600.0 passes.
  if (!v.isIntegral() || !v.isInt() || v.asInt() < low || v.asInt() > high) {
    error = std::string("modbus.") + key + " must be a whole number from " + std::to_string(low) +
            " to " + std::to_string(high);
    return false;
  }
  value = v.asInt();
  return true;
}

bool ReadText(const Json::Value& modbus, const char* key, std::string& value, std::string& error) {
  if (!Given(modbus, key)) return true;
  // Refusing an empty text lets ParseModbusSettings() read an empty string as "not given".
  if (!modbus[key].isString() || modbus[key].asString().empty()) {
    error = std::string("modbus.") + key + " must be a non-empty text";
    return false;
  }
  value = modbus[key].asString();
  return true;
}

bool SplitHostPort(const std::string& text, std::string& host, int& port, std::string& error) {
  // The last colon separates the port, so "::1:502" gives host "::1" and port 502.
  const std::size_t colon = text.rfind(':');
  const std::string digits = colon == std::string::npos ? "" : text.substr(colon + 1);
  // strtol alone would accept a sign, leading blanks or trailing text, hence the digits check. A
  // missing colon or port becomes -1, and a number too long for a long saturates; both fail the
  // range test below.
  const long number = digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos
                          ? -1
                          : std::strtol(digits.c_str(), nullptr, 10);
  // A colon at position 0 means an empty host, which is_tcp() would take for a serial line.
  if (colon == 0 || number < 1 || number > 65535) {
    error = "modbus.tcp must be HOST:PORT (port 1-65535), not '" + text + "'";
    return false;
  }
  host = text.substr(0, colon);
  port = static_cast<int>(number);
  return true;
}

void SetTimeout(modbus_t* context, int ms, int (*setter)(modbus_t*, std::uint32_t, std::uint32_t)) {
  // libmodbus takes seconds and microseconds separately: 1500 ms becomes 1 s and 500000 us. The
  // remainder keeps the second part below one million, as libmodbus demands.
  setter(context, static_cast<std::uint32_t>(ms / 1000),
         static_cast<std::uint32_t>(ms % 1000) * 1000);
}

}  // namespace

std::string ModbusSettings::Describe() const {
  if (is_tcp())
    return "TCP " + tcp_host + ":" + std::to_string(tcp_port) + " unit " + std::to_string(slave);
  return "RTU " + port + " " + std::to_string(baud) + " " + std::to_string(data_bits) + parity +
         std::to_string(stop_bits) + " slave " + std::to_string(slave);
}

bool ParseModbusSettings(const Json::Value& modbus, ModbusSettings& settings, std::string& error) {
  if (!modbus.isObject()) {
    error = "the modbus settings must be an object";
    return false;
  }
  static const std::set<std::string> kKeys = {"port",   "tcp",        "baud",
                                              "parity", "data_bits",  "stop_bits",
                                              "slave",  "timeout_ms", "byte_timeout_ms"};
  // A misspelt key is refused, since it would otherwise leave its default in force unnoticed.
  for (const std::string& key : modbus.getMemberNames()) {
    if (kKeys.count(key) == 0) {
      error = "modbus." + key +
              " is not a setting (port, tcp, baud, parity, data_bits, "
              "stop_bits, slave, timeout_ms, byte_timeout_ms)";
      return false;
    }
  }
  // Values gather in a local copy, so a refused object leaves the caller's settings as they were.
  ModbusSettings s;
  std::string tcp;
  std::string parity = "N";
  if (!ReadText(modbus, "port", s.port, error) || !ReadText(modbus, "tcp", tcp, error) ||
      !ReadText(modbus, "parity", parity, error) ||
      !ReadInt(modbus, "baud", 1, 4000000, s.baud, error) ||
      !ReadInt(modbus, "data_bits", 5, 8, s.data_bits, error) ||
      !ReadInt(modbus, "stop_bits", 1, 2, s.stop_bits, error) ||
      !ReadInt(modbus, "timeout_ms", 1, 600000, s.timeout_ms, error) ||
      !ReadInt(modbus, "byte_timeout_ms", 1, 600000, s.byte_timeout_ms, error)) {
    return false;
  }
  // Equal means both given or neither given; exactly one must be present.
  if (s.port.empty() == tcp.empty()) {
    error = "the modbus settings need either \"port\" (serial device) or \"tcp\" (HOST:PORT)";
    return false;
  }
  // Has to run before the slave is read, because is_tcp() looks at tcp_host and decides the
  // slave's range.
  if (!tcp.empty() && !SplitHostPort(tcp, s.tcp_host, s.tcp_port, error)) return false;
  // A serial unit has an address of 1-247; a TCP unit identifier may be 0-255.
  if (!ReadInt(modbus, "slave", s.is_tcp() ? 0 : 1, s.is_tcp() ? 255 : 247, s.slave, error)) {
    return false;
  }
  if (parity != "N" && parity != "E" && parity != "O") {
    error = "modbus.parity must be \"N\", \"E\" or \"O\"";
    return false;
  }
  s.parity = parity[0];
  settings = s;
  return true;
}

LibmodbusLink::~LibmodbusLink() { Close(); }

// Can be called repeatedly: the null context marks a closed line.
void LibmodbusLink::Close() {
  if (context_ == nullptr) return;
  modbus_close(context_);
  modbus_free(context_);
  context_ = nullptr;
}

bool LibmodbusLink::Open(const Json::Value& modbus, std::string& error) {
  ModbusSettings settings;
  return ParseModbusSettings(modbus, settings, error) && Open(settings, error);
}

bool LibmodbusLink::Open(const ModbusSettings& settings, std::string& error) {
  // The old line goes first, so a failed Open() leaves the link closed, not on its former line.
  Close();
  settings_ = settings;
  modbus_t* context =
      settings.is_tcp()
          ? modbus_new_tcp_pi(settings.tcp_host.c_str(), std::to_string(settings.tcp_port).c_str())
          : modbus_new_rtu(settings.port.c_str(), settings.baud, settings.parity,
                           settings.data_bits, settings.stop_bits);
  if (context == nullptr) {
    error = settings.Describe() + ": " + modbus_strerror(errno);
    return false;
  }
  modbus_set_slave(context, settings.slave);
  // Set before connecting, because libmodbus also bounds the TCP connect by the response timeout.
  SetTimeout(context, settings.timeout_ms, modbus_set_response_timeout);
  SetTimeout(context, settings.byte_timeout_ms, modbus_set_byte_timeout);
  if (modbus_connect(context) != 0) {
    // The message is built before modbus_free(), which could change errno.
    error = "cannot open " +
            (settings.is_tcp() ? settings.tcp_host + ":" + std::to_string(settings.tcp_port)
                               : settings.port) +
            ": " + modbus_strerror(errno);
    modbus_free(context);
    return false;
  }
  // Stored only once connected, so a non-null context_ means an open line.
  context_ = context;
  drained_ = true;
  return true;
}

LinkStatus LibmodbusLink::Transact(const Pdu& request, Pdu& answer, std::string& error) {
  answer.clear();
  if (context_ == nullptr) {
    error = "the Modbus line is not open";
    return LinkStatus::kError;
  }
  if (request.empty() || request.size() > kMaxPduBytes) {
    error = "a request of " + std::to_string(request.size()) + " bytes";
    return LinkStatus::kError;
  }
  Pdu raw;
  raw.reserve(request.size() + 1);
  // libmodbus expects the unit address followed by the PDU and adds the CRC or MBAP header itself:
  // PDU 03 00 00 00 02 for slave 1 goes in as 01 03 00 00 00 02.
  raw.push_back(static_cast<std::uint8_t>(settings_.slave));
  raw.insert(raw.end(), request.begin(), request.end());
  // Cleared before sending, since even a failed send may have put bytes on the line. A good answer
  // leaves it false, so the next Flush() listens for stragglers.
  drained_ = false;
  if (modbus_send_raw_request(context_, raw.data(), static_cast<int>(raw.size())) < 0) {
    return Fail(LinkStatus::kError, std::string("cannot send: ") + modbus_strerror(errno), error);
  }
  unsigned char frame[MODBUS_MAX_ADU_LENGTH];
  const int length = modbus_receive_confirmation(context_, frame);
  // errno must be examined before Fail(), whose draining makes further calls that can overwrite
  // it.
  if (length < 0 && errno == ETIMEDOUT) {
    return Fail(LinkStatus::kTimeout,
                "no answer within " + std::to_string(settings_.timeout_ms) + " ms", error);
  }
  if (length < 0 && errno == EMBBADCRC) return Fail(LinkStatus::kError, "CRC error", error);
  if (length < 0) return Fail(LinkStatus::kError, modbus_strerror(errno), error);
  // FrameFits() has already written the reason into error; Fail() then assigns the string to
  // itself, which is harmless.
  if (!FrameFits(frame, length, error)) return Fail(LinkStatus::kError, error, error);
  const int header = modbus_get_header_length(context_);
  const int checksum = settings_.is_tcp() ? 0 : 2;
  // Strips the envelope. An RTU answer with two registers has 9 bytes: 1 address, 6 PDU, 2 CRC;
  // the 6 in the middle are kept.
  answer.assign(frame + header, frame + length - checksum);
  return LinkStatus::kOk;
}

// What libmodbus leaves to the caller of a raw confirmation: the address
// (RTU: libmodbus hands back an answer from another unit as length 0) and
// the TCP header.
bool LibmodbusLink::FrameFits(const unsigned char* frame, int length, std::string& error) const {
  const int header = modbus_get_header_length(context_);
  const int checksum = settings_.is_tcp() ? 0 : 2;
  // Also guards the indexing below: past this point the whole header and at least one PDU byte are
  // present.
  if (length <= header + checksum) {
    error = "answer from another unit";
    return false;
  }
  if (settings_.is_tcp()) {
    const int protocol = (frame[2] << 8) | frame[3];
    const int declared = (frame[4] << 8) | frame[5];
    // libmodbus sends raw requests with transaction identifier 0, so the answer must echo 0. The
    // length field counts what follows its own 6 bytes: a 13-byte frame declares 7.
    if (frame[0] != 0 || frame[1] != 0 || protocol != 0 || declared != length - 6) {
      error = "answer with a damaged MBAP header";
      return false;
    }
  }
  // The unit is the last header byte in both framings: index 0 for RTU, index 6 for TCP.
  if (frame[header - 1] != settings_.slave) {
    error = "answer from unit " + std::to_string(frame[header - 1]);
    return false;
  }
  return true;
}

// Returns the status it was given so that callers can report, drain and return in one statement.
// Needs an open context, as Drain() does.
LinkStatus LibmodbusLink::Fail(LinkStatus status, const std::string& what, std::string& error) {
  error = what;
  Drain();
  return status;
}

void LibmodbusLink::Flush() {
  if (context_ == nullptr) return;
  // Nothing was sent since the last drain, so dropping what is buffered suffices, without waiting
  // for silence.
  if (drained_) {
    modbus_flush(context_);
    return;
  }
  Drain();
}

void LibmodbusLink::Drain() {
  using Clock = std::chrono::steady_clock;
  modbus_flush(context_);
  const int fd = modbus_get_socket(context_);
  // Caps the listening on a line that never falls silent. The last poll may start just before the
  // cap, so with a 1000 ms timeout a drain can take nearly 5 s.
  const auto give_up = Clock::now() + std::chrono::milliseconds(4 * settings_.timeout_ms);
  while (fd >= 0 && Clock::now() < give_up) {
    pollfd line{fd, POLLIN, 0};
    const int ready = poll(&line, 1, settings_.timeout_ms);
    // A full response timeout of silence ends the drain. Line errors end it too, as poll() would
    // keep returning at once for them.
    if (ready <= 0 || (line.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
    modbus_flush(context_);
  }
  drained_ = true;
}

}  // namespace bench
