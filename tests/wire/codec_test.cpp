// The Modbus codec against frames whose bytes are known from the protocol
// documents' examples and from common field captures: what either end of a
// line builds, and what it accepts.
#include "wire/codec.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>

namespace {

namespace wire = kp36::wire;
using wire::Bytes;

// --- RTU ----------------------------------------------------------------------

TEST(ModbusFrame, RtuCrcAndTcpHeader) {
  // Read holding registers 0-1 of unit 1: the CRC of the textbook example.
  const Bytes rtu = wire::RtuFrame(1, {0x03, 0x00, 0x00, 0x00, 0x02});
  EXPECT_EQ(rtu, (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B}));
  const auto parsed = wire::ParseRtuFrame(rtu.data(), rtu.size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->address, 1);
  EXPECT_EQ(parsed->pdu, (Bytes{0x03, 0x00, 0x00, 0x00, 0x02}));
  Bytes damaged = rtu;
  damaged[3] ^= 1;
  EXPECT_FALSE(wire::ParseRtuFrame(damaged.data(), damaged.size()));

  const Bytes tcp = wire::TcpFrame(0x1234, 9, {0x03, 0x00, 0x01, 0x00, 0x01});
  EXPECT_EQ(tcp, (Bytes{0x12, 0x34, 0, 0, 0, 6, 9, 0x03, 0x00, 0x01, 0x00, 0x01}));
  const auto request = wire::ParseTcpFrame(tcp.data(), tcp.size());
  ASSERT_TRUE(request);
  EXPECT_EQ(request->transaction, 0x1234);
  EXPECT_EQ(request->address, 9);
}

struct RtuCase {
  const char* what;
  std::uint8_t address;
  Bytes pdu;
  Bytes frame;  // address, PDU, CRC low byte first
};

std::ostream& operator<<(std::ostream& out, const RtuCase& c) { return out << c.what; }

const RtuCase kRtuFrames[] = {
    {"read holding registers 108-110 of unit 1",
     1,
     {0x03, 0x00, 0x6B, 0x00, 0x03},
     {0x01, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x74, 0x17}},
    {"read holding registers 108-110 of unit 17",
     17,
     {0x03, 0x00, 0x6B, 0x00, 0x03},
     {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87}},
    {"its answer: three registers",
     17,
     {0x03, 0x06, 0xAE, 0x41, 0x56, 0x52, 0x43, 0x40},
     {0x11, 0x03, 0x06, 0xAE, 0x41, 0x56, 0x52, 0x43, 0x40, 0x49, 0xAD}},
    {"write single register 1 (and its echo)",
     17,
     {0x06, 0x00, 0x01, 0x00, 0x03},
     {0x11, 0x06, 0x00, 0x01, 0x00, 0x03, 0x9A, 0x9B}},
    {"write multiple registers 1-2",
     17,
     {0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02},
     {0x11, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02, 0xC6, 0xF0}},
    {"its echo",
     17,
     {0x10, 0x00, 0x01, 0x00, 0x02},
     {0x11, 0x10, 0x00, 0x01, 0x00, 0x02, 0x12, 0x98}},
    {"exception: illegal data address to a read", 17, {0x83, 0x02}, {0x11, 0x83, 0x02, 0xC1, 0x34}},
};

class RtuFrames : public ::testing::TestWithParam<RtuCase> {};

TEST_P(RtuFrames, BuildAndParseTheKnownBytes) {
  const RtuCase& c = GetParam();
  EXPECT_EQ(wire::RtuFrame(c.address, c.pdu), c.frame);
  const auto parsed = wire::ParseRtuFrame(c.frame.data(), c.frame.size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->address, c.address);
  EXPECT_EQ(parsed->pdu, c.pdu);
  EXPECT_TRUE(wire::CrcMatches(c.frame.data(), c.frame.size()));
}

