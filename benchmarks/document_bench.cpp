// The data document: the first build, a rebuild after a new round (through
// the remembered member nodes), the same rebuild looking every member up by
// name, and command 801 against the bare writer on the same document.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "benchmarks/bench_device.h"
#include "unit/command_codes.h"

namespace kp36::benchmarks {
namespace {

/// A new round on the device (no alarm pass: mode 2), so that a request rebuilds.
void NextRound(BenchDevice& bench) { bench.device.RoundDone(); }

BenchDevice* PolledDevice() {
  auto* bench = new BenchDevice;
  bench->device.b_mode_ = 2;
  FillUnit(bench->unit, 3);
  bench->host.PollRound(bench->device);
  return bench;
}

void BM_DocumentFirstBuild(benchmark::State& state) {
  MuteStdout mute;
  std::unique_ptr<BenchDevice> bench(PolledDevice());
  for (auto _ : state) {
    state.PauseTiming();
    bench->device.json_data_ = Json::Value();
    bench->device.json_nodes_.clear();
    NextRound(*bench);
    state.ResumeTiming();
    bench->device.GenJsonData();
  }
}
BENCHMARK(BM_DocumentFirstBuild)->Unit(benchmark::kMicrosecond);

void Rebuild(benchmark::State& state, bool fast) {
  MuteStdout mute;
  std::unique_ptr<BenchDevice> bench(PolledDevice());
  bench->device.json_fast_rebuild_ = fast;
  bench->device.GenJsonData();
  for (auto _ : state) {
    state.PauseTiming();
    NextRound(*bench);
    state.ResumeTiming();
    bench->device.GenJsonData();
  }
  state.counters["members"] = static_cast<double>(bench->device.json_data_.size());
}

void BM_DocumentRebuild(benchmark::State& state) { Rebuild(state, true); }
void BM_DocumentRebuildNaive(benchmark::State& state) { Rebuild(state, false); }
BENCHMARK(BM_DocumentRebuild)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DocumentRebuildNaive)->Unit(benchmark::kMicrosecond);

void BM_Command801(benchmark::State& state) {
  MuteStdout mute;
  std::unique_ptr<BenchDevice> bench(PolledDevice());
  std::vector<char> out(1 << 20);
  int used = 0;
  for (auto _ : state) {
    const int result = bench->device.DeviceIoControl(kp36::kDocumentText, nullptr, 0, out.data(),
                                                     static_cast<int>(out.size()), used);
    benchmark::DoNotOptimize(result);
  }
  state.counters["bytes"] = used;
}
BENCHMARK(BM_Command801)->Unit(benchmark::kMicrosecond);

void BM_FastWriterDirect(benchmark::State& state) {
  MuteStdout mute;
  std::unique_ptr<BenchDevice> bench(PolledDevice());
  bench->device.GenJsonData();
  std::vector<char> out(1 << 20);
  for (auto _ : state) {
    const std::string text = Json::FastWriter().write(bench->device.json_data_);
    std::memcpy(out.data(), text.data(), text.size());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FastWriterDirect)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kp36::benchmarks
