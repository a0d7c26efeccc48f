/*
 * Turns snapshots of one or more units into Prometheus text in two stages. CabinetMetrics renders
 * the values of a round and hands back the byte offset at which each metric family begins;
 * Exposition renders the link counters when called and splices in the value text that a round
 * already holds, if that round is fresh. Writer produces the text and the offsets, and Merge uses
 * the offsets to interleave the units family by family, because a family may appear only once in
 * an exposition. Labels that do not change are rendered once and handed around as string views.
 */
#include "tools/serve/metrics.h"

#include <charconv>
#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

namespace kp36ctl::serve {
namespace {

namespace formats = kp36::formats;

/// From a register value to the base unit: raw * multiply / divide, so that
/// a ratio such as 580 / 10000 comes out as the nearest double to 0.058.
struct Scale {
  double multiply;
  double divide;
  // Multiplying first keeps the integer product exact, so that only the division rounds. A factor
  // of 0.0001 would be inexact itself and round a second time.
  double Of(double raw) const { return raw * multiply / divide; }
};
// Register scales of the document (1/100 for line values) times the unit:
// kW, kvar, kVA to W, var, VA; kWh to J; percent to a ratio.
constexpr Scale kHundredths{1, 100};
// 1/100 kW is 10 W: a raw 1234 stands for 12.34 kW and gives 12340.
constexpr Scale kKiloHundredths{10, 1};
// 1/100 kWh is 36000 J, since 1 kWh is 3600000 J: a raw 5 gives 180000.
constexpr Scale kKilowattHourHundredths{36000, 1};
// Divides by 100 for the register scale and by 100 again for the percent: a raw 9850 is 98.50 %
// and gives 0.985.
constexpr Scale kPercentHundredths{1, 10000};
constexpr Scale kTenths{1, 10};
// For registers in tenths of a percent: a raw 455 is 45.5 % and gives 0.455.
constexpr Scale kPercentTenths{1, 1000};

/// Appends the shortest text that reads back as `value`.
void AppendNumber(std::string& out, double value) {
  // The shortest form of a double takes at most 24 characters, so the conversion cannot run out of
  // room and its error code needs no check. No terminating zero is written; result.ptr marks the
  // end.
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

std::string Number(double value) {
  std::string text;
  AppendNumber(text, value);
  return text;
}

/// Writes the exposition into one buffer, reserved up front for the whole
/// text, without a temporary string per sample.
class Writer {
 public:
  /// Every sample carries `prefix` (a rendered label, a="x") first.
  explicit Writer(std::size_t reserve = 0, std::string prefix = "") : prefix_(std::move(prefix)) {
    out_.reserve(reserve);
  }

  // Starts a family; the samples that follow belong to it until the next call. Only the pointer to
  // `name` is kept, so the string must outlive those samples. `help` is written as it is and must
  // therefore hold no line break.
  void Family(const char* name, const char* type, const char* help) {
    name_ = name;
    // Taken before # HELP is written, so that the offset covers the two header lines as well;
    // Merge relies on that.
    starts_.push_back(out_.size());
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  /// A sample of the current family; `labels` already rendered (a="x",b="y").
  void Sample(std::string_view labels, double value, const char* suffix = "") {
    Write(suffix, labels, {}, value);
  }
  /// A sample whose labels are two rendered parts.
  void Sample(std::string_view first, std::string_view second, double value) {
    Write("", first, second, value);
  }
  // Hands out the buffer itself, so that callers can append finished text or move the result out
  // without a copy.
  std::string& text() { return out_; }
  std::vector<std::size_t>& starts() { return starts_; }

 private:
  // name{prefix,first,second} value: the parts that are not empty, in that order.
  void Write(const char* suffix, std::string_view first, std::string_view second, double value) {
    out_ += name_;
    out_ += suffix;
    bool open = false;
    // With the prefix cabinet="x" and the parts line="A" and phase="B" this gives
    // {cabinet="x",line="A",phase="B"}. When all three are empty no brace is written, and the
    // sample is just a name and a value.
    for (const std::string_view part : {std::string_view(prefix_), first, second}) {
      if (part.empty()) continue;
      out_ += open ? ',' : '{';
      out_ += part;
      open = true;
    }
    if (open) out_ += '}';
    End(value);
  }
  void End(double value) {
    out_ += ' ';
    AppendNumber(out_, value);
    out_ += '\n';
  }

  const std::string prefix_;
  const char* name_ = "";
  std::string out_;
  std::vector<std::size_t> starts_;  // where each family begins
};

// The families of several units in one exposition: each family's # HELP and
// # TYPE once, then the samples of every unit. The texts come from the same
// writer code, so their families are the same and in the same order.
struct Families {
  // Both pointers only borrow: the text and its offsets must stay in place until Merge is done,
  // and the offsets must belong to that very text.
  const std::string* text;
  const std::vector<std::size_t>* starts;
};

// Appends to `out` without clearing it. The outer loop runs over families and the inner one over
// units, so the samples of one family stay together whichever unit they come from.
void Merge(const std::vector<Families>& units, std::string& out) {
  if (units.empty()) return;
  if (units.size() == 1) {
    out += *units.front().text;  // one unit: nothing to interleave
    return;
  }
  const std::size_t count = units.front().starts->size();
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t u = 0; u < units.size(); ++u) {
      const std::string& text = *units[u].text;
      const std::vector<std::size_t>& starts = *units[u].starts;
      // Index i names the same family in two texts only if both have the same number of families.
      // A unit that differs from the first in this is left out, as its samples would land under
      // the wrong header.
      if (starts.size() != count) continue;
      const std::size_t begin = starts[i];
      // The last family has no successor to end it, so it runs to the end of the text.
      const std::size_t end = i + 1 < count ? starts[i + 1] : text.size();
      // The first line break ends # HELP and the second ends # TYPE; the byte after that is the
      // first sample. For a family without samples this equals `end`, and nothing is appended.
      std::size_t samples = text.find('\n', text.find('\n', begin) + 1) + 1;  // past # TYPE
      // The first unit keeps its header lines, and the others add samples only.
      if (u == 0) samples = begin;
      out.append(text, samples, end - samples);
    }
  }
}

// Only the value is escaped; the name goes in as it is and must be a valid label name already.
std::string Label(const char* name, const std::string& value) {
  return std::string(name) + "=\"" + LabelValue(value) + "\"";
}

/// What the value families of a round take, with room to spare: the
/// buffer is reserved once.
constexpr std::size_t kCabinetMetricsBytes = 160 * 1024;
/// The link's families, before a round's values.
constexpr std::size_t kLinkFamiliesBytes = 8 * 1024;

// --- incoming lines ------------------------------------------------------------

constexpr const char* kPhases[] = {"A", "B", "C", "total"};
constexpr const char* kPairs[] = {"AB", "BC", "CA"};

// FixedLabels::states is filled in this order, and the loops below use one index for both, so a
// state and its label cannot drift apart.
constexpr kp36::State kStates[] = {kp36::State::kNormal, kp36::State::kAlarm, kp36::State::kIdle,
                                   kp36::State::kOpen, kp36::State::kInvalid};

/// The labels that are the same in every round, rendered once per process.
struct FixedLabels {
  FixedLabels() {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      lines[i] = Label("line", std::string(1, static_cast<char>('A' + i)));
    }
    for (std::size_t i = 0; i < phases.size(); ++i) phases[i] = Label("phase", kPhases[i]);
    for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i] = Label("phase", kPairs[i]);
    for (std::size_t i = 0; i < feeders.size(); ++i) {
      // Side A fills the first half and side B the second. With 72 feeders a side, index 73 is on
      // side B with number 73 % 72 + 1 = 2, so it holds B02. FeederLabel does the reverse.
      const std::size_t per_side = kp36::kFeedersPerSide;
      const kp36::Side side = i < per_side ? kp36::Side::A : kp36::Side::B;
      feeders[i] = Label("feeder", kp36::FeederName(side, static_cast<int>(i % per_side) + 1));
    }
    for (std::size_t i = 0; i < states.size(); ++i)
      states[i] = Label("state", StateName(kStates[i]));
    for (std::size_t i = 0; i < signals.size(); ++i) {
      signals[i] = Label("signal", kp36::kStateWords[i].name);
    }
  }

