// The command entry: register writes and their echo through the bench host,
// signal commands, the data document as text and by address, and the status
// answer with the host's pass-on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "acquisition/json_text.h"
#include "testkit/console.h"
#include "testkit/device_seam.h"
#include "testkit/document_check.h"
#include "testkit/exact_buffer.h"
#include "testkit/manual_clock.h"
#include "tests/support/device_fixture.h"

namespace kp36::testing {
namespace {

using bench::HostCall;

constexpr int kHostResult = 77;  // what the host's own command handling answers
// An int like the lengths and out_used it is compared with; 8 on a 64-bit platform.
constexpr int kPointerBytes = sizeof(Json::Value*);

/// Also keeps what the caller's output buffer held when the command reached
/// the host, to see what the device stored before passing it on.
class PassOnObserver : public bench::RecordingObserver {
 public:
  void OnPassOn(const bench::PassOn& command) override {
    RecordingObserver::OnPassOn(command);
    const auto* bytes = static_cast<const std::uint8_t*>(command.out);
    // The bytes are copied now because the caller's buffer may change after this call. A null
    // buffer gives an empty range whatever length came with it.
    out_at_pass_on.assign(bytes, bytes + (bytes == nullptr ? 0 : command.out_length));
  }
  std::vector<std::uint8_t> out_at_pass_on;
};

// The words lie in processor byte order, as the caller of a command has them in memory: on a
// little-endian machine {100, 5} becomes 64 00 05 00.
std::vector<std::uint8_t> Words(std::initializer_list<std::uint16_t> words) {
  std::vector<std::uint8_t> bytes(2 * words.size());
  std::memcpy(bytes.data(), std::data(words), bytes.size());
  return bytes;
}

std::vector<std::uint8_t> Text(const std::string& text) { return {text.begin(), text.end()}; }

// The device attached to a host whose link can alter the unit's write
// echo (its last byte: the value or the count echoed) and whose observer
// sees the output buffer at pass-on time. The fixture's own host is unused.
class CommandTest : public DeviceTest {
 protected:
  CommandTest()
      : command_link([this](const kp36::link::Pdu& request, kp36::link::Pdu& answer) {
          Answer(request, answer);
          // The echo of function 6 or 16 has five bytes: the function, two for the register and
          // two for the value or the count. Flipping the lowest bit of the last one turns a value
          // of 5 into 4 and a count of 3 into 2, while the function and the register still match
          // the request.
          const bool is_write_echo = answer.size() == 5 && (answer[0] == 6 || answer[0] == 16);
          if (alter_echo && is_write_echo) answer[4] ^= 0x01;
          return kp36::link::LinkStatus::kOk;
        }),
        command_host(&seen, &command_link) {
    command_host.controller()->pass_on_result = kHostResult;
  }

  // Mode 1 is the starting point of every test here; a test that needs another mode attaches the
  // device again.
  void SetUp() override { ASSERT_TRUE(AttachInMode(1)); }

  bool AttachInMode(int mode) {
    Json::Value settings(Json::objectValue);
    settings["appSetting"]["b_mode"] = mode;
    const bool attached = command_host.Attach(device, kDataId, settings);
    // Whatever attaching made the host do is dropped, so tests see only the calls their own
    // commands cause. Clear() belongs to the base observer and does not reach out_at_pass_on,
    // which is therefore emptied separately.
    seen.Clear();
    seen.out_at_pass_on.clear();
    return attached;
  }

  int Command(int code, const void* in, int inLength, void* out = nullptr, int outLength = 0) {
    return device.DeviceIoControl(code, in, inLength, out, outLength, out_used);
  }
  int Command(int code, ExactBuffer& in, void* out = nullptr, int outLength = 0) {
    return Command(code, in.data(), in.size(), out, outLength);
  }

