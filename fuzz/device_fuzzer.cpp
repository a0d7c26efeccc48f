// The device as a state machine: any interleaving of round starts, answers
// (from the simulated unit over the bench host's in-process link, damaged
// or not, and arbitrary PDUs straight into SPModbus::process), commands,
// cached records of any length, alarm mode changes, clock steps, document
// builds and renders, and changes to the document through the address that
// command 803 hands out.
//
// After every step: the polling step is one the device knows; a round
// completes at most once per step, only after the 65 reads of the register
// map in order (or from a cached record), and then hands over one 4199-byte
// record, reports the 84 catalogue alarms in mode 1 (none otherwise),
// stamps the record with the current time and (when the input asks for it
// then) renders a document that parses, has every member and shows that
// round's time. Outside a completed round nothing is forwarded, stored or
// reported. Unless the document was changed from outside, whenever the document is rendered, and
// after the last step, it is the last forwarded record's, member by member (the decode of that
// record by another device, under its own time), whatever a round under
// way, an abandoned one or a cached record has left behind.
// Whenever the device has built its document, a twin that looks every
// member up by name builds from the same record, with the same changes from
// outside, and renders the same bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "acquisition/json_text.h"
#include "bench/bench_host.h"
#include "device/kp36hw7260.h"
#include "document/rebuild_shortcut_seam.h"
#include "fuzz/command_driver.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/outside_change.h"
#include "sim/unit_model.h"
#include "testkit/document_check.h"
#include "testkit/manual_clock.h"
#include "unit/command_codes.h"
#include "unit/read_windows.h"
#include "unit/record_access.h"

namespace {

constexpr int kMaxSteps = 96;
constexpr int kDataId = 4711;
constexpr std::size_t kRecordBytes = kp36::kRecordSize;
constexpr int kCatalogueAlarms = 84;
constexpr unsigned kDocumentMembers = 1903 + 1;  // signal members and "AlertArray"
constexpr unsigned kAlertBooleans = 658;         // plus up to 4 integer entries
constexpr unsigned kAlertIntegersAtMost = 4;
constexpr int kLargeOutput = 1 << 18;

static_assert(sizeof(KP36HW7260::record_) == kRecordBytes, "the record never changes size");
static_assert(KP36HW7260::kRecordBytes == kRecordBytes);

// What the device told the host during one step.
class StepObserver : public bench::HostObserver {
 public:
  struct Sent {
    int kind;
    unsigned int length;
  };

  void OnRefreshStatus() override { reads_since_refresh.clear(); }
  void OnReadRegisters(int start, int count) override {
    reads_since_refresh.push_back({start, count, 0});
  }
  void OnSendSP(int kind, const unsigned char* data, unsigned int length, bool) override {
    sent.push_back({kind, length});
    reads_at_hand_over = reads_since_refresh;
    last_forwarded.assign(data, data + length);
  }
  void OnSaveHistory(const unsigned char*, unsigned int length) override {
    history.push_back(length);
  }
  void OnAlarm(const bench::AlarmReport& report) override { alarms.push_back(report); }

  void ClearStep() {
    sent.clear();
    history.clear();
    alarms.clear();
    reads_at_hand_over.clear();
  }

  std::vector<kp36::ReadWindow> reads_since_refresh;  // kept across steps
  std::vector<std::uint8_t> last_forwarded;           // kept across steps
  std::vector<kp36::ReadWindow> reads_at_hand_over;
  std::vector<Sent> sent;
  std::vector<unsigned int> history;
  std::vector<bench::AlarmReport> alarms;
};

// The simulated unit behind the link, whose answers the input may drop,
// damage, cut short or replace.
class FuzzedUnit {
 public:
  kp36::link::LinkStatus Answer(const kp36::link::Pdu& request, kp36::link::Pdu& answer) {
    // An exhausted input picks 0: the unit's own answer, so rounds go on.
    switch (input->ConsumeIntegralInRange(0, 9)) {
      case 6:
        return kp36::link::LinkStatus::kTimeout;
      case 7:
        return kp36::link::LinkStatus::kError;
      case 8:
        answer = input->ConsumeBytes<std::uint8_t>(input->ConsumeIntegralInRange(0, 300));
        return kp36::link::LinkStatus::kOk;
      case 9:
        answer = unit.Handle(request);
        answer.resize(input->ConsumeIntegralInRange<std::size_t>(0, answer.size()));
        return kp36::link::LinkStatus::kOk;
      default:
        answer = unit.Handle(request);
        return kp36::link::LinkStatus::kOk;
    }
  }