  std::array<std::string, 2> lines;  // line="A", line="B"
  std::array<std::string, std::size(kPhases)> phases;
  std::array<std::string, std::size(kPairs)> pairs;
  std::array<std::string, kp36::kFeeders> feeders;  // A01-A72, B01-B72
  std::array<std::string, std::size(kStates)> states;
  std::array<std::string, kp36::kStateWords.size()> signals;
};

const FixedLabels& Fixed() {
  // Built on the first call, which the language makes safe when several threads arrive together,
  // and only read afterwards. Views into these strings therefore stay valid from one request to
  // the next.
  static const FixedLabels labels;
  return labels;
}

/// The label of a feeder: the fixed one for A01-B72 as the cabinet holds
/// them, formatted for any other.
std::string_view FeederLabel(const kp36::FeederReading& feeder, std::string& other) {
  const int first = feeder.side == kp36::Side::A ? 0 : kp36::kFeedersPerSide;
  // The range check has to come before the lookup, as the number is used as an index: B05 becomes
  // 72 + 5 - 1 = 76.
  if (feeder.number >= 1 && feeder.number <= kp36::kFeedersPerSide &&
      (feeder.side == kp36::Side::A || feeder.side == kp36::Side::B)) {
    return Fixed().feeders[static_cast<std::size_t>(first + feeder.number - 1)];
  }
  // The view returned points into the caller's buffer, so it holds only until that buffer is used
  // for another label.
  other = Label("feeder", feeder.name());
  return other;
}