  bool alter_echo = false;
  // Starts at a number that no test expects, so that a length the device never set does not pass
  // for one it told.
  int out_used = -12345;
  PassOnObserver seen;
  // The host keeps pointers to the observer and the link. Both are declared before it, so they are
  // built first and destroyed last.
  kp36::link::InProcessLink command_link;
  bench::BenchHost command_host;
};

// --- console line --------------------------------------------------------------

class ConsoleLineTest : public CommandTest, public ::testing::WithParamInterface<int> {};

TEST_P(ConsoleLineTest, EveryCallPrintsItsCode) {
  std::vector<std::uint8_t> out(64);
  const std::vector<std::uint8_t> in = Text("{}");
  StdoutCapture capture;
  // The result is ignored on purpose: these codes end differently with this input, and only the
  // printed line matters.
  Command(GetParam(), in.data(), static_cast<int>(in.size()), out.data(),
          static_cast<int>(out.size()));
  EXPECT_EQ(capture.text(), "KP36HW7260::DeviceIoControl " + std::to_string(GetParam()) + "\n");
}

// 206 and 210 with "{}" are too short: the line comes before the check.
INSTANTIATE_TEST_SUITE_P(Codes, ConsoleLineTest,
                         ::testing::Values(206, 210, 310, 320, 801, 803, 0, 999, -7));

// --- register writes -----------------------------------------------------------

struct WriteCase {
  const char* label;
  int code;
  std::vector<std::uint8_t> input;
  bool alter_echo;
  // The request the host must see: function, start register and values. The unit must hold the
  // same values afterwards.
  bench::WriteRequest write;
  // What the echo is compared with: the written value for 206 (5 for {100, 5}), but the number of
  // registers for 210 (3 for {200, 1, 2, 3}).
  int expect;
  // The status once the echo is in: 1 when it matched, 3 when it differed.
  int status;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.label; }

class RegisterWriteTest : public CommandTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(RegisterWriteTest, WritesAndTheEchoSetsTheStatus) {
  const WriteCase& c = GetParam();
  alter_echo = c.alter_echo;
  ExactBuffer in(c.input);
  EXPECT_EQ(Command(c.code, in), 0);
  // A write puts its command code into the same step counter that a polling round uses.
  EXPECT_EQ(device.step_, c.code);
  // The command returns before the request has been served, so the status has to stay -1 until
  // ServeOne() below brings the echo.
  EXPECT_EQ(DeviceSeam::WriteStatus(device), -1) << "a status before the echo";
  EXPECT_EQ(DeviceSeam::WriteExpect(device), c.expect);
  ASSERT_EQ(seen.writes.size(), 1u);
  EXPECT_EQ(seen.writes[0].function, c.write.function);
  EXPECT_EQ(seen.writes[0].start, c.write.start);
  EXPECT_EQ(seen.writes[0].values, c.write.values);

