/*
 * Renders snapshots of one or more units as Prometheus text. CabinetMetrics writes the values of
 * one round and hands back where each family begins; Exposition writes the link families anew,
 * takes the values from the rounds that are still fresh, and has MergeFamilies interleave the
 * units so that a family's header stands once above the samples of them all. That merge needs the
 * same families in the same order from each unit, which is why a family's header is written even
 * when it has no samples. Tables of families drive the output, and static assertions check them
 * against the name tables of the format.
 */
#include "tools/serve/metrics.h"

#include <charconv>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace kp36ctl::serve {
namespace {

namespace formats = kp36::formats;

/// From a register value to the base unit: raw * multiply / divide, where
/// divide is the unit's divisor of the quantity (times 100 for a percent),
/// so that a ratio such as 580 / 10000 comes out as the nearest double to 0.058.
struct Scale {
  double multiply;
  double divide;
  // Multiplies before it divides: for a whole raw value whose product stays below 2^53 the product
  // is exact and only the division rounds. A factor worked out beforehand, such as 1/10000, would
  // be rounded once itself and the result once more.
  double Of(double raw) const { return raw * multiply / divide; }
};
// What a scaled register value is in, to the base unit.
enum class Unit { kSame, kKilo, kKilowattHour, kPercent };
// With a divisor of 10, a raw 125 stands for 12.5: kSame gives 12.5, kKilo 125 * 1000 / 10 =
// 12500, kKilowattHour 125 * 3.6e6 / 10 = 45000000, and kPercent 125 / 1000 = 0.125.
constexpr Scale ScaleOf(int divisor, Unit unit) {
  switch (unit) {
    case Unit::kKilo:  // kW, kvar, kVA to W, var, VA
      return {1000, static_cast<double>(divisor)};
    case Unit::kKilowattHour:  // to J
      return {3.6e6, static_cast<double>(divisor)};
    case Unit::kPercent:  // to a ratio
      return {1, 100.0 * divisor};
    case Unit::kSame:
      break;
  }
  return {1, static_cast<double>(divisor)};
}

// The form set at start; read by the polling thread only after it is set.
MetricsForm form_of_process = MetricsForm::kCompact;

/// Appends the shortest text that reads back as `value`.
void AppendNumber(std::string& out, double value) {
  // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308, so
  // the buffer cannot run out and the error code is not looked at. The text does not depend on the
  // locale: the decimal sign stays a point.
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

  void Family(const char* name, const char* type, const char* help) {
    // Keeps the pointer, not a copy, so the name must outlive the samples that follow; callers
    // pass literals or entries of constant tables.
    name_ = name;
    // Taken before the header is written, so a family's span runs from its # HELP line to the
    // start of the next family. MergeFamilies counts on exactly two header lines, then the
    // samples.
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
  // Open to writing, so that Exposition can append text rendered elsewhere. What is appended this
  // way leaves no entry in starts_.
  std::string& text() { return out_; }
  std::vector<std::size_t>& starts() { return starts_; }

 private:
  // name{prefix,first,second} value: the parts that are not empty, in that order.
  void Write(const char* suffix, std::string_view first, std::string_view second, double value) {
    out_ += name_;
    out_ += suffix;
    bool open = false;
    // With the prefix cabinet="x" and the parts line="A" and phase="B" this gives
    // name{cabinet="x",line="A",phase="B"}. The first part that is not empty opens the brace,
    // later ones put a comma; with no part at all there are no braces.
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

// A family's # HELP line, which names it.
std::string_view FamilyHeader(const RenderedFamilies& unit, std::size_t i) {
  const std::size_t begin = (*unit.starts)[i];
  // Stops at the first newline, so the comparison in MergeFamilies covers the name and the help
  // text but not the # TYPE line.
  return std::string_view(*unit.text).substr(begin, unit.text->find('\n', begin) - begin);
}

std::string Label(const char* name, const std::string& value) {
  // The value is escaped here, the name is written as it is. Labels rendered by this function can
  // be joined with a comma without further quoting.
  return std::string(name) + "=\"" + LabelValue(value) + "\"";
}

/// What the value families of a round take, with room to spare: the
/// buffer is reserved once.
constexpr std::size_t kCabinetMetricsBytes = 160 * 1024;
// Smaller because the compact form leaves out most of the feeder families. A reserve that proves
// too small costs a reallocation, not a wrong text.
constexpr std::size_t kCompactBytes = 40 * 1024;
/// The link's families, before a round's values.
constexpr std::size_t kLinkFamiliesBytes = 8 * 1024;

// --- incoming lines ------------------------------------------------------------

constexpr const char* kPhases[] = {"A", "B", "C", "total"};
constexpr const char* kPairs[] = {"AB", "BC", "CA"};

// Keep these in the order of the enum's numbers: StateLabel uses the number of a state as the
// index into the labels built from this list.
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
      const std::size_t per_side = kp36::kFeedersPerSide;
      const kp36::Side side = i < per_side ? kp36::Side::A : kp36::Side::B;
      // Entry 0 gives side A, 0 % 72 + 1 = 1, so A01; entry 71 gives A72, entry 72 starts again at
      // B01, and entry 143 is B72. FeederLabel works out the same index the other way round.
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
  // Built on the first call, under the language's guard for static locals, so threads may race to
  // it. The labels do not change afterwards, and views into them hold until the process ends.
  static const FixedLabels labels;
  return labels;
}

/// The label of a feeder: the fixed one for A01-B72 as the cabinet holds
/// them, formatted for any other.
std::string_view FeederLabel(const kp36::FeederReading& feeder, std::string& other) {
  // B05 becomes 72 + 5 - 1 = 76. A side that is neither A nor B gets the offset of B here, but the
  // test below sends it to the formatted label before the offset is used.
  const int first = feeder.side == kp36::Side::A ? 0 : kp36::kFeedersPerSide;
  if (feeder.number >= 1 && feeder.number <= kp36::kFeedersPerSide &&
      (feeder.side == kp36::Side::A || feeder.side == kp36::Side::B)) {
    return Fixed().feeders[static_cast<std::size_t>(first + feeder.number - 1)];
  }
  // The view returned points into the caller's string, so it holds until that string is used for
  // another label. Callers write the sample before they ask for the next feeder.
  other = Label("feeder", feeder.name());
  return other;
}

// Positions in an incoming line's block (formats::kInline), by name.
namespace in_line {
// A run starts where the one before it ends: voltages at 1-3, phase pairs at 4-6, currents at 7-9,
// active power at 10-13, and so on up to the load ratios at 32-34. Runs of three hold the phases A
// to C, runs of four add the total.
constexpr int kFrequency = 0;
constexpr int kVoltageA = 1;
constexpr int kInterphaseAB = 4;
constexpr int kCurrentA = 7;
constexpr int kActivePowerA = 10;
constexpr int kReactivePowerA = 14;
constexpr int kPowerFactorA = 18;
constexpr int kActiveEnergyA = 22;
constexpr int kVoltageHarmonicA = 26;
constexpr int kCurrentHarmonicA = 29;
constexpr int kLoadA = 32;
}  // namespace in_line

// The words of the block's names for the entries of a run.
constexpr const char* kPhaseWords[] = {"A相", "B相", "C相", "合相"};
constexpr const char* kPairWords[] = {"AB", "BC", "CA"};

/// A run of line values that form one family: `count` entries from
/// `first`, entry i named "-" + its phase word + `quantity` in the block.
struct LineFamily {
  const char* name;
  const char* help;
  int first;
  int count;
  // Told apart by address, not by content: RunWord and PhaseLabel compare this pointer with
  // kPhases and kPairs. A copy of either array would not be recognized as the same labels.
  const char* const* phases;  // labels of the run, null for a single value
  const char* quantity;       // the block's word for the quantity
  Unit unit;
};

// clang-format off
constexpr LineFamily kLineFamilies[] = {
    {"kp36_line_frequency_hertz", "Frequency of the incoming line.", in_line::kFrequency, 1, nullptr, "频率", Unit::kSame},
    {"kp36_line_voltage_volts", "Phase-to-neutral voltage of the incoming line.", in_line::kVoltageA, 3, kPhases, "电压", Unit::kSame},
    {"kp36_line_interphase_voltage_volts", "Phase-to-phase voltage of the incoming line.", in_line::kInterphaseAB, 3, kPairs, "线电压", Unit::kSame},
    {"kp36_line_current_amperes", "Phase current of the incoming line.", in_line::kCurrentA, 3, kPhases, "电流", Unit::kSame},
    {"kp36_line_active_power_watts", "Active power of the incoming line, per phase and in total.", in_line::kActivePowerA, 4, kPhases, "有功功率", Unit::kKilo},
    {"kp36_line_reactive_power_vars", "Reactive power of the incoming line, per phase and in total.", in_line::kReactivePowerA, 4, kPhases, "无功功率", Unit::kKilo},
    {"kp36_line_power_factor_ratio", "Power factor of the incoming line, per phase and in total.", in_line::kPowerFactorA, 4, kPhases, "功率因数", Unit::kPercent},
    {"kp36_line_active_energy_joules", "Active energy meter reading of the incoming line.", in_line::kActiveEnergyA, 4, kPhases, "有功电能", Unit::kKilowattHour},
    {"kp36_line_voltage_harmonic_ratio", "Voltage harmonic content of the incoming line.", in_line::kVoltageHarmonicA, 3, kPhases, "电压谐波含量", Unit::kPercent},
    {"kp36_line_current_harmonic_ratio", "Current harmonic content of the incoming line.", in_line::kCurrentHarmonicA, 3, kPhases, "电流谐波含量", Unit::kPercent},
    {"kp36_line_load_ratio", "Current load ratio of the incoming line.", in_line::kLoadA, 3, kPhases, "电流负载比", Unit::kPercent},
};
// clang-format on

constexpr std::size_t Length(const char* text) {
  // Counts bytes, not characters, which is what EndsWith needs for its offsets into text beyond
  // ASCII.
  std::size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}
/// Whether `text` ends with `parts`, one after the other.
constexpr bool EndsWith(const char* text, std::initializer_list<const char*> parts) {
  std::size_t total = 0;
  for (const char* part : parts) total += Length(part);
  const std::size_t n = Length(text);
  // Without this, n - total would wrap round for a text shorter than its parts, since both are
  // unsigned.
  if (total > n) return false;
  // The parts are compared as one joined string laid against the end of the text: for the parts
  // "-", "A相" and "电压", the comparison starts at the hyphen and runs on to the last byte.
  std::size_t at = n - total;
  for (const char* part : parts) {
    for (std::size_t i = 0; part[i] != '\0'; ++i, ++at) {
      if (text[at] != part[i]) return false;
    }
  }
  return true;
}

/// The word of entry `i` of a family's run in the block's names.
constexpr const char* RunWord(const LineFamily& family, int i) {
  // A single value has no phase word, so its entry has to end with the hyphen and the quantity
  // alone, as in "-频率".
  if (family.phases == nullptr) return "";
  return family.phases == kPairs ? kPairWords[i] : kPhaseWords[i];
}

// Each family reads the entries its name says ("-" + phase word + quantity),
// and the families cover the block once, in order.
constexpr bool LineFamiliesReadWhatTheyName() {
  int next = 0;
  for (const LineFamily& family : kLineFamilies) {
    // Each run must begin where the last one ended: the frequency takes entry 0, so the voltages
    // must start at 1, and after their three entries the pairs at 4. A gap, an overlap or two rows
    // swapped stops the build here, and the final comparison catches entries left over at the end.
    if (family.first != next) return false;
    for (int i = 0; i < family.count; ++i) {
      const char* entry = formats::kInline[static_cast<std::size_t>(family.first + i)];
      if (!EndsWith(entry, {"-", RunWord(family, i), family.quantity})) return false;
    }
    next += family.count;
  }
  return next == static_cast<int>(formats::kInline.size());
}
static_assert(LineFamiliesReadWhatTheyName());
static_assert(std::size(kPhaseWords) == std::size(kPhases) &&
              std::size(kPairWords) == std::size(kPairs));

// Positions in a line's share of formats::kLineExtra (and LineReading::extra_raw).
namespace line_extra {
constexpr std::size_t kApparentPowerA = 0;  // A, B, C, total
constexpr std::size_t kNeutralToGroundVoltage = 4;
constexpr std::size_t kNeutralCurrent = 5;
// The first line's entries stand at 0-5 and the second line's at 6-11. The same six positions
// index extra_raw, which belongs to one line and so needs no offset.
constexpr std::size_t kPerLine = 6;
}  // namespace line_extra

constexpr bool LineExtraReadsWhatItNames() {
  for (std::size_t line = 0; line < 2; ++line) {
    const std::size_t at = line * line_extra::kPerLine;
    for (std::size_t i = 0; i < 4; ++i) {
      const char* entry = formats::kLineExtra[at + line_extra::kApparentPowerA + i];
      if (!EndsWith(entry, {"-", kPhaseWords[i], "视在功率"})) return false;
    }
    if (!EndsWith(formats::kLineExtra[at + line_extra::kNeutralToGroundVoltage], {"-零地电压"}) ||
        !EndsWith(formats::kLineExtra[at + line_extra::kNeutralCurrent], {"-中性电流"}))
      return false;
  }
  // The names must be used up exactly, 2 * 6 = 12, and a reading must hold six raw values;
  // otherwise a position checked above against the names could point at another value in
  // extra_raw.
  return 2 * line_extra::kPerLine == formats::kLineExtra.size() &&
         std::tuple_size_v<decltype(kp36::LineReading::extra_raw)> == line_extra::kPerLine;
}
static_assert(LineExtraReadsWhatItNames());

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
  if (phases == kPhases) return Fixed().phases[static_cast<std::size_t>(i)];
  if (phases == kPairs) return Fixed().pairs[static_cast<std::size_t>(i)];
  // A run with labels other than the two known arrays still gets its label, formatted anew for
  // each sample into the caller's string.
  other = Label("phase", phases[i]);
  return other;
}

// The scales of the unit's divisors.
constexpr Scale kLineScale = ScaleOf(formats::kInlineDivisor, Unit::kSame);
constexpr Scale kExtraScale = ScaleOf(formats::kLineExtraDivisor, Unit::kSame);
constexpr Scale kExtraKiloScale = ScaleOf(formats::kLineExtraDivisor, Unit::kKilo);
constexpr Scale kTenthsScale = ScaleOf(formats::kTenthsDivisor, Unit::kSame);
constexpr Scale kTenthsPercentScale = ScaleOf(formats::kTenthsDivisor, Unit::kPercent);

void LineValues(Writer& out, const Cabinet& cabinet) {
  // Two scratch strings, because a line's label and a phase's label are in use at the same time:
  // with one shared string, formatting the phase could overwrite the line's label before the
  // sample is written.
  std::string line_other;
  std::string phase_other;
  // Families are the outer loop and lines the inner one, since the text format wants the samples
  // of a family in one group below its header.
  for (const LineFamily& family : kLineFamilies) {
    out.Family(family.name, "gauge", family.help);
    const Scale scale = ScaleOf(formats::kInlineDivisor, family.unit);
    for (const kp36::LineReading& line : cabinet.lines) {
      const std::string_view line_label = LineLabel(line, line_other);
      for (int i = 0; i < family.count; ++i) {
        // The total of the active power, for example, is entry 10 + 3 = 13 of the block, and its
        // label is the fourth of kPhases.
        const double value = scale.Of(line.raw[static_cast<std::size_t>(family.first + i)]);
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
    for (std::size_t i = 0; i < std::size(kPhases); ++i) {
      out.Sample(line_label, Fixed().phases[i],
                 kExtraKiloScale.Of(line.extra_raw[line_extra::kApparentPowerA + i]));
    }
  }
  // Writes a family that has one value per line; `value` picks the number out of the reading and
  // scales it, so the loop and the label need not be repeated for the four families below.
  const auto single = [&](const char* name, const char* help, auto value) {
    out.Family(name, "gauge", help);
    for (const kp36::LineReading& line : cabinet.lines) {
      out.Sample(LineLabel(line, line_other), value(line));
    }
  };
  single("kp36_line_neutral_to_ground_voltage_volts",
         "Zero-to-ground voltage of the incoming line.", [](const kp36::LineReading& l) {
           return kExtraScale.Of(l.extra_raw[line_extra::kNeutralToGroundVoltage]);
         });
  single("kp36_line_neutral_current_amperes", "Neutral current of the incoming line.",
         [](const kp36::LineReading& l) {
           return kExtraScale.Of(l.extra_raw[line_extra::kNeutralCurrent]);
         });
  single("kp36_line_voltage_unbalance_ratio", "Voltage unbalance of the incoming line.",
         [](const kp36::LineReading& l) { return kTenthsPercentScale.Of(l.voltage_unbalance); });
  single("kp36_line_current_unbalance_ratio", "Current unbalance of the incoming line.",
         [](const kp36::LineReading& l) { return kTenthsPercentScale.Of(l.current_unbalance); });
}

// --- feeders ---------------------------------------------------------------------

struct FeederFamily {
  const char* name;
  const char* help;
  kp36::FeederQuantity quantity;  // in formats::kFeederQuantities
  const char* word;               // the quantity's word in its name format
  Unit unit;
  // A family marked false is skipped with its header in the compact form. That does not upset the
  // merge as long as the units are rendered in the same form.
  bool compact;  // in the compact form too
};
// clang-format off
constexpr FeederFamily kFeederFamilies[] = {
    {"kp36_feeder_voltage_volts", "Voltage of the feeder.", kp36::kVoltage, "电压", Unit::kSame, false},
    {"kp36_feeder_current_amperes", "Current of the feeder.", kp36::kCurrent, "电流", Unit::kSame, true},
    {"kp36_feeder_power_factor_ratio", "Power factor of the feeder.", kp36::kPowerFactor, "功率因数", Unit::kSame, false},
    {"kp36_feeder_active_power_watts", "Active power of the feeder.", kp36::kActivePower, "有功功率", Unit::kKilo, false},
    {"kp36_feeder_active_energy_joules", "Active energy meter reading of the feeder.", kp36::kActiveEnergy, "有功电能", Unit::kKilowattHour, false},
    {"kp36_feeder_load_ratio", "Current load ratio of the feeder.", kp36::kCurrentLoadRatio, "电流负载比", Unit::kPercent, false},
};
// clang-format on

// Each family reads the quantity its name says, each quantity once.
constexpr bool FeederFamiliesReadWhatTheyName() {
  std::size_t next = 0;
  for (const FeederFamily& family : kFeederFamilies) {
    // Row i must hold quantity number i, so a quantity left out, doubled or out of order fails at
    // once. The size comparison at the end catches one added to the format but not to this table.
    if (static_cast<std::size_t>(family.quantity) != next++) return false;
    const char* format =
        formats::kFeederQuantities[static_cast<std::size_t>(family.quantity)].format;
    // The length test makes the match exact: the format must be "%s%s", four bytes, followed by
    // the word and nothing else. The ending alone would also accept a longer name that happens to
    // finish with the same word.
    if (!EndsWith(format, {"%s%s", family.word}) || Length(format) != 4 + Length(family.word))
      return false;
  }
  return next == formats::kFeederQuantities.size();
}
static_assert(FeederFamiliesReadWhatTheyName());

struct FeederFlag {
  const char* label;  // flag="..."
  // A pointer to member, so that the loops over the flags read each one as feeder.*flag.raised and
  // a new flag needs only a row in the table.
  bool kp36::FeederReading::*raised;
};
constexpr FeederFlag kFeederFlags[] = {
    {"flag=\"switch_alarm\"", &kp36::FeederReading::switch_alarm},
    {"flag=\"overcurrent1\"", &kp36::FeederReading::overcurrent1},
    {"flag=\"overcurrent2\"", &kp36::FeederReading::overcurrent2},
    {"flag=\"switch_open\"", &kp36::FeederReading::switch_open},
};

/// The label of the state a word or switch shows.
std::string_view StateLabel(kp36::State state) {
  return Fixed().states[static_cast<std::size_t>(state)];
}
static_assert(static_cast<std::size_t>(kp36::State::kInvalid) + 1 == std::size(kStates));

void FeederValues(Writer& out, const Cabinet& cabinet, MetricsForm form) {
  std::string other;
  for (const FeederFamily& family : kFeederFamilies) {
    // For 144 feeders each value family is 144 lines, so the compact form drops five of the six
    // and keeps the current.
    if (!family.compact && form == MetricsForm::kCompact) continue;
    out.Family(family.name, "gauge", family.help);
    const Scale scale = ScaleOf(formats::kFeederQuantities[family.quantity].divisor, family.unit);
    for (const kp36::FeederReading& feeder : cabinet.feeders) {
      out.Sample(FeederLabel(feeder, other),
                 scale.Of(feeder.raw[static_cast<std::size_t>(family.quantity)]));
    }
  }
  out.Family("kp36_feeder_state", "gauge",
             "Switch state of the feeder, one series with the state it shows as a label (normal "
             "is closed): always 1.");
  for (const kp36::FeederReading& feeder : cabinet.feeders) {
    out.Sample(FeederLabel(feeder, other), StateLabel(feeder.switch_state), 1);
  }
  out.Family("kp36_feeder_flag_raised", "gauge",
             "Flags of the feeder that are raised (switch alarm, over-current level 1 and 2, "
             "switch open), one series each: always 1; a flag not raised has none.");
  for (const kp36::FeederReading& feeder : cabinet.feeders) {
    for (const FeederFlag& flag : kFeederFlags) {
      // A feeder with no flag raised writes no line here, and with none raised in the cabinet the
      // family is a bare header. The header has to stay: another unit may have raised flags, and
      // the merge compares the families one by one.
      if (feeder.*flag.raised) out.Sample(FeederLabel(feeder, other), flag.label, 1);
    }
  }
  // What follows writes a line for each possible state and flag, raised or not: 144 feeders make
  // 720 lines of states and 576 of flags, against 144 lines of states in the form above.
  if (form == MetricsForm::kCompact) return;
  out.Family("kp36_feeder_switch_state", "gauge",
             "Switch state word of the feeder: 1 for the state it shows (normal is closed).");
  for (const kp36::FeederReading& feeder : cabinet.feeders) {
    const std::string_view name = FeederLabel(feeder, other);
    for (std::size_t s = 0; s < std::size(kStates); ++s) {
      // The line of the state shown gets 1 and the others 0, so a series goes on through a change
      // of state instead of ending while another begins.
      out.Sample(name, Fixed().states[s], feeder.switch_state == kStates[s] ? 1 : 0);
    }
  }
  out.Family("kp36_feeder_flag", "gauge",
             "Alarm flag of the feeder: switch alarm, over-current level 1 and 2, switch open.");
  for (const kp36::FeederReading& feeder : cabinet.feeders) {
    const std::string_view name = FeederLabel(feeder, other);
    for (const FeederFlag& flag : kFeederFlags) {
      out.Sample(name, flag.label, feeder.*flag.raised ? 1 : 0);
    }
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
  // One cache per thread, so no lock is needed. Slots go by position in the alarm list; when units
  // with different reports are rendered in turn on one thread, a slot is formatted again and a
  // wrong label is not handed out.
  thread_local std::vector<Rendered> rendered;
  if (position >= rendered.size()) rendered.resize(position + 1);
  Rendered& known = rendered[position];
  // Empty labels mark a slot not yet filled. The test is needed because a new slot has an empty
  // identifier and name and would otherwise match a report whose own are empty. Once rendered, the
  // labels are at least id="",name="".
  if (known.labels.empty() || known.id != alarm.id || known.name != alarm.name) {
    known = {alarm.id, alarm.name, Label("id", alarm.id) + "," + Label("name", alarm.name)};
  }
  // The view points into the cache and may turn invalid at the next call on this thread, when the
  // slot is rewritten or the vector grows; the caller writes the sample at once.
  return known.labels;
}

// --- cabinet-wide states and alarms -----------------------------------------------

void CabinetStates(Writer& out, const Cabinet& cabinet, MetricsForm form) {
  out.Family("kp36_status_word", "gauge",
             "State words of the main switches, surge protectors and system alarm, one series "
             "with the state shown as a label: always 1.");
  for (std::size_t i = 0; i < cabinet.state_words.size(); ++i) {
    // The position i ties a state word to its signal label, which was built from kStateWords at
    // the same index, so both must keep the same order.
    out.Sample(Fixed().signals[i], StateLabel(cabinet.state_words[i]), 1);
  }
  if (form == MetricsForm::kFull) {
    out.Family("kp36_status_word_state", "gauge",
               "State words of the main switches, surge protectors and system alarm: 1 for the "
               "state shown.");
    for (std::size_t i = 0; i < cabinet.state_words.size(); ++i) {
      for (std::size_t s = 0; s < std::size(kStates); ++s) {
        out.Sample(Fixed().signals[i], Fixed().states[s],
                   cabinet.state_words[i] == kStates[s] ? 1 : 0);
      }
    }
  }
  out.Family("kp36_ambient_temperature_celsius", "gauge", "Ambient temperature in the cabinet.");
  out.Sample("", kTenthsScale.Of(cabinet.temperature));
  out.Family("kp36_ambient_relative_humidity_ratio", "gauge", "Ambient relative humidity.");
  out.Sample("", kTenthsPercentScale.Of(cabinet.humidity));
  out.Family("kp36_alarm_active", "gauge",
             "The unit's status-word alarms as reported in the round: 1 while active.");
  for (std::size_t i = 0; i < cabinet.alarms.size(); ++i) {
    // Inactive reports are written too, with 0, so that the end of an alarm shows as a change of
    // value.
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
  long cumulative = 0;
  for (std::size_t i = 0; i < kDurationBuckets.size(); ++i) {
    // The format's buckets are cumulative while the counters hold each bucket by itself: counts of
    // 3, 2 and 1 come out as 3, 5 and 6.
    cumulative += link.duration_buckets[i];
    out.Sample(Label("le", Number(kDurationBuckets[i])), static_cast<double>(cumulative),
               "_bucket");
  }
  // The +Inf bucket and _count take the same number, as the format requires of a histogram.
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
  out.Sample("", snapshot.round ? snapshot.round->completed_unix : 0);
  out.Family("kp36_data_age_seconds", "gauge",
             "Seconds since the last completed round; before the first, since serve started.");
  out.Sample("", snapshot.AgeOrUptime());
  out.Family("kp36_data_stale", "gauge",
             "1 before the first completed round and once the last is 61 s old or older: values "
             "are withheld.");
  // The same test decides in Exposition whether the unit's value families are added, so a 1 here
  // goes with no values from that unit.
  out.Sample("", snapshot.Fresh() ? 0 : 1);
  out.Family("kp36_data_state", "gauge",
             "What the shown data are worth: 1 for the state they are in (no_data, fresh, "
             "trouble, stale).");
  const DataState state = snapshot.State();
  for (std::size_t i = 0; i < kDataStateNames.size(); ++i) {
    // A line is written for each state, and the one whose index equals the number of the current
    // state gets 1; the names must therefore stand in the order of the enum.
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
  // Without a name the prefix is empty, and the samples carry no cabinet label rather than an
  // empty one.
  return name.empty() ? "" : Label("cabinet", name);
}

}  // namespace

std::string LabelValue(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // The text is made valid UTF-8 before it is escaped, because the exposition format is UTF-8. A
  // value a"b\c then becomes a\"b\\c, and a line feed becomes a backslash and an n, so that it
  // cannot end the sample's line early.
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

// A plain variable without synchronization, so it has to be set before a thread renders. A change
// between two units' rounds would also leave them with different families, and MergeFamilies would
// throw.
void SetMetricsForm(MetricsForm form) { form_of_process = form; }

// Matches the two words exactly, in lower case; for any other text `form` keeps its value.
bool ParseMetricsForm(const std::string& text, MetricsForm& form) {
  if (text == "compact") {
    form = MetricsForm::kCompact;
  } else if (text == "full") {
    form = MetricsForm::kFull;
  } else {
    return false;
  }
  return true;
}

void MergeFamilies(const std::vector<RenderedFamilies>& units, std::string& out) {
  if (units.empty()) return;
  if (units.size() == 1) {
    out += *units.front().text;  // one unit: nothing to interleave
    return;
  }
  // The whole comparison comes before the first append, so `out` is unchanged when it throws. The
  // counts are compared first, which keeps the index i within both lists when the headers are.
  const std::size_t count = units.front().starts->size();
  for (std::size_t u = 1; u < units.size(); ++u) {
    bool same = units[u].starts->size() == count;
    for (std::size_t i = 0; same && i < count; ++i) {
      same = FamilyHeader(units[u], i) == FamilyHeader(units.front(), i);
    }
    if (!same) {
      throw std::logic_error("metrics: unit " + std::to_string(u) +
                             " has families other than the first unit's");
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t u = 0; u < units.size(); ++u) {
      const std::string& text = *units[u].text;
      const std::vector<std::size_t>& starts = *units[u].starts;
      const std::size_t begin = starts[i];
      const std::size_t end = i + 1 < count ? starts[i + 1] : text.size();
      // In "# HELP a x\n# TYPE a gauge\na 1\n" the newlines that end the header are at 10 and 25,
      // so the samples begin at 26. For a family without samples this equals `end`, and nothing is
      // appended.
      std::size_t samples = text.find('\n', text.find('\n', begin) + 1) + 1;  // past # TYPE
      // The first unit's block is taken from its # HELP line on, and the later units add their
      // samples below it, so the header appears once.
      if (u == 0) samples = begin;
      out.append(text, samples, end - samples);
    }
  }
}

std::string CabinetMetrics(const Cabinet& cabinet, const std::string& name,
                           std::vector<std::size_t>* families) {
  // Read once, so that the reserve and the parts of this rendering agree on the form.
  const MetricsForm form = form_of_process;
  const std::string cabinet_label = CabinetLabel(name);
  // Each sample carries the label: room for it on every line.
  const std::size_t reserve = form == MetricsForm::kFull ? kCabinetMetricsBytes : kCompactBytes;
  Writer out(reserve * (cabinet_label.empty() ? 1 : 2), cabinet_label);
  LineValues(out, cabinet);
  FeederValues(out, cabinet, form);
  CabinetStates(out, cabinet, form);
  // The offsets count from the start of the text returned here, as nothing is written before the
  // first family. They hold only for this text unchanged.
  if (families != nullptr) *families = std::move(out.starts());
  // text() returns a reference, so without the move the whole buffer would be copied.
  return std::move(out.text());
}

std::string Exposition(const Snapshot& snapshot) { return Exposition(std::vector{snapshot}); }

std::string Exposition(const std::vector<Snapshot>& units) {
  if (units.empty()) return "";
  std::vector<Writer> links;
  // Needed for correctness, not just speed: link_families keeps pointers into these writers, and a
  // vector that grew would move them and leave the pointers dangling.
  links.reserve(units.size());
  std::vector<RenderedFamilies> link_families;
  std::vector<RenderedFamilies> value_families;
  std::size_t values = 0;
  for (const Snapshot& unit : units) {
    Writer& out = links.emplace_back(kLinkFamiliesBytes, CabinetLabel(unit.name));
    LinkFamilies(out, unit);
    link_families.push_back({&out.text(), &out.starts()});
    // A unit without fresh data still reports its link, but adds no values. If no unit is fresh,
    // the second merge gets an empty list and writes nothing.
    if (unit.Fresh()) {
      const MetricsValues& round_values = unit.round->Metrics();
      // Only pointers are kept, so the round's text and offsets must stay in place until the merge
      // below has copied them.
      value_families.push_back({&round_values.text, &round_values.families});
      values += round_values.text.size();
    }
  }
  Writer out(kLinkFamiliesBytes * units.size() + values);
  MergeFamilies(link_families, out.text());
  // Written once, outside the merge and from the first unit, since the build is the same for all
  // units of a process; repeated per unit, its header would appear more than once.
  ProcessFamilies(out, units.front());
  out.text() += ProcessMetrics();
  MergeFamilies(value_families, out.text());
  return std::move(out.text());
}

}  // namespace kp36ctl::serve
