// The bench host's implementation of the host framework: every operation a
// device calls, reported to the controller's observer.
#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "bench/controller.h"
#include "bench/transport_state.h"
#include "host/sp_modbus.h"
#include "host/types.h"
#include "unit/modbus.h"
#include "wire/codec.h"

namespace {

namespace modbus = kp36::modbus;
namespace wire = kp36::wire;

// The response words hold the longest read answer.
static_assert(SPModbus::kMaxResponseWords == modbus::kMaxReadRegisters);
// KP36HW7260 checks a multiple write against kMaxWriteWords before it starts the command, while
// modbus_write_registers() checks against the protocol's limit. If the first were larger, a
// command could start and then send nothing.
static_assert(SPModbus::kMaxWriteWords == modbus::kMaxWriteRegisters);

// Null when the controller is gone or has no observer, so callers test the result. The lock ends
// on return; the controller does not own the observer, which must live on for as long as calls can
// reach it.
bench::HostObserver* ObserverOf(const std::weak_ptr<SMDController>& controller) {
  const auto locked = controller.lock();
  return locked ? locked->observer : nullptr;
}

}  // namespace

// --- the bench host's own state of each device --------------------------------

namespace bench {

// What the bench host keeps of one serial-port device: the device itself
// (so that calls made on its SMDVDevice part reach its controller), its
// transport state, and the alarm report its alarm service hands on (kept,
// so that a report allocates nothing once the texts have had their room).
struct DeviceEntry {
  explicit DeviceEntry(const SMDSPDevice* sp) : device(sp) {}
  const SMDSPDevice* device;
  TransportState transport;
  AlarmReport report;
};

}  // namespace bench

namespace {

// Devices are made and destroyed on any thread, so the table is locked; a
// device's own entry is stable (held by pointer) for the device's lifetime.
// Each thread remembers the last device it asked for: a device's calls come
// one after another from the thread driving it, so most lookups are that
// one comparison. Any removal or replacement makes every thread's memory
// stale.
class DeviceEntries {
 public:
  void Add(const SMDSPDevice* device) {
    const std::lock_guard<std::mutex> lock(mutex_);
    entries_[Key(device)] = std::make_unique<bench::DeviceEntry>(device);
    // An entry replaced under the same device is freed: forgotten too.
    generation_.fetch_add(1, std::memory_order_release);
  }
  void Remove(const SMDSPDevice* device) {
    const std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(Key(device));
    generation_.fetch_add(1, std::memory_order_release);
  }
  /// The entry of `device`, null when it is no serial-port device.
  bench::DeviceEntry* Find(const SMDVDevice* device) {
    LastAsked& last = last_asked_;
    const std::uint32_t generation = generation_.load(std::memory_order_acquire);
    if (last.device == device && last.generation == generation) return last.entry;
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(device);
    if (found == entries_.end()) return nullptr;
    last = {device, found->second.get(), generation};
    return last.entry;
  }

 private:
  struct LastAsked {
    const SMDVDevice* device = nullptr;
    bench::DeviceEntry* entry = nullptr;
    std::uint32_t generation = 0;
  };
  static const SMDVDevice* Key(const SMDSPDevice* device) { return device; }

  std::mutex mutex_;
  std::unordered_map<const SMDVDevice*, std::unique_ptr<bench::DeviceEntry>> entries_;
  // 32 bits: lock-free on every ARM the plug-in's hosts run (armel has no
  // 64-bit atomics without libatomic).
  std::atomic<std::uint32_t> generation_{1};
  // Initial-exec: a few bytes of the static TLS room, so that the lookup
  // needs no call to find them.
  [[gnu::tls_model("initial-exec")]] static thread_local LastAsked last_asked_;
};

[[gnu::tls_model("initial-exec")]] thread_local DeviceEntries::LastAsked DeviceEntries::last_asked_;

// Never destroyed: devices held in static storage may outlive any table.
DeviceEntries& Entries() {
  static auto* entries = new DeviceEntries();
  return *entries;
}

bench::HostObserver* ObserverOf(const SMDVDevice& device) {
  const bench::DeviceEntry* entry = Entries().Find(&device);
  return entry != nullptr ? ObserverOf(entry->device->controller_) : nullptr;
}

// Devices below SMDSPDevice have no controller of their own on the bench.
std::shared_ptr<SMDController> ControllerOf(const SMDVDevice& device) {
  const bench::DeviceEntry* entry = Entries().Find(&device);
  return entry != nullptr ? entry->device->controller_.lock() : nullptr;
}

bench::DeviceEntry& EntryOf(const SPModbus& device) {
  bench::DeviceEntry* entry = Entries().Find(&device);
  if (entry == nullptr) throw std::out_of_range("no transport state for this device");
  return *entry;
}

}  // namespace