  ASSERT_TRUE(command_host.ServeOne(device));
  EXPECT_EQ(DeviceSeam::WriteStatus(device), c.status);
  EXPECT_EQ(device.step_, c.code);
  const HostCall write_call = c.code == 206 ? HostCall::kWriteRegister : HostCall::kWriteRegisters;
  // The calls are compared as a whole list, so an extra call or another order fails too: the port
  // is opened before the write and the reset follows it.
  EXPECT_EQ(seen.calls, (std::vector<HostCall>{HostCall::kOpenPort, write_call, HostCall::kReset}));
  // This holds for the altered echoes as well, because the link changes the answer only after the
  // unit has carried out the write. Status 3 therefore does not mean that the registers kept their
  // old values.
  for (std::size_t i = 0; i < c.write.values.size(); ++i) {
    EXPECT_EQ(unit.Get(c.write.start + static_cast<int>(i)), c.write.values[i]);
  }
  EXPECT_TRUE(seen.pass_ons.empty());
  // The write ends with its echo and leaves nothing pending; no polling request follows by itself.
  EXPECT_FALSE(command_host.ServeOne(device)) << "a request after the echo";
}

INSTANTIATE_TEST_SUITE_P(
    Writes, RegisterWriteTest,
    ::testing::Values(
        WriteCase{"OneEchoMatched", 206, Words({100, 5}), false, {6, 100, {5}}, 5, 1},
        WriteCase{"OneEchoDiffered", 206, Words({100, 5}), true, {6, 100, {5}}, 5, 3},
        WriteCase{"OneFullWord", 206, Words({7, 0xFFFF}), false, {6, 7, {0xFFFF}}, 0xFFFF, 1},
        WriteCase{"OneExtraWordsIgnored", 206, Words({8, 9, 10}), false, {6, 8, {9}}, 9, 1},
        WriteCase{"ManyEchoMatched", 210, Words({200, 1, 2, 3}), false, {16, 200, {1, 2, 3}}, 3, 1},
        WriteCase{"ManyEchoDiffered", 210, Words({200, 1, 2, 3}), true, {16, 200, {1, 2, 3}}, 3, 3},
        WriteCase{"ManyOneValue", 210, Words({300, 0x8001}), false, {16, 300, {0x8001}}, 1, 1}),
    [](const auto& info) { return std::string(info.param.label); });

// 210 writes every whole word after the start register; an odd trailing
// byte is no word. The input ends exactly at the end of a heap block and
// starts at an odd address.
struct WordCountCase {
  // Counts the two bytes of the start register too, so the values number (in_length - 2) / 2
  // rounded down: 9 bytes give 3 values, 5 bytes give 1.
  int in_length;
  int registers;
};

void PrintTo(const WordCountCase& c, std::ostream* os) { *os << c.in_length << " bytes"; }

class WriteManyLengthTest : public CommandTest,
                            public ::testing::WithParamInterface<WordCountCase> {};

TEST_P(WriteManyLengthTest, CountsWholeValueWords) {
  const WordCountCase& c = GetParam();
  std::vector<std::uint8_t> bytes = Words({300, 11, 12, 13});
  bytes.push_back(0xAB);
  // The four words and the odd byte make 9 bytes, the longest input of the table; shorter cases
  // are cut from the end.
  bytes.resize(static_cast<std::size_t>(c.in_length));
  // Inserted after the cut, so that in_length still counts only the input itself. The block begins
  // at an aligned address, which puts the input one byte past it.
  bytes.insert(bytes.begin(), 0xEE);  // alignment byte, not part of the input
  ExactBuffer block(bytes);
  EXPECT_EQ(Command(210, block.data() + 1, c.in_length), 0);
  ASSERT_EQ(seen.writes.size(), 1u);
  EXPECT_EQ(seen.writes[0].start, 300);
  const std::vector<std::uint16_t> all_values = {11, 12, 13};
  // The values must be the leading ones of the full list, which shows that a shorter input drops
  // words from its end only.
  EXPECT_EQ(seen.writes[0].values,
            std::vector<std::uint16_t>(all_values.begin(), all_values.begin() + c.registers));
  EXPECT_EQ(DeviceSeam::WriteExpect(device), c.registers);
}

INSTANTIATE_TEST_SUITE_P(Lengths, WriteManyLengthTest,
                         ::testing::Values(WordCountCase{4, 1}, WordCountCase{5, 1},
                                           WordCountCase{6, 2}, WordCountCase{8, 3},
                                           WordCountCase{9, 3}));

// The most one write carries: 123 values, all of them on the line.
TEST_F(CommandTest, WriteManyTakesTheLargestWrite) {
  std::vector<std::uint16_t> values(123);
  // Each value differs from its neighbours (500 to 622), so a shifted or repeated word would show
  // in the comparison.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint16_t>(500 + i);
  std::vector<std::uint8_t> bytes = Words({1000});
  // One start word and 123 values make 248 bytes. The resize keeps the start register in the first
  // two, and the copy below fills the rest.
  bytes.resize(2 * (1 + values.size()));
  std::memcpy(bytes.data() + 2, values.data(), 2 * values.size());
  ExactBuffer in(bytes);
  EXPECT_EQ(Command(210, in), 0);
  ASSERT_EQ(seen.writes.size(), 1u);
  EXPECT_EQ(seen.writes[0].values, values);
  ASSERT_TRUE(command_host.ServeOne(device));
  EXPECT_EQ(DeviceSeam::WriteStatus(device), 1);
  // The last of the 123 registers is 1122 and must hold 622, so the whole block reached the unit
  // and not just its beginning.
  EXPECT_EQ(unit.Get(1000 + 122), 500 + 122);
}

// A write without its words, or with more values than one write carries,
// is never sent: the round under way goes on, and the status says the write
// did not succeed (never the last write's status).
struct ShortInputCase {
  const char* label;
  int code;
  // Handed to the device as it stands, whatever the buffer's real size. The limit case of 2 * 125
  // bytes is a start register and 124 values, one more than a write carries.
  int in_length;
  bool null_input;
};

void PrintTo(const ShortInputCase& c, std::ostream* os) { *os << c.label; }

class ShortWriteInputTest : public CommandTest,
                            public ::testing::WithParamInterface<ShortInputCase> {};

TEST_P(ShortWriteInputTest, FailsBeforeAnythingHappens) {
  const ShortInputCase& c = GetParam();
  device.RefreshStatus();
  // A round starts at step 11 and each served request moves it on by one, so five of them leave
  // step 16 with a request pending.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(command_host.ServeOne(device));
  // Leftovers of an imaginary earlier write that succeeded. The refused command must replace the
  // status with 3 but leave the expected value at 42.
  DeviceSeam::WriteStatus(device) = 1;
  DeviceSeam::WriteExpect(device) = 42;
  // Kept for comparison: a refused write must not take the place of the round's outstanding
  // request.
  const bench::PendingRequest pending = command_host.pending(device);
  // Removes the calls the round has made so far, so that the list must still be empty after the
  // command.
  seen.Clear();

  // Register 100, then values: enough for the longest input of the table.
  std::vector<std::uint8_t> words = Words({100, 5, 6});
  // 2048 bytes match the longest length of the table, so that case is refused for its number of
  // values and not for want of memory behind the pointer.
  words.resize(2 * 1024, 0x07);
  ExactBuffer in(words);
  EXPECT_EQ(Command(c.code, c.null_input ? nullptr : in.data(), c.in_length), -1);
  EXPECT_EQ(device.step_, 16);
  EXPECT_EQ(DeviceSeam::WriteStatus(device), 3);
  EXPECT_EQ(DeviceSeam::WriteExpect(device), 42);
  // Not even the port may be opened, since the input is checked before the host is involved.
  EXPECT_TRUE(seen.calls.empty());
  EXPECT_EQ(command_host.pending(device).function, pending.function);
  EXPECT_EQ(command_host.pending(device).start, pending.start);

  // Serving the remaining requests must complete the round, which then forwards exactly one
  // record.
  command_host.ServeAll(device);
  EXPECT_EQ(seen.sent.size(), 1u) << "the round did not go on";
}

INSTANTIATE_TEST_SUITE_P(Inputs, ShortWriteInputTest,
                         ::testing::Values(ShortInputCase{"OneEmpty", 206, 0, false},
                                           ShortInputCase{"OneOneWord", 206, 2, false},
                                           ShortInputCase{"OneThreeBytes", 206, 3, false},
                                           ShortInputCase{"OneNegativeLength", 206, -4, false},
                                           ShortInputCase{"OneNullInput", 206, 4, true},
                                           ShortInputCase{"ManyEmpty", 210, 0, false},
                                           ShortInputCase{"ManyStartOnly", 210, 2, false},
                                           ShortInputCase{"ManyThreeBytes", 210, 3, false},
                                           ShortInputCase{"ManyNullInput", 210, 6, true},
                                           // Function 16 carries at most 123 registers.
                                           ShortInputCase{"ManyTooManyValues", 210, 2 * 125, false},
                                           ShortInputCase{"ManyFarTooMany", 210, 2 * 1024, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// An echo the transport refuses (another register, an exception, no echo at
// all) ends the write with status 3, not a lasting -1.
TEST_F(CommandTest, WriteWhoseEchoTheTransportRefusesEndsWithStatusThree) {
  StdoutCapture quiet;
  // The first answer echoes the right value 5 but register 0x00C8, which is 200 and not 100. The
  // second is an exception: function 6 with the high bit set, and code 4. The third is empty.
  for (const std::vector<std::uint8_t>& refused :
       {std::vector<std::uint8_t>{0x06, 0x00, 0xC8, 0x00, 0x05},
        std::vector<std::uint8_t>{0x86, 0x04}, std::vector<std::uint8_t>{}}) {
    const std::vector<std::uint8_t> write = Words({100, 5});
    // Every pass sends a new write, which puts the status back to -1, so each 3 below comes from
    // that pass's own answer.
    ASSERT_EQ(Command(206, write.data(), static_cast<int>(write.size())), 0);
    // The answer goes straight into the device instead of through ServeOne(), because the host's
    // link would deliver the unit's proper echo.
    device.process(const_cast<std::uint8_t*>(refused.data()),
                   static_cast<unsigned int>(refused.size()));
    EXPECT_EQ(DeviceSeam::WriteStatus(device), 3) << refused.size() << " answer bytes";
  }
}

// --- signal commands -----------------------------------------------------------

constexpr int kWholeBuffer = std::numeric_limits<int>::min();

struct SignalCase {
  const char* label;
  int code;
  int mode;
  std::string text;  // the caller's buffer (exact size on the heap)
  int in_length;     // -1: the whole buffer
  bool null_input;
  // Whether the host gets the command. The table shows the difference between the codes: 310 holds
  // back text that does not parse in both modes, while 320 passes it on in mode 1 and holds it
  // back in mode 3.
  bool passed_on;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.label; }

class SignalCommandTest : public CommandTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SignalCommandTest, PassesOnWhatParsesAsReceived) {
  const SignalCase& c = GetParam();
  // Attaching again replaces the mode 1 that SetUp() chose and empties the observer, so the counts
  // below start from zero.
  ASSERT_TRUE(AttachInMode(c.mode));
  // Set to a finished write's status, so that the -1 expected below must come from this command.
  DeviceSeam::WriteStatus(device) = 1;
  ExactBuffer text(Text(c.text));
  const void* in = c.null_input ? nullptr : text.data();
  // Only kWholeBuffer, the lowest int, is turned into the buffer's size. Another length, such as
  // the -3 of NegativeLength, reaches the device as given.
  const int in_length = c.in_length == kWholeBuffer ? text.size() : c.in_length;
  std::vector<std::uint8_t> out(16);

  // The two outcomes have different results: the host's own 77 when the command is passed on, -1
  // when the device refuses it.
  EXPECT_EQ(Command(c.code, in, in_length, out.data(), static_cast<int>(out.size())),
            c.passed_on ? kHostResult : -1);
  EXPECT_EQ(device.step_, c.code);
  EXPECT_EQ(DeviceSeam::WriteStatus(device), -1);
  // The port is opened once even for a text that is then refused, unlike a register write with
  // short input, which makes no host call.
  EXPECT_EQ(seen.open_ports, 1);
  EXPECT_TRUE(seen.writes.empty());
  ASSERT_EQ(seen.pass_ons.size(), c.passed_on ? 1u : 0u);
  if (c.passed_on) {
    const bench::PassOn& p = seen.pass_ons[0];
    EXPECT_EQ(p.code, c.code);
    // Pointers are compared, not contents: the host must get the caller's own buffers and lengths,
    // not a copy of the parsed text.
    EXPECT_EQ(p.in, in);
    EXPECT_EQ(p.in_length, in_length);
    EXPECT_EQ(p.out, out.data());
    EXPECT_EQ(p.out_length, 16);
  }
}

const std::string kGood = R"({"signal_id":"406400101001","value":1})";
// Ends right after the colon, so the value and the closing brace are missing.
const std::string kBad = R"({"signal_id":)";
// The 5000 brackets are balanced, so nothing but the depth can make the parser refuse this text.
const std::string kTooDeep = std::string(5000, '[') + std::string(5000, ']');

INSTANTIATE_TEST_SUITE_P(
    Texts, SignalCommandTest,
    ::testing::Values(
        SignalCase{"GoodMode1", 310, 1, kGood, kWholeBuffer, false, true},
        SignalCase{"GoodMode3", 310, 3, kGood, kWholeBuffer, false, true},
        SignalCase{"BadMode1", 310, 1, kBad, kWholeBuffer, false, false},
        SignalCase{"BadMode3", 310, 3, kBad, kWholeBuffer, false, false},
        SignalCase{"Empty", 310, 1, "", kWholeBuffer, false, false},
        SignalCase{"NullInput", 310, 1, kGood, kWholeBuffer, true, false},
        SignalCase{"NegativeLength", 310, 1, kGood, -3, false, false},
        SignalCase{"OnlyTheGivenBytesCount", 310, 1, "{}]]", 2, false, true},
        SignalCase{"CutShortByTheLength", 310, 1, "[1]", 2, false, false},
        SignalCase{"EndsInCarriageReturn", 310, 1, "{\"a\":\r", kWholeBuffer, false, false},
        SignalCase{"NestedTooDeep", 310, 1, kTooDeep, kWholeBuffer, false, false},
        SignalCase{"ModeGoodMode1", 320, 1, kGood, kWholeBuffer, false, true},
        SignalCase{"ModeGoodMode3", 320, 3, kGood, kWholeBuffer, false, true},
        SignalCase{"ModeBadMode1", 320, 1, kBad, kWholeBuffer, false, true},
        SignalCase{"ModeBadMode3", 320, 3, kBad, kWholeBuffer, false, false},
        SignalCase{"ModeNullInputMode1", 320, 1, "", kWholeBuffer, true, true},
        SignalCase{"ModeEmptyMode3", 320, 3, "", kWholeBuffer, false, false},
        SignalCase{"ModeEndsInCarriageReturnMode3", 320, 3, "[1,\r", -1, false, false},
        SignalCase{"ModeNestedTooDeepMode3", 320, 3, kTooDeep, kWholeBuffer, false, false}),
    [](const auto& info) { return std::string(info.param.label); });

// --- the data document ---------------------------------------------------------

class DocumentTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // Filled in by hand because no round has run: one text member and one nested flag are enough
    // to check the delivery. The names are not ASCII, so the lengths below count bytes, not
    // characters.
    device.json_data_["总告警"] = "正常";
    device.json_data_["AlertArray"]["A路进线A相电压过压"] = false;
  }
  /// The document's text as command 801 delivers it into a roomy buffer.
  std::string DocumentText() {
    std::vector<std::uint8_t> roomy(1 << 16);
    EXPECT_EQ(Command(801, nullptr, 0, roomy.data(), static_cast<int>(roomy.size())), 0);
    // max() keeps the end of the range from falling before its beginning if the command left a
    // negative length; the text is then empty and the test fails by comparison.
    return {roomy.begin(), roomy.begin() + std::max(out_used, 0)};
  }
};

TEST_F(DocumentTest, TextIsTheDocumentOnOneLine) {
  const std::string text = DocumentText();
  EXPECT_EQ(text, kp36::FastJsonText(device.json_data_));
  // One line break in all and, by the next check, at the very end: the text is a single finished
  // line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_TRUE(seen.pass_ons.empty());
}

TEST_F(DocumentTest, TextFitsABufferOfExactlyItsLength) {
  const std::string text = DocumentText();
  ExactBuffer out(text.size(), 0xEE);
  out_used = -1;
  // The text's own length is enough, so no terminating zero is stored or asked for; a caller must
  // go by out_used.
  EXPECT_EQ(Command(801, nullptr, 0, out.data(), out.size()), 0);
  EXPECT_EQ(out_used, static_cast<int>(text.size()));
  EXPECT_EQ(out.bytes(), Text(text));
}

TEST_F(DocumentTest, TextDoesNotFitOneByteLess) {
  const std::string text = DocumentText();
  ExactBuffer out(text.size() - 1, 0xEE);
  out_used = -1;
  EXPECT_EQ(Command(801, nullptr, 0, out.data(), out.size()), -1);
  // The refusal still tells the full length, so a caller can come back with a buffer of that size.
  EXPECT_EQ(out_used, static_cast<int>(text.size()));
  // The buffer keeps its fill pattern, so the size is checked before the first byte is copied and
  // no cut-off text is delivered.
  EXPECT_EQ(out.bytes(), std::vector<std::uint8_t>(text.size() - 1, 0xEE)) << "out was written";
}

TEST_F(DocumentTest, CommandsLeaveTheRoundAndTheWriteStatus) {
  device.RefreshStatus();
  DeviceSeam::WriteStatus(device) = 3;
  std::vector<std::uint8_t> out(1 << 16);
  for (int code : {801, 803}) {
    Command(code, nullptr, 0, out.data(), static_cast<int>(out.size()));
    // Step 11 is where RefreshStatus() left the round. Writes and signal commands put their code
    // here, but the two document commands must not, or the running round would lose its place.
    EXPECT_EQ(device.step_, 11) << code;
    EXPECT_EQ(DeviceSeam::WriteStatus(device), 3) << code;
  }
  // Both calls come from starting the round; serving the document needs nothing from the host.
  EXPECT_EQ(seen.calls,
            (std::vector<HostCall>{HostCall::kRefreshStatus, HostCall::kReadRegisters}));
}

// A null output buffer with a length is no buffer: refused, nothing written.
TEST_F(DocumentTest, NullBufferWithALengthIsRefused) {
  for (int code : {801, 803}) {
    out_used = -1;
    EXPECT_EQ(Command(code, nullptr, 0, nullptr, 1 << 16), -1) << code;
  }
  out_used = -1;
  // Code 0 is not refused like the two above: it still goes to the host and returns the host's
  // result, only without a stored status.
  EXPECT_EQ(Command(0, nullptr, 0, nullptr, 4), kHostResult);
  EXPECT_EQ(out_used, 0) << "the status was stored through a null buffer";
}

// What the holder of the document's address made of it, and a completed
// round after: no exception leaves the command entry, and the document is
// rebuilt as an object holding the round.
class ForeignDocumentTest : public DocumentTest,
                            public ::testing::WithParamInterface<Json::ValueType> {};

TEST_P(ForeignDocumentTest, IsRebuiltAsAnObject) {
  StdoutCapture quiet;
  // A completed round comes first so that the device has something to rebuild its document from.
  ASSERT_TRUE(command_host.PollRound(device));
  std::vector<std::uint8_t> out(1 << 20);  // room for the whole document
  ASSERT_EQ(Command(803, nullptr, 0, out.data(), static_cast<int>(out.size())), 0);
  Json::Value* held = nullptr;
  // The address is copied out bytewise, since a byte buffer need not be aligned for a pointer.
  std::memcpy(&held, out.data(), sizeof held);
  // The address must be that of the live document, not of a copy; that is how the assignment below
  // reaches the device's own data.
  ASSERT_EQ(held, &device.json_data_);
  *held = Json::Value(GetParam());
  // 803 runs first and meets the foreign value; 801 then has to find the object still in place.
  for (int code : {803, 801}) {
    EXPECT_NO_THROW(Command(code, nullptr, 0, out.data(), static_cast<int>(out.size()))) << code;
    EXPECT_TRUE(device.json_data_.isObject()) << code;
    EXPECT_TRUE(device.json_data_.isMember("更新时间")) << code;
  }
  *held = Json::Value(GetParam());
  // Here the foreign value is present while a round completes, so storing the round must cope with
  // it as well as the commands.
  ASSERT_TRUE(command_host.PollRound(device));
  EXPECT_EQ(Command(801, nullptr, 0, out.data(), static_cast<int>(out.size())), 0);
  EXPECT_TRUE(device.json_data_.isObject());
}

INSTANTIATE_TEST_SUITE_P(Kinds, ForeignDocumentTest,
                         ::testing::Values(Json::arrayValue, Json::stringValue, Json::intValue,
                                           Json::booleanValue));

class DocumentAddressTest : public DocumentTest, public ::testing::WithParamInterface<int> {};

TEST_P(DocumentAddressTest, StoresTheAddressWhenAPointerFits) {
  const int length = GetParam();
  ExactBuffer out(static_cast<std::size_t>(length), 0xEE);
  // With 8-byte pointers, lengths 0, 2 and 7 are refused while 8 and 11 are accepted.
  const bool fits = length >= kPointerBytes;
  EXPECT_EQ(Command(803, nullptr, 0, out.data(), length), fits ? 0 : -1);
  // The needed size is told in both cases, also when the buffer was too small.
  EXPECT_EQ(out_used, kPointerBytes);
  std::vector<std::uint8_t> expected(static_cast<std::size_t>(length), 0xEE);
  if (fits) {
    const Json::Value* document = &device.json_data_;
    // Only the pointer's bytes change. In the longest buffer the three bytes behind it must keep
    // the fill pattern.
    std::memcpy(expected.data(), &document, sizeof document);
  }
  EXPECT_EQ(out.bytes(), expected);
}

INSTANTIATE_TEST_SUITE_P(Lengths, DocumentAddressTest,
                         ::testing::Values(0, 2, kPointerBytes - 1, kPointerBytes,
                                           kPointerBytes + 3));

// --- three rounds, each the device's own and served whole ---------------------

// What may come between the rounds: a record cached by another device, or
// a holder of the document's address that makes "AlertArray" another kind
// of value after every build. After every round, whatever came: the
// forwarded and the stored record carry the device's own identifier, 801
// and 803 refused for want of a buffer still tell the length they need,
// and the document is the forwarded record's (the test kit's decode of it),
// member by member; after the holder's change, without a new round, too.
struct RoundEdge {
  const char* label;
  // Compared with the round numbers 0 to 2, so 1 puts the cached record between two polled rounds.
  int cached_round;  // -1: every round polled
  bool alert_array_changed;
  Json::ValueType alert_array_made;
};

void PrintTo(const RoundEdge& c, std::ostream* os) { *os << c.label; }

class RoundEdgeTest : public CommandTest, public ::testing::WithParamInterface<RoundEdge> {
 protected:
  static constexpr std::uint32_t kOtherDataId = 0x0BADF00D;

