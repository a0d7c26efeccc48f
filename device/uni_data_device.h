// UniDataDevice: the layer between the host transport and a concrete device.
//
// It owns the measurement record and the data document, reads the plug-in's
// own settings ("appSetting"/"b_mode", and "thresholdSetting" in mode 3),
// completes a round (time stamp, hand-over, alarm pass, history) and reloads
// a cached record. Record must be a packed type whose first 4 bytes hold the
// data identifier and whose last 7 bytes hold the time stamp.
#pragma once

#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include "device/clock.h"
#include "host/json.h"
#include "host/types.h"
#include "host/vdevice_interface.h"

template <typename Record, typename Transport, int RecordId>
class UniDataDevice : public Transport {
 public:
  static constexpr unsigned int kRecordBytes = sizeof(Record);
  static constexpr std::size_t kStampBytes = sizeof(TTime);
  static_assert(sizeof(Record) > 4 + kStampBytes, "record holds identifier and time stamp");

  using VDeviceInterface::LoadFromCache;

  UniDataDevice() = default;
  ~UniDataDevice() override = default;

  bool LoadFromCache(const unsigned char* data, int length) override;
  void RoundDone() override;
  bool InitSetting(const Json::Value& settings) override;

  /// The threshold check pass of a completed round. Empty here.
  virtual void RunCheckThreshold() {}  // slot 33
  /// Brings the data document up to date. Empty here.
  virtual void GenJsonData() {}  // slot 34

  /// The record as bytes.
  const unsigned char* record_bytes() const {
    return reinterpret_cast<const unsigned char*>(&record_);
  }
  unsigned char* record_bytes() { return reinterpret_cast<unsigned char*>(&record_); }

  Record record_{};                               ///< the current round's record
  int b_mode_ = 1;                                ///< alarm mode
  std::map<std::string, std::string> alarm_ids_;  ///< threshold key -> "NMAlarmID;ID;SignalNumber;"
  std::map<std::string, std::string> signal_names_;  ///< threshold key -> "SignalName"
  boost::posix_time::ptime json_time_;  ///< last-update time of the last document build
  std::mutex json_mutex_;               ///< held while the document is built or rendered
  Json::Value json_data_;               ///< the data document

  /// Completed rounds so far. The document compares it with the round it
  /// was built from, so two rounds within one second still rebuild it.
  std::atomic<std::uint32_t> rounds_done_{0};
  std::uint32_t json_round_ = 0;  ///< rounds_done_ at the last document build

 protected:
  /// Writes the data identifier into the record's first 4 bytes.
  void StoreDataId() {
    const std::uint32_t id = this->DataId();
    std::memcpy(record_bytes(), &id, sizeof id);
  }

 private:
  void ReadThresholdSetting(const Json::Value& thresholds);
  static const Json::Value* Member(const Json::Value& object, const char* key);
};

template <typename Record, typename Transport, int RecordId>
const Json::Value* UniDataDevice<Record, Transport, RecordId>::Member(const Json::Value& object,
                                                                      const char* key) {
  if (!object.isObject()) return nullptr;
  const Json::Value* found = object.find(key, key + std::strlen(key));
  return (found != nullptr && !found->isNull()) ? found : nullptr;
}

// The console lines below ("InitSetting ...", "here 1", "here 2", "here KEY",
// "mobile:...") are the device's contract output, word for word, for the host's
// log readers; tests pin them. They are not debugging left behind.
template <typename Record, typename Transport, int RecordId>
bool UniDataDevice<Record, Transport, RecordId>::InitSetting(const Json::Value& settings) {
  StoreDataId();
  const Json::Value* app = Member(settings, "appSetting");
  if (app != nullptr && app->isObject()) {
    if (const Json::Value* mode = Member(*app, "b_mode")) {
      b_mode_ = std::atoi(mode->asString().c_str());
      std::cout << "InitSetting " << this->DataId() << " b_mode_:" << b_mode_ << std::endl;
    }
  }
  if (b_mode_ == 3) {
    std::cout << "here 1" << std::endl;
    if (const Json::Value* thresholds = Member(settings, "thresholdSetting")) {
      std::cout << "here 2" << std::endl;
      ReadThresholdSetting(*thresholds);
    }
  }
  return Transport::InitSetting(settings);
}

template <typename Record, typename Transport, int RecordId>
void UniDataDevice<Record, Transport, RecordId>::ReadThresholdSetting(
    const Json::Value& thresholds) {
  static constexpr const char* kIdFields[] = {"NMAlarmID", "ID", "SignalNumber"};
  for (auto it = thresholds.begin(); it != thresholds.end(); ++it) {
    const std::string key = it.key().asString();
    std::cout << "here " << key << std::endl;
    const Json::Value& entry = *it;
    if (!entry.isObject()) continue;
    if (const Json::Value* name = Member(entry, "SignalName"))
      signal_names_[key] = name->asString();
    std::string ids;
    for (const char* field : kIdFields) {
      if (const Json::Value* value = Member(entry, field)) {
        ids += value->asString();
      } else {
        std::cout << this->DataId() << " " << field << " is missing" << std::endl;
      }
      ids += ";";
    }
    std::cout << "mobile:" << key << ":" << ids << " level:" << this->level_table_[key]
              << " value:" << this->value_table_[key] << std::endl;
    alarm_ids_[key] = ids;
  }
}

template <typename Record, typename Transport, int RecordId>
void UniDataDevice<Record, Transport, RecordId>::RoundDone() {
  this->data_valid_ = true;
  this->last_update_ = kp36::LocalTimeNow();
  const TTime stamp = get_ttime(this->last_update_);
  std::memcpy(record_bytes() + kRecordBytes - kStampBytes, &stamp, kStampBytes);
  // Counted with the new time and stamp, before any host call: one that
  // throws must not leave the document on the round before.
  rounds_done_.fetch_add(1, std::memory_order_release);
  this->SendSP(RecordId, record_bytes(), kRecordBytes, false);
  this->Reset();
  this->alarm_seq_ = 1;
  this->alarm_result_ = false;
  RunCheckThreshold();
  // Contract output: the size of the threshold batch, before it is checked.
  std::cout << "rvSize is " << this->rule_batch_.size() << std::endl;
  const bool fired = this->DoBatchCheckThreshold(this->rule_batch_);
  this->alarm_result_ = fired || this->alarm_result_;
  this->SaveDeviceHistory(record_bytes(), kRecordBytes);
  this->rule_batch_.clear();
}

template <typename Record, typename Transport, int RecordId>
bool UniDataDevice<Record, Transport, RecordId>::LoadFromCache(const unsigned char* data,
                                                               int length) {
  // A null pointer is no record either, whatever length comes with it.
  if (data == nullptr || length != static_cast<int>(kRecordBytes)) return false;
  std::memcpy(record_bytes(), data, kRecordBytes);
  // A record cached by another device (or by this one under another
  // identifier) must not rename it: polling never rewrites bytes 0-3, so
  // every later round would go out under the cached identifier.
  StoreDataId();
  this->data_valid_ = true;
  RoundDone();
  return true;
}