/// A run of line values (indexes of formats::kInline) that form one family.
struct LineFamily {
  const char* name;
  const char* help;
  // Position of the run in LineReading::raw: the current family with first 7 and count 3 reads
  // raw[7], raw[8] and raw[9] for phases A, B and C.
  int first;
  int count;
  // Needs at least `count` entries. A run of three takes A, B and C from kPhases and does not
  // reach "total", which appears only with a count of four.
  const char* const* phases;  // labels of the run, null for a single value
  Scale scale;
};

// clang-format off
constexpr LineFamily kLineFamilies[] = {
    {"kp36_line_frequency_hertz", "Frequency of the incoming line.", 0, 1, nullptr, kHundredths},
    {"kp36_line_voltage_volts", "Phase-to-neutral voltage of the incoming line.", 1, 3, kPhases, kHundredths},
    {"kp36_line_interphase_voltage_volts", "Phase-to-phase voltage of the incoming line.", 4, 3, kPairs, kHundredths},
    {"kp36_line_current_amperes", "Phase current of the incoming line.", 7, 3, kPhases, kHundredths},
    {"kp36_line_active_power_watts", "Active power of the incoming line, per phase and in total.", 10, 4, kPhases, kKiloHundredths},
    {"kp36_line_reactive_power_vars", "Reactive power of the incoming line, per phase and in total.", 14, 4, kPhases, kKiloHundredths},
    {"kp36_line_power_factor_ratio", "Power factor of the incoming line, per phase and in total.", 18, 4, kPhases, kPercentHundredths},
    {"kp36_line_active_energy_joules", "Active energy meter reading of the incoming line.", 22, 4, kPhases, kKilowattHourHundredths},
    {"kp36_line_voltage_harmonic_ratio", "Voltage harmonic content of the incoming line.", 26, 3, kPhases, kPercentHundredths},
    {"kp36_line_current_harmonic_ratio", "Current harmonic content of the incoming line.", 29, 3, kPhases, kPercentHundredths},
    {"kp36_line_load_ratio", "Current load ratio of the incoming line.", 32, 3, kPhases, kPercentHundredths},
};
// clang-format on

