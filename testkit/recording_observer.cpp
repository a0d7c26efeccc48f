/*
 * Logs each host call twice: its kind in one common list, and its details in a vector or counter
 * for that kind. The common list gives the order across kinds; the nth entry of a kind has its
 * details at the nth place of that kind's vector.
 */
#include "testkit/recording_observer.h"

#include "unit/modbus.h"

namespace bench {

void RecordingObserver::OnRefreshStatus() {
  calls.push_back(HostCall::kRefreshStatus);
  ++refreshes;
}

void RecordingObserver::OnReadRegisters(int start, int count) {
  calls.push_back(HostCall::kReadRegisters);
  reads.push_back({start, count});
}

void RecordingObserver::OnWrite(const WriteRequest& write) {
  // Any function code other than the single-register write is logged as kWriteRegisters.
  calls.push_back(write.function == kp36::modbus::kWriteSingleRegister ? HostCall::kWriteRegister
                                                                       : HostCall::kWriteRegisters);
  writes.push_back(write);
}

void RecordingObserver::OnOpenPort() {
  calls.push_back(HostCall::kOpenPort);
  ++open_ports;
}

void RecordingObserver::OnReset() {
  calls.push_back(HostCall::kReset);
  ++resets;
}

void RecordingObserver::OnSendSP(int kind, const unsigned char* data, unsigned int length,
                                 bool now) {
  calls.push_back(HostCall::kSendSP);
  // The bytes are copied, so the entry stays valid whatever the caller does with its buffer after
  // the call.
  sent.push_back({kind, std::vector<std::uint8_t>(data, data + length), now});
}

void RecordingObserver::OnSaveHistory(const unsigned char* data, unsigned int length) {
  calls.push_back(HostCall::kSaveHistory);
  history.emplace_back(data, data + length);
}

void RecordingObserver::OnAlarm(const AlarmReport& report) {
  // Alarms appear in the call list as kCheckThreshold.
  calls.push_back(HostCall::kCheckThreshold);
  alarms.push_back(report);
}

void RecordingObserver::OnBatchCheck(std::size_t entries) {
  calls.push_back(HostCall::kBatchCheck);
  batches.push_back(entries);
}

void RecordingObserver::OnPassOn(const PassOn& command) {
  calls.push_back(HostCall::kPassOn);
  pass_ons.push_back(command);
}

void RecordingObserver::OnTransportError(const std::string& what) {
  calls.push_back(HostCall::kTransportError);
  errors.push_back(what);
}

// Assigning a fresh object empties the vectors and zeroes the counters together, and covers
// members added later. References to recorded entries do not survive it.
void RecordingObserver::Clear() { *this = RecordingObserver(); }

}  // namespace bench
