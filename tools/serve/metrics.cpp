#include "tools/serve/metrics.h"

#include <charconv>
#include <cstddef>
#include <initializer_list>

namespace kp36ctl::serve {
namespace {

namespace formats = kp36::formats;

/// From a register value to the base unit: raw * multiply / divide, so that
/// a ratio such as 580 / 10000 comes out as the nearest double to 0.058.
struct Scale {
  double multiply;
  double divide;
  double Of(double raw) const { return raw * multiply / divide; }
};
// Register scales of the document (1/100 for line values) times the unit:
// kW, kvar, kVA to W, var, VA; kWh to J; percent to a ratio.
constexpr Scale kHundredths{1, 100};
constexpr Scale kKiloHundredths{10, 1};
constexpr Scale kKilowattHourHundredths{36000, 1};
constexpr Scale kPercentHundredths{1, 10000};
constexpr Scale kTenths{1, 10};
constexpr Scale kPercentTenths{1, 1000};

std::string Number(double value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

class Writer {
 public:
  void Family(const char* name, const char* type, const char* help) {
    name_ = name;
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
  void Sample(const std::string& labels, double value, const char* suffix = "") {
    out_ += name_;
    out_ += suffix;
    if (!labels.empty()) out_ += "{" + labels + "}";
    out_ += ' ';
    out_ += Number(value);
    out_ += '\n';
  }
  std::string& text() { return out_; }

 private:
  const char* name_ = "";
  std::string out_;
};

std::string Label(const char* name, const std::string& value) {
  return std::string(name) + "=\"" + LabelValue(value) + "\"";
}

// --- incoming lines ------------------------------------------------------------

constexpr const char* kPhases[] = {"A", "B", "C", "total"};
constexpr const char* kPairs[] = {"AB", "BC", "CA"};

/// A run of line values (indexes of formats::kInline) that form one family.
struct LineFamily {
  const char* name;
  const char* help;
  int first;
  int count;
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
  int next = 0;
  for (const LineFamily& family : kLineFamilies) {
    if (family.first != next) return false;
    next += family.count;
  }
  return next == static_cast<int>(formats::kInline.size());
}
static_assert(LineFamiliesCoverTheBlock());

std::string LineLabel(const LineReading& line) {
  return Label("line", std::string(1, line.letter));
}

void LineValues(Writer& out, const Cabinet& cabinet) {
  for (const LineFamily& family : kLineFamilies) {
    out.Family(family.name, "gauge", family.help);
    for (const LineReading& line : cabinet.lines) {
      for (int i = 0; i < family.count; ++i) {
        std::string labels = LineLabel(line);
        if (family.phases != nullptr) labels += "," + Label("phase", family.phases[i]);
        out.Sample(labels, family.scale.Of(line.raw[static_cast<std::size_t>(family.first + i)]));
      }
    }
  }
  out.Family("kp36_line_apparent_power_volt_amperes", "gauge",
             "Apparent power of the incoming line, per phase and in total.");
  for (const LineReading& line : cabinet.lines) {
    for (std::size_t i = 0; i < 4; ++i) {
      out.Sample(LineLabel(line) + "," + Label("phase", kPhases[i]),
                 kKiloHundredths.Of(line.extra_raw[i]));
    }
  }
  const auto single = [&](const char* name, const char* help, auto value) {
    out.Family(name, "gauge", help);
    for (const LineReading& line : cabinet.lines) out.Sample(LineLabel(line), value(line));
  };
  single("kp36_line_neutral_to_ground_voltage_volts",
         "Zero-to-ground voltage of the incoming line.",
         [](const LineReading& l) { return kHundredths.Of(l.extra_raw[4]); });
  single("kp36_line_neutral_current_amperes", "Neutral current of the incoming line.",
         [](const LineReading& l) { return kHundredths.Of(l.extra_raw[5]); });
  single("kp36_line_voltage_unbalance_ratio", "Voltage unbalance of the incoming line.",
         [](const LineReading& l) { return kPercentTenths.Of(l.voltage_unbalance); });
  single("kp36_line_current_unbalance_ratio", "Current unbalance of the incoming line.",
         [](const LineReading& l) { return kPercentTenths.Of(l.current_unbalance); });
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
static_assert(std::size(kFeederFamilies) == formats::kFeederQuantities.size());

constexpr State kStates[] = {State::kNormal, State::kAlarm, State::kIdle, State::kOpen,
                             State::kInvalid};

void FeederValues(Writer& out, const Cabinet& cabinet) {
  for (std::size_t q = 0; q < std::size(kFeederFamilies); ++q) {
    out.Family(kFeederFamilies[q].name, "gauge", kFeederFamilies[q].help);
    for (const FeederReading& feeder : cabinet.feeders) {
      out.Sample(Label("feeder", feeder.name()), kFeederFamilies[q].scale.Of(feeder.raw[q]));
    }
  }
  out.Family("kp36_feeder_switch_state", "gauge",
             "Switch state word of the feeder: 1 for the state it shows (normal is closed).");
  for (const FeederReading& feeder : cabinet.feeders) {
    for (const State state : kStates) {
      out.Sample(Label("feeder", feeder.name()) + "," + Label("state", StateName(state)),
                 feeder.switch_state == state ? 1 : 0);
    }
  }
  out.Family("kp36_feeder_flag", "gauge",
             "Alarm flag of the feeder: switch alarm, over-current level 1 and 2, switch open.");
  for (const FeederReading& feeder : cabinet.feeders) {
    const std::string name = Label("feeder", feeder.name());
    out.Sample(name + ",flag=\"switch_alarm\"", feeder.switch_alarm);
    out.Sample(name + ",flag=\"overcurrent1\"", feeder.overcurrent1);
    out.Sample(name + ",flag=\"overcurrent2\"", feeder.overcurrent2);
    out.Sample(name + ",flag=\"switch_open\"", feeder.switch_open);
  }
}

// --- cabinet-wide states and alarms -----------------------------------------------

void CabinetStates(Writer& out, const Cabinet& cabinet) {
  out.Family("kp36_status_word_state", "gauge",
             "State words of the main switches, surge protectors and system alarm: 1 for the "
             "state shown.");
  for (std::size_t i = 0; i < cabinet.state_words.size(); ++i) {
    const std::string signal = Label("signal", kp36::kStateWords[i].name);
    for (const State state : kStates) {
      out.Sample(signal + "," + Label("state", StateName(state)),
                 cabinet.state_words[i] == state ? 1 : 0);
    }
  }
  out.Family("kp36_ambient_temperature_celsius", "gauge", "Ambient temperature in the cabinet.");
  out.Sample("", kTenths.Of(cabinet.temperature));
  out.Family("kp36_ambient_relative_humidity_ratio", "gauge", "Ambient relative humidity.");
  out.Sample("", kPercentTenths.Of(cabinet.humidity));
  out.Family("kp36_alarm_active", "gauge",
             "The unit's status-word alarms as reported in the round: 1 while active.");
  for (const bench::AlarmReport& alarm : cabinet.alarms) {
    out.Sample(Label("id", alarm.id) + "," + Label("name", alarm.name), alarm.active ? 1 : 0);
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
    cumulative += link.duration_buckets[i];
    out.Sample(Label("le", Number(kDurationBuckets[i])), static_cast<double>(cumulative),
               "_bucket");
  }
  out.Sample("le=\"+Inf\"", static_cast<double>(link.durations), "_bucket");
  out.Sample("", link.duration_sum, "_sum");
  out.Sample("", static_cast<double>(link.durations), "_count");
  out.Family("kp36_line_errors_total", "counter",
             "Line errors by kind: no answer in time, damaged frame or failed line, answer "
             "refused by the transport (exception, wrong length), line that would not open.");
  for (std::size_t i = 0; i < kErrorKindNames.size(); ++i) {
    out.Sample(Label("kind", kErrorKindNames[i]), static_cast<double>(link.errors[i]));
  }
  out.Family("kp36_link_reopens_total", "counter", "Times the line was closed and opened again.");
  out.Sample("", static_cast<double>(link.reopens));
  if (!snapshot.round) return;
  out.Family("kp36_last_completed_round_timestamp_seconds", "gauge",
             "Wall-clock time of the last completed round, in seconds since the epoch.");
  out.Sample("", snapshot.round->completed_unix);
  out.Family("kp36_data_age_seconds", "gauge", "Seconds since the last completed round.");
  out.Sample("", snapshot.Age());
  out.Family("kp36_data_stale", "gauge",
             "1 when the last completed round is 61 s old or older: its values are withheld.");
  out.Sample("", snapshot.Fresh() ? 0 : 1);
}

}  // namespace

std::string LabelValue(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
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

std::string CabinetMetrics(const Cabinet& cabinet) {
  Writer out;
  LineValues(out, cabinet);
  FeederValues(out, cabinet);
  CabinetStates(out, cabinet);
  return std::move(out.text());
}

std::string Exposition(const Snapshot& snapshot) {
  Writer out;
  LinkFamilies(out, snapshot);
  if (snapshot.Fresh()) out.text() += snapshot.round->metrics_values;
  return std::move(out.text());
}

}  // namespace kp36ctl::serve
