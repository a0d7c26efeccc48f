// The /metrics text of serve for one completed round, from its record and
// alarm reports: the cabinet read from the record, its value families, and
// the exposition a scrape gets (the link's families and those values); and
// that exposition gzip-compressed, as a scrape that asks for it gets it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/observer.h"
#include "benchmarks/bench_device.h"
#include "testkit/recording_observer.h"
#include "tools/serve/cabinet.h"
#include "tools/serve/endpoints.h"
#include "tools/serve/metrics.h"
#include "tools/serve/serve_state.h"

namespace kp36::benchmarks {
namespace {

namespace serve = kp36ctl::serve;

// One completed round of a filled unit, its record and alarm reports, and
// the snapshot its exposition is rendered from.
struct PolledRound {
  PolledRound() {
    MuteStdout mute;
    bench::RecordingObserver observer;
    testing::Rig rig(&observer);
    rig.Attach();
    FillUnit(rig.unit, 1);
    completed = rig.PollRound();
    record.assign(rig.device.record_bytes(), rig.device.record_bytes() + kp36::kRecordSize);
    alarms = observer.alarms;
    snapshot.connection = "RTU /dev/ttyUSB0 9600 8N1 slave 1";
  }

  /// The exposition a scrape gets of the round, just completed.
  std::string Exposition() {
    auto round = std::make_shared<serve::Round>();
    round->cabinet = serve::ReadCabinet(record, alarms);
    round->completed_at = serve::Clock::now();
    snapshot.round = std::move(round);
    snapshot.taken = serve::Clock::now();
    return serve::Exposition(snapshot);
  }

  bool completed = false;
  std::vector<std::uint8_t> record;
  std::vector<bench::AlarmReport> alarms;
  serve::Snapshot snapshot;
};

void BM_MetricsRender(benchmark::State& state) {
  PolledRound polled;
  if (!polled.completed) {
    state.SkipWithError("round did not complete");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = polled.Exposition();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["alarms"] = static_cast<double>(polled.alarms.size());
}
BENCHMARK(BM_MetricsRender)->Unit(benchmark::kMicrosecond);

// The answer to a scrape that asks for gzip: one round's exposition compressed.
void BM_MetricsGzip(benchmark::State& state) {
  PolledRound polled;
  if (!polled.completed) {
    state.SkipWithError("round did not complete");
    return;
  }
  const std::string text = polled.Exposition();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string packed = serve::Gzip(text);
    bytes = packed.size();
    benchmark::DoNotOptimize(packed.data());
  }
  state.counters["plain"] = static_cast<double>(text.size());
  state.counters["gzip"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MetricsGzip)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kp36::benchmarks
