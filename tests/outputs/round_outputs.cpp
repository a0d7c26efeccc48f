// Writes everything the device gives its host over a fixed run of varied
// rounds, one file per kind, so that two builds can be compared byte for
// byte: the forwarded and stored records, the alarm reports with all their
// arguments, the document text (command 801), serve's metrics of each
// round, the transport's error lines and the device's console lines.
//   kp36_round_outputs FOLDER
// The run repeats itself exactly: registers from a seeded generator, the
// device's clock moved by hand, an in-process unit and, for the last
// rounds, the simulated unit across the virtual cable (unpaced).
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "device/kp36hw7260.h"
#include "link/libmodbus_link.h"
#include "sim/unit_servers.h"
#include "sim/virtual_cable.h"
#include "testkit/console.h"
#include "testkit/manual_clock.h"
#include "testkit/recording_observer.h"
#include "testkit/rig.h"
#include "tools/serve/cabinet.h"
#include "tools/serve/metrics.h"
#include "unit/command_codes.h"
#include "unit/kp36hw7260_data.h"

namespace {

namespace serve = kp36ctl::serve;
using kp36::testing::ManualClock;

constexpr std::uint32_t kSeed = 7260;
constexpr int kInProcessRounds = 40;
constexpr int kCableRounds = 3;

/// The files of one run, appended to as the run goes.
struct Outputs {
  explicit Outputs(const std::string& folder)
      : records(folder + "/records.bin", std::ios::binary),
        alarms(folder + "/alarms.txt", std::ios::binary),
        documents(folder + "/documents.txt", std::ios::binary),
        metrics(folder + "/metrics.txt", std::ios::binary),
        errors(folder + "/errors.txt", std::ios::binary),
        console(folder + "/console.txt", std::ios::binary) {}
  bool good() const {
    return records.good() && alarms.good() && documents.good() && metrics.good() && errors.good() &&
           console.good();
  }
  std::ofstream records, alarms, documents, metrics, errors, console;
};

/// Register values that vary from round to round: mostly random words, some
/// status-like small values, some extremes.
void FillRandom(sim::UnitModel& unit, std::mt19937& random) {
  for (int address = 0; address < sim::UnitModel::kRegisters; ++address) {
    const std::uint32_t draw = random();
    std::uint16_t value = static_cast<std::uint16_t>(draw >> 16);
    switch (draw % 8) {
      case 0:
        value = 0;
        break;
      case 1:
        value = static_cast<std::uint16_t>(draw % 5);
        break;
      case 2:
        value = 0xFFFF;
        break;
      case 3:
        value = static_cast<std::uint16_t>(1u << (draw >> 8) % 16);
        break;
      default:
        break;
    }
    unit.Set(address, value);
  }
}

void WriteRound(Outputs& out, int round, const bench::RecordingObserver& observer) {
  out.records << "round " << round << ": " << observer.sent.size() << " sent, "
              << observer.history.size() << " stored\n";
  for (const auto& sent : observer.sent) {
    out.records << "sent kind " << sent.kind << (sent.now ? " now\n" : "\n");
    out.records.write(reinterpret_cast<const char*>(sent.bytes.data()),
                      static_cast<std::streamsize>(sent.bytes.size()));
  }
  for (const auto& stored : observer.history) {
    out.records.write(reinterpret_cast<const char*>(stored.data()),
                      static_cast<std::streamsize>(stored.size()));
  }
  out.alarms << "round " << round << ": " << observer.alarms.size() << " reports, batches";
  for (std::size_t batch : observer.batches) out.alarms << ' ' << batch;
  out.alarms << '\n';
  for (const bench::AlarmReport& r : observer.alarms) {
    out.alarms << r.kind << '|' << r.id << '|' << r.id2 << '|' << r.name << '|' << r.name2 << '|'
               << r.active << '|' << r.seq << '\n';
  }
  out.errors << "round " << round << '\n';
  for (const std::string& error : observer.errors) out.errors << error << '\n';
  if (!observer.sent.empty()) {
    const serve::Cabinet cabinet = serve::ReadCabinet(observer.sent.back().bytes, observer.alarms);
    out.metrics << "round " << round << '\n'
                << serve::CabinetMetrics(cabinet) << serve::CabinetMetrics(cabinet, "cab\"01");
  }
}

void WriteDocument(Outputs& out, int round, KP36HW7260& device) {
  std::vector<char> text(1 << 20);
  int used = 0;
  const int result = device.DeviceIoControl(kp36::kDocumentText, nullptr, 0, text.data(),
                                            static_cast<int>(text.size()), used);
  out.documents << "round " << round << ": result " << result << ", " << used << " bytes\n";
  if (used > 0) out.documents.write(text.data(), used);
  out.documents << '\n';
}

/// A link that answers from the unit, fails the requests it is told to, and
/// can alter an answer's length (a transport refusal).
class ScriptedLink : public kp36::link::ModbusLink {
 public:
  kp36::link::LinkStatus Transact(const kp36::link::Pdu& request, kp36::link::Pdu& answer,
                                  std::string& error) override {
    ++count_;
    if (count_ == fail_at_) {
      error = "no answer within 1000 ms";
      return kp36::link::LinkStatus::kTimeout;
    }
    const kp36::link::LinkStatus status = rig->Answer(request, answer);
    if (count_ == shorten_at_ && answer.size() > 3) answer.pop_back();
    return status;
  }
  void Plan(int fail_at, int shorten_at) {
    count_ = 0;
    fail_at_ = fail_at;
    shorten_at_ = shorten_at;
  }