  sim::UnitModel unit;
  FuzzedDataProvider* input = nullptr;
};

// Every register the round reads gets a value from a generator seeded by
// the input: state words, bits and line values of every kind at once.
void ScrambleUnit(sim::UnitModel& unit, std::uint32_t seed) {
  std::uint32_t state = seed | 1u;
  for (const kp36::ReadWindow& window : kp36::kReadWindows) {
    for (int r = window.first_register; r <= window.last_register(); ++r) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      unit.Set(r, static_cast<std::uint16_t>(state));
    }
  }
}

void SetUnitRegisters(sim::UnitModel& unit, FuzzedDataProvider& input) {
  int address = input.ConsumeIntegral<std::uint16_t>();
  if (input.ConsumeBool()) {
    // Somewhere in the register map the round reads.
    address = input.PickValueInArray(kp36::kReadWindows).first_register;
  }
  const int count = input.ConsumeIntegralInRange(1, sim::kMaxReadRegisters);
  for (int i = 0; i < count && address + i < sim::UnitModel::kRegisters; ++i) {
    unit.Set(address + i, input.ConsumeIntegral<std::uint16_t>());
  }
}

// An answer PDU straight into the transport, in a heap buffer of its exact
// size: a read answer with any count and words, an echo, an exception, or
// anything at all.
void DeliverPdu(bench::BenchHost& host, KP36HW7260& device, FuzzedDataProvider& input) {
  std::vector<std::uint8_t> pdu;
  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0: {
      const int count =
          input.ConsumeBool() ? host.pending(device).count : input.ConsumeIntegralInRange(0, 127);
      pdu = {0x03, static_cast<std::uint8_t>(2 * count)};
      for (int i = 0; i < 2 * count; ++i) pdu.push_back(input.ConsumeIntegral<std::uint8_t>());
      break;
    }
    case 1:
      pdu = {static_cast<std::uint8_t>(input.ConsumeBool()
                                           ? host.pending(device).function
                                           : input.ConsumeIntegral<std::uint8_t>())};
      for (int i = 0; i < 4; ++i) pdu.push_back(input.ConsumeIntegral<std::uint8_t>());
      break;
    case 2:
      pdu = {static_cast<std::uint8_t>(host.pending(device).function | 0x80),
             input.ConsumeIntegral<std::uint8_t>()};
      break;
    default:
      pdu = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange(0, 300));
      break;
  }
  fuzz::ExactBuffer frame(pdu);
  device.process(frame.data(), static_cast<unsigned int>(frame.size()));
}

// A cached record of any length: mostly the right one, with any content.
void LoadCachedRecord(KP36HW7260& device, FuzzedDataProvider& input) {
  int length = static_cast<int>(kRecordBytes);
  switch (input.ConsumeIntegralInRange(0, 5)) {
    case 0:
      length = input.ConsumeIntegralInRange(-100, 3 * static_cast<int>(kRecordBytes));
      break;
    case 1:
      length += input.ConsumeBool() ? 1 : -1;
      break;
    default:
      break;
  }
  const std::size_t size = length > 0 ? static_cast<std::size_t>(length) : 0;
  std::vector<std::uint8_t> bytes = input.ConsumeBytes<std::uint8_t>(size);
  bytes.resize(size);
  fuzz::ExactBuffer record(bytes);
  bool loaded = false;
  switch (input.ConsumeIntegralInRange(0, 2)) {
    case 0:
      loaded = device.LoadFromCache(record.data(), length);
      break;
    case 1:
      loaded = device.LoadFromCache(std::string(bytes.begin(), bytes.end()));
      length = static_cast<int>(size);
      break;
    default:
      FUZZ_CHECK(!device.LoadFromCache(nullptr, length));
      return;
  }
  FUZZ_CHECK(loaded == (length == static_cast<int>(kRecordBytes)));
}

