#include "fuzz/command_driver.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "testkit/device_seam.h"
#include "unit/command_codes.h"

namespace fuzz {
namespace {

using kp36::kDocumentAddress;
using kp36::kDocumentText;
using kp36::kModeSignalCommand;
using kp36::kSignalCommand;
using kp36::kWriteMany;
using kp36::kWriteOne;
using kp36::testing::DeviceSeam;

constexpr int kPointerBytes = sizeof(Json::Value*);
constexpr int kStatusBytes = sizeof(int);
constexpr int kLargeOutput = 1 << 18;  // holds any document text
constexpr int kMaxInput = 1024;        // past the longest write the transport carries
constexpr std::uint8_t kUntouched = 0xA5;
constexpr int kUnset = -12345;  // outUsed before the call

// The codes the device handles itself, and a few status queries.
constexpr int kKnownCodes[] = {
    kWriteOne, kWriteMany, kSignalCommand, kModeSignalCommand, kDocumentText, kDocumentAddress,
    0,         -1};

int PickCode(FuzzedDataProvider& input) {
  return input.ConsumeBool() ? input.PickValueInArray(kKnownCodes) : input.ConsumeIntegral<int>();
}

// The command's input: bytes and the length handed over with them. A
// negative length comes with an empty buffer, a zero length sometimes with
// no buffer at all.
struct CommandInput {
  ExactBuffer bytes;
  int length;
  bool absent;

  const void* pointer() const { return absent ? nullptr : bytes.data(); }
  int words() const { return (absent || length <= 0) ? 0 : length / 2; }
  std::uint16_t word(int index) const {
    std::uint16_t value;
    std::memcpy(&value, bytes.data() + 2 * index, sizeof value);
    return value;
  }
};

CommandInput PickInput(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 7)) {
    case 0:
      return {ExactBuffer(0), input.ConsumeIntegralInRange(-1000, -1), false};
    case 1:
      return {ExactBuffer(0), 0, true};
    default: {
      const auto length = input.ConsumeIntegralInRange<std::size_t>(0, kMaxInput);
      ExactBuffer bytes(input.ConsumeBytes<std::uint8_t>(length));
      const int size = static_cast<int>(bytes.size());
      return {std::move(bytes), size, false};
    }
  }
}

// The length of the document text, as the entry itself reports it to a
// caller whose buffer is too small.
int DocumentTextLength(KP36HW7260& device) {
  ExactBuffer none(0);
  int used = kUnset;
  FUZZ_CHECK(device.DeviceIoControl(kDocumentText, nullptr, 0, none.data(), 0, used) == -1);
  return used;
}

int NeededOutput(KP36HW7260& device, int code) {
  switch (code) {
    case kDocumentText:
      return DocumentTextLength(device);
    case kDocumentAddress:
      return kPointerBytes;
    default:
      return kStatusBytes;
  }
}

// Tiny, negative, at the edge of what the answer needs, anywhere, or large.
int PickOutputLength(FuzzedDataProvider& input, KP36HW7260& device, int code) {
  switch (input.ConsumeIntegralInRange(0, 4)) {
    case 0:
      return input.ConsumeIntegralInRange(0, 9);
    case 1:
      return input.ConsumeIntegralInRange(-1000, -1);
    case 2:
      return NeededOutput(device, code) + input.ConsumeIntegralInRange(-2, 2);
    case 3:
      return input.ConsumeIntegralInRange(0, kLargeOutput);
    default:
      return kLargeOutput;
  }
}

// Not instrumented for coverage: a scan of a whole output buffer per call
// would otherwise cost more than the command itself.
__attribute__((no_sanitize("coverage"))) bool Untouched(const ExactBuffer& out, std::size_t from) {
  for (std::size_t i = from; i < out.size(); ++i) {
    if (out.data()[i] != kUntouched) return false;
  }
  return true;
}

struct Before {
  int status;
  int step;
  int mode;
};

void CheckDocumentText(int rc, const ExactBuffer& out, int out_length, int used) {
  FUZZ_CHECK(used > 0);
  if (rc != 0) {
    FUZZ_CHECK(rc == -1 && used > out_length && Untouched(out, 0));
    return;
  }
  FUZZ_CHECK(used <= out_length && Untouched(out, static_cast<std::size_t>(used)));
  const std::string text(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(used));
  Json::Value document;
  FUZZ_CHECK(text.back() == '\n' && ParseJson(text, document));
}

