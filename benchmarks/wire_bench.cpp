// A round on the wire: the virtual serial cable paced at 9600 baud (8N1),
// the simulated unit answering at once, libmodbus at both ends. The wall
// time of a round is set against the time the line itself needs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "benchmarks/bench_device.h"
#include "link/libmodbus_link.h"
#include "sim/unit_servers.h"
#include "sim/virtual_cable.h"

namespace kp36::benchmarks {
namespace {

constexpr int kBaud = 9600;

// 65 requests of 8 bytes, answers of 5 + 2n bytes for the 2094 registers,
// 3.5 character times of silence before each of the 130 frames.
double WireSeconds() {
  const double character = 10.0 / kBaud;
  return character * (65 * 8 + 65 * 5 + 2 * 2094 + 130 * 3.5);
}

// The simulated unit on a cable paced at 9600 baud; `error` says why not.
struct PacedUnit {
  std::unique_ptr<sim::VirtualCable> cable;
  std::unique_ptr<sim::UnitServer> server;
  std::string error;

  PacedUnit() {
    cable = sim::VirtualCable::Open(kBaud, error);
    sim::UnitModel unit;
    FillUnit(unit, 7);
    if (cable) server = sim::UnitServer::StartRtu(cable->unit_path(), {}, 1, unit, error);
  }
  bool ready() const { return server != nullptr; }
};

// The device on `line` through a libmodbus link, as the host polls it at
// 9600 baud with `timeout_ms`; `error` says why the link did not open.
struct PolledDevice {
  kp36::link::LibmodbusLink link;
  CountingObserver observer;
  testing::Rig rig{&observer, &link};

  bool Open(const PacedUnit& line, int timeout_ms, std::string& error) {
    Json::Value settings;
    settings["modbus"]["port"] = line.cable->master_path();
    settings["modbus"]["baud"] = kBaud;
    settings["modbus"]["timeout_ms"] = timeout_ms;
    rig.Attach(settings);
    return link.Open(rig.host.transport_settings(rig.device), error);
  }
};

void BM_PacedRound9600(benchmark::State& state) {
  MuteStdout mute;
  PacedUnit line;
  PolledDevice polled;
  std::string error = line.error;
  if (!line.ready() || !polled.Open(line, 1000, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  testing::Rig& rig = polled.rig;
  CountingObserver& observer = polled.observer;
  for (auto _ : state) {
    if (!rig.PollRound()) state.SkipWithError("round did not complete");
  }
  state.counters["wire_time_s"] = WireSeconds();
  state.counters["rounds"] = static_cast<double>(observer.rounds);
}
BENCHMARK(BM_PacedRound9600)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// What one error costs on the wire: a read of window 1 (70 registers) that
// goes wrong (argument 0: no answer; 1: a wrong checksum), from the request
// until the link is back in step, with the defaults (1000 ms response
// timeout, 500 ms byte timeout). The counters give the probes' bytes.
void BM_ErrorThenProbe9600(benchmark::State& state) {
  const sim::Fault fault = state.range(0) == 0 ? sim::Fault::kNoAnswer : sim::Fault::kBadCrc;
  PacedUnit line;
  std::string error = line.error;
  kp36::link::LibmodbusLink link;
  kp36::link::ModbusSettings settings;
  if (line.ready()) settings.port = line.cable->master_path();
  settings.retries = 0;  // the error's own cost, not that of the read sent again
  if (!line.ready() || !link.Open(settings, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  sim::VirtualCable* cable = line.cable.get();
  sim::UnitServer* server = line.server.get();
  const kp36::link::Pdu window1 = {0x03, 0x00, 0x04, 0x00, 70};
  const std::size_t before = cable->bytes_to_master() + cable->bytes_to_unit();
  int probes = 0;
  for (auto _ : state) {
    server->With([&](sim::UnitModel&, sim::FaultPlan& faults) {
      faults = sim::FaultPlan();
      faults.Add({fault, {1}, 0.0});
    });
    const int sent = link.probes_sent();
    kp36::link::Pdu answer;
    if (link.Transact(window1, answer, error) == kp36::link::LinkStatus::kOk || !link.in_step()) {
      state.SkipWithError("the error did not end in step");
    }
    probes += link.probes_sent() - sent;
  }
  const double iterations = static_cast<double>(state.iterations());
  const double window_bytes = 8 + 5 + 2 * 70;
  state.counters["probes"] = probes / iterations;
  state.counters["probe_bytes"] =
      (static_cast<double>(cable->bytes_to_master() + cable->bytes_to_unit() - before) -
       (fault == sim::Fault::kNoAnswer ? 8 : window_bytes) * iterations) /
      iterations;
}
// Rounds on a line that loses 1 % of the answers (seeded), paced at 9600
// baud, with the default timeouts and one retry: the mean round time, to
// set against BM_PacedRound9600's clean round.
void BM_RoundsUnderLoss9600(benchmark::State& state) {
  MuteStdout mute;
  PacedUnit line;
  if (line.ready()) {
    line.server->With([](sim::UnitModel&, sim::FaultPlan& faults) {
      faults = sim::FaultPlan(7260);
      faults.Add({sim::Fault::kNoAnswer, {}, 0.01});
    });
  }
  PolledDevice polled;
  std::string error = line.error;
  if (!line.ready() || !polled.Open(line, 1000, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  testing::Rig& rig = polled.rig;
  CountingObserver& observer = polled.observer;
  kp36::link::LibmodbusLink& link = polled.link;
  for (auto _ : state) rig.PollRound();
  state.counters["completed"] = static_cast<double>(observer.rounds);
  state.counters["retries"] = link.retries(kp36::link::LibmodbusLink::RetryKind::kTimeout);
}
BENCHMARK(BM_RoundsUnderLoss9600)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ErrorThenProbe9600)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kp36::benchmarks
