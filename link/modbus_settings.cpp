#include "link/modbus_settings.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "unit/read_windows.h"
#include "wire/codec.h"

namespace kp36::link {
namespace {

using kp36::wire::kRtuAddressBytes;
using kp36::wire::kRtuCrcBytes;

// A key that is absent or null keeps its default.
bool Given(const Json::Value& modbus, const char* key) {
  return modbus.isMember(key) && !modbus[key].isNull();
}

// Integer key in [low, high].
bool ReadInt(const Json::Value& modbus, const char* key, int low, int high, int& value,
             std::string& error) {
  if (!Given(modbus, key)) return true;
  const Json::Value& v = modbus[key];
  // isInt() is asked before asInt(), so the conversion is made only for a number that fits an int.
  if (!v.isIntegral() || !v.isInt() || v.asInt() < low || v.asInt() > high) {
    error = std::string("modbus.") + key + " must be a whole number from " + std::to_string(low) +
            " to " + std::to_string(high);
    return false;
  }
  value = v.asInt();
  return true;
}

// Refusing an empty text lets ParseObject() take an empty port, tcp or rtu_over_tcp to mean that
// the key was not given.
bool ReadText(const Json::Value& modbus, const char* key, std::string& value, std::string& error) {
  if (!Given(modbus, key)) return true;
  if (!modbus[key].isString() || modbus[key].asString().empty()) {
    error = std::string("modbus.") + key + " must be a non-empty text";
    return false;
  }
  value = modbus[key].asString();
  return true;
}

// "rs485": {"rts": "up"|"down", "delay_before_us": N, "delay_after_us": N}
bool ReadRs485(const Json::Value& modbus, ModbusSettings::Rs485& rs485, std::string& error) {
  if (!Given(modbus, "rs485")) return true;
  const Json::Value& given = modbus["rs485"];
  // Set in advance as the one message for every refusal below, and cleared only on success.
  error =
      "modbus.rs485 must be {\"rts\": \"up\" or \"down\", \"delay_before_us\": 0-1000000, "
      "\"delay_after_us\": 0-1000000}";
  if (!given.isObject()) return false;
  for (const std::string& key : given.getMemberNames()) {
    if (key != "rts" && key != "delay_before_us" && key != "delay_after_us") return false;
  }
  // Filled apart from `rs485`, so that a refusal leaves the caller's values alone. An empty object
  // is accepted and enables the mode with RTS up and no delays.
  ModbusSettings::Rs485 read;
  read.enabled = true;
  if (Given(given, "rts")) {
    const Json::Value& rts = given["rts"];
    if (!rts.isString() || (rts.asString() != "up" && rts.asString() != "down")) return false;
    read.rts_up_on_send = rts.asString() == "up";
  }
  const std::pair<const char*, int*> delays[] = {{"delay_before_us", &read.delay_before_us},
                                                 {"delay_after_us", &read.delay_after_us}};
  for (const auto& [key, value] : delays) {
    if (!Given(given, key)) continue;
    const Json::Value& v = given[key];
    if (!v.isIntegral() || !v.isInt() || v.asInt() < 0 || v.asInt() > 1000000) return false;
    *value = v.asInt();
  }
  rs485 = read;
  error.clear();
  return true;
}

bool SplitHostPort(const char* key, const std::string& text, std::string& host, int& port,
                   std::string& error) {
  // The last colon splits, so the host may hold colons itself: "::1:502" gives host "::1" and port
  // 502.
  const std::size_t colon = text.rfind(':');
  const std::string digits = colon == std::string::npos ? "" : text.substr(colon + 1);
  // Only plain digits reach strtol; a sign, a blank or a missing port becomes -1. A number too
  // long for a long comes back as LONG_MAX and fails the range test too.
  const long number = digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos
                          ? -1
                          : std::strtol(digits.c_str(), nullptr, 10);
  // A colon at 0 means an empty host. Without a colon the number is already -1, so the substr()
  // below always has a real position.
  if (colon == 0 || number < 1 || number > 65535) {
    error = std::string("modbus.") + key + " must be HOST:PORT (port 1-65535), not '" + text + "'";
    return false;
  }
  host = text.substr(0, colon);
  port = static_cast<int>(number);
  return true;
}

// The keys of an object, checked; `settings` is written only when all are good.
bool ParseObject(const Json::Value& modbus, ModbusSettings& settings, std::string& error) {
  static const char* const kKeys[] = {"port",
                                      "tcp",
                                      "rtu_over_tcp",
                                      "baud",
                                      "parity",
                                      "data_bits",
                                      "stop_bits",
                                      "slave",
                                      "timeout_ms",
                                      "byte_timeout_ms",
                                      "round_deadline_ms",
                                      "retries",
                                      "busy_retries",
                                      "busy_retry_wait_ms",
                                      "pause_ms",
                                      "pause_after_open_ms",
                                      "rs485",
                                      "echo"};
  for (const std::string& key : modbus.getMemberNames()) {
    if (std::none_of(std::begin(kKeys), std::end(kKeys), [&](const char* k) { return key == k; })) {
      std::string known;
      for (const char* k : kKeys) known += (known.empty() ? "" : ", ") + std::string(k);
      error = "modbus." + key + " is not a setting (" + known + ")";
      return false;
    }
  }
  ModbusSettings s;
  std::string tcp;
  std::string rtu_over_tcp;
  std::string parity = "N";
  if (!ReadText(modbus, "port", s.port, error) || !ReadText(modbus, "tcp", tcp, error) ||
      !ReadText(modbus, "rtu_over_tcp", rtu_over_tcp, error) ||
      !ReadText(modbus, "parity", parity, error) ||
      !ReadInt(modbus, "baud", 1, 4000000, s.baud, error) ||
      !ReadInt(modbus, "data_bits", 5, 8, s.data_bits, error) ||
      !ReadInt(modbus, "stop_bits", 1, 2, s.stop_bits, error) ||
      !ReadInt(modbus, "timeout_ms", 1, 600000, s.timeout_ms, error) ||
      !ReadInt(modbus, "byte_timeout_ms", 1, 600000, s.byte_timeout_ms, error) ||
      !ReadInt(modbus, "round_deadline_ms", 1, 1000 * kp36::kStaleAfterSeconds, s.round_deadline_ms,
               error) ||
      !ReadInt(modbus, "retries", 0, 10, s.retries, error) ||
      !ReadInt(modbus, "busy_retries", 0, 100, s.busy_retries, error) ||
      !ReadInt(modbus, "busy_retry_wait_ms", 0, 60000, s.busy_retry_wait_ms, error) ||
      !ReadInt(modbus, "pause_ms", 0, 60000, s.pause_ms, error) ||
      !ReadInt(modbus, "pause_after_open_ms", 0, 60000, s.pause_after_open_ms, error) ||
      !ReadRs485(modbus, s.rs485, error)) {
    return false;
  }
  const int lines = !s.port.empty() + !tcp.empty() + !rtu_over_tcp.empty();
  if (lines != 1) {
    error =
        "the modbus settings need one of \"port\" (serial device), \"tcp\" (HOST:PORT) and "
        "\"rtu_over_tcp\" (HOST:PORT)";
    return false;
  }
  if (!tcp.empty() && !SplitHostPort("tcp", tcp, s.tcp_host, s.tcp_port, error)) return false;
  s.rtu_over_tcp = !rtu_over_tcp.empty();
  if (s.rtu_over_tcp &&
      !SplitHostPort("rtu_over_tcp", rtu_over_tcp, s.tcp_host, s.tcp_port, error)) {
    return false;
  }
  if (Given(modbus, "echo")) {
    if (!modbus["echo"].isBool()) {
      error = "modbus.echo must be true or false";
      return false;
    }
    s.echo = modbus["echo"].asBool();
  }
  if (s.is_tcp() && s.echo) {
    error = "modbus.echo is for RTU lines (\"port\" or \"rtu_over_tcp\"), not \"tcp\"";
    return false;
  }
  if (s.is_socket() && s.rs485.enabled) {
    error = std::string("modbus.rs485 is for a serial device (\"port\"), not \"") +
            (s.rtu_over_tcp ? "rtu_over_tcp" : "tcp") + "\"";
    return false;
  }
  if (!ReadInt(modbus, "slave", s.lowest_slave(), s.highest_slave(), s.slave, error)) {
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

}  // namespace

// 3.5 characters, and 1.75 ms at any speed above 19200 baud (Modbus over
// serial line V1.02, 2.5.1.1).
long ModbusSettings::FrameGapUs() const {
  // Start bit, data bits, parity bit if there is one, and stop bits. At 9600 baud 8N1 a character
  // has 10 bits, so the gap is 3500 * 10 * 1000 / 9600 = 3645 microseconds; with even parity it
  // has 11 and the gap is 4010.
  const int bits = 1 + data_bits + (parity == 'N' ? 0 : 1) + stop_bits;
  return baud > 19200 ? 1750 : 3500L * bits * 1000 / baud;
}

long ModbusSettings::CharacterUs() const {
  const int bits = 1 + data_bits + (parity == 'N' ? 0 : 1) + stop_bits;
  return 1000000L * bits / baud;
}

std::string ModbusSettings::Describe() const {
  return DescribeLine() + (is_tcp() ? " unit " : " slave ") + std::to_string(slave);
}

std::string ModbusSettings::DescribeLine() const {
  const std::string where = tcp_host + ":" + std::to_string(tcp_port);
  if (is_tcp()) return "TCP " + where;
  if (is_socket()) return "RTU over TCP " + where;
  return "RTU " + port + " " + std::to_string(baud) + " " + std::to_string(data_bits) + parity +
         std::to_string(stop_bits);
}

int ModbusSettings::DefaultRoundDeadlineMs() const {
  long long us = 0;
  if (!is_tcp()) {
    constexpr std::size_t kRequestBytes = kRtuAddressBytes + 5 + kRtuCrcBytes;
    long long characters = 0;
    for (const kp36::ReadWindow& window : kp36::kReadWindows) {
      // The request's 5 bytes are function, start register and count; the answer's 2 are function
      // and byte count, ahead of the data. A window of 100 data bytes thus costs 8 + 105 = 113
      // characters, about 118 ms at 9600 baud 8N1.
      characters += kRequestBytes + kRtuAddressBytes + 2 + window.record_bytes() + kRtuCrcBytes;
    }
    const int bits = 1 + data_bits + (parity == 'N' ? 0 : 1) + stop_bits;
    // Two silent gaps a step, one for the request and one for the answer.
    us = characters * bits * 1000000LL / baud + 2LL * kp36::kReadSteps * FrameGapUs();
  }
  // Needs 64 bits: the largest timeout and pause over 65 steps come to some 43 thousand million
  // microseconds. Retries are not allowed for.
  us += 1000LL * kp36::kReadSteps * (timeout_ms + pause_ms) + 1000LL * pause_after_open_ms;
  // Rounded up to whole milliseconds, then capped. At the default timeout of 1000 ms, 65 steps
  // already make 65000 ms, so the cap of 61 s decides.
  const long long ms = (us + 999) / 1000;
  return static_cast<int>(std::min<long long>(ms, 1000LL * kp36::kStaleAfterSeconds));
}

ModbusSettingsReading ReadModbusSettings(const Json::Value& modbus) {
  ModbusSettingsReading reading;
  if (!modbus.isObject()) return reading;
  std::string error;
  if (!ParseObject(modbus, reading.settings, error)) {
    reading.error = error;
    return reading;
  }
  // A reading starts out with the "must be an object" error, so success has to clear it before
  // ok() is true.
  reading.error.clear();
  return reading;
}

}  // namespace kp36::link