bench::TransportState& bench::TransportStateOf(const SPModbus& device) {
  return EntryOf(device).transport;
}

// --- free functions ----------------------------------------------------------

TTime get_ttime(boost::posix_time::ptime t) {
  TTime stamp{};
  // Not-a-date-time and the infinities have no calendar fields, so they come back as the all-zero
  // stamp.
  if (t.is_special()) return stamp;
  const auto date = t.date();
  const auto time = t.time_of_day();
  stamp.year = static_cast<std::uint16_t>(date.year());
  stamp.month = static_cast<std::uint8_t>(date.month().as_number());
  stamp.day = static_cast<std::uint8_t>(date.day());
  stamp.hour = static_cast<std::uint8_t>(time.hours());
  stamp.minute = static_cast<std::uint8_t>(time.minutes());
  // Fractions of a second are dropped: 12:30:45.9 gives second 45.
  stamp.second = static_cast<std::uint8_t>(time.seconds());
  return stamp;
}

// --- VDeviceInterface --------------------------------------------------------

VDeviceInterface::VDeviceInterface() = default;
VDeviceInterface::~VDeviceInterface() = default;

// The base holds no values, so a lookup throws instead of returning a null value that could pass
// for a reading.
Json::Value VDeviceInterface::Get_Value(unsigned int, const std::string&) const {
  throw std::out_of_range("数据未就绪");
}

bool VDeviceInterface::LoadFromCache(const std::string& data) {
  // The other overload takes an int length; a larger size would not survive the cast, so it is
  // refused first.
  if (data.size() > static_cast<std::size_t>(INT_MAX)) return false;
  return LoadFromCache(reinterpret_cast<const unsigned char*>(data.data()),
                       static_cast<int>(data.size()));
}

// The base has no record to load into, so it refuses whatever it is given.
bool VDeviceInterface::LoadFromCache(const unsigned char*, int) { return false; }
unsigned int VDeviceInterface::DataId() const { return data_id_; }
const std::string& VDeviceInterface::DeviceType() const { return device_type_; }

int VDeviceInterface::DeviceIoControl(int, const void*, int, void*, int, int& outUsed) {
  outUsed = 0;
  return -1;
}

void VDeviceInterface::RoundDone() {}
bool VDeviceInterface::UseControllerDb() { return use_controller_db_; }

// --- SMDVDevice --------------------------------------------------------------

SMDVDevice::SMDVDevice() = default;
SMDVDevice::~SMDVDevice() = default;

// Leaves outUsed alone: a device that filled the output before passing the command on keeps the
// length it set, as KP36HW7260 does with its write status.
int SMDVDevice::DeviceIoControl(int code, const void* in, int inLength, void* out, int outLength,
                                int& /*outUsed*/) {
  bench::PassOn command{code, in, inLength, {}, out, outLength};
  if (in != nullptr && inLength > 0) {
    const auto* bytes = static_cast<const std::uint8_t*>(in);
    // A copy of the input, so an observer can keep the bytes after the call; the raw pointers
    // beside it are the caller's buffers.
    command.in_bytes.assign(bytes, bytes + inLength);
  }
  if (auto* observer = ObserverOf(*this)) observer->OnPassOn(command);
  // Read after the observer has run, so an observer may set the result for this very command.
  // Without a controller the result is 0.
  const auto controller = ControllerOf(*this);
  return controller ? controller->pass_on_result : 0;
}