constexpr bool LineFamiliesCoverTheBlock() {
  // Each run must start where the previous one ended: 0 + 1 = 1, 1 + 3 = 4, and so on up to 32 + 3
  // = 35. A gap, an overlap or a changed order then stops the build. Names and scales are not
  // checked by this.
  int next = 0;
  for (const LineFamily& family : kLineFamilies) {
    if (family.first != next) return false;
    next += family.count;
  }
  return next == static_cast<int>(formats::kInline.size());
}
static_assert(LineFamiliesCoverTheBlock());

/// The label of a line: the fixed one for A and B, formatted for any other.
std::string_view LineLabel(const kp36::LineReading& line, std::string& other) {
  if (line.letter == 'A' || line.letter == 'B') {
    return Fixed().lines[static_cast<std::size_t>(line.letter - 'A')];
  }
  other = Label("line", std::string(1, line.letter));
  return other;
}

/// The phase label of entry `i` of a family's run.
std::string_view PhaseLabel(const char* const* phases, int i, std::string& other) {
  // Compares addresses, not contents: the table has to point at kPhases or kPairs themselves to
  // get the ready labels. Another array still works but is formatted on each call.
  if (phases == kPhases) return Fixed().phases[static_cast<std::size_t>(i)];
  if (phases == kPairs) return Fixed().pairs[static_cast<std::size_t>(i)];
  other = Label("phase", phases[i]);
  return other;
}

void LineValues(Writer& out, const Cabinet& cabinet) {
  // Two buffers, because the line label and the phase label are both in use in one Sample call; a
  // shared one would let the second overwrite the first.
  std::string line_other;
  std::string phase_other;
  for (const LineFamily& family : kLineFamilies) {
    out.Family(family.name, "gauge", family.help);
    for (const kp36::LineReading& line : cabinet.lines) {
      const std::string_view line_label = LineLabel(line, line_other);
      for (int i = 0; i < family.count; ++i) {
        const double value = family.scale.Of(line.raw[static_cast<std::size_t>(family.first + i)]);
        if (family.phases != nullptr) {
          out.Sample(line_label, PhaseLabel(family.phases, i, phase_other), value);
        } else {
          out.Sample(line_label, value);
        }
      }
    }
  }
  out.Family("kp36_line_apparent_power_volt_amperes", "gauge",
             "Apparent power of the incoming line, per phase and in total.");
  for (const kp36::LineReading& line : cabinet.lines) {
    const std::string_view line_label = LineLabel(line, line_other);
    // extra_raw holds the apparent power of A, B, C and the total in entries 0 to 3; entries 4 and
    // 5 are read further down for the neutral.
    for (std::size_t i = 0; i < 4; ++i) {
      out.Sample(line_label, Fixed().phases[i], kKiloHundredths.Of(line.extra_raw[i]));
    }
  }
  // Writes a family with one sample per line; `value` picks the register and applies its scale.
  // The unbalance values are in tenths of a percent, unlike the hundredths of the other line
  // ratios.
  const auto single = [&](const char* name, const char* help, auto value) {
    out.Family(name, "gauge", help);
    for (const kp36::LineReading& line : cabinet.lines) {
      out.Sample(LineLabel(line, line_other), value(line));
    }
  };
  single("kp36_line_neutral_to_ground_voltage_volts",
         "Zero-to-ground voltage of the incoming line.",
         [](const kp36::LineReading& l) { return kHundredths.Of(l.extra_raw[4]); });
  single("kp36_line_neutral_current_amperes", "Neutral current of the incoming line.",
         [](const kp36::LineReading& l) { return kHundredths.Of(l.extra_raw[5]); });
  single("kp36_line_voltage_unbalance_ratio", "Voltage unbalance of the incoming line.",
         [](const kp36::LineReading& l) { return kPercentTenths.Of(l.voltage_unbalance); });
  single("kp36_line_current_unbalance_ratio", "Current unbalance of the incoming line.",
         [](const kp36::LineReading& l) { return kPercentTenths.Of(l.current_unbalance); });
}

// --- feeders ---------------------------------------------------------------------

