#include "tools/ctl_args.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace kp36ctl {
namespace {

// getopt_long's value for the long option at `index` of the specs: past
// every byte, so that it never reads as a short option.
constexpr int kLongBase = 0x100;

// The spec an option text names ("--port", "--port=x", "-p"), for the
// error lines; null when none does.
const OptionSpec* Named(const std::string& arg, const std::vector<OptionSpec>& specs) {
  if (arg.size() == 2 && arg[0] == '-' && arg[1] != '-') {
    for (const OptionSpec& s : specs) {
      if (s.short_name == arg[1]) return &s;
    }
    return nullptr;
  }
  // For "--port=x" the '=' is at 6, so 4 characters are taken: "port". Without '=' the count is
  // huge and substr takes the rest. Only full names match here; for a shortened one the caller
  // shows the text as typed.
  const std::string name = arg.substr(2, arg.find('=') - 2);
  for (const OptionSpec& s : specs) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

// "unknown option --ptty", or which options a shortened one could be.
std::string Unknown(const std::string& arg, int short_option,
                    const std::vector<OptionSpec>& specs) {
  // getopt_long leaves the offending letter in optopt for a short option, and 0 for an unknown or
  // ambiguous long one.
  if (short_option != 0) return std::string("unknown option -") + static_cast<char>(short_option);
  const std::string text = arg.substr(0, arg.find('='));
  const std::string prefix = text.size() > 2 ? text.substr(2) : "";
  std::string could;
  for (const OptionSpec& s : specs) {
    if (!prefix.empty() && std::strncmp(s.name, prefix.c_str(), prefix.size()) == 0) {
      could += (could.empty() ? "--" : ", --") + std::string(s.name);
    }
  }
  // A comma is there only once a second candidate has been added, so a single match is not called
  // ambiguous.
  if (could.find(',') != std::string::npos) return "ambiguous option " + text + " (" + could + ")";
  return "unknown option " + text;
}

// Whether `word` is a negative number ("-1", "-0x10"): no option has a
// digit for its short form, so such a word is a positional argument.
bool NegativeNumber(const char* word) { return word[0] == '-' && word[1] >= '0' && word[1] <= '9'; }

// Whether the option `word` takes the next word as its value ("--port",
// "-p", "-vp"; not "--port=x", "-px" or an option that takes none).
bool TakesNextWord(const std::string& word, const std::vector<OptionSpec>& specs) {
  if (word.rfind("--", 0) == 0) {
    if (word.find('=') != std::string::npos) return false;
    const std::string name = word.substr(2);
    const OptionSpec* only = nullptr;
    int matches = 0;
    for (const OptionSpec& s : specs) {
      if (name == s.name) return s.takes_value;
      if (!name.empty() && std::strncmp(s.name, name.c_str(), name.size()) == 0) {
        only = &s;
        ++matches;
      }
    }
    return matches == 1 && only->takes_value;
  }
  for (std::size_t i = 1; i < word.size(); ++i) {
    for (const OptionSpec& s : specs) {
      if (s.short_name == word[i] && s.takes_value) return i + 1 == word.size();
    }
  }
  return false;
}

}  // namespace

Args::Args(int argc, char** argv, const std::vector<OptionSpec>& specs) {
  std::vector<option> longs;
  // '-': positional arguments come back in order (code 1) whatever
  // POSIXLY_CORRECT says; ':': a missing value is ':', an unknown option '?'.
  std::string shorts = "-:";
  for (std::size_t i = 0; i < specs.size(); ++i) {
    longs.push_back({specs[i].name, specs[i].takes_value ? required_argument : no_argument, nullptr,
                     kLongBase + static_cast<int>(i)});
    if (specs[i].short_name != 0) {
      shorts += specs[i].short_name;
      if (specs[i].takes_value) shorts += ':';
    }
  }
  longs.push_back({nullptr, 0, nullptr, 0});

  // getopt_long reads argv[0] as the program's name and may reorder argv.
  // A negative number goes to it in a stand-in that reads as no option
  // (getopt keeps the pointer), and comes back as written.
  std::vector<char*> words;
  static char program[] = "kp36ctl";
  words.push_back(program);
  std::vector<std::string> stand_ins;
  stand_ins.reserve(static_cast<std::size_t>(argc));
  std::map<const char*, const char*> negatives;  // stand-in -> word
  bool value_next = false;
  bool options_over = false;
  for (int i = 0; i < argc; ++i) {
    char* word = argv[i];
    if (!options_over && !value_next && NegativeNumber(word)) {
      stand_ins.push_back(std::string(" ") + word);
      negatives[stand_ins.back().c_str()] = word;
      words.push_back(stand_ins.back().data());
      continue;
    }
    words.push_back(word);
    if (value_next) {
      value_next = false;
    } else if (std::strcmp(word, "--") == 0) {
      options_over = true;
    } else if (!options_over && word[0] == '-' && word[1] != '\0') {
      value_next = TakesNextWord(word, specs);
    }
  }
  words.push_back(nullptr);
  const auto as_written = [&](const char* word) {
    const auto found = negatives.find(word);
    return std::string(found == negatives.end() ? word : found->second);
  };
  const int count = argc + 1;
  opterr = 0;
  optind = 0;  // a fresh scan, as glibc documents
  for (;;) {
    const int found = getopt_long(count, words.data(), shorts.c_str(), longs.data(), nullptr);
    if (found == -1) break;
    if (found == 1) {
      positional_.push_back(as_written(optarg));
      continue;
    }
    const std::string arg = words[static_cast<std::size_t>(optind - 1)];
    if (found == '?' && optopt >= kLongBase) {  // "--help=x"
      throw UsageError("--" +
                       std::string(specs[static_cast<std::size_t>(optopt - kLongBase)].name) +
                       " takes no value");
    }
    if (found == '?') throw UsageError(Unknown(arg, optopt, specs));
    if (found == ':') {
      const OptionSpec* spec = Named(arg, specs);
      throw UsageError((spec != nullptr ? "--" + std::string(spec->name) : arg) + " needs a value");
    }
    const OptionSpec* spec = nullptr;
    if (found >= kLongBase) {
      spec = &specs[static_cast<std::size_t>(found - kLongBase)];
    } else {
      for (const OptionSpec& s : specs) {
        if (s.short_name == found) spec = &s;
      }
    }
    if (spec == nullptr) throw UsageError("unknown option " + arg);
    if (!spec->takes_value) {
      values_[spec->name].push_back("");
      continue;
    }
    const std::string value = optarg != nullptr ? optarg : "";
    if (value.empty()) {
      throw UsageError("--" + std::string(spec->name) + " needs a value, not an empty one");
    }
    values_[spec->name].push_back(value);
  }
  for (int i = optind; i < count; ++i) {
    positional_.push_back(as_written(words[static_cast<std::size_t>(i)]));
  }
}

std::string Args::Text(const std::string& name, const std::string& fallback) const {
  const auto found = values_.find(name);
  // back() needs no check for empty, because a name enters the map only together with a value.
  return found == values_.end() ? fallback : found->second.back();
}

std::vector<std::string> Args::All(const std::string& name) const {
  const auto found = values_.find(name);
  return found == values_.end() ? std::vector<std::string>{} : found->second;
}

long Args::Number(const std::string& name, long low, long high, long fallback) const {
  // The fallback is returned as it is, without a range check.
  return Has(name) ? ParseNumber(Text(name), low, high, "--" + name) : fallback;
}

double Args::Seconds(const std::string& name, double fallback) const {
  if (!Has(name)) return fallback;
  const std::string text = Text(name);
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The end pointer refuses trailing text such as "5s". Writing !(value >= 0.0) also refuses NaN,
  // for which every comparison is false. Exactly 86400 is still taken; infinity is not.
  if (text.empty() || end != text.c_str() + text.size() || !(value >= 0.0) || value > 86400.0) {
    throw UsageError("--" + name + " must be a number of seconds, not '" + text + "'");
  }
  return value;
}

std::string Args::Choice(const std::string& name, const std::vector<std::string>& choices,
                         const std::string& fallback) const {
  if (!Has(name)) return fallback;
  const std::string text = Text(name);
  std::string listed;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (text == choices[i]) return text;
    // N, E and O give "N, E or O". The first position is tested before the last, so a single
    // choice gets no " or ".
    listed += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + choices[i];
  }
  throw UsageError("--" + name + " must be " + listed + ", not '" + text + "'");
}

long ParseNumber(const std::string& text, long low, long high, const std::string& what) {
  // A minus sign only where the range has negative numbers.
  const bool negative = low < 0 && !text.empty() && text[0] == '-';
  const std::string unsigned_text = negative ? text.substr(1) : text;
  const bool hex = unsigned_text.size() > 2 && unsigned_text[0] == '0' &&
                   (unsigned_text[1] == 'x' || unsigned_text[1] == 'X');
  const std::string digits = hex ? unsigned_text.substr(2) : unsigned_text;
  const bool well_formed =
      !digits.empty() &&
      digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") == std::string::npos;
  errno = 0;
  const long magnitude = well_formed ? std::strtol(digits.c_str(), nullptr, hex ? 16 : 10) : 0;
  const long value = negative ? -magnitude : magnitude;
  if (!well_formed || errno != 0 || value < low || value > high) {
    throw UsageError(what + " must be a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high) + ", not '" + text + "'");
  }
  return value;
}

}  // namespace kp36ctl
