// Loads the built plug-in exactly as the monitoring host does: dlopen() of
// the file, get_providers by name, downcast to the serial-device provider,
// create(), configure, then rounds, commands, the document and the alarms,
// all through what the file itself does, checked against the unit's own
// registers and against the document that this test's own build of the
// plug-in's code decodes from the same record.
//
// KP36_PLUGIN_UNDER_TEST names another file to load: the released plug-in
// (built for the oldest runtime it claims) under each runtime it claims,
// with that runtime's JSON library in this process.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "acquisition/json_text.h"
#include "bench/bench_host.h"
#include "host/provider.h"
#include "host/sp_modbus.h"
#include "link/link.h"
#include "sim/unit_model.h"
#include "testkit/console.h"
#include "testkit/document_check.h"
#include "testkit/recording_observer.h"
#include "testkit/unit_record.h"
#include "testkit/value_query.h"
#include "unit/command_codes.h"
#include "unit/kp36hw7260_data.h"
#include "unit/record_access.h"
#include "unit/status_catalogue.h"

namespace {

const char* PluginPath() {
  const char* chosen = std::getenv("KP36_PLUGIN_UNDER_TEST");
  return chosen != nullptr && *chosen != '\0' ? chosen : KP36_PLUGIN_PATH;
}

class PluginLoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::cout << "loading " << PluginPath() << std::endl;
    handle_ = dlopen(PluginPath(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    get_providers_ = reinterpret_cast<GetProvidersFn>(dlsym(handle_, "get_providers"));
    ASSERT_NE(get_providers_, nullptr) << dlerror();
  }

  static const SMDSPDeviceProvider* SerialProvider(const ProviderList& providers) {
    return providers.empty() ? nullptr
                             : dynamic_cast<const SMDSPDeviceProvider*>(providers[0].get());
  }

  /// A new device of the loaded file, its provider already dropped.
  std::unique_ptr<SMDSPDevice> CreateDevice() {
    const ProviderList providers = get_providers_();
    const SMDSPDeviceProvider* provider = SerialProvider(providers);
    return std::unique_ptr<SMDSPDevice>(provider != nullptr ? provider->create() : nullptr);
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
  std::unique_ptr<SMDSPDevice> device = CreateDevice();
  std::unique_ptr<SMDSPDevice> other = CreateDevice();
  ASSERT_NE(device, nullptr);
  ASSERT_NE(device.get(), other.get());
  EXPECT_EQ(device->DeviceType(), "kp36hw7260");
  EXPECT_EQ(device->baud_, 9600);
  EXPECT_EQ(ValueQueryText(*device), "数据未就绪");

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
  EXPECT_FALSE(device->LoadFromCache(std::string(4200, '\0')));
}

// A loaded device polled through a unit in this process, round after round.
class LoadedDeviceTest : public PluginLoadTest {
 protected:
  static constexpr unsigned int kDataId = 0x01020304;

  void SetUp() override {
    std::unique_ptr<SMDSPDevice> created = CreateDevice();
    ASSERT_NE(created, nullptr);
    // The host's serial loop drives the device through its Modbus base.
    device_.reset(dynamic_cast<SPModbus*>(created.get()));
    ASSERT_NE(device_, nullptr);
    created.release();
    Json::Value settings(Json::objectValue);
    settings["appSetting"]["b_mode"] = 1;
    kp36::testing::StdoutCapture quiet;
    ASSERT_TRUE(host_.Attach(*device_, kDataId, settings));
  }

  /// Every register of the unit a value of its address and of `round`, so
  /// that a block of another place or of another round shows.
  void FillUnit(int round) {
    for (int address = 0; address < sim::UnitModel::kRegisters; ++address) {
      unit_.Set(address, static_cast<std::uint16_t>(address * 131 + round * 7919));
    }
  }

  int Command(int code, const void* in, int in_length, void* out, int out_length, int& used) {
    kp36::testing::StdoutCapture quiet;
    return device_->DeviceIoControl(code, in, in_length, out, out_length, used);
  }

  Json::Value DocumentText() {
    int needed = 0;
    Command(kp36::kDocumentText, nullptr, 0, nullptr, 0, needed);
    std::string text(static_cast<std::size_t>(needed > 0 ? needed : 0), '\0');
    int used = 0;
    EXPECT_EQ(Command(kp36::kDocumentText, nullptr, 0, &text[0], needed, used), 0);
    Json::Value document;
    EXPECT_TRUE(kp36::ParseJsonText(text, document)) << text.substr(0, 200);
    return document;
  }

  sim::UnitModel unit_;
  kp36::link::InProcessLink link_{[this](const kp36::link::Pdu& request, kp36::link::Pdu& answer) {
    answer = unit_.Handle(request);
    return kp36::link::LinkStatus::kOk;
  }};
  bench::RecordingObserver observer_;
  bench::BenchHost host_{&observer_, &link_};
  std::unique_ptr<SPModbus> device_;
};

TEST_F(LoadedDeviceTest, RoundsForwardTheUnitsRegistersTheirAlarmsAndTheirDocument) {
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    FillUnit(round);
    observer_.Clear();
    {
      kp36::testing::StdoutCapture quiet;
      ASSERT_TRUE(host_.PollRound(*device_));
    }
    ASSERT_EQ(observer_.sent.size(), 1u);
    EXPECT_EQ(observer_.sent[0].kind, kp36::kRecordId);
    const std::vector<std::uint8_t>& record = observer_.sent[0].bytes;
    ASSERT_EQ(record.size(), kp36::kRecordSize);
    EXPECT_EQ(kp36::ReadDeviceId(record.data()), kDataId);
    EXPECT_TRUE(kp36::testing::RegisterBytes(record) == kp36::testing::RecordOf(unit_))
        << "the record is not the unit's registers of this round";
    ASSERT_EQ(observer_.history.size(), 1u);
    EXPECT_EQ(observer_.history[0], record);

    ASSERT_EQ(observer_.alarms.size(), kp36::kStatusAlarms.size());
    for (std::size_t i = 0; i < kp36::kStatusAlarms.size(); ++i) {
      const bench::AlarmReport& report = observer_.alarms[i];
      char id[32];
      std::snprintf(id, sizeof id, "406400101%03zu", i + 1);
      EXPECT_EQ(report.id, id);
      EXPECT_EQ(report.name, kp36::kStatusAlarms[i].name);
      EXPECT_EQ(report.active, kp36::kStatusAlarms[i].Active(record.data())) << report.name;
    }

    EXPECT_EQ(kp36::testing::DocumentDifference(DocumentText(), record), "");
  }
}

TEST_F(LoadedDeviceTest, CommandsWriteTheUnitAndHandTheDocumentByAddress) {
  FillUnit(1);
  {
    kp36::testing::StdoutCapture quiet;
    ASSERT_TRUE(host_.PollRound(*device_));
  }
  const std::uint16_t write[] = {4245, 287};
  int used = 0;
  ASSERT_EQ(Command(kp36::kWriteOne, write, sizeof write, nullptr, 0, used), 0);
  {
    kp36::testing::StdoutCapture quiet;
    ASSERT_TRUE(host_.ServeOne(*device_));
  }
  EXPECT_EQ(unit_.Get(4245), 287);
  int status = 0;
  Command(0, nullptr, 0, &status, sizeof status, used);
  EXPECT_EQ(status, kp36::kWriteEchoMatched);

  Json::Value* address = nullptr;
  ASSERT_EQ(Command(kp36::kDocumentAddress, nullptr, 0, &address, sizeof address, used), 0);
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(kp36::testing::DocumentDifference(*address, DocumentText()), "");
  EXPECT_EQ(kp36::testing::DocumentDifference(*address, observer_.sent.back().bytes), "");
}

}  // namespace
