// The data document: the first build; a rebuild after a new round whose
// values differ from the last (through the rebuild shortcut, and looking
// every member up by name); rebuilds after the holder of the document's
// address changed it (all nodes new, or a remembered member gone so that
// the shortcut falls back); command 801 on a current document and right
// after a new round, against the bare writer on the same document.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "benchmarks/bench_device.h"
#include "document/rebuild_shortcut_seam.h"
#include "unit/command_codes.h"

namespace kp36::benchmarks {
namespace {

using kp36::document::RebuildShortcut;
using kp36::document::RebuildShortcutSeam;

/// A polled device (no alarm pass: mode 2) and the records of two rounds
/// whose values differ, taken in turns so that every new round changes
/// the document.
struct Rounds {
  Rounds() {
    bench.device.b_mode_ = 2;
    for (std::size_t i = 0; i < records.size(); ++i) {
      FillUnit(bench.unit, static_cast<int>(i) == 0 ? 3 : 1000);
      bench.host.PollRound(bench.device);
      std::memcpy(records[i].data(), bench.device.record_bytes(), kp36::kRecordSize);
    }
  }

  /// The next round, with the other record's values.
  void Next() {
    next = 1 - next;
    bench.device.LoadFromCache(records[next].data(), static_cast<int>(kp36::kRecordSize));
  }

  BenchDevice bench;
  std::array<std::array<unsigned char, kp36::kRecordSize>, 2> records{};
  int next = 1;
};

/// Signal members and "AlertArray" entries whose values differ between `a` and `b`.
int ChangedMembers(const Json::Value& a, const Json::Value& b) {
  int changed = 0;
  for (const std::string& name : a.getMemberNames()) {
    if (name == "AlertArray") {
      changed += ChangedMembers(a[name], b[name]);
    } else if (!b.isMember(name) || !(a[name] == b[name])) {
      ++changed;
    }
  }
  return changed;
}

/// How many members a new round changes, counted once on built documents.
int MembersChangedByARound(Rounds& rounds) {
  KP36HW7260& device = rounds.bench.device;
  rounds.Next();
  device.GenJsonData();
  const Json::Value before = device.json_data_;
  rounds.Next();
  device.GenJsonData();
  return ChangedMembers(before, device.json_data_);
}

void BM_DocumentFirstBuild(benchmark::State& state) {
  MuteStdout mute;
  Rounds rounds;
  for (auto _ : state) {
    state.PauseTiming();
    rounds.bench.device.json_data_ = Json::Value();
    rounds.Next();
    state.ResumeTiming();
    rounds.bench.device.GenJsonData();
  }
}
BENCHMARK(BM_DocumentFirstBuild)->Unit(benchmark::kMicrosecond);

/// A rebuild after every new round; `outside_change`, if any, is done to
/// the document before the round, as its holder might through command 803.
template <typename Change>
void Rebuild(benchmark::State& state, bool by_name, RebuildShortcut::Build expected,
             Change outside_change) {
  MuteStdout mute;
  Rounds rounds;
  KP36HW7260& device = rounds.bench.device;
  if (by_name) RebuildShortcutSeam::LookUpByNameOnly(device);
  state.counters["changed"] = MembersChangedByARound(rounds);
  for (auto _ : state) {
    state.PauseTiming();
    outside_change(device.json_data_);
    rounds.Next();
    state.ResumeTiming();
    device.GenJsonData();
  }
  if (RebuildShortcutSeam::LastBuild(device) != expected) {
    state.SkipWithError("the builds did not find their members the way this case measures");
  }
  state.counters["members"] = static_cast<double>(device.json_data_.size());
}

void Unchanged(Json::Value&) {}

void BM_DocumentRebuild(benchmark::State& state) {
  Rebuild(state, false, RebuildShortcut::Build::kShortcut, Unchanged);
}
void BM_DocumentRebuildNaive(benchmark::State& state) {
  Rebuild(state, true, RebuildShortcut::Build::kByName, Unchanged);
}
// Every node new: the walk finds them, the shortcut holds.
void BM_DocumentRebuildAfterCopy(benchmark::State& state) {
  Rebuild(state, false, RebuildShortcut::Build::kShortcut,
          [](Json::Value& document) { document = Json::Value(document); });
}
// A remembered member gone: the walk misses it, the build falls back to
// the names and remembers them afresh.
void BM_DocumentRebuildAfterFailedCheck(benchmark::State& state) {
  Rebuild(state, false, RebuildShortcut::Build::kFellBack, [](Json::Value& document) {
    document.removeMember("A路进线-频率");
    document["外来的成员"] = 1;
  });
}
BENCHMARK(BM_DocumentRebuild)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DocumentRebuildNaive)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DocumentRebuildAfterCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DocumentRebuildAfterFailedCheck)->Unit(benchmark::kMicrosecond);

int Command801(KP36HW7260& device, std::vector<char>& out, int& used) {
  return device.DeviceIoControl(kp36::kDocumentText, nullptr, 0, out.data(),
                                static_cast<int>(out.size()), used);
}

void BM_Command801(benchmark::State& state) {
  MuteStdout mute;
  Rounds rounds;
  std::vector<char> out(1 << 20);
  int used = 0;
  for (auto _ : state) {
    const int result = Command801(rounds.bench.device, out, used);
    benchmark::DoNotOptimize(result);
  }
  state.counters["bytes"] = used;
}
BENCHMARK(BM_Command801)->Unit(benchmark::kMicrosecond);

// 801 as a host asks for it once per round: the rebuild and the rendering.
void BM_Command801AfterRound(benchmark::State& state) {
  MuteStdout mute;
  Rounds rounds;
  std::vector<char> out(1 << 20);
  int used = 0;
  Command801(rounds.bench.device, out, used);
  for (auto _ : state) {
    state.PauseTiming();
    rounds.Next();
    state.ResumeTiming();
    const int result = Command801(rounds.bench.device, out, used);
    benchmark::DoNotOptimize(result);
  }
  state.counters["bytes"] = used;
}
BENCHMARK(BM_Command801AfterRound)->Unit(benchmark::kMicrosecond);

void BM_FastWriterDirect(benchmark::State& state) {
  MuteStdout mute;
  Rounds rounds;
  rounds.bench.device.GenJsonData();
  std::vector<char> out(1 << 20);
  for (auto _ : state) {
    const std::string text = Json::FastWriter().write(rounds.bench.device.json_data_);
    std::memcpy(out.data(), text.data(), text.size());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FastWriterDirect)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kp36::benchmarks
