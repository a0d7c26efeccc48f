// Command-line arguments of one kp36ctl subcommand, read with glibc's
// getopt_long: options (--name, --name VALUE, --name=VALUE, a short -x or
// -x VALUE where the option has one; repeatable ones kept in order) and
// positional arguments.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/printable.h"

namespace kp36ctl {

/// `text` with its control characters (a zero byte, a newline) written as
/// \u00XX, so that it stays one whole line on a terminal and in a C string.
using kp36::Printable;

/// A mistake of the user (arguments, files, settings): one line for stderr.
/// The text is kept printable: a zero byte would cut what() short.
class UsageError : public std::runtime_error {
 public:
  explicit UsageError(const std::string& what) : std::runtime_error(Printable(what)) {}
};

/// Any other failure of a subcommand (no answer, a line that cannot open).
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& what) : std::runtime_error(Printable(what)) {}
};

struct OptionSpec {
  const char* name;  // without the leading "--"
  bool takes_value;
  char short_name = 0;  // the one-letter form, 0 for none
};

class Args {
 public:
  /// Parses `argv` (after the subcommand); throws UsageError on an unknown
  /// or ambiguous option or a missing or empty value (no option means
  /// anything by ""). A long option may be shortened to a prefix only one
  /// option has.
  Args(int argc, char** argv, const std::vector<OptionSpec>& specs);

  bool Has(const std::string& name) const { return values_.count(name) != 0; }
  /// The last value given for `name`, or `fallback`.
  std::string Text(const std::string& name, const std::string& fallback = "") const;
  /// All values given for `name`, in order.
  std::vector<std::string> All(const std::string& name) const;
  /// The value as a whole number in [low, high]; `fallback` when absent.
  long Number(const std::string& name, long low, long high, long fallback) const;
  /// Seconds, possibly fractional, at least 0.
  double Seconds(const std::string& name, double fallback) const;

  /// The value, one of `choices`; `fallback` when absent. The error lists them.
  std::string Choice(const std::string& name, const std::vector<std::string>& choices,
                     const std::string& fallback) const;

  const std::vector<std::string>& positional() const { return positional_; }

 private:
  std::map<std::string, std::vector<std::string>> values_;
  std::vector<std::string> positional_;
};

/// A whole number written in decimal or as 0x... hex, within [low, high].
long ParseNumber(const std::string& text, long low, long high, const std::string& what);

}  // namespace kp36ctl