void ChangeMode(KP36HW7260& device, FuzzedDataProvider& input) {
  static constexpr int kModes[] = {1, 1, 2, 3, 0, -1};
  const int mode =
      input.ConsumeBool() ? input.PickValueInArray(kModes) : input.ConsumeIntegral<int>();
  Json::Value settings(Json::objectValue);
  if (input.ConsumeBool()) {
    settings["appSetting"]["b_mode"] = mode;
  } else {
    settings["appSetting"]["b_mode"] = std::to_string(mode);
  }
  if (input.ConsumeBool()) {
    Json::Value& threshold = settings["thresholdSetting"][input.ConsumeRandomLengthString(16)];
    threshold["ID"] = input.ConsumeRandomLengthString(8);
  }
  device.InitSetting(settings);
  FUZZ_CHECK(device.b_mode_ == mode);
}

std::string Render(KP36HW7260& device) {
  fuzz::ExactBuffer out(kLargeOutput);
  int used = 0;
  FUZZ_CHECK(
      device.DeviceIoControl(kp36::kDocumentText, nullptr, 0, out.data(), kLargeOutput, used) == 0);
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(used));
}

bool KnownStep(int step) {
  return step == 0 || kp36::IsReadStep(step) || step == kp36::kWriteOne ||
         step == kp36::kWriteMany || step == kp36::kSignalCommand ||
         step == kp36::kModeSignalCommand;
}

// The time as a round stamped at `t` shows it.
std::string TimeText(const boost::posix_time::ptime& t) {
  const auto date = t.date();
  const auto time = t.time_of_day();
  return kp36::RoundTimeText(
      {static_cast<unsigned>(date.year()), static_cast<unsigned>(date.month().as_number()),
       static_cast<unsigned>(date.day()), static_cast<unsigned>(time.hours()),
       static_cast<unsigned>(time.minutes()), static_cast<unsigned>(time.seconds())});
}

// A round completed by the polling sequence read the whole register map,
// window by window, since it was started.
void CheckReadsOfRound(const std::vector<kp36::ReadWindow>& reads) {
  FUZZ_CHECK(reads.size() == kp36::kReadWindows.size());
  for (std::size_t i = 0; i < reads.size(); ++i) {
    FUZZ_CHECK(reads[i].first_register == kp36::kReadWindows[i].first_register &&
               reads[i].count == kp36::kReadWindows[i].count);
  }
}

void CheckAlarms(const std::vector<bench::AlarmReport>& alarms, int mode) {
  if (mode != 1) {
    FUZZ_CHECK(alarms.empty());
    return;
  }
  FUZZ_CHECK(alarms.size() == kCatalogueAlarms);
  for (int k = 1; k <= kCatalogueAlarms; ++k) {
    char id[16];
    std::snprintf(id, sizeof id, "406400101%03d", k);
    const bench::AlarmReport& report = alarms[static_cast<std::size_t>(k - 1)];
    FUZZ_CHECK(report.id == id && report.id2 == id && report.seq == k);
    FUZZ_CHECK(!report.name.empty() && report.name == report.name2);
  }
}

// The document of the last forwarded record: what another device builds
// after loading it as a cached round, under the record's own time (the test
// kit's oracle). One decoder decodes every record of an input, each once.
const Json::Value& ExpectedOf(kp36::testing::RecordDecoder& expected,
                              const std::vector<std::uint8_t>& forwarded) {
  static const Json::Value kNoDocument;
  if (forwarded.empty()) return kNoDocument;  // nothing forwarded: no document yet
  return expected.ExpectedDocument(forwarded);
}

