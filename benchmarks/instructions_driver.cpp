// Runs one kind of span a given number of times, each between two marker
// calls, for an instruction counter outside the process: qemu-arm with the
// counting plug-in (benchmarks/qemu_count_plugin.c) watches the markers,
// callgrind collects inside kp36_counted_span. It counts nothing itself.
//   kp36_instructions round|rebuild|801|metrics COUNT
//   kp36_instructions link COUNT DEVICE
// round: one polling round of the plug-in in the bench host (65 answers
// replayed from a recording of the simulated unit, so no unit runs inside
// the span; the alarm pass with its 84 reports included). rebuild: the data
// document after a round whose values differ from the last. 801: command
// 801 on a current document. metrics: serve's /metrics text of one
// completed round, from its record and alarm reports. link: one read of a
// window of the round through the bench host's link (RTU) to a unit on
// DEVICE (a simulated unit outside this process, so that only the link's
// own instructions are counted).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/observer.h"
#include "link/libmodbus_link.h"
#include "link/link.h"
#include "testkit/console.h"
#include "testkit/recording_observer.h"
#include "testkit/rig.h"
#include "tools/serve/cabinet.h"
#include "tools/serve/metrics.h"
#include "tools/serve/serve_state.h"
#include "unit/command_codes.h"
#include "unit/kp36hw7260_data.h"
#include "unit/read_windows.h"
#include "wire/codec.h"

extern "C" {
// The markers: empty, never inlined or cloned, so that their entry is code
// at a symbol of their own.
[[gnu::noipa]] void kp36_count_begin() { asm volatile(""); }
[[gnu::noipa]] void kp36_count_end() { asm volatile(""); }
[[gnu::noipa]] void kp36_counted_span(void (*span)(void*), void* context) {
  kp36_count_begin();
  span(context);
  kp36_count_end();
}
}

namespace {

/// Answers from a recording of the simulated unit: the first round goes to
/// the unit and is kept; every later round gets the kept answers in turn.
class ReplayLink : public kp36::link::ModbusLink {
 public:
  explicit ReplayLink(sim::UnitModel& unit) : unit_(unit) {}

  kp36::link::LinkStatus Transact(const kp36::link::Pdu& request, kp36::link::Pdu& answer,
                                  std::string& error) override {
    if (recording_) {
      answer = unit_.Handle(request);
      requests_.push_back(request);
      answers_.push_back(answer);
      return kp36::link::LinkStatus::kOk;
    }
    if (next_ >= answers_.size() || requests_[next_] != request) {
      error = "request not recorded";
      return kp36::link::LinkStatus::kError;
    }
    answer = answers_[next_++];
    return kp36::link::LinkStatus::kOk;
  }
  void BeforeRound() override { next_ = 0; }
  void Replay() { recording_ = false; }

 private:
  sim::UnitModel& unit_;
  bool recording_ = true;
  std::vector<kp36::link::Pdu> requests_;
  std::vector<kp36::link::Pdu> answers_;
  std::size_t next_ = 0;
};

/// Counts nothing: the host's share of a round stays what a host would do.
class QuietObserver : public bench::HostObserver {};

void FillUnit(sim::UnitModel& unit, int round) {
  for (int address = 0; address < sim::UnitModel::kRegisters; ++address) {
    unit.Set(address, static_cast<std::uint16_t>(address * 7 + round * 13));
  }
}

struct Polled {
  explicit Polled(kp36::link::ModbusLink* other_link = nullptr) : rig(&observer, other_link) {
    rig.Attach();
  }
  QuietObserver observer;
  kp36::testing::Rig rig;
};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "kp36_instructions: %s\n", what);
  std::exit(1);
}

int CountRounds(int count) {
  sim::UnitModel unit;
  FillUnit(unit, 1);
  ReplayLink link(unit);
  Polled polled(&link);
  if (!polled.rig.PollRound()) Fail("the recorded round did not complete");
  link.Replay();
  if (!polled.rig.PollRound()) Fail("the first replayed round did not complete");
  bool complete = true;
  const auto round = [](void* context) {
    auto& [rig, done] = *static_cast<std::pair<kp36::testing::Rig*, bool*>*>(context);
    *done = rig->PollRound() && *done;
  };
  std::pair<kp36::testing::Rig*, bool*> context{&polled.rig, &complete};
  for (int i = 0; i < count; ++i) kp36_counted_span(round, &context);
  if (!complete) Fail("a replayed round did not complete");
  return 0;
}

/// A device (no alarm pass) with the records of two rounds whose values
/// differ, loaded in turns.
struct TwoRecords {
  TwoRecords() {
    device.b_mode_ = 2;
    for (std::size_t i = 0; i < records.size(); ++i) {
      FillUnit(polled.rig.unit, i == 0 ? 3 : 1000);
      if (!polled.rig.PollRound()) Fail("a round did not complete");
      std::memcpy(records[i].data(), device.record_bytes(), kp36::kRecordSize);
    }
  }
  void Next() {
    next = 1 - next;
    device.LoadFromCache(records[next].data(), static_cast<int>(kp36::kRecordSize));
  }
  Polled polled;
  KP36HW7260& device = polled.rig.device;
  std::array<std::array<unsigned char, kp36::kRecordSize>, 2> records{};
  int next = 1;
};

