// kp36ctl's argument reader: both forms of every kind of option, the short
// forms, positional arguments around them, and the one-line errors that
// name the option as the user wrote it.
#include "tools/ctl_args.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

using kp36ctl::Args;
using kp36ctl::OptionSpec;
using kp36ctl::UsageError;

// The names are picked for their prefixes: "p" fits port, parity and plugin, so --p is ambiguous,
// while "verb" fits verbose alone. The entries without a letter can be given in the long form
// only.
const std::vector<OptionSpec> kSpecs = {
    {"help", false, 'h'}, {"port", true, 'p'},     {"parity", true, 'P'}, {"plugin", true},
    {"signal", true},     {"verbose", false, 'v'}, {"rounds", true, 'n'}, {"data-bits", true}};

// The strings own the characters argv points to, so they have to live until the constructor
// returns. No program name is passed, because Args puts its own in front of the words.
Args Parse(std::initializer_list<const char*> words) {
  std::vector<std::string> texts(words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  return Args(static_cast<int>(argv.size()), argv.data(), kSpecs);
}

// Gives the error text, or "(taken)" when the words are accepted, so that one string comparison
// covers both outcomes.
std::string Refusal(std::initializer_list<const char*> words) {
  try {
    Parse(words);
  } catch (const UsageError& e) {
    return e.what();
  }
  return "(taken)";
}

// One spelling on the command line, with the full option name it must be stored under and the
// value expected there.
struct Form {
  std::vector<const char*> words;
  const char* option;
  const char* value;
};

TEST(CtlArgs, EveryFormOfAnOptionGivesItsValue) {
  const std::vector<Form> forms = {
      {{"--port", "/dev/ttyUSB0"}, "port", "/dev/ttyUSB0"},
      {{"--port=/dev/ttyUSB0"}, "port", "/dev/ttyUSB0"},
      {{"-p", "/dev/ttyUSB0"}, "port", "/dev/ttyUSB0"},
      {{"-p/dev/ttyUSB0"}, "port", "/dev/ttyUSB0"},
      {{"--data-bits=7"}, "data-bits", "7"},
      {{"--data-bits", "7"}, "data-bits", "7"},
      {{"-n", "3"}, "rounds", "3"},
      {{"--rounds=3"}, "rounds", "3"},
      {{"--port", "-"}, "port", "-"},  // "-" is a value: standard output
      {{"--port=a=b"}, "port", "a=b"},
      {{"--verb"}, "verbose", ""},  // a prefix only one option has
      {{"-vh"}, "help", ""},        // short flags together
  };
  // The lookup uses the full name whatever form was typed. The check for no positionals shows that
  // a value given as a separate word was consumed by its option and not also kept as an argument.
  for (const Form& form : forms) {
    std::vector<std::string> texts(form.words.begin(), form.words.end());
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    const Args args(static_cast<int>(argv.size()), argv.data(), kSpecs);
    EXPECT_TRUE(args.Has(form.option)) << form.words[0];
    EXPECT_EQ(args.Text(form.option), form.value) << form.words[0];
    EXPECT_TRUE(args.positional().empty()) << form.words[0];
  }
}

TEST(CtlArgs, PositionalsAroundOptionsKeepTheirOrderAndRepeatsAreAllKept) {
  // Here "x" belongs to -p and "a" to --signal, so neither is positional. After "--" scanning for
  // options stops, which is why "-2" is kept as a plain word and not refused as an unknown option.
  const Args args = Parse({"4245", "--signal", "a", "-p", "x", "1", "--signal=b", "--", "-2"});
  EXPECT_EQ(args.positional(), (std::vector<std::string>{"4245", "1", "-2"}));
  EXPECT_EQ(args.All("signal"), (std::vector<std::string>{"a", "b"}));
  // For a repeated option, Text gives the last value, while All keeps each one in order.
  EXPECT_EQ(args.Text("signal"), "b");
  EXPECT_FALSE(args.Has("parity"));
  EXPECT_EQ(Parse({"-"}).positional(), std::vector<std::string>{"-"});
}

// A negative number is a positional argument (no option has a digit for a
// short form), in its place among the others, unless an option takes it as
// its value; after "--" everything is positional.
TEST(CtlArgs, NegativeNumbersArePositionalsUnlessAnOptionTakesThem) {
  const Args args = Parse({"4094", "-1", "-p", "-2", "-0x10", "--rounds", "-3", "-vn", "-4", "-5"});
  EXPECT_EQ(args.positional(), (std::vector<std::string>{"4094", "-1", "-0x10", "-5"}));
  EXPECT_EQ(args.Text("port"), "-2");
  EXPECT_EQ(args.All("rounds"), (std::vector<std::string>{"-3", "-4"}));
  EXPECT_TRUE(args.Has("verbose"));
  EXPECT_EQ(Parse({"--ro", "-6", "-7"}).positional(), std::vector<std::string>{"-7"});
  EXPECT_EQ(Parse({"--port=x", "-8"}).positional(), std::vector<std::string>{"-8"});
  EXPECT_EQ(Parse({"--", "-p", "-9"}).positional(), (std::vector<std::string>{"-p", "-9"}));
  EXPECT_EQ(kp36ctl::ParseNumber("-0x10", -32768, 65535, "VALUE"), -16);
  EXPECT_EQ(kp36ctl::ParseNumber("-32768", -32768, 65535, "VALUE"), -32768);
  try {
    kp36ctl::ParseNumber("-1", 0, 65535, "VALUE");
    FAIL() << "a minus sign taken where the range has no negative number";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "VALUE must be a whole number from 0 to 65535, not '-1'");
  }
}