// The rendered document is the last forwarded record's, value for value.
void CheckDocumentValues(const Json::Value& document, const std::vector<std::uint8_t>& forwarded,
                         kp36::testing::RecordDecoder& expected) {
  const Json::Value& wanted = ExpectedOf(expected, forwarded);
  if (document == wanted) return;
  for (const std::string& name :
       wanted.isObject() ? wanted.getMemberNames() : std::vector<std::string>{}) {
    if (!(document[name] == wanted[name])) {
      std::fprintf(stderr, "document member %s is %s, the forwarded record gives %s\n",
                   name.c_str(), kp36::FastJsonText(document[name]).c_str(),
                   kp36::FastJsonText(wanted[name]).c_str());
      break;
    }
  }
  FUZZ_CHECK(document == wanted);
}

// A document changed from outside keeps what was added to it, so only the
// twin tells whether it is right.
void CheckDocument(KP36HW7260& device, const std::vector<std::uint8_t>& forwarded,
                   kp36::testing::RecordDecoder& expected, bool changed_from_outside) {
  Json::Value document;
  FUZZ_CHECK(fuzz::ParseJson(Render(device), document));
  if (changed_from_outside) return;
  CheckDocumentValues(document, forwarded, expected);
  FUZZ_CHECK(document.isObject() && document.size() == kDocumentMembers);
  FUZZ_CHECK(document["更新时间"].asString() == TimeText(kp36::testing::ManualClock::Now()));
  const Json::Value& alerts = document["AlertArray"];
  FUZZ_CHECK(alerts.isObject());
  unsigned booleans = 0;
  for (const Json::Value& entry : alerts) {
    FUZZ_CHECK(entry.isBool() || entry == Json::Value(1));
    booleans += entry.isBool();
  }
  FUZZ_CHECK(booleans == kAlertBooleans && alerts.size() <= kAlertBooleans + kAlertIntegersAtMost);
}

void CheckStamp(const KP36HW7260& device) {
  const TTime expected = get_ttime(kp36::testing::ManualClock::Now());
  FUZZ_CHECK(std::memcmp(device.record_.update_time, &expected, sizeof expected) == 0);
}

// The reference for the device's document: a device that looks every
// member up by name, given the record of every build of the device.
class ByNameTwin {
 public:
  ByNameTwin() { kp36::document::RebuildShortcutSeam::LookUpByNameOnly(device_); }

  /// When `device` has built its document since the last call: the same
  /// build here (from the record it built from, never changed by the
  /// building), and the same text.
  void Follow(KP36HW7260& device) {
    if (device.json_round_ == followed_) return;
    followed_ = device.json_round_;
    std::memcpy(device_.record_bytes(), device.record_bytes(), kRecordBytes);
    device_.rounds_done_.fetch_add(1);
    device_.GenJsonData();
    FUZZ_CHECK(kp36::FastJsonText(device.json_data_) == kp36::FastJsonText(device_.json_data_));
  }

  Json::Value& document() { return device_.json_data_; }

 private:
  KP36HW7260 device_;
  std::uint32_t followed_ = 0;
};

Json::Value& DocumentAddress(KP36HW7260& device) {
  fuzz::ExactBuffer out(sizeof(Json::Value*));
  int used = 0;
  FUZZ_CHECK(
      device.DeviceIoControl(803, nullptr, 0, out.data(), static_cast<int>(out.size()), used) == 0);
  Json::Value* document = nullptr;
  std::memcpy(&document, out.data(), sizeof document);
  return *document;
}

enum class Op {
  kRefresh,
  kServeOne,
  kServeAll,
  kPollRound,
  kDeliverPdu,
  kSetRegisters,
  kScramble,
  kCommand,
  kCache,
  kMode,
  kClock,
  kBuild,
  kRender,
  kOutsideChange,
  kLast = kOutsideChange,
};

