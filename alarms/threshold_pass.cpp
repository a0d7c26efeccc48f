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

constexpr std::size_t kMeasuredBytes = kStatusSectionOffset - kFirstBlockOffset;

/// A feeder's label as the emitters take it: side letter, two digits.
struct FeederLabel {
  char text[4];
};

constexpr FeederLabel LabelOf(int triple, int place) {
  const int number = kp36::TripleFeederNumber(triple, place);
  return {{kp36::TripleSide(triple) == kp36::Side::A ? 'A' : 'B',
           static_cast<char>('0' + number / 10), static_cast<char>('0' + number % 10), '\0'}};
}

using TripleLabels = std::array<std::array<FeederLabel, 3>, kp36::kFeederTriples>;

constexpr TripleLabels MakeTripleLabels() {
  TripleLabels labels{};
  for (int triple = 0; triple < kp36::kFeederTriples; ++triple) {
    for (int place = 0; place < 3; ++place) {
      labels[static_cast<std::size_t>(triple)][static_cast<std::size_t>(place)] =
          LabelOf(triple, place);
    }
  }
  return labels;
}

// The labels of every triple, fixed by the feeder map: not composed per round.
constexpr TripleLabels kTripleLabels = MakeTripleLabels();
static_assert(kTripleLabels[0][0].text[0] == 'A' && kTripleLabels[0][0].text[2] == '1');
static_assert(kTripleLabels[4][2].text[0] == 'B' && kTripleLabels[4][2].text[2] == '3');
static_assert(kTripleLabels[47][2].text[1] == '7' && kTripleLabels[47][2].text[2] == '2');

/// Walks the incoming lines and the feeder triples, up to the status
/// section. The emitters get one local copy of the measured blocks, never
/// the record itself.
void WalkMeasuredBlocks(KP36HW7260& device) {
  std::array<char, kMeasuredBytes> blocks;
  std::memcpy(blocks.data(), device.record_bytes() + kFirstBlockOffset, kMeasuredBytes);
  char* block = blocks.data();
  for (const char* line : {"A", "B"}) {
    device._kp36hw7260_Inline_alert(block, "", 0, line);
    block += kLineBytes;  // the fixed block size, whatever the emitter returns
  }
  for (const auto& labels : kTripleLabels) {
    device._kp36hw7260_Feeder_alert(block, "", 0, labels[0].text, labels[1].text, labels[2].text);
    block += kp36::kTripleBytes;
  }
}

// The catalogue's names as the alarm report takes them, made once.
const std::array<std::string, kp36::kStatusAlarms.size()>& CatalogueNames() {
  static const auto names = [] {
    std::array<std::string, kp36::kStatusAlarms.size()> made;
    for (std::size_t i = 0; i < made.size(); ++i) made[i] = kp36::kStatusAlarms[i].name;
    return made;
  }();
  return names;
}

void ReportStatusCatalogue(KP36HW7260& device) {
  const auto& names = CatalogueNames();
  for (std::size_t i = 0; i < kp36::kStatusAlarms.size(); ++i) {
    device.ReportAlarm(names[i], kp36::kStatusAlarms[i].Active(device.record_bytes()));
  }
}

}  // namespace

void KP36HW7260::RunCheckThreshold() {
  if (b_mode_ != kp36::alarms::kReportingMode) return;
  WalkMeasuredBlocks(*this);
  ReportStatusCatalogue(*this);
}
