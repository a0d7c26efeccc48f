#include "tools/ctl_args.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kp36ctl {

Args::Args(int argc, char** argv, const std::vector<OptionSpec>& specs) {
  bool options_done = false;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options_done || arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
      if (arg == "--") {
        options_done = true;
        continue;
      }
      positional_.push_back(arg);
      continue;
    }
    const std::string name = arg.substr(2);
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& s : specs) {
      if (name == s.name) spec = &s;
    }
    if (spec == nullptr) throw UsageError("unknown option " + arg);
    if (!spec->takes_value) {
      values_[name].push_back("");
      continue;
    }
    if (i + 1 >= argc) throw UsageError(arg + " needs a value");
    const std::string value = argv[++i];
    if (value.empty()) throw UsageError(arg + " needs a value, not an empty one");
    values_[name].push_back(value);
  }
}

std::string Args::Text(const std::string& name, const std::string& fallback) const {
  const auto found = values_.find(name);
  return found == values_.end() ? fallback : found->second.back();
}

std::vector<std::string> Args::All(const std::string& name) const {
  const auto found = values_.find(name);
  return found == values_.end() ? std::vector<std::string>{} : found->second;
}

long Args::Number(const std::string& name, long low, long high, long fallback) const {
  return Has(name) ? ParseNumber(Text(name), low, high, "--" + name) : fallback;
}

double Args::Seconds(const std::string& name, double fallback) const {
  if (!Has(name)) return fallback;
  const std::string text = Text(name);
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !(value >= 0.0) || value > 86400.0) {
    throw UsageError("--" + name + " must be a number of seconds, not '" + text + "'");
  }
  return value;
}

long ParseNumber(const std::string& text, long low, long high, const std::string& what) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  const bool well_formed =
      !digits.empty() &&
      digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") == std::string::npos;
  errno = 0;
  const long value = well_formed ? std::strtol(digits.c_str(), nullptr, hex ? 16 : 10) : 0;
  if (!well_formed || errno != 0 || value < low || value > high) {
    throw UsageError(what + " must be a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high) + ", not '" + text + "'");
  }
  return value;
}

}  // namespace kp36ctl