TEST(CtlArgs, ErrorsNameTheOption) {
  // A missing value is reported under the long name even when -p was typed, and an unknown long
  // option is named without its "=x" part. The ambiguous case lists the candidates in the order of
  // kSpecs.
  const std::vector<std::pair<std::vector<const char*>, std::string>> cases = {
      {{"--ptty"}, "unknown option --ptty"},
      {{"--ptty=x"}, "unknown option --ptty"},
      {{"-x"}, "unknown option -x"},
      {{"--p", "x"}, "ambiguous option --p (--port, --parity, --plugin)"},
      {{"--port"}, "--port needs a value"},
      {{"-p"}, "--port needs a value"},
      {{"--port="}, "--port needs a value, not an empty one"},
      {{"--port", ""}, "--port needs a value, not an empty one"},
      {{"--help=yes"}, "--help takes no value"},
  };
  for (const auto& [words, error] : cases) {
    std::vector<std::string> texts(words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    std::string got = "(taken)";
    try {
      // Built only for the exception it should throw; if none comes, got stays "(taken)" and the
      // comparison fails.
      Args(static_cast<int>(argv.size()), argv.data(), kSpecs);
    } catch (const UsageError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, error) << words[0];
  }
}

TEST(CtlArgs, TypedValuesAreCheckedAsTheFlag) {
  EXPECT_EQ(Parse({"-P", "E"}).Choice("parity", {"N", "E", "O"}, "N"), "E");
  EXPECT_EQ(Parse({}).Choice("parity", {"N", "E", "O"}, "N"), "N");
  try {
    // Parsing itself takes X, since the constructor only asks that a value is there; the refusal
    // comes from Choice.
    Parse({"--parity=X"}).Choice("parity", {"N", "E", "O"}, "N");
    FAIL() << "X taken as a parity";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "--parity must be N, E or O, not 'X'");
  }
  // Hexadecimal is accepted: 0x10 is 16, inside the range 1 to 100.
  EXPECT_EQ(Parse({"-n", "0x10"}).Number("rounds", 1, 100, 1), 16);
  try {
    Parse({"--data-bits", "9"}).Number("data-bits", 5, 8, 8);
    FAIL() << "9 data bits taken";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "--data-bits must be a whole number from 5 to 8, not '9'");
  }
  EXPECT_EQ(Refusal({"--rounds", "3"}), "(taken)");
}

}  // namespace