struct FeederFamily {
  const char* name;
  const char* help;
  Scale scale;  // with the divisor of formats::kFeederQuantities
};
constexpr FeederFamily kFeederFamilies[] = {
    {"kp36_feeder_voltage_volts", "Voltage of the feeder.", {1, 100}},
    {"kp36_feeder_current_amperes", "Current of the feeder.", {1, 100}},
    {"kp36_feeder_power_factor_ratio", "Power factor of the feeder.", {1, 10000}},
    {"kp36_feeder_active_power_watts", "Active power of the feeder.", {1, 1}},  // 1/1000 kW
    {"kp36_feeder_active_energy_joules",
     "Active energy meter reading of the feeder.",
     {360000, 1}},  // 1/10 kWh
    {"kp36_feeder_load_ratio", "Current load ratio of the feeder.", {1, 10000}},
};
// Guards the count only. The order matters as well, because the index of a family is also the
// index into FeederReading::raw.
static_assert(std::size(kFeederFamilies) == formats::kFeederQuantities.size());

void FeederValues(Writer& out, const Cabinet& cabinet) {
  std::string other;
  for (std::size_t q = 0; q < std::size(kFeederFamilies); ++q) {
    out.Family(kFeederFamilies[q].name, "gauge", kFeederFamilies[q].help);
    for (const kp36::FeederReading& feeder : cabinet.feeders) {
      out.Sample(FeederLabel(feeder, other), kFeederFamilies[q].scale.Of(feeder.raw[q]));
    }
  }
  out.Family("kp36_feeder_switch_state", "gauge",
             "Switch state word of the feeder: 1 for the state it shows (normal is closed).");
  for (const kp36::FeederReading& feeder : cabinet.feeders) {
    const std::string_view name = FeederLabel(feeder, other);
    for (std::size_t s = 0; s < std::size(kStates); ++s) {
      // One sample per possible state, so a change shows as one series falling to 0 and another
      // rising to 1. A value outside kStates would leave them all at 0.
      out.Sample(name, Fixed().states[s], feeder.switch_state == kStates[s] ? 1 : 0);
    }
  }
  out.Family("kp36_feeder_flag", "gauge",
             "Alarm flag of the feeder: switch alarm, over-current level 1 and 2, switch open.");
  for (const kp36::FeederReading& feeder : cabinet.feeders) {
    const std::string_view name = FeederLabel(feeder, other);
    out.Sample(name, "flag=\"switch_alarm\"", feeder.switch_alarm);
    out.Sample(name, "flag=\"overcurrent1\"", feeder.overcurrent1);
    out.Sample(name, "flag=\"overcurrent2\"", feeder.overcurrent2);
    out.Sample(name, "flag=\"switch_open\"", feeder.switch_open);
  }
}

/// The labels of a round's alarm reports: the same identifiers and names
/// round after round, so those of the last round this thread rendered are
/// kept and only a report that differs is formatted again.
std::string_view AlarmLabels(std::size_t position, const bench::AlarmReport& alarm) {
  struct Rendered {
    std::string id;
    std::string name;
    std::string labels;
  };
  // One cache per thread needs no lock. It grows to the longest alarm list the thread has seen and
  // does not shrink. The view returned may be invalidated by the next call, which can resize the
  // vector, so it has to be used before that.
  thread_local std::vector<Rendered> rendered;
  if (position >= rendered.size()) rendered.resize(position + 1);
  Rendered& known = rendered[position];
  // Empty labels mark a slot that was never filled: a filled one holds at least id="",name="",
  // even when both texts are empty.
  if (known.labels.empty() || known.id != alarm.id || known.name != alarm.name) {
    known = {alarm.id, alarm.name, Label("id", alarm.id) + "," + Label("name", alarm.name)};
  }
  return known.labels;
}

// --- cabinet-wide states and alarms -----------------------------------------------

