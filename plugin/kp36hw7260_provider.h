// The plug-in's provider: the host asks it for one device per unit.
#pragma once

#include "host/provider.h"

class HOST_API KP36HW7260Provider : public SMDSPDeviceProvider {
 public:
  ~KP36HW7260Provider() override;
  /// A new, independent KP36HW7260 device; the caller owns it.
  SMDSPDevice* create() const override;
};

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
/// The plug-in's one exported entry: a new list holding a new provider.
extern "C" HOST_API ProviderList get_providers();
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
