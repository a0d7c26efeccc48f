/*
 * Loads the device plug-in into this process and drives its device the way a host does, collecting
 * what it reports. Plugin finds a serial-port provider and creates devices from it; a Session owns
 * one device and runs it through the host, with the observer receiving the callbacks. In a round,
 * the observer's counters are reset first, alarms gather next, and the saved record turns them
 * into the completed set. UsageError marks input the device would not take, Failure a plug-in that
 * cannot do its part.
 */
#include "tools/ctl_host.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/ctl_args.h"
#include "unit/command_codes.h"

namespace kp36ctl {
namespace {

constexpr int kWriteOneCode = kp36::kWriteOne;
constexpr int kWriteManyCode = kp36::kWriteMany;
constexpr int kDocumentTextCode = kp36::kDocumentText;
constexpr int kStatusCode = 0;  // any code the device does not handle answers the status

std::string ExecutableDirectory() {
  char path[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  // readlink adds no terminator, so the length it returns bounds the string.
  if (n <= 0) return ".";
  std::string exe(path, static_cast<std::size_t>(n));
  return exe.substr(0, exe.rfind('/'));
}

// JSON text of a string, UTF-8 kept as it is.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  // Read as unsigned: with a signed char, UTF-8 bytes would be negative and fall into the
  // control-character branch.
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

Plugin::Plugin(const std::string& path) {
  // RTLD_NOW makes an unresolved symbol fail here, not in the middle of a poll. The handle is not
  // closed, so the code behind providers and devices stays mapped.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) throw Failure(std::string("cannot load the plug-in: ") + dlerror());
  const auto get_providers = reinterpret_cast<GetProvidersFn>(dlsym(handle, "get_providers"));
  if (get_providers == nullptr) throw Failure(path + " has no get_providers");
  providers_ = get_providers();
  for (const auto& provider : providers_) {
    // Points into providers_, which keeps ownership.
    provider_ = dynamic_cast<const SMDSPDeviceProvider*>(provider.get());
    if (provider_ != nullptr) break;
  }
  if (provider_ == nullptr) throw Failure(path + " provides no serial-port device");
}

std::unique_ptr<SPModbus> Plugin::CreateDevice() const {
  std::unique_ptr<SMDSPDevice> device(provider_->create());
  auto* modbus = dynamic_cast<SPModbus*>(device.get());
  if (modbus == nullptr) throw Failure("the plug-in's device is no Modbus device");
  // Released only after the cast succeeded; until then a device of another kind is still freed by
  // its owner.
  device.release();
  return std::unique_ptr<SPModbus>(modbus);
}

std::string DefaultPluginPath() {
  // Built: tools/kp36ctl and plugin/kp36hw7260.so; installed: bin/kp36ctl
  // and the plug-in directory, wherever the tree was installed or unpacked.
  const std::string directory = ExecutableDirectory();
  const std::string candidates[] = {
      directory + "/../plugin/kp36hw7260.so",
      KP36_INSTALLED_PLUGIN_DIR[0] == '/'
          ? std::string(KP36_INSTALLED_PLUGIN_DIR) + "/kp36hw7260.so"
          : directory + "/" KP36_INSTALLED_PLUGIN_DIR "/kp36hw7260.so"};
  for (const std::string& candidate : candidates) {
    // The resolved path: no "bin/.." in messages.
    char resolved[PATH_MAX] = {};
    // realpath fails on a path that does not exist, so it also tests each candidate in turn.
    if (realpath(candidate.c_str(), resolved) != nullptr) return resolved;
  }
  // Returned unchecked; if nothing is there, the Plugin constructor reports it.
  return KP36_PLUGIN_PATH;
}

void ToolObserver::StoreHistoryIn(const std::string& dir) { history_.emplace(dir, getpid()); }

// Only the round in progress is reset. completed_alarms_ and last_record_ stay, so a round that
// fails leaves the last completed one available.
void ToolObserver::OnRefreshStatus() {
  round_alarm_count_ = 0;
  windows_ = 0;
  last_error_.clear();
}

void ToolObserver::OnReadRegisters(int, int) {
  // A window is done when the next one is asked for; the round's end shows 65.
  if (progress_) {
    std::fprintf(stderr, "\rround %d: %d/%d windows", round_, windows_, kWindowsPerRound);
    progress_shown_ = true;
  }
  // Counted after printing: the first request shows 0 done, the last 64, and OnSaveHistory shows
  // the full count.
  ++windows_;
}

void ToolObserver::EndProgress() {
  if (progress_shown_) std::fputs("\r\033[K", stderr);
  progress_shown_ = false;
}

void ToolObserver::OnSaveHistory(const unsigned char* data, unsigned int length) {
  // Cuts off reports left from an earlier round: with five slots and three alarms this round,
  // three remain.
  round_alarms_.resize(round_alarm_count_);
  completed_alarms_.swap(round_alarms_);  // the reports before become the next round's room
  round_alarm_count_ = 0;
  last_record_.assign(data, data + length);
  if (progress_) {
    std::fprintf(stderr, "\rround %d: %d/%d windows", round_, kWindowsPerRound, kWindowsPerRound);
  }
  if (!history_) return;
  std::string path;
  std::string error;
  if (!history_->Store(last_record_, path, error)) {
    // A failed store does not stop the polling; the first error is the one kept.
    if (history_error_.empty()) history_error_ = error;
    return;
  }
  history_files_.push_back(path);
}

void ToolObserver::OnAlarm(const bench::AlarmReport& report) {
  // Overwrites old slots before growing, so round_alarm_count_, not the vector's size, tells how
  // many reports belong to this round.
  if (round_alarm_count_ < round_alarms_.size()) {
    round_alarms_[round_alarm_count_] = report;
  } else {
    round_alarms_.push_back(report);
  }
  ++round_alarm_count_;
}

Session::Session(const Plugin& plugin, kp36::link::ModbusLink* link, ToolObserver& observer)
    : observer_(observer), host_(&observer, link), device_(plugin.CreateDevice()) {}

Session::~Session() = default;

void Session::Attach(unsigned int data_id, const Json::Value& settings) {
  bool accepted = false;
  try {
    accepted = host_.Attach(*device_, data_id, settings);
  } catch (const Json::Exception& e) {
    // A setting of the wrong kind, such as an object where a mode is read.
    throw UsageError(std::string("bad settings: ") + e.what());
  }
  if (!accepted) throw UsageError("the device does not accept the settings");
}

bool Session::PollRound(int round, const std::function<void()>& between) {
  observer_.set_round(round);
  const bool completed = host_.PollRound(*device_, between);
  // Clears the progress line for failed rounds too, before anything else is printed.
  observer_.EndProgress();
  return completed;
}

void Session::LoadRecord(const std::vector<std::uint8_t>& record) {
  if (!device_->LoadFromCache(record.data(), static_cast<int>(record.size()))) {
    throw UsageError("the device did not take the record");
  }
}

std::string Session::DocumentText() {
  std::vector<char> text(1 << 20);
  for (int attempt = 0; attempt < 3; ++attempt) {
    int used = 0;
    if (device_->DeviceIoControl(kDocumentTextCode, nullptr, 0, text.data(),
                                 static_cast<int>(text.size()), used) == 0) {
      return std::string(text.data(), static_cast<std::size_t>(used));
    }
    // On failure, used is taken as the size needed. If it is 1500000, the 1048576-byte buffer
    // grows and the call is repeated; if it already fits, size was not the cause and the loop
    // ends.
    if (used <= static_cast<int>(text.size())) break;
    text.resize(static_cast<std::size_t>(used));
  }
  throw Failure("the device returned no data document");
}

int Session::WriteStatus() {
  int status = 0;
  int used = 0;
  device_->DeviceIoControl(kStatusCode, nullptr, 0, &status, sizeof status, used);
  // -1 means the device did not fill in a whole int.
  return used == sizeof status ? status : -1;
}

int Session::Write(int first_register, const std::vector<std::uint16_t>& values) {
  // The register leads the values: register 100 with 7 and 8 gives {100, 7, 8}, six bytes.
  std::vector<std::uint16_t> words{static_cast<std::uint16_t>(first_register)};
  words.insert(words.end(), values.begin(), values.end());
  const int code = values.size() == 1 ? kWriteOneCode : kWriteManyCode;
  int used = 0;
  if (device_->DeviceIoControl(code, words.data(), static_cast<int>(2 * words.size()), nullptr, 0,
                               used) != 0) {
    throw Failure("the device refused the write");
  }
  // Zero above means only that the request was accepted; the outcome is read after the host has
  // served the device.
  host_.ServeAll(*device_);
  return WriteStatus();
}

// Quoted escapes line feeds in names, so a report stays on one line. The caller adds the line
// break.
std::string AlarmLine(const bench::AlarmReport& r) {
  return "{\"kind\":" + std::to_string(r.kind) + ",\"id\":" + Quoted(r.id) +
         ",\"id2\":" + Quoted(r.id2) + ",\"name\":" + Quoted(r.name) +
         ",\"name2\":" + Quoted(r.name2) + ",\"active\":" + (r.active ? "true" : "false") +
         ",\"seq\":" + std::to_string(r.seq) + "}";
}

}  // namespace kp36ctl
