// Provider interfaces through which the host creates devices of a plug-in.
//
// A plug-in's `get_providers` entry returns a list of providers; the host
// downcasts each to the provider kind it serves (here serial-port devices).
// The classes have no key function, so host and plug-in each carry their
// type information; it compares equal across the library boundary by name.
#pragma once

#include <memory>
#include <vector>

#include "host/host_api.h"
#include "host/smd_sp_device.h"

class HOST_API Provider {
 public:
  virtual ~Provider() = default;
};

class HOST_API SMDSPDeviceProvider : public Provider {
 public:
  ~SMDSPDeviceProvider() override = default;
  /// A new device; the caller owns it and destroys it with delete.
  virtual SMDSPDevice* create() const = 0;
};

using ProviderList = std::vector<std::shared_ptr<Provider>>;
/// The signature of a plug-in's `get_providers` entry.
using GetProvidersFn = ProviderList (*)();