int CountRebuilds(int count) {
  TwoRecords rounds;
  for (int warm = 0; warm < 2; ++warm) {
    rounds.Next();
    rounds.device.GenJsonData();
  }
  const auto build = [](void* device) { static_cast<KP36HW7260*>(device)->GenJsonData(); };
  for (int i = 0; i < count; ++i) {
    rounds.Next();
    kp36_counted_span(build, &rounds.device);
  }
  return 0;
}

struct Command801 {
  KP36HW7260* device;
  std::vector<char> out = std::vector<char>(1 << 20);
  int used = 0;
  int result = 0;
};

int Count801(int count) {
  TwoRecords rounds;
  Command801 command{&rounds.device};
  const auto render = [](void* context) {
    auto& c = *static_cast<Command801*>(context);
    c.result = c.device->DeviceIoControl(kp36::kDocumentText, nullptr, 0, c.out.data(),
                                         static_cast<int>(c.out.size()), c.used);
  };
  render(&command);
  for (int i = 0; i < count; ++i) kp36_counted_span(render, &command);
  if (command.used <= 0) Fail("command 801 gave no text");
  return 0;
}

struct MetricsRender {
  std::vector<std::uint8_t> record;
  std::vector<bench::AlarmReport> alarms;
  kp36ctl::serve::Snapshot snapshot;
  std::size_t bytes = 0;
};

int CountMetrics(int count) {
  bench::RecordingObserver observer;
  kp36::testing::Rig rig(&observer);
  rig.Attach();
  FillUnit(rig.unit, 1);
  if (!rig.PollRound()) Fail("a round did not complete");
  MetricsRender render{
      std::vector<std::uint8_t>(rig.device.record_bytes(),
                                rig.device.record_bytes() + kp36::kRecordSize),
      observer.alarms,
      {},
  };
  render.snapshot.connection = "RTU /dev/ttyUSB0 9600 8N1 slave 1";
  const auto metrics = [](void* context) {
    namespace serve = kp36ctl::serve;
    auto& r = *static_cast<MetricsRender*>(context);
    auto round = std::make_shared<serve::Round>();
    round->cabinet = serve::ReadCabinet(r.record, r.alarms);
    round->completed_at = serve::Clock::now();
    r.snapshot.round = std::move(round);
    r.snapshot.taken = serve::Clock::now();
    r.bytes = serve::Exposition(r.snapshot).size();
  };
  metrics(&render);
  for (int i = 0; i < count; ++i) kp36_counted_span(metrics, &render);
  if (render.bytes == 0) Fail("no metrics text");
  return 0;
}

struct LinkReads {
  kp36::link::LibmodbusLink link;
  kp36::link::Pdu request;
  kp36::link::Pdu answer;
  std::string error;
  std::size_t next = 0;
  bool all_ok = true;
};

int CountLinkReads(int count, const char* device) {
  LinkReads reads;
  kp36::link::ModbusSettings settings;
  settings.port = device;
  if (!reads.link.Open(settings, reads.error)) Fail(reads.error.c_str());
  const auto read = [](void* context) {
    auto& r = *static_cast<LinkReads*>(context);
    const kp36::ReadWindow& window = kp36::kReadWindows[r.next++ % kp36::kReadWindows.size()];
    kp36::wire::PutReadRequest(r.request, static_cast<std::uint16_t>(window.first_register),
                               static_cast<std::uint16_t>(window.count));
    r.all_ok =
        r.link.Transact(r.request, r.answer, r.error) == kp36::link::LinkStatus::kOk && r.all_ok;
  };
  for (int warm = 0; warm < 3; ++warm) read(&reads);
  for (int i = 0; i < count; ++i) kp36_counted_span(read, &reads);
  if (!reads.all_ok) Fail(reads.error.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool link = argc == 4 && std::strcmp(argv[1], "link") == 0;
  const int count = argc == 3 || link ? std::atoi(argv[2]) : 0;
  if (count <= 0) {
    std::fprintf(stderr,
                 "usage: kp36_instructions round|rebuild|801|metrics COUNT\n"
                 "       kp36_instructions link COUNT DEVICE\n");
    return 2;
  }
  if (link) return CountLinkReads(count, argv[3]);
  kp36::testing::StdoutMute mute;
  const std::string span = argv[1];
  if (span == "round") return CountRounds(count);
  if (span == "rebuild") return CountRebuilds(count);
  if (span == "801") return Count801(count);
  if (span == "metrics") return CountMetrics(count);
  std::fprintf(stderr, "kp36_instructions: no span %s\n", argv[1]);
  return 2;
}
