// The command entry: any code, input bytes and buffer lengths, in alarm
// modes 1 and 3, before and after completed rounds, with the echo of a
// write delivered or not. What each code promises is checked after every
// call (fuzz/command_driver.cpp).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/command_driver.h"
#include "fuzz/fuzz_support.h"
#include "testkit/manual_clock.h"
#include "testkit/rig.h"

namespace {

constexpr int kMaxSteps = 16;

Json::Value ModeSettings(int mode) {
  Json::Value settings(Json::objectValue);
  settings["appSetting"]["b_mode"] = mode;
  if (mode == 3) {
    Json::Value& threshold = settings["thresholdSetting"]["A路进线-A相电压"];
    threshold["SignalName"] = "A路进线-A相电压";
    threshold["NMAlarmID"] = "1";
    threshold["ID"] = 2;
    threshold["SignalNumber"] = 3;
  }
  return settings;
}

enum class Step { kRound, kServe, kCommand };

Step PickStep(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 5)) {
    case 0:
      return Step::kRound;
    case 1:
      return Step::kServe;
    default:
      return Step::kCommand;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::SilenceConsole();
  kp36::testing::ManualClock::Set(kp36::testing::ManualClock::Start());
  FuzzedDataProvider input(data, size);

  const auto rig = std::make_unique<kp36::testing::Rig>();
  bench::BenchHost& host = rig->host;
  KP36HW7260& device = rig->device;
  host.controller()->pass_on_result = fuzz::kHostResult;
  rig->Attach(ModeSettings(input.ConsumeBool() ? 1 : 3));

  for (int i = 0; i < kMaxSteps && input.remaining_bytes() > 0; ++i) {
    switch (PickStep(input)) {
      case Step::kRound:
        // The clock moves, so that the document is rebuilt for the round.
        kp36::testing::ManualClock::Advance(1);
        FUZZ_CHECK(host.PollRound(device));
        break;
      case Step::kServe:
        host.ServeOne(device);  // the echo of a write, when one is awaited
        break;
      case Step::kCommand:
        fuzz::RunFuzzedCommand(device, input);
        break;
    }
  }
  return 0;
}
