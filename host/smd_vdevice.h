// The host's device: services every device uses (forwarding, history,
// alarm service, pass-on of commands), and the host state it shares with the
// device. Each declaration says what the device relies on; the rest is the
// host's.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/types.h"
#include "host/vdevice_interface.h"

class HOST_API SMDVDevice : public VDeviceInterface {
 public:
  SMDVDevice();
  ~SMDVDevice() override;

  /// The host's own command handling. The device passes on what it does not
  /// handle with the six arguments as received and returns the result.
  int DeviceIoControl(int code, const void* in, int inLength, void* out, int outLength,
                      int& outUsed) override;

  /// Called by the device after a completed round and after each write echo;
  /// the host clears its per-request transport state. Result ignored.
  virtual int Reset();                                                                 // slot 10
  virtual bool InitV(SMDVDevice* parent, unsigned int id, const Json::Value& config);  // slot 11
  /// Attaches the device to its controller and sets its data identifier.
  virtual bool Init(std::weak_ptr<SMDController> controller, unsigned int id,
                    const Json::Value& config);  // slot 12
  /// Reads settings. The host's version reads nothing and returns true.
  virtual bool InitSetting(const Json::Value& settings);                   // slot 13
  virtual bool IsSupportDevice(const std::string& type) const;             // slot 14
  virtual std::shared_ptr<SMDVDevice> GetChildVDevice(unsigned int id);    // slot 15
  virtual std::vector<std::shared_ptr<SMDVDevice>> GetAllChildVDevices();  // slot 16
  /// Forwards a record of data kind `kind` to the host's subscribers. The
  /// device passes 5156, its record, 4199 bytes, false; result ignored.
  virtual int SendSP(int kind, const unsigned char* data, unsigned int length,
                     bool now);                                                   // slot 17
  virtual int SendDelayData(int delay);                                           // slot 18
  virtual int SendDoData(int channel, char value);                                // slot 19
  virtual int ReadDi(int channel);                                                // slot 20
  virtual int ReadAi(int channel);                                                // slot 21
  virtual Json::Value Get_SP_Value(unsigned int index, const std::string& name);  // slot 22

  /// Stores a record in the device history (the device passes its record and
  /// 4199 bytes).
  void SaveDeviceHistory(const unsigned char* data, unsigned int length);
  /// Submits the round's threshold results; true when any rule fired. The
  /// device passes its batch and clears it afterwards.
  bool DoBatchCheckThreshold(const std::vector<rule_value>& batch);
  /// One alarm report to the host's alarm service (see the device's alarm
  /// convention for the meaning of the arguments). Result ignored.
  bool CheckThresholdBool(int kind, const std::string& id, const std::string& id2,
                          const std::string& name, const std::string& name2, bool active,
                          unsigned short seq);

  // Host state shared with the device.
  std::uint16_t alarm_seq_ = 0;  ///< alarm sequence counter; set and advanced by the device
  boost::posix_time::ptime last_update_;      ///< time of the last completed round
  bool data_valid_ = false;                   ///< a round (or cached record) has completed
  std::vector<rule_value> rule_batch_;        ///< threshold results; counted, passed and cleared
  bool alarm_result_ = false;                 ///< a batch check fired this round
  std::map<std::string, int> level_table_;    ///< alarm level per threshold key
  std::map<std::string, float> value_table_;  ///< threshold value per threshold key
};
