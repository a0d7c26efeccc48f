// The data document: the first build; a rebuild after a new round whose
// values differ from the last (through the rebuild shortcut, and looking
// every member up by name); rebuilds after the holder of the document's
// address changed it (all nodes new, or a remembered member gone so that
// the shortcut falls back); rebuilds of 16 devices in turn (cold caches);
// command 801 on a current document and right
// after a new round, against the bare writer on the same document.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <memory>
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

/// Rebuilds with cold caches: 16 devices built in turn, each after a new
/// round of its own, so that a device's document and shortcut have left
/// the caches nearest the core (16 documents of about 400 KB) when its
/// turn comes again. One iteration is one device's rebuild.
void RebuildInTurn(benchmark::State& state, bool by_name) {
  MuteStdout mute;
  constexpr int kDevices = 16;
  std::vector<std::unique_ptr<Rounds>> devices;
  for (int i = 0; i < kDevices; ++i) {
    devices.push_back(std::make_unique<Rounds>());
    if (by_name) RebuildShortcutSeam::LookUpByNameOnly(devices.back()->bench.device);
    MembersChangedByARound(*devices.back());
  }
  std::size_t turn = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Rounds& rounds = *devices[turn];
    turn = (turn + 1) % devices.size();
    rounds.Next();
    state.ResumeTiming();
    rounds.bench.device.GenJsonData();
  }
  const RebuildShortcut::Build expected =
      by_name ? RebuildShortcut::Build::kByName : RebuildShortcut::Build::kShortcut;
  for (const auto& rounds : devices) {
    if (RebuildShortcutSeam::LastBuild(rounds->bench.device) != expected) {
      state.SkipWithError("the builds did not find their members the way this case measures");
    }
  }
}

void BM_DocumentRebuildCold(benchmark::State& state) { RebuildInTurn(state, false); }
void BM_DocumentRebuildColdNaive(benchmark::State& state) { RebuildInTurn(state, true); }
BENCHMARK(BM_DocumentRebuildCold)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DocumentRebuildColdNaive)->Unit(benchmark::kMicrosecond);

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