void CheckDocumentAddress(const KP36HW7260& device, int rc, const ExactBuffer& out, int out_length,
                          int used) {
  FUZZ_CHECK(used == kPointerBytes);
  if (rc != 0) {
    FUZZ_CHECK(rc == -1 && out_length < kPointerBytes && Untouched(out, 0));
    return;
  }
  const Json::Value* stored = nullptr;
  std::memcpy(&stored, out.data(), kPointerBytes);
  FUZZ_CHECK(stored == &device.json_data_ && Untouched(out, kPointerBytes));
}

// A write without register and value (or without a value word), or a
// multiple write of more values than function 16 carries, is refused: it
// leaves the round alone, and its status says it did not succeed.
void CheckWrite(const KP36HW7260& device, const Before& before, int code, const CommandInput& in,
                int rc) {
  const int values = in.words() - 1;
  if (values < 1 || (code == kWriteMany && values > SPModbus::kMaxWriteWords)) {
    FUZZ_CHECK(rc == -1 && device.step_ == before.step &&
               DeviceSeam::WriteStatus(device) == kp36::kWriteEchoDiffered);
    return;
  }
  FUZZ_CHECK(rc == 0 && device.step_ == code && DeviceSeam::WriteStatus(device) == -1);
  FUZZ_CHECK(DeviceSeam::WriteExpect(device) == (code == kWriteOne ? in.word(1) : values));
}

void CheckSignalCommand(const KP36HW7260& device, const Before& before, int code, int rc) {
  FUZZ_CHECK(device.step_ == code && DeviceSeam::WriteStatus(device) == -1);
  FUZZ_CHECK(rc == kHostResult || rc == -1);
  if (code == kModeSignalCommand && before.mode == 1) FUZZ_CHECK(rc == kHostResult);
}

void CheckStatusAnswer(const Before& before, int rc, const ExactBuffer& out, int out_length,
                       int used) {
  FUZZ_CHECK(rc == kHostResult);
  if (out_length < kStatusBytes) {
    FUZZ_CHECK(used == 0 && Untouched(out, 0));
    return;
  }
  FUZZ_CHECK(used == kStatusBytes && Untouched(out, kStatusBytes));
  FUZZ_CHECK(std::memcmp(out.data(), &before.status, kStatusBytes) == 0);
}

void CheckOutcome(const KP36HW7260& device, const Before& before, int code, const CommandInput& in,
                  int rc, const ExactBuffer& out, int out_length, int used) {
  switch (code) {
    case kWriteOne:
    case kWriteMany:
      return CheckWrite(device, before, code, in, rc);
    case kSignalCommand:
    case kModeSignalCommand:
      return CheckSignalCommand(device, before, code, rc);
    default:
      break;
  }
  // Reading the document or the status starts nothing.
  FUZZ_CHECK(device.step_ == before.step && DeviceSeam::WriteStatus(device) == before.status);
  if (code == kDocumentText) return CheckDocumentText(rc, out, out_length, used);
  if (code == kDocumentAddress) return CheckDocumentAddress(device, rc, out, out_length, used);
  CheckStatusAnswer(before, rc, out, out_length, used);
}

}  // namespace

void RunFuzzedCommand(KP36HW7260& device, FuzzedDataProvider& input) {
  const int code = PickCode(input);
  const CommandInput in = PickInput(input);
  const int out_length = PickOutputLength(input, device, code);
  ExactBuffer out(out_length > 0 ? static_cast<std::size_t>(out_length) : 0);
  std::fill(out.data(), out.data() + out.size(), kUntouched);
  const Before before{DeviceSeam::WriteStatus(device), device.step_, device.b_mode_};
  int used = kUnset;
  int rc = 0;
  try {
    rc = device.DeviceIoControl(code, in.pointer(), in.length, out.data(), out_length, used);
  } catch (const std::bad_alloc&) {
    return;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "command %d let an exception out: %s\n", code, e.what());
    std::abort();
  } catch (...) {
    std::fprintf(stderr, "command %d let an exception out\n", code);
    std::abort();
  }
  CheckOutcome(device, before, code, in, rc, out, out_length, used);
}

}  // namespace fuzz