  void CompleteRound(int round) {
    // Every round gets its own time stamp, 7 seconds after the last, so a document left over from
    // the round before would show a wrong time.
    ManualClock::Advance(7);
    if (round == GetParam().cached_round) {
      std::vector<std::uint8_t> cached(kRecordSize);
      for (std::size_t i = 0; i < cached.size(); ++i) {
        // Gives the fields arbitrary but repeatable contents; the result wraps at 256, so byte 20
        // is 265 - 256 = 9.
        cached[i] = static_cast<std::uint8_t>(i * 13 + 5);
      }
      // The record's first four bytes are its identifier. A foreign one here shows whether the
      // device puts its own in its place.
      std::memcpy(cached.data(), &kOtherDataId, sizeof kOtherDataId);
      ASSERT_TRUE(device.LoadFromCache(cached.data(), static_cast<int>(cached.size())));
      return;
    }
    // Adding the round number changes every register from one round to the next, so values kept
    // from an earlier round would be noticed.
    FillUnit([round](int address) { return static_cast<std::uint16_t>(address * 11 + round); });
    // Must come after FillUnit(), which would overwrite it. The register holds 0, 1 and 0 over the
    // three rounds, so an entry added in the second has to be gone again in the third.
    unit.Set(4093, static_cast<std::uint16_t>(round % 2));  // an integer alarm entry comes and goes
    ASSERT_TRUE(command_host.PollRound(device));
  }