void RunOp(Op op, KP36HW7260& device, bench::BenchHost& host, FuzzedUnit& unit, ByNameTwin& twin,
           FuzzedDataProvider& input, const StepObserver& observer,
           kp36::testing::RecordDecoder& expected, bool changed_from_outside) {
  switch (op) {
    case Op::kRefresh:
      FUZZ_CHECK(device.RefreshStatus() == 1 && device.step_ == kp36::kFirstReadStep);
      break;
    case Op::kServeOne:
      host.ServeOne(device);
      break;
    case Op::kServeAll:
      host.ServeAll(device, input.ConsumeIntegralInRange(1, 70));
      break;
    case Op::kPollRound:
      host.PollRound(device);
      break;
    case Op::kDeliverPdu:
      DeliverPdu(host, device, input);
      break;
    case Op::kSetRegisters:
      SetUnitRegisters(unit.unit, input);
      break;
    case Op::kScramble:
      ScrambleUnit(unit.unit, input.ConsumeIntegral<std::uint32_t>());
      break;
    case Op::kCommand:
      fuzz::RunFuzzedCommand(device, input);
      break;
    case Op::kCache:
      LoadCachedRecord(device, input);
      break;
    case Op::kMode:
      ChangeMode(device, input);
      break;
    case Op::kClock:
      kp36::testing::ManualClock::Advance(input.ConsumeIntegralInRange(0, 120));
      break;
    case Op::kBuild:
      device.GenJsonData();
      break;
    case Op::kRender: {
      Json::Value document;
      FUZZ_CHECK(fuzz::ParseJson(Render(device), document));
      if (!changed_from_outside) {
        CheckDocumentValues(document, observer.last_forwarded, expected);
      }
      break;
    }
    case Op::kOutsideChange: {
      Json::Value& document = DocumentAddress(device);  // may build first
      twin.Follow(device);
      const fuzz::OutsideChange change = fuzz::PickOutsideChange(input);
      fuzz::ApplyOutsideChange(change, document);
      fuzz::ApplyOutsideChange(change, twin.document());
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::SilenceConsole();
  kp36::testing::ManualClock::Set(kp36::testing::ManualClock::Start());
  FuzzedDataProvider input(data, size);

  auto unit = std::make_unique<FuzzedUnit>();
  unit->input = &input;
  kp36::link::InProcessLink link([&unit](const kp36::link::Pdu& request, kp36::link::Pdu& answer) {
    return unit->Answer(request, answer);
  });
  StepObserver observer;
  bench::BenchHost host(&observer, &link);
  host.controller()->pass_on_result = fuzz::kHostResult;
  KP36HW7260 device;
  host.Attach(device, kDataId, Json::Value(Json::objectValue));
  kp36::testing::RecordDecoder expected;
  ByNameTwin twin;
  bool changed_from_outside = false;

  for (int i = 0; i < kMaxSteps && input.remaining_bytes() > 0; ++i) {
    twin.Follow(device);  // a build of the step before
    const auto op = static_cast<Op>(input.ConsumeIntegralInRange(0, static_cast<int>(Op::kLast)));
    const std::uint32_t rounds_before = device.rounds_done_;
    observer.ClearStep();
    RunOp(op, device, host, *unit, twin, input, observer, expected, changed_from_outside);
    changed_from_outside = changed_from_outside || op == Op::kOutsideChange;

    FUZZ_CHECK(KnownStep(device.step_));
    const std::uint32_t rounds = device.rounds_done_ - rounds_before;
    FUZZ_CHECK(rounds <= 1);
    if (rounds == 0) {
      FUZZ_CHECK(observer.sent.empty() && observer.history.empty() && observer.alarms.empty());
      continue;
    }
    FUZZ_CHECK(observer.sent.size() == 1 && observer.sent[0].kind == kp36::kRecordId &&
               observer.sent[0].length == kRecordBytes);
    FUZZ_CHECK(observer.history.size() == 1 && observer.history[0] == kRecordBytes);
    if (op != Op::kCache) CheckReadsOfRound(observer.reads_at_hand_over);
    CheckAlarms(observer.alarms, device.b_mode_);
    CheckStamp(device);
    // Asked for at once, or left for a later step: the first build after a
    // round may come at any point of the next one.
    if (input.ConsumeBool()) {
      CheckDocument(device, observer.last_forwarded, expected, changed_from_outside);
    }
  }
  Json::Value document;
  FUZZ_CHECK(fuzz::ParseJson(Render(device), document));
  if (!changed_from_outside) CheckDocumentValues(document, observer.last_forwarded, expected);
  twin.Follow(device);
  return 0;
}