int SMDVDevice::Reset() { return 0; }
bool SMDVDevice::InitV(SMDVDevice*, unsigned int id, const Json::Value&) {
  data_id_ = id;
  return true;
}
// The controller is not kept at this level; SMDSPDevice::Init() stores it before calling here.
bool SMDVDevice::Init(std::weak_ptr<SMDController>, unsigned int id, const Json::Value&) {
  data_id_ = id;
  return true;
}
bool SMDVDevice::InitSetting(const Json::Value&) { return true; }
bool SMDVDevice::IsSupportDevice(const std::string& type) const { return type == device_type_; }
std::shared_ptr<SMDVDevice> SMDVDevice::GetChildVDevice(unsigned int) { return {}; }
std::vector<std::shared_ptr<SMDVDevice>> SMDVDevice::GetAllChildVDevices() { return {}; }

int SMDVDevice::SendSP(int kind, const unsigned char* data, unsigned int length, bool now) {
  // On a BenchHost this call is what counts as a completed round.
  if (auto* observer = ObserverOf(*this)) observer->OnSendSP(kind, data, length, now);
  return 0;
}

int SMDVDevice::SendDelayData(int) { return 0; }
int SMDVDevice::SendDoData(int, char) { return 0; }
int SMDVDevice::ReadDi(int) { return 0; }
int SMDVDevice::ReadAi(int) { return 0; }
Json::Value SMDVDevice::Get_SP_Value(unsigned int, const std::string&) { return {}; }

void SMDVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int length) {
  if (auto* observer = ObserverOf(*this)) observer->OnSaveHistory(data, length);
}

bool SMDVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& batch) {
  // The observer learns the size of the batch, not its rules.
  if (auto* observer = ObserverOf(*this)) observer->OnBatchCheck(batch.size());
  const auto controller = ControllerOf(*this);
  return controller ? controller->batch_result : false;
}

// The report handed on is the device's kept one, its texts assigned in
// place: no allocation per report once they have had their room.
bool SMDVDevice::CheckThresholdBool(int kind, const std::string& id, const std::string& id2,
                                    const std::string& name, const std::string& name2, bool active,
                                    unsigned short seq) {
  bench::DeviceEntry* entry = Entries().Find(this);
  if (entry == nullptr) return true;
  bench::HostObserver* observer = ObserverOf(entry->device->controller_);
  if (observer == nullptr) return true;
  bench::AlarmReport& report = entry->report;
  report.kind = kind;
  report.id.assign(id);
  report.id2.assign(id2);
  report.name.assign(name);
  report.name2.assign(name2);
  report.active = active;
  report.seq = seq;
  observer->OnAlarm(report);
  return true;
}

// --- SMDSPDevice -------------------------------------------------------------

SMDSPDevice::SMDSPDevice() { Entries().Add(this); }
SMDSPDevice::~SMDSPDevice() { Entries().Remove(this); }

int SMDSPDevice::Reset() {
  if (auto* observer = ObserverOf(controller_)) observer->OnReset();
  return SMDVDevice::Reset();
}

bool SMDSPDevice::Init(std::weak_ptr<SMDController> controller, unsigned int id,
                       const Json::Value& config) {
  // Copied here because the next line moves the parameter away. Holding it weakly means the device
  // does not keep the controller alive: once it is gone, the calls here find no observer.
  controller_ = controller;
  return SMDVDevice::Init(std::move(controller), id, config);
}

// Announces the round but requests nothing; the device's own RefreshStatus() makes the first read
// after this returns.
int SMDSPDevice::RefreshStatus() {
  if (auto* observer = ObserverOf(controller_)) observer->OnRefreshStatus();
  return 0;
}

bool SMDSPDevice::IsProcessing() { return false; }
bool SMDSPDevice::IsStalled() { return false; }
int SMDSPDevice::SendData(const unsigned char*, unsigned int) { return 0; }
int SMDSPDevice::SendParityData(const unsigned char*, unsigned int, EnumParity) { return 0; }