  static std::uint32_t IdOf(const std::vector<std::uint8_t>& record) {
    std::uint32_t id = 0;
    std::memcpy(&id, record.data(), sizeof id);
    return id;
  }

  void ExpectNeedsToldWithoutABuffer() {
    // Reset before each command, so that a length left by the previous one cannot satisfy the
    // check.
    out_used = -1;
    EXPECT_EQ(Command(801, nullptr, 0, nullptr, 1 << 20), -1);
    EXPECT_EQ(out_used, static_cast<int>(DocumentTextOf(device).size())) << "801";
    out_used = -1;
    EXPECT_EQ(Command(803, nullptr, 0, nullptr, 1 << 20), -1);
    EXPECT_EQ(out_used, kPointerBytes) << "803";
  }

  Json::Value& HeldDocument() {
    Json::Value* held = nullptr;
    // The command writes the document's address into `held`, so the returned reference is the
    // device's own document and changes through it are seen by the device.
    EXPECT_EQ(Command(803, nullptr, 0, &held, static_cast<int>(sizeof held)), 0);
    return *held;
  }

  // Captures the console for the whole test, since every command prints a line.
  StdoutCapture quiet_;
};

TEST_P(RoundEdgeTest, EveryRoundIsTheDevicesOwnAndServedWhole) {
  // The clock is shared by the whole process, so each case sets its own start instead of taking
  // what an earlier test left.
  ManualClock::Set(ManualClock::Start());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    CompleteRound(round);
    // A cached round must be forwarded just like a polled one, which gives one more record per
    // round in either case.
    ASSERT_EQ(seen.sent.size(), static_cast<std::size_t>(round + 1));
    // Refers into the observer's list, so it may be used only until the next round adds a record;
    // the change below sends none.
    const std::vector<std::uint8_t>& forwarded = seen.sent.back().bytes;
    EXPECT_EQ(IdOf(forwarded), kDataId);
    EXPECT_EQ(IdOf(seen.history.back()), kDataId);
    ExpectNeedsToldWithoutABuffer();
    EXPECT_EQ(DocumentDifference(DocumentOf(device), forwarded), "");
    if (!GetParam().alert_array_changed) continue;
    HeldDocument()["AlertArray"] = Json::Value(GetParam().alert_array_made);
    // The same record is still the measure although no round came in between, so the damaged
    // "AlertArray" has to be rebuilt from what the device already holds.
    EXPECT_EQ(DocumentDifference(DocumentOf(device), forwarded), "") << "after the change";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Edges, RoundEdgeTest,
    ::testing::Values(RoundEdge{"Polled", -1, false, Json::nullValue},
                      RoundEdge{"CachedByAnotherDevice", 1, false, Json::nullValue},
                      RoundEdge{"AlertArrayMadeANumber", -1, true, Json::intValue},
                      RoundEdge{"AlertArrayMadeAText", -1, true, Json::stringValue},
                      RoundEdge{"AlertArrayMadeAnArray", -1, true, Json::arrayValue},
                      RoundEdge{"AlertArrayMadeNull", -1, true, Json::nullValue}),
    [](const auto& info) { return std::string(info.param.label); });

// --- the status answer and the host's pass-on ------------------------------------

struct StatusCase {
  const char* label;
  int code;
  int out_length;
  // True when the buffer has room for the four bytes of the status: lengths 4 and 8 take it, 3 and
  // 0 do not.
  bool stored;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.label; }

class StatusQueryTest : public CommandTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusQueryTest, StoresTheWriteStatusThenPassesOnAsReceived) {
  const StatusCase& c = GetParam();
  DeviceSeam::WriteStatus(device) = 3;
  // Neither a round's step nor this command's code, so the check at the end shows that a status
  // query leaves the step alone.
  device.step_ = 42;
  ExactBuffer in(Text("abc"));
  ExactBuffer out(static_cast<std::size_t>(c.out_length), 0xEE);

