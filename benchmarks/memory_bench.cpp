// Memory held by devices with a built document, from the allocator's own
// count of bytes in use (every allocation of the process: the device, its
// document, the JSON library's strings).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <vector>

#include "benchmarks/bench_device.h"

namespace kp36::benchmarks {
namespace {

std::size_t BytesInUse() { return mallinfo2().uordblks; }

/// A device polled once and its document built, without the simulated unit
/// and host around it (they are not the plug-in's).
std::unique_ptr<KP36HW7260> DeviceWithDocument() {
  BenchDevice bench;
  FillUnit(bench.unit, 5);
  auto device = std::make_unique<KP36HW7260>();
  bench.host.Attach(*device, 1, Json::Value(Json::objectValue));
  bench.host.PollRound(*device);
  device->GenJsonData();
  return device;
}

void HeldBy(benchmark::State& state, int devices) {
  MuteStdout mute;
  double per_device = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::unique_ptr<KP36HW7260>> held;
    held.reserve(static_cast<std::size_t>(devices));
    const std::size_t before = BytesInUse();
    for (int i = 0; i < devices; ++i) held.push_back(DeviceWithDocument());
    const std::size_t after = BytesInUse();
    per_device = static_cast<double>(after - before) / devices;
    state.counters["bytes_total"] = static_cast<double>(after - before);
    held.clear();
    state.ResumeTiming();
  }
  state.counters["bytes_per_device"] = per_device;
}

void BM_MemoryOneDevice(benchmark::State& state) { HeldBy(state, 1); }
void BM_MemoryHundredDevices(benchmark::State& state) { HeldBy(state, 100); }
BENCHMARK(BM_MemoryOneDevice)->Iterations(3);
BENCHMARK(BM_MemoryHundredDevices)->Iterations(1);

}  // namespace
}  // namespace kp36::benchmarks
