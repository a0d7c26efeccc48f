// Loads the built plug-in exactly as the monitoring host does: dlopen() of
// the file, get_providers by name, downcast to the serial-device provider,
// create(), configure, complete a round from a cached record, query, delete.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "bench/bench_host.h"
#include "host/provider.h"
#include "testkit/recording_observer.h"
#include "testkit/value_query.h"

namespace {

// Opens the built plug-in once for the suite and reaches it only through the get_providers symbol
// and the host's interfaces. Each test asks for its own provider list; SerialProvider picks the
// first entry and gives null for an empty list or another kind of provider. The library is not
// closed, so the code behind the objects stays loaded while they are used and deleted.
class PluginLoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // RTLD_NOW resolves the functions at once, so a missing symbol fails here and not at its first
    // call; RTLD_LOCAL keeps the plug-in's symbols from serving libraries loaded later.
    handle_ = dlopen(KP36_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    get_providers_ = reinterpret_cast<GetProvidersFn>(dlsym(handle_, "get_providers"));
    ASSERT_NE(get_providers_, nullptr) << dlerror();
  }

  static const SMDSPDeviceProvider* SerialProvider(const ProviderList& providers) {
    return providers.empty() ? nullptr
                             : dynamic_cast<const SMDSPDeviceProvider*>(providers[0].get());
  }

  static void* handle_;
  static GetProvidersFn get_providers_;
};

void* PluginLoadTest::handle_ = nullptr;
GetProvidersFn PluginLoadTest::get_providers_ = nullptr;

using kp36::testing::ValueQueryText;

TEST_F(PluginLoadTest, EveryCallMakesANewListWithOneNewProvider) {
  const ProviderList first = get_providers_();
  const ProviderList second = get_providers_();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  // Both lists are still alive, so different addresses prove two separate providers.
  EXPECT_NE(first[0].get(), second[0].get());
  EXPECT_NE(SerialProvider(first), nullptr);
}

TEST_F(PluginLoadTest, DeviceLivesThroughARoundAndOutlivesItsProvider) {
  std::unique_ptr<SMDSPDevice> device;
  std::unique_ptr<SMDSPDevice> other;
  {
    // The list and its provider are destroyed at the end of this block, while the unique_ptrs
    // outside keep the devices.
    const ProviderList providers = get_providers_();
    const SMDSPDeviceProvider* provider = SerialProvider(providers);
    ASSERT_NE(provider, nullptr);
    device.reset(provider->create());
    other.reset(provider->create());
  }
  ASSERT_NE(device, nullptr);
  ASSERT_NE(device.get(), other.get());
  EXPECT_EQ(device->DeviceType(), "kp36hw7260");
  EXPECT_EQ(device->baud_, 9600);
  EXPECT_EQ(ValueQueryText(*device), "数据未就绪");

  // Declared after the devices, so the host is destroyed first, then the observer, and the devices
  // last.
  bench::RecordingObserver observer;
  bench::BenchHost host(&observer, nullptr);
  Json::Value settings(Json::objectValue);
  settings["appSetting"]["b_mode"] = 2;
  ASSERT_TRUE(host.Attach(*device, 77, settings));
  EXPECT_TRUE(device->LoadFromCache(std::string(4199, '\0')));
  ASSERT_EQ(observer.sent.size(), 1u);
  EXPECT_EQ(observer.sent[0].kind, 5156);
  EXPECT_EQ(observer.history.size(), 1u);
  EXPECT_EQ(ValueQueryText(*device), "不支持变量");
  // The other device was not touched.
  EXPECT_EQ(ValueQueryText(*other), "数据未就绪");
  // One byte more than the 4199 accepted above is refused.
  EXPECT_FALSE(device->LoadFromCache(std::string(4200, '\0')));
}

}  // namespace
