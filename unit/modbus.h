// The Modbus facts the unit, the plug-in's requests, the bench host and the
// simulated unit share, each with the section of the Modbus Application
// Protocol V1.1b3 document that fixes it.
#pragma once

#include <cstdint>

namespace kp36::modbus {

// Function codes (6.3, 6.6, 6.12): the only three the unit answers.
inline constexpr std::uint8_t kReadHoldingRegisters = 0x03;
inline constexpr std::uint8_t kWriteSingleRegister = 0x06;
inline constexpr std::uint8_t kWriteMultipleRegisters = 0x10;

// An exception response carries the request's function code with this bit
// set, then one exception code (7).
inline constexpr std::uint8_t kExceptionBit = 0x80;

// Exception codes (7).
inline constexpr std::uint8_t kIllegalFunction = 0x01;
inline constexpr std::uint8_t kIllegalDataAddress = 0x02;
inline constexpr std::uint8_t kIllegalDataValue = 0x03;
inline constexpr std::uint8_t kAcknowledge = 0x05;          // accepted, still processing: ask again
inline constexpr std::uint8_t kServerDeviceBusy = 0x06;     // busy with another request: ask again
inline constexpr std::uint8_t kGatewayTargetFailed = 0x0B;  // the gateway's target did not answer

// Registers per request: 1 to 125 read (6.3), 1 to 123 written at once (6.12).
inline constexpr int kMaxReadRegisters = 125;
inline constexpr int kMaxWriteRegisters = 123;

// Register addresses are 16 bits: 0 to 65535 (4.4).
inline constexpr int kLastAddress = 0xFFFF;
inline constexpr int kAddresses = kLastAddress + 1;

/// The function code of the exception response to `function`.
constexpr std::uint8_t ExceptionFunction(std::uint8_t function) {
  return static_cast<std::uint8_t>(function | kExceptionBit);
}

// A read answer's byte count is one byte (6.3): 2 * 125 = 250 fits, 2 * 128 would not.
static_assert(2 * kMaxReadRegisters <= 0xFF);
// A multiple write carries its byte count in one byte too (6.12).
static_assert(2 * kMaxWriteRegisters <= 0xFF);
static_assert(ExceptionFunction(kReadHoldingRegisters) == 0x83);

}  // namespace kp36::modbus