void CabinetStates(Writer& out, const Cabinet& cabinet) {
  out.Family("kp36_status_word_state", "gauge",
             "State words of the main switches, surge protectors and system alarm: 1 for the "
             "state shown.");
  // The position of a word is also its position in kp36::kStateWords, from which the signal labels
  // are made, so both must keep the same order and length.
  for (std::size_t i = 0; i < cabinet.state_words.size(); ++i) {
    for (std::size_t s = 0; s < std::size(kStates); ++s) {
      out.Sample(Fixed().signals[i], Fixed().states[s],
                 cabinet.state_words[i] == kStates[s] ? 1 : 0);
    }
  }
  out.Family("kp36_ambient_temperature_celsius", "gauge", "Ambient temperature in the cabinet.");
  out.Sample("", kTenths.Of(cabinet.temperature));
  out.Family("kp36_ambient_relative_humidity_ratio", "gauge", "Ambient relative humidity.");
  out.Sample("", kPercentTenths.Of(cabinet.humidity));
  out.Family("kp36_alarm_active", "gauge",
             "The unit's status-word alarms as reported in the round: 1 while active.");
  // A round without alarm reports leaves the family with its two header lines and no sample.
  for (std::size_t i = 0; i < cabinet.alarms.size(); ++i) {
    out.Sample(AlarmLabels(i, cabinet.alarms[i]), cabinet.alarms[i].active ? 1 : 0);
  }
}

// --- the link ----------------------------------------------------------------------

void LinkFamilies(Writer& out, const Snapshot& snapshot) {
  const LinkCounters& link = snapshot.link;
  out.Family("kp36_link_info", "gauge", "The Modbus line polled, as a label.");
  out.Sample(Label("connection", snapshot.connection), 1);
  out.Family("kp36_rounds_total", "counter", "Polling rounds by result.");
  out.Sample("result=\"completed\"", static_cast<double>(link.completed));
  out.Sample("result=\"abandoned\"", static_cast<double>(link.abandoned));
  out.Family("kp36_round_duration_seconds", "histogram",
             "Duration of the polling rounds, completed and abandoned.");
  // The counters hold each bucket on its own, while a Prometheus histogram wants every bucket to
  // include the smaller ones: counts of 2, 3 and 1 are written as 2, 5 and 6.
  long cumulative = 0;
  for (std::size_t i = 0; i < kDurationBuckets.size(); ++i) {
    cumulative += link.duration_buckets[i];
    out.Sample(Label("le", Number(kDurationBuckets[i])), static_cast<double>(cumulative),
               "_bucket");
  }
  // Uses the total instead of the running sum, so rounds longer than the last bound are included
  // and the value equals _count, as the format requires.
  out.Sample("le=\"+Inf\"", static_cast<double>(link.durations), "_bucket");
  out.Sample("", link.duration_sum, "_sum");
  out.Sample("", static_cast<double>(link.durations), "_count");
  out.Family("kp36_line_errors_total", "counter",
             "Line errors by kind: no answer in time, damaged frame or failed line, answer "
             "refused by the transport (exception, wrong length), line that would not open.");
  for (std::size_t i = 0; i < kErrorKindNames.size(); ++i) {
    out.Sample(Label("kind", kErrorKindNames[i]), static_cast<double>(link.errors[i]));
  }
  out.Family("kp36_line_retries_total", "counter",
             "Requests sent again by why: a read with no answer in time or a damaged one, once "
             "the line was back in step; a request the unit refused as busy (exception 6 or 5).");
  for (std::size_t i = 0; i < kRetryKindNames.size(); ++i) {
    out.Sample(Label("kind", kRetryKindNames[i]), static_cast<double>(link.retries[i]));
  }
  out.Family("kp36_link_reopens_total", "counter", "Times the line was closed and opened again.");
  out.Sample("", static_cast<double>(link.reopens));
  out.Family("kp36_last_completed_round_timestamp_seconds", "gauge",
             "Wall-clock time of the last completed round, in seconds since the epoch; 0 before "
             "the first.");
  // There is no round to read before the first one completes, so the pointer is tested first.
  out.Sample("", snapshot.round ? snapshot.round->completed_unix : 0);
  out.Family("kp36_data_age_seconds", "gauge",
             "Seconds since the last completed round; before the first, since serve started.");
  out.Sample("", snapshot.AgeOrUptime());
  out.Family("kp36_data_stale", "gauge",
             "1 before the first completed round and once the last is 61 s old or older: values "
             "are withheld.");
  // The same Fresh() test decides in Exposition whether the values are included, so a 1 here goes
  // with their absence from the same text.
  out.Sample("", snapshot.Fresh() ? 0 : 1);
  out.Family("kp36_data_state", "gauge",
             "What the shown data are worth: 1 for the state they are in (no_data, fresh, "
             "trouble, stale).");
  const DataState state = snapshot.State();
  for (std::size_t i = 0; i < kDataStateNames.size(); ++i) {
    // The enumerator's numeric value serves as index into kDataStateNames, so the two must keep
    // the same order.
    out.Sample(Label("state", kDataStateNames[i]), static_cast<std::size_t>(state) == i ? 1 : 0);
  }
}

