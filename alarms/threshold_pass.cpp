// The threshold check pass of a completed round. In the reporting mode it
// walks the record in record order, measured blocks first (they raise
// nothing), then reports every entry of the status-word catalogue. Because
// the round starts the sequence at 1 and nothing before the catalogue takes
// a number, catalogue entry k always carries the identifier ending in k.
#include <array>
#include <cstddef>
#include <cstring>
#include <string>

#include "alarms/alarm_report.h"
#include "device/kp36hw7260.h"
#include "unit/feeder_map.h"
#include "unit/kp36hw7260_data.h"
#include "unit/status_catalogue.h"

namespace {

constexpr std::size_t kFirstBlockOffset = offsetof(KP36HW7260_Data_t, line_a);
constexpr std::size_t kLineBytes = sizeof(KP36HW7260_Data_t::line_a);
constexpr std::size_t kStatusSectionOffset =
    kFirstBlockOffset + 2 * kLineBytes + kp36::kFeederTriples * kp36::kTripleBytes;

static_assert(kFirstBlockOffset == 4);
static_assert(kLineBytes == 140);
static_assert(offsetof(KP36HW7260_Data_t, line_b) == kFirstBlockOffset + kLineBytes);
static_assert(offsetof(KP36HW7260_Data_t, feeder_groups) == kFirstBlockOffset + 2 * kLineBytes);
static_assert(kStatusSectionOffset == offsetof(KP36HW7260_Data_t, line_extra));

/// A local copy of `Size` record bytes at `offset`: the emitters get copies,
/// never the record itself.
template <std::size_t Size>
std::array<char, Size> CopyBlock(const unsigned char* record, std::size_t offset) {
  std::array<char, Size> block;
  std::memcpy(block.data(), record + offset, Size);
  return block;
}

/// Walks the incoming lines and the feeder triples, up to the status section.
void WalkMeasuredBlocks(KP36HW7260& device) {
  const unsigned char* record = device.record_bytes();
  std::size_t offset = kFirstBlockOffset;
  for (const char* line : {"A", "B"}) {
    auto block = CopyBlock<kLineBytes>(record, offset);
    device._kp36hw7260_Inline_alert(block.data(), "", 0, line);
    offset += kLineBytes;  // the fixed block size, whatever the emitter returns
  }
  for (int triple = 0; triple < kp36::kFeederTriples; ++triple) {
    auto block = CopyBlock<kp36::kTripleBytes>(record, offset);
    const kp36::Side side = kp36::TripleSide(triple);
    const std::string f0 = kp36::FeederName(side, kp36::TripleFeederNumber(triple, 0));
    const std::string f1 = kp36::FeederName(side, kp36::TripleFeederNumber(triple, 1));
    const std::string f2 = kp36::FeederName(side, kp36::TripleFeederNumber(triple, 2));
    device._kp36hw7260_Feeder_alert(block.data(), "", 0, f0.c_str(), f1.c_str(), f2.c_str());
    offset += kp36::kTripleBytes;
  }
}

void ReportStatusCatalogue(KP36HW7260& device) {
  for (const kp36::StatusAlarm& alarm : kp36::kStatusAlarms) {
    device.ReportAlarm(alarm.name, alarm.Active(device.record_bytes()));
  }
}

}  // namespace

void KP36HW7260::RunCheckThreshold() {
  if (b_mode_ != kp36::alarms::kReportingMode) return;
  WalkMeasuredBlocks(*this);
  ReportStatusCatalogue(*this);
}