  EXPECT_EQ(Command(c.code, in, out.data(), out.size()), kHostResult);
  EXPECT_EQ(out_used, c.stored ? 4 : 0);
  // Bytes beyond the status, as in the buffer of 8, must keep the fill pattern.
  std::vector<std::uint8_t> expected(static_cast<std::size_t>(c.out_length), 0xEE);
  if (c.stored) std::memcpy(expected.data(), &DeviceSeam::WriteStatus(device), 4);
  EXPECT_EQ(out.bytes(), expected);
  // The observer copied the buffer at the moment of the pass-on. The status must be in it by then,
  // so that the host's own answer can replace it and is not overwritten afterwards.
  EXPECT_EQ(seen.out_at_pass_on, expected) << "the status came after the host's answer";

  ASSERT_EQ(seen.pass_ons.size(), 1u);
  const bench::PassOn& p = seen.pass_ons[0];
  EXPECT_EQ(p.code, c.code);
  EXPECT_EQ(p.in, in.data());
  EXPECT_EQ(p.in_length, 3);
  EXPECT_EQ(p.in_bytes, Text("abc"));
  EXPECT_EQ(p.out, out.data());
  EXPECT_EQ(p.out_length, c.out_length);
  // The pass-on is the only host call: a status query does not open the port, while writes and
  // signal commands do.
  EXPECT_EQ(seen.calls, (std::vector<HostCall>{HostCall::kPassOn}));
  EXPECT_EQ(device.step_, 42);
  EXPECT_EQ(DeviceSeam::WriteStatus(device), 3);
}

INSTANTIATE_TEST_SUITE_P(Buffers, StatusQueryTest,
                         ::testing::Values(StatusCase{"FourBytes", 0, 4, true},
                                           StatusCase{"ThreeBytes", 0, 3, false},
                                           StatusCase{"NoBuffer", 0, 0, false},
                                           StatusCase{"LargerBufferOtherCode", 1234, 8, true},
                                           StatusCase{"NegativeCode", -1, 4, true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(CommandTest, StatusQueryReadsTheLastEchoAndAfterASignalCommandUnderWay) {
  const auto query = [this] {
    // Starts at 0, which is not expected anywhere below, so every answer must have been stored by
    // the device.
    int status = 0;
    EXPECT_EQ(Command(0, nullptr, 0, &status, sizeof status), kHostResult);
    return status;
  };
  EXPECT_EQ(query(), -1) << "a new device has written nothing";

  alter_echo = true;
  const std::vector<std::uint8_t> write = Words({100, 5});
  ASSERT_EQ(Command(206, write.data(), static_cast<int>(write.size())), 0);
  // The request is out but not served, so the query tells of a write under way.
  EXPECT_EQ(query(), -1);
  ASSERT_TRUE(command_host.ServeOne(device));
  EXPECT_EQ(query(), 3);

  const std::string bad = "not json";
  // The text is refused, yet the command has already put the status back to -1, so the 3 of the
  // last write is no longer reported.
  EXPECT_EQ(Command(310, bad.data(), static_cast<int>(bad.size())), -1);
  EXPECT_EQ(query(), -1);
}

}  // namespace
}  // namespace kp36::testing
