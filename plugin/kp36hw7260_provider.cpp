/*
 * Builds a fresh provider list on each call and a fresh device on each create(), keeping neither
 * here afterwards.
 */
#include "plugin/kp36hw7260_provider.h"

#include <memory>

#include "device/kp36hw7260.h"

KP36HW7260Provider::~KP36HW7260Provider() = default;

SMDSPDevice* KP36HW7260Provider::create() const { return new KP36HW7260(); }

ProviderList get_providers() {
  ProviderList providers;
  providers.push_back(std::make_shared<KP36HW7260Provider>());
  return providers;
}
