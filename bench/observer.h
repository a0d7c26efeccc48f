// What the bench host tells about the calls a device makes into the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

/// The seven arguments of one CheckThresholdBool call, in order.
struct AlarmReport {
  int kind = 0;
  std::string id;
  std::string id2;
  std::string name;
  std::string name2;
  bool active = false;
  unsigned short seq = 0;
};

/// A register write as the device issued it.
struct WriteRequest {
  int function = 0;  // write single or write multiple registers (unit/modbus.h)
  int start = 0;
  std::vector<std::uint16_t> values;
};

/// A command that the device passed on to the host's own command handling.
struct PassOn {
  int code = 0;
  const void* in = nullptr;
  int in_length = 0;
  std::vector<std::uint8_t> in_bytes;  // copy of the input, when it had any
  void* out = nullptr;
  int out_length = 0;
};

/// Every host operation that a device can call, for checking their order.
enum class HostCall {
  kRefreshStatus,
  kReadRegisters,
  kWriteRegister,
  kWriteRegisters,
  kOpenPort,
  kReset,
  kSendSP,
  kSaveHistory,
  kCheckThreshold,
  kBatchCheck,
  kPassOn,
  kTransportError,
};

/// Receives every call a device makes into the bench host. All no-ops here;
/// the test kit's RecordingObserver keeps them all.
class HostObserver {
 public:
  virtual ~HostObserver() = default;
  virtual void OnRefreshStatus() {}
  virtual void OnReadRegisters(int /*start*/, int /*count*/) {}
  virtual void OnWrite(const WriteRequest& /*write*/) {}
  virtual void OnOpenPort() {}
  virtual void OnReset() {}
  virtual void OnSendSP(int /*kind*/, const unsigned char* /*data*/, unsigned int /*length*/,
                        bool /*now*/) {}
  virtual void OnSaveHistory(const unsigned char* /*data*/, unsigned int /*length*/) {}
  virtual void OnAlarm(const AlarmReport& /*report*/) {}
  virtual void OnBatchCheck(std::size_t /*entries*/) {}
  virtual void OnPassOn(const PassOn& /*command*/) {}
  /// A request failed (timeout, exception, bad frame); `what` says how.
  virtual void OnTransportError(const std::string& /*what*/) {}
};

}  // namespace bench
