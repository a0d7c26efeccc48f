// A host for KP36HW7260 devices on the bench: configures a device, carries
// its Modbus requests over a link one at a time and hands each answer (or
// error) back, exactly as the monitoring host's serial loop does.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "bench/controller.h"
#include "bench/transport_state.h"
#include "host/json.h"
#include "host/sp_modbus.h"

namespace bench {

class BenchHost {
 public:
  /// `observer` and `link` are not owned and may be null.
  BenchHost(HostObserver* observer, kp36::link::ModbusLink* link);
  ~BenchHost();
  BenchHost(const BenchHost&) = delete;
  BenchHost& operator=(const BenchHost&) = delete;

  const std::shared_ptr<SMDController>& controller() const { return controller_; }

  /// Init() with this host's controller, then InitSetting().
  bool Attach(SMDSPDevice& device, unsigned int data_id, const Json::Value& settings);

  /// The request `device` waits for an answer to (function 0: none).
  const PendingRequest& pending(const SPModbus& device) const;
  /// The "modbus" settings object `device` was given, as read (refused as
  /// no object when the settings had none): what a link is opened with.
  const kp36::link::ModbusSettingsReading& transport_settings(const SPModbus& device) const;

  /// Carries the device's pending request over the link and delivers the
  /// answer or the error. False when nothing was pending.
  bool ServeOne(SPModbus& device);

  /// Serves requests until none is pending or `limit` were served; returns
  /// how many were served.
  int ServeAll(SPModbus& device, int limit = 1000);

  /// One polling round: the link drops what is left on the line and starts
  /// the round's deadline, then RefreshStatus() and every request that
  /// follows; the link is told when the round has ended. True when the device
  /// forwarded a record during it (the round completed). `between`, when
  /// given, runs after each request served (as a host's other work does
  /// between two answers).
  bool PollRound(SPModbus& device, const std::function<void()>& between = nullptr);

  /// Forwarded records so far (completed rounds).
  int rounds_completed() const { return rounds_completed_; }

 private:
  class Counter;
  std::shared_ptr<SMDController> controller_;
  std::unique_ptr<Counter> counter_;
  int rounds_completed_ = 0;
};

}  // namespace bench
