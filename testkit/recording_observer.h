// A bench host observer that keeps every call a device makes, in order,
// for tests to read. Test support: no shipped library holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/observer.h"

namespace bench {

/// Keeps everything, in order. Tests read the vectors directly.
class RecordingObserver : public HostObserver {
 public:
  struct Read {
    int start;
    int count;
    bool operator==(const Read& o) const { return start == o.start && count == o.count; }
  };
  struct SentRecord {
    int kind;
    std::vector<std::uint8_t> bytes;
    bool now;
  };

  void OnRefreshStatus() override;
  void OnReadRegisters(int start, int count) override;
  void OnWrite(const WriteRequest& write) override;
  void OnOpenPort() override;
  void OnReset() override;
  void OnSendSP(int kind, const unsigned char* data, unsigned int length, bool now) override;
  void OnSaveHistory(const unsigned char* data, unsigned int length) override;
  void OnAlarm(const AlarmReport& report) override;
  void OnBatchCheck(std::size_t entries) override;
  void OnPassOn(const PassOn& command) override;
  void OnTransportError(const std::string& what) override;

  /// Forgets everything recorded so far.
  void Clear();

  std::vector<HostCall> calls;
  std::vector<Read> reads;
  std::vector<WriteRequest> writes;
  std::vector<SentRecord> sent;
  std::vector<std::vector<std::uint8_t>> history;
  std::vector<AlarmReport> alarms;
  std::vector<std::size_t> batches;
  std::vector<PassOn> pass_ons;
  std::vector<std::string> errors;
  int refreshes = 0;
  int open_ports = 0;
  int resets = 0;
};

}  // namespace bench
