// The command entry: any code, input bytes and buffer lengths, in alarm
// modes 1 and 3, before and after completed rounds, with the echo of a
// write delivered or not. What each code promises is checked after every
// call (fuzz/command_driver.cpp).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "bench/bench_host.h"
#include "device/kp36hw7260.h"
#include "fuzz/command_driver.h"
#include "fuzz/fuzz_support.h"
#include "sim/unit_model.h"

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
  fuzz::FixedClock::Install();
  FuzzedDataProvider input(data, size);

  auto unit = std::make_unique<sim::UnitModel>();
  bench::InProcessLink link([&unit](const bench::Pdu& request, bench::Pdu& answer) {
    answer = unit->Handle(request);
    return bench::LinkStatus::kOk;
  });
  bench::BenchHost host(nullptr, &link);
  host.controller()->pass_on_result = fuzz::kHostResult;
  KP36HW7260 device;
  host.Attach(device, 7, ModeSettings(input.ConsumeBool() ? 1 : 3));

  for (int i = 0; i < kMaxSteps && input.remaining_bytes() > 0; ++i) {
    switch (PickStep(input)) {
      case Step::kRound:
        // The clock moves, so that the document is rebuilt for the round.
        fuzz::FixedClock::Advance(1);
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
