// A whole polling round inside the plug-in: 65 answers from an in-process
// link to the round completion with its 84 alarm reports.
#include <benchmark/benchmark.h>

#include "benchmarks/bench_device.h"

namespace kp36::benchmarks {
namespace {

void BM_PollingRound(benchmark::State& state) {
  MuteStdout mute;
  BenchDevice bench;
  FillUnit(bench.unit, 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(bench.host.PollRound(bench.device));
  }
  const double rounds = static_cast<double>(bench.observer.rounds);
  state.counters["reads_per_round"] = static_cast<double>(bench.observer.reads) / rounds;
  state.counters["alarm_reports_per_round"] =
      static_cast<double>(bench.observer.alarm_reports) / rounds;
  // 9600 baud, 8N1: 65 requests of 8 bytes, answers of 5 + 2n bytes, 3.5
  // character times of silence before each frame; each character 10 bits.
  constexpr double kCharSeconds = 10.0 / 9600.0;
  constexpr double kRegisters = 2094;
  const double wire_seconds = kCharSeconds * (65 * 8 + 65 * 5 + 2 * kRegisters + 2 * 65 * 3.5);
  state.counters["wire_time_s"] = wire_seconds;
}
BENCHMARK(BM_PollingRound)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kp36::benchmarks