// CRC-16 finds every single-bit error, in the CRC bytes too.
TEST_P(RtuFrames, AnyFlippedBitIsRefused) {
  const Bytes& frame = GetParam().frame;
  for (std::size_t byte = 0; byte < frame.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes damaged = frame;
      damaged[byte] = static_cast<std::uint8_t>(damaged[byte] ^ (1u << bit));
      EXPECT_FALSE(wire::ParseRtuFrame(damaged.data(), damaged.size()))
          << "byte " << byte << " bit " << bit;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Known, RtuFrames, ::testing::ValuesIn(kRtuFrames));

TEST(RtuFrame, TooShortOrNothingIsNoFrame) {
  const Bytes crc_only = {0xFF, 0xFF};
  const Bytes address_and_crc = {0x02, 0x07, 0x41, 0x12};  // the CRC example: no PDU to carry
  EXPECT_FALSE(wire::ParseRtuFrame(nullptr, 8));
  EXPECT_FALSE(wire::ParseRtuFrame(crc_only.data(), crc_only.size()));
  EXPECT_FALSE(wire::ParseRtuFrame(address_and_crc.data(), 3));
  EXPECT_TRUE(wire::ParseRtuFrame(address_and_crc.data(), address_and_crc.size()));
  EXPECT_FALSE(wire::CrcMatches(crc_only.data(), 1));
}

// --- TCP ----------------------------------------------------------------------

struct TcpCase {
  const char* what;
  std::uint16_t transaction;
  std::uint8_t unit;
  Bytes pdu;
  Bytes frame;  // MBAP header, PDU
};

std::ostream& operator<<(std::ostream& out, const TcpCase& c) { return out << c.what; }

const TcpCase kTcpFrames[] = {
    {"read holding registers 108-110 of unit 17",
     0x0001,
     17,
     {0x03, 0x00, 0x6B, 0x00, 0x03},
     {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}},
    {"its answer",
     0x0001,
     17,
     {0x03, 0x06, 0x02, 0x2B, 0x00, 0x00, 0x00, 0x64},
     {0x00, 0x01, 0x00, 0x00, 0x00, 0x09, 0x11, 0x03, 0x06, 0x02, 0x2B, 0x00, 0x00, 0x00, 0x64}},
    {"gateway exception: the target unit did not answer",
     0xFFFF,
     0xFF,
     {0x83, 0x0B},
     {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x03, 0xFF, 0x83, 0x0B}},
};

class TcpFrames : public ::testing::TestWithParam<TcpCase> {};

TEST_P(TcpFrames, BuildAndParseTheKnownBytes) {
  const TcpCase& c = GetParam();
  EXPECT_EQ(wire::TcpFrame(c.transaction, c.unit, c.pdu), c.frame);
  const auto parsed = wire::ParseTcpFrame(c.frame.data(), c.frame.size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->transaction, c.transaction);
  EXPECT_EQ(parsed->address, c.unit);
  EXPECT_EQ(parsed->pdu, c.pdu);

  const wire::MbapHeader header = wire::ReadMbapHeader(c.frame.data());
  EXPECT_EQ(header.transaction, c.transaction);
  EXPECT_EQ(header.protocol, 0);
  EXPECT_EQ(header.unit, c.unit);
  EXPECT_TRUE(header.Frames());
  EXPECT_EQ(header.FrameBytes(), c.frame.size());
}

INSTANTIATE_TEST_SUITE_P(Known, TcpFrames, ::testing::ValuesIn(kTcpFrames));

TEST(TcpFrame, HeadersThatFrameNothing) {
  const Bytes good = kTcpFrames[0].frame;
  Bytes other_protocol = good;
  other_protocol[3] = 0x01;
  EXPECT_FALSE(wire::ParseTcpFrame(other_protocol.data(), other_protocol.size()));
  EXPECT_FALSE(wire::ReadMbapHeader(other_protocol.data()).Frames());
  // The length says what follows it: a byte more or less is another frame.
  EXPECT_FALSE(wire::ParseTcpFrame(good.data(), good.size() - 1));
  Bytes longer = good;
  longer.push_back(0x00);
  EXPECT_FALSE(wire::ParseTcpFrame(longer.data(), longer.size()));
  EXPECT_FALSE(wire::ParseTcpFrame(good.data(), wire::kMbapHeaderBytes));  // no PDU
  EXPECT_FALSE(wire::ParseTcpFrame(nullptr, good.size()));

  // A unit identifier and 1 to 253 PDU bytes.
  const auto length = [](std::uint16_t n) {
    const std::uint8_t header[] = {
        0, 1, 0, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 1};
    return wire::ReadMbapHeader(header);
  };
  EXPECT_FALSE(length(1).Frames());
  EXPECT_TRUE(length(2).Frames());
  EXPECT_TRUE(length(254).Frames());
  EXPECT_FALSE(length(255).Frames());
  EXPECT_EQ(length(254).FrameBytes(), 260u);  // the longest Modbus TCP frame
}

// --- answer lengths and words -------------------------------------------------

struct LengthCase {
  Bytes start;  // the first bytes of an answer PDU
  long length;  // 0: more bytes needed, -1: no answer of Modbus
};

std::ostream& operator<<(std::ostream& out, const LengthCase& c) {
  out << "answer starting";
  for (const std::uint8_t b : c.start) out << ' ' << static_cast<int>(b);
  return out;
}

const LengthCase kLengths[] = {
    {{}, 0},
    {{0x03}, 0},               // the byte count is still to come
    {{0x03, 0x06}, 8},         // three registers
    {{0x03, 0xFA}, 252},       // 125 registers, the most
    {{0x01, 0x01}, 3},         // one byte of coils
    {{0x04, 0x02}, 4},         // one input register
    {{0x06}, 5},               // echoes: function, address, value
    {{0x05}, 5},               // write single coil
    {{0x0F}, 5},               // write multiple coils
    {{0x10}, 5},               // function, start, quantity
    {{0x83}, 2},               // exception: function | 0x80, code
    {{0x90, 0x04}, 2},         // an exception to 16
    {{0x07}, -1},              // read exception status: not framed here
    {{0x2B}, -1},              // encapsulated interface: not framed here
    {{0x3A, 0x30, 0x37}, -1},  // ASCII mode text on an RTU line
};

class AnswerLengths : public ::testing::TestWithParam<LengthCase> {};

TEST_P(AnswerLengths, FollowFromFunctionAndByteCount) {
  const LengthCase& c = GetParam();
  EXPECT_EQ(wire::AnswerPduLength(c.start.data(), c.start.size()), c.length);
}

INSTANTIATE_TEST_SUITE_P(Rules, AnswerLengths, ::testing::ValuesIn(kLengths));

TEST(Words, HighByteFirst) {
  Bytes out = {0x03};
  wire::PutWord(out, 0x006B);
  wire::PutWord(out, 0xBEEF);
  EXPECT_EQ(out, (Bytes{0x03, 0x00, 0x6B, 0xBE, 0xEF}));
  EXPECT_EQ(wire::Word(out.data() + 1), 0x006B);
  EXPECT_EQ(wire::Word(out.data() + 3), 0xBEEF);
}

}  // namespace