int SMDSPDevice::OpenPort() {
  if (auto* observer = ObserverOf(controller_)) observer->OnOpenPort();
  return 0;
}

int SMDSPDevice::ClosePort() { return 0; }

// --- SPModbus ----------------------------------------------------------------

SPModbus::SPModbus() = default;
SPModbus::~SPModbus() = default;

bool SPModbus::InitSetting(const Json::Value& settings) {
  // Without a "modbus" member the settings and baud_ stay as they were, and the result is still
  // true.
  if (settings.isObject() && settings.isMember("modbus")) {
    const Json::Value& modbus = settings["modbus"];
    bench::TransportStateOf(*this).settings = kp36::link::ReadModbusSettings(modbus);
    static const std::string kBaud = "baud";
    // find() gives null for a missing key, but may only be asked of an object, hence the test
    // before it.
    const Json::Value* baud =
        modbus.isObject() ? modbus.find(kBaud.data(), kBaud.data() + kBaud.size()) : nullptr;
    // A whole number written as a real, such as 9600.0, is accepted; 9600.5 or a text leaves baud_
    // unchanged.
    if (baud != nullptr && baud->isIntegral()) baud_ = baud->asInt();
  }
  return true;
}

// Both callers, process() and BenchHost::ServeOne(), have emptied the pending slot by now.
// KP36HW7260 settles the status of a write before it calls this.
int SPModbus::on_error() {
  std::cout << "SPModbus get error" << std::endl;
  return 0;
}

namespace {

// The transport's check of an answer against its request; empty when good.
std::string CheckAnswer(const bench::PendingRequest& pending, const unsigned char* pdu,
                        unsigned int length) {
  if (pending.function == 0) return "answer without a request";
  if (pdu == nullptr || length == 0) return "empty answer";
  // An exception answer carries the request's function code with the high bit set, 0x83 for a read
  // (03). Tested before the plain comparison, which would report it as an answer to another
  // function. A missing exception code is shown as 0.
  if (pdu[0] == modbus::ExceptionFunction(static_cast<std::uint8_t>(pending.function))) {
    return "exception " + std::to_string(length > 1 ? pdu[1] : 0);
  }
  if (pdu[0] != pending.function) return "answer to another function";
  if (pending.function == modbus::kReadHoldingRegisters) {
    // Two bytes per register after the function and the byte count: a read of 10 registers must
    // announce 20 bytes and be 22 long. Both are checked, so the copy in process() stays within
    // the frame.
    const unsigned int expected = 2u * static_cast<unsigned int>(pending.count);
    if (length < 2 || pdu[1] != expected || length != 2 + expected) return "answer of wrong length";
    return {};
  }
  // Both write echoes have the same shape: one function byte, two address bytes, and two bytes of
  // value or count.
  if (length != 5) return "echo of wrong length";
  // The echo of 06 and 16 begins with the register written (the address of
  // 06, the start of 16): an echo for another register answers another
  // request. The value (06) and the count (16) are the device's to judge.
  const int echoed = wire::Word(pdu + 1);
  if (echoed != pending.start) {
    return "echo names register " + std::to_string(echoed) + ", not " +
           std::to_string(pending.start);
  }
  return {};
}

// The answer every read of a round gets: checked without composing a text.
bool IsReadAnswer(const bench::PendingRequest& pending, const unsigned char* pdu,
                  unsigned int length) {
  const unsigned int expected = 2u * static_cast<unsigned int>(pending.count);
  return pending.function == modbus::kReadHoldingRegisters && pdu != nullptr && length >= 2 &&
         pdu[0] == modbus::kReadHoldingRegisters && pdu[1] == expected && length == 2 + expected;
}

// The answer's big-endian words into the response words, a word at a time.
void CopyWords(const unsigned char* from, unsigned int words, std::uint16_t* into) {
  for (unsigned int i = 0; i < words; ++i) {
    std::uint16_t word;
    std::memcpy(&word, from + 2 * i, sizeof word);
    into[i] = wire::FromBigEndian(word);
  }
}

}  // namespace