// What belongs to the process, not to a unit.
void ProcessFamilies(Writer& out, const Snapshot& snapshot) {
  out.Family("kp36_build_info", "gauge", "The version and revision of kp36ctl, as labels.");
  out.Sample(
      Label("version", snapshot.build.version) + "," + Label("revision", snapshot.build.revision),
      1);
}

std::string CabinetLabel(const std::string& name) {
  // An empty name gives an empty prefix, which Writer skips, so an unnamed unit has no cabinet
  // label at all. With several units this label is what keeps otherwise equal series apart.
  return name.empty() ? "" : Label("cabinet", name);
}

}  // namespace

std::string LabelValue(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Invalid UTF-8 is dealt with before escaping. The three characters escaped are those that would
  // end the quoted value or the line: a"b becomes a\"b, and a line break becomes a backslash and
  // an n.
  for (const char c : ValidUtf8(text)) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string CabinetMetrics(const Cabinet& cabinet, const std::string& name,
                           std::vector<std::size_t>* families) {
  const std::string cabinet_label = CabinetLabel(name);
  // Each sample carries the label: room for it on every line.
  Writer out(kCabinetMetricsBytes * (cabinet_label.empty() ? 1 : 2), cabinet_label);
  LineValues(out, cabinet);
  FeederValues(out, cabinet);
  CabinetStates(out, cabinet);
  // The offsets count bytes of the text returned below, so the two must be stored and passed on
  // together. Null means the caller does not want them.
  if (families != nullptr) *families = std::move(out.starts());
  return std::move(out.text());
}

std::string Exposition(const Snapshot& snapshot) { return Exposition(std::vector{snapshot}); }

std::string Exposition(const std::vector<Snapshot>& units) {
  if (units.empty()) return "";
  std::vector<Writer> links;
  // Needed for correctness, not just speed: link_families keeps pointers into these writers, and a
  // vector that grew would move them and leave the pointers dangling.
  links.reserve(units.size());
  std::vector<Families> link_families;
  std::vector<Families> value_families;
  std::size_t values = 0;
  for (const Snapshot& unit : units) {
    Writer& out = links.emplace_back(kLinkFamiliesBytes, CabinetLabel(unit.name));
    LinkFamilies(out, unit);
    link_families.push_back({&out.text(), &out.starts()});
    // A unit that is not fresh still reports its link families and only loses its values. The
    // round is used without a null test, so Fresh() may be true only when there is one.
    if (unit.Fresh()) {
      value_families.push_back({&unit.round->metrics_values, &unit.round->metrics_families});
      values += unit.round->metrics_values.size();
    }
  }
  // This writer has no prefix, so what describes the process carries no cabinet label. The labels
  // of the units are already inside the merged texts.
  Writer out(kLinkFamiliesBytes * units.size() + values);
  Merge(link_families, out.text());
  // Written once, from the first unit, because repeating it for each unit would give the same
  // series twice.
  ProcessFamilies(out, units.front());
  // Appended as finished text. It has to end with a line break, as the first value family follows
  // directly.
  out.text() += ProcessMetrics();
  // The headers come from the first fresh unit, which need not be the first unit. When none is
  // fresh the list is empty and nothing is appended.
  Merge(value_families, out.text());
  return std::move(out.text());
}

}  // namespace kp36ctl::serve