  kp36::testing::Rig* rig = nullptr;  ///< the unit's rig, set once it exists

 private:
  int count_ = 0;
  int fail_at_ = -1;
  int shorten_at_ = -1;
};

struct Device {
  explicit Device(int mode) {
    link.rig = &rig;
    Json::Value settings(Json::objectValue);
    settings["appSetting"]["b_mode"] = mode;
    rig.Attach(settings);
  }
  bench::RecordingObserver observer;
  ScriptedLink link;
  kp36::testing::Rig rig{&observer, &link};
};

void InProcessRounds(Outputs& out, std::mt19937& random) {
  Device alarming(1);
  Device quiet(2);
  for (int round = 0; round < kInProcessRounds; ++round) {
    ManualClock::Advance(1 + static_cast<long>(random() % 90));
    for (Device* device : {&alarming, &quiet}) {
      device->observer.Clear();
      FillRandom(device->rig.unit, random);
      // Every seventh round loses an answer, every eleventh has one cut short:
      // the round fails and the record stays the last whole one.
      device->link.Plan(round % 7 == 6 ? 1 + static_cast<int>(random() % 65) : -1,
                        round % 11 == 10 ? 1 + static_cast<int>(random() % 65) : -1);
      device->rig.PollRound();
      if (round % 5 == 4) {
        // A write between two rounds, then a round cut off by it.
        const std::uint16_t words[] = {4245, static_cast<std::uint16_t>(random() % 400)};
        int used = 0;
        device->rig.device.DeviceIoControl(kp36::kWriteOne, words, sizeof words, nullptr, 0, used);
        device->rig.host.ServeAll(device->rig.device);
      }
      WriteRound(out, round, device->observer);
      WriteDocument(out, round, device->rig.device);
    }
  }
  // A cached record loaded into a new device completes a round at once.
  bench::RecordingObserver observer;
  kp36::testing::Rig cached(&observer);
  cached.Attach();
  const std::vector<std::uint8_t> record(alarming.rig.device.record_bytes(),
                                         alarming.rig.device.record_bytes() + kp36::kRecordSize);
  cached.device.LoadFromCache(record.data(), static_cast<int>(record.size()));
  WriteRound(out, kInProcessRounds, observer);
  WriteDocument(out, kInProcessRounds, cached.device);
}

bool CableRounds(Outputs& out, std::mt19937& random) {
  std::string error;
  auto cable = sim::VirtualCable::Open(0, error);
  if (!cable) {
    std::fprintf(stderr, "kp36_round_outputs: %s\n", error.c_str());
    return false;
  }
  sim::UnitModel unit;
  FillRandom(unit, random);
  auto server = sim::UnitServer::StartRtu(cable->unit_path(), sim::SerialParams{}, 1, unit, error);
  if (!server) {
    std::fprintf(stderr, "kp36_round_outputs: %s\n", error.c_str());
    return false;
  }
  kp36::link::LibmodbusLink link;
  bench::RecordingObserver observer;
  bench::BenchHost host(&observer, &link);
  KP36HW7260 device;
  Json::Value settings(Json::objectValue);
  settings["modbus"]["port"] = cable->master_path();
  host.Attach(device, 99, settings);
  if (!link.Open(host.transport_settings(device), error)) {
    std::fprintf(stderr, "kp36_round_outputs: %s\n", error.c_str());
    return false;
  }
  for (int round = 0; round < kCableRounds; ++round) {
    ManualClock::Advance(7);
    observer.Clear();
    server->With([&](sim::UnitModel& model, auto&) { FillRandom(model, random); });
    if (!host.PollRound(device)) {
      std::fprintf(stderr, "kp36_round_outputs: a round over the cable did not complete\n");
      return false;
    }
    WriteRound(out, 100 + round, observer);
    WriteDocument(out, 100 + round, device);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kp36_round_outputs FOLDER\n");
    return 2;
  }
  Outputs out(argv[1]);
  if (!out.good()) {
    std::fprintf(stderr, "kp36_round_outputs: cannot write into %s\n", argv[1]);
    return 2;
  }
  std::mt19937 random(kSeed);
  ManualClock::Set(ManualClock::Start());
  bool cable_done = false;
  {
    kp36::testing::StdoutCapture console;
    InProcessRounds(out, random);
    cable_done = CableRounds(out, random);
    out.console << console.text();
  }
  ManualClock::Restore();
  return cable_done && out.good() ? 0 : 1;
}