int SPModbus::process(unsigned char* frame, unsigned int length) {
  bench::TransportState& state = bench::TransportStateOf(*this);
  const bench::PendingRequest request = state.pending;
  state.pending = bench::PendingRequest{};
  if (!IsReadAnswer(request, frame, length)) {
    const std::string problem = CheckAnswer(request, frame, length);
    if (!problem.empty()) {
      if (auto* observer = ObserverOf(controller_)) observer->OnTransportError(problem);
      return on_error();
    }
  }
  unsigned int words = 0;
  if (request.function == modbus::kReadHoldingRegisters) {
    words = static_cast<unsigned int>(request.count);
    CopyWords(frame + 2, words, tab_reg_);
  } else if (request.function == modbus::kWriteSingleRegister) {
    // Word 0 is the value echoed, word 1 the address echoed.
    tab_reg_[0] = wire::Word(frame + 3);
    tab_reg_[1] = wire::Word(frame + 1);
    words = 2;
  } else {
    // Word 0 is the function code, word 1 the count echoed, word 2 the start.
    tab_reg_[0] = modbus::kWriteMultipleRegisters;
    tab_reg_[1] = wire::Word(frame + 3);
    tab_reg_[2] = wire::Word(frame + 1);
    words = 3;
  }
  std::fill(std::begin(tab_reg_) + words, std::end(tab_reg_), 0);
  return process_payload(tab_reg_, words);
}

int SPModbus::modbus_read_registers(int start, int count) {
  if (count < 1 || count > kMaxResponseWords || start < 0 || start > modbus::kLastAddress)
    return -1;
  bench::TransportState& state = bench::TransportStateOf(*this);
  wire::PutReadRequest(state.request_pdu, static_cast<std::uint16_t>(start),
                       static_cast<std::uint16_t>(count));
  state.pending = bench::PendingRequest{modbus::kReadHoldingRegisters, start, count};
  if (auto* observer = ObserverOf(controller_)) observer->OnReadRegisters(start, count);
  return 0;
}

int SPModbus::modbus_write_register(int address, int value) {
  bench::TransportState& state = bench::TransportStateOf(*this);
  // Function, address and value make five bytes: value 3 for register 0x0102 is 06 01 02 00 03.
  state.request_pdu = {modbus::kWriteSingleRegister};
  wire::PutWord(state.request_pdu, address);
  wire::PutWord(state.request_pdu, value);
  // The value is not kept here; the device compares the echoed value with the one it remembers.
  state.pending = bench::PendingRequest{modbus::kWriteSingleRegister, address, 1};
  if (auto* observer = ObserverOf(controller_)) {
    observer->OnWrite({modbus::kWriteSingleRegister, address, {static_cast<std::uint16_t>(value)}});
  }
  return 0;
}

int SPModbus::modbus_write_registers(int start, int count, const unsigned short* values) {
  // Refused before the state is touched, so a request already pending stays as it is.
  if (count < 1 || count > modbus::kMaxWriteRegisters || values == nullptr) return -1;
  bench::TransportState& state = bench::TransportStateOf(*this);
  state.request_pdu = {modbus::kWriteMultipleRegisters};
  wire::PutWord(state.request_pdu, start);
  wire::PutWord(state.request_pdu, count);
  // The byte count of the values that follow: 2 registers give 4, in a request of 6 + 4 = 10
  // bytes.
  state.request_pdu.push_back(static_cast<std::uint8_t>(2 * count));
  bench::WriteRequest write{modbus::kWriteMultipleRegisters, start, {}};
  for (int i = 0; i < count; ++i) {
    wire::PutWord(state.request_pdu, values[i]);
    write.values.push_back(values[i]);
  }
  state.pending = bench::PendingRequest{modbus::kWriteMultipleRegisters, start, count};
  // Told last, as in the other two requests, so an observer that looks up the pending request
  // finds this one.
  if (auto* observer = ObserverOf(controller_)) observer->OnWrite(write);
  return 0;
}
