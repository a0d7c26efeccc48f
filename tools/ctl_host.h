// kp36ctl's host: the plug-in loaded the way the monitoring host loads it,
// one device in the bench host, and an observer that keeps what the tool
// shows and stores (alarm reports, history records, progress, errors).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "bench/observer.h"
#include "host/provider.h"
#include "host/sp_modbus.h"
#include "tools/ctl_files.h"
#include "unit/kp36hw7260_data.h"
#include "unit/read_windows.h"

namespace kp36ctl {

inline constexpr int kWindowsPerRound = kp36::kReadSteps;
inline constexpr std::size_t kRecordBytes = kp36::kRecordSize;

/// kp36hw7260.so: dlopen(), get_providers by name, the serial-device
/// provider, create(). The library stays loaded for the life of the process.
class Plugin {
 public:
  /// Throws Failure when the file does not load or is not the plug-in.
  explicit Plugin(const std::string& path);
  std::unique_ptr<SPModbus> CreateDevice() const;

 private:
  ProviderList providers_;
  const SMDSPDeviceProvider* provider_ = nullptr;
};

/// The plug-in beside this executable in the build tree, else in the plug-in
/// directory of an installed tree (relative to this executable's bin/), else
/// where the build put it.
std::string DefaultPluginPath();

class ToolObserver : public bench::HostObserver {
 public:
  /// Stores every history record in `dir` (created if needed), each under a
  /// new name (see HistoryStore).
  void StoreHistoryIn(const std::string& dir);
  /// Shows "round N: W/65 windows" on standard error while a round runs.
  void ShowProgress(bool show) { progress_ = show; }
  void set_round(int round) { round_ = round; }

  void OnRefreshStatus() override;
  void OnReadRegisters(int start, int count) override;
  void OnSaveHistory(const unsigned char* data, unsigned int length) override;
  void OnAlarm(const bench::AlarmReport& report) override;
  void OnTransportError(const std::string& what) override { last_error_ = what; }

  /// The alarm reports of the last completed round (or cached record).
  const std::vector<bench::AlarmReport>& completed_alarms() const { return completed_alarms_; }
  const std::vector<std::uint8_t>& last_record() const { return last_record_; }
  const std::vector<std::string>& history_files() const { return history_files_; }
  /// Why the last round stopped; empty when it did not fail.
  const std::string& last_error() const { return last_error_; }
  /// A history record that could not be stored; empty when all were.
  const std::string& history_error() const { return history_error_; }
  /// Ends the progress line.
  void EndProgress();

 private:
  std::optional<HistoryStore> history_;
  bool progress_ = false;
  bool progress_shown_ = false;
  int round_ = 0;
  int windows_ = 0;
  // The round's reports are the first round_alarm_count_; those past it are
  // an earlier round's, kept so that a report is copied into texts that
  // have their room already.
  std::vector<bench::AlarmReport> round_alarms_;
  std::size_t round_alarm_count_ = 0;
  std::vector<bench::AlarmReport> completed_alarms_;
  std::vector<std::uint8_t> last_record_;
  std::vector<std::string> history_files_;
  std::string last_error_;
  std::string history_error_;
};

/// One device of the plug-in in the bench host.
class Session {
 public:
  /// `link` is not owned and may be null (records only).
  Session(const Plugin& plugin, kp36::link::ModbusLink* link, ToolObserver& observer);
  ~Session();

  /// Init() and InitSetting() with `settings`; throws UsageError when the
  /// device refuses them.
  void Attach(unsigned int data_id, const Json::Value& settings);
  SPModbus& device() { return *device_; }
  bench::BenchHost& host() { return host_; }

  /// One polling round; true when it completed.
  /// `between`, if any, runs after each answer of the round.
  bool PollRound(int round, const std::function<void()>& between = nullptr);
  /// LoadFromCache; throws UsageError for a record that is not 4199 bytes.
  void LoadRecord(const std::vector<std::uint8_t>& record);
  /// Command 801: the data document as the device returns it.
  std::string DocumentText();
  /// The status of the last write (any other command code).
  int WriteStatus();
  /// Command 206 (one value) or 210 (several), served to its echo.
  int Write(int first_register, const std::vector<std::uint16_t>& values);

 private:
  ToolObserver& observer_;
  bench::BenchHost host_;
  std::unique_ptr<SPModbus> device_;
};

/// One alarm report as a JSON object on one line, the seven arguments of
/// CheckThresholdBool in order: kind, id, id2, name, name2, active, seq.
std::string AlarmLine(const bench::AlarmReport& report);

}  // namespace kp36ctl
