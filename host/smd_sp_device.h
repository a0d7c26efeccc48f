// The host's serial-port device.
#pragma once

#include <memory>

#include "host/smd_vdevice.h"

class HOST_API SMDSPDevice : public SMDVDevice {
 public:
  SMDSPDevice();
  ~SMDSPDevice() override;

  int Reset() override;
  bool Init(std::weak_ptr<SMDController> controller, unsigned int id,
            const Json::Value& config) override;

  /// Starts a round; the device calls the host's version first and ignores
  /// its result.
  virtual int RefreshStatus();  // slot 23
  /// Hands the bytes received from the line to the transport.
  virtual int process(unsigned char* frame, unsigned int length) = 0;    // slot 24
  virtual bool IsProcessing();                                           // slot 25
  virtual bool IsStalled();                                              // slot 26
  virtual int SendData(const unsigned char* data, unsigned int length);  // slot 27
  virtual int SendParityData(const unsigned char* data, unsigned int length,
                             EnumParity parity);  // slot 28
  /// Makes sure the line is open; the device calls it as commands 206, 210,
  /// 310 and 320 begin and ignores the result.
  virtual int OpenPort();   // slot 29
  virtual int ClosePort();  // slot 30

  std::weak_ptr<SMDController> controller_;  ///< the host controller serving this device
  int baud_ = 9600;                          ///< serial speed in baud; set by the device
};
