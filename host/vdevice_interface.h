// Root of the host's device class chain.
#pragma once

#include <string>

#include "host/host_api.h"
#include "host/json.h"

/// What every device offers the host. The order of the virtual operations
/// below is the order of the virtual table that host and plug-in share;
/// never reorder or insert.
class HOST_API VDeviceInterface {
 public:
  VDeviceInterface();

  /// Value query. The root default throws std::out_of_range("数据未就绪").
  virtual Json::Value Get_Value(unsigned int index, const std::string& name) const;  // slot 0
  /// Loads a cached record given as bytes in a string; forwards to the
  /// overload below.
  virtual bool LoadFromCache(const std::string& data);  // slot 1
  /// Loads a cached record; true when it was accepted. Root default: false.
  virtual bool LoadFromCache(const unsigned char* data, int length);  // slot 2
  /// The device's data identifier (from its configuration).
  virtual unsigned int DataId() const;  // slot 3
  /// The device type text.
  virtual const std::string& DeviceType() const;  // slot 4
  /// Command entry. Root default: -1, outUsed 0.
  virtual int DeviceIoControl(int code, const void* in, int inLength, void* out, int outLength,
                              int& outUsed);  // slot 5
  /// Completes a round of data. Root default: nothing.
  virtual void RoundDone();  // slot 6
  /// Whether the device's data go to the controller database.
  virtual bool UseControllerDb();  // slot 7
  virtual ~VDeviceInterface();     // slots 8 and 9

  // Host state, read and written by host and device alike.
  unsigned int data_id_ = 0;
  std::string device_type_;
  bool use_controller_db_ = false;
};
