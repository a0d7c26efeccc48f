// The command entry: register writes, signal commands for the host, the
// data document as text or by address, and the status of the last write.
#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "acquisition/json_text.h"
#include "device/kp36hw7260.h"
#include "unit/command_codes.h"
#include "unit/read_windows.h"

namespace {

constexpr int kWordBytes = 2;
constexpr int kStatusBytes = sizeof(int);
constexpr int kPointerBytes = sizeof(Json::Value*);  // 4 on armhf, 8 on x86_64

/// Input word `index`, in the processor's byte order; `in` need not be aligned.
std::uint16_t InputWord(const void* in, int index) {
  std::uint16_t word;
  std::memcpy(&word, static_cast<const unsigned char*>(in) + kWordBytes * index, sizeof word);
  return word;
}

/// Number of whole 16-bit words of the input (an odd trailing byte is no word).
int InputWords(const void* in, int inLength) {
  return (in == nullptr || inLength <= 0) ? 0 : inLength / kWordBytes;
}

/// Whether the `inLength` bytes at `in` parse as JSON. The reader works on a
/// copy of exactly those bytes: the input is not zero-terminated, and the
/// reader may look one byte past the end of a malformed text. Whatever the
/// reader throws (nesting too deep, for one) is a text that does not parse.
bool ParsesAsJson(const void* in, int inLength) {
  const std::string text =
      (in == nullptr || inLength <= 0)
          ? std::string()
          : std::string(static_cast<const char*>(in), static_cast<std::size_t>(inLength));
  try {
    Json::Value parsed;
    return kp36::ParseJsonText(text, parsed);
  } catch (const std::exception&) {
    return false;
  }
}

/// Command 801: the document as one line of JSON text, newline-terminated,
/// without a terminating zero. outUsed is the text length, also when the
/// text is refused (no buffer, or one too small: then nothing is copied),
/// so that the caller learns the size to ask with.
int CopyDocumentText(KP36HW7260& device, void* out, int outLength, int& outUsed) {
  device.GenJsonData();  // takes json_mutex_ itself
  std::string text;
  {
    const std::lock_guard<std::mutex> lock(device.json_mutex_);
    text = kp36::FastJsonText(device.json_data_);
  }
  outUsed = static_cast<int>(text.size());
  if (out == nullptr || outLength < 0 || text.size() > static_cast<std::size_t>(outLength)) {
    return -1;
  }
  std::memcpy(out, text.data(), text.size());
  return 0;
}

/// Command 803: the address of the live document. It stays valid as long as
/// the device exists; later builds rewrite the document in place. outUsed
/// is the pointer size, also when there is no room for it.
int StoreDocumentAddress(KP36HW7260& device, void* out, int outLength, int& outUsed) {
  device.GenJsonData();
  outUsed = kPointerBytes;
  if (out == nullptr || outLength < kPointerBytes) return -1;
  Json::Value* const document = &device.json_data_;
  std::memcpy(out, &document, kPointerBytes);
  return 0;
}

}  // namespace

int KP36HW7260::DeviceIoControl(int code, const void* in, int inLength, void* out, int outLength,
                                int& outUsed) {
  // Contract output: the host's logs show every command code on this line.
  std::cout << "KP36HW7260::DeviceIoControl " << code << std::endl;
  const auto pass_on = [&] {
    return SMDVDevice::DeviceIoControl(code, in, inLength, out, outLength, outUsed);
  };
  // A command replaces the polling step (a round under way is abandoned)
  // and marks the write status as under way until an echo arrives.
  const auto begin_command = [&] {
    step_ = code;
    write_status_ = kp36::kWriteUnderWay;
    OpenPort();
  };
  // A write that is never sent: the status must not read as the last one's.
  const auto refuse_write = [&] {
    write_status_ = kp36::kWriteEchoDiffered;
    return -1;
  };
  // Whatever a build of the document throws (a member its holder made into
  // another kind of value) stays inside the command entry.
  const auto guarded = [&](int (*command)(KP36HW7260&, void*, int, int&)) {
    try {
      return command(*this, out, outLength, outUsed);
    } catch (const std::exception&) {
      return -1;
    }
  };

  switch (code) {
    case kp36::kWriteOne: {
      // Without register and value nothing is written and the round goes
      // on; the status says the write did not succeed.
      if (InputWords(in, inLength) < 2) return refuse_write();
      begin_command();
      write_expect_ = InputWord(in, 1);
      modbus_write_register(InputWord(in, 0), write_expect_);
      return 0;
    }
    case kp36::kWriteMany: {
      const int count = InputWords(in, inLength) - 1;
      // No value word, or more than one write carries: as above. (Started,
      // such a write would send nothing and leave the round's pending read
      // to be taken for its echo.)
      if (count < 1 || count > kMaxWriteWords) return refuse_write();
      begin_command();
      std::vector<unsigned short> values(static_cast<std::size_t>(count));
      std::memcpy(values.data(), static_cast<const unsigned char*>(in) + kWordBytes,
                  values.size() * sizeof(unsigned short));
      write_expect_ = count;
      modbus_write_registers(InputWord(in, 0), count, values.data());
      return 0;
    }
    case kp36::kSignalCommand:
      begin_command();
      return ParsesAsJson(in, inLength) ? pass_on() : -1;
    case kp36::kModeSignalCommand:
      begin_command();
      return (b_mode_ == 1 || ParsesAsJson(in, inLength)) ? pass_on() : -1;
    case kp36::kDocumentText:
      return guarded(&CopyDocumentText);
    case kp36::kDocumentAddress:
      return guarded(&StoreDocumentAddress);
    default:
      if (out != nullptr && outLength >= kStatusBytes) {
        std::memcpy(out, &write_status_, kStatusBytes);
        outUsed = kStatusBytes;
      } else {
        outUsed = 0;
      }
      return pass_on();
  }
}
