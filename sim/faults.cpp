#include "sim/faults.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

namespace sim {
namespace {

constexpr std::array<std::pair<Fault, const char*>, 21> kFaultNames = {{
    {Fault::kNone, "none"},           {Fault::kNoAnswer, "no-answer"},
    {Fault::kBadCrc, "bad-crc"},      {Fault::kCutShort, "short"},
    {Fault::kException, "exception"}, {Fault::kDelay, "delay"},
    {Fault::kBadEcho, "bad-echo"},    {Fault::kDelayDrop, "delay-drop"},
    {Fault::kTwice, "twice"},         {Fault::kNoise, "noise"},
    {Fault::kGarbage, "garbage"},     {Fault::kOtherRegister, "other-register"},
    {Fault::kBigCount, "big-count"},  {Fault::kTrickle, "trickle"},
    {Fault::kBusy, "busy"},           {Fault::kAck, "ack"},
    {Fault::kRepeat, "repeat"},       {Fault::kSecondUnit, "second-unit"},
    {Fault::kLate, "late"},           {Fault::kStall, "stall"},
    {Fault::kEcho, "echo"},
}};
static_assert(kFaultNames.size() == static_cast<std::size_t>(Fault::kEcho) + 1,
              "one name for every fault, in the order of the enumeration");

// The list of kinds for a refused rule, from the table.
std::string FaultKinds() {
  std::string kinds;
  for (const auto& [kind, name] : kFaultNames) {
    if (kind == Fault::kNone) continue;
    kinds += (kinds.empty() ? "" : ", ") + std::string(name);
  }
  return kinds;
}

// The upper limit fits an int, so ParseRequestList() can narrow the result.
bool ParsePositive(const std::string& text, long& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  value = std::strtol(text.c_str(), nullptr, 10);
  return value > 0 && value <= 1000000000;
}

bool ParseRequestList(const std::string& list, std::vector<int>& requests) {
  std::size_t start = 0;
  // Runs on at start == size so that a trailing comma is noticed: "3," leaves an empty second
  // piece, which is refused. For "3,7" the second piece ends at the text's end, and start moves
  // past it.
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    long number = 0;
    if (!ParsePositive(list.substr(start, comma - start), number)) return false;
    requests.push_back(static_cast<int>(number));
    start = comma + 1;
  }
  return !requests.empty();
}

bool ParsePercent(const std::string& text, double& probability) {
  char* end = nullptr;
  const double percent = std::strtod(text.c_str(), &end);
  // Text left over after the number is refused, and the negated comparison also catches the "nan"
  // that strtod accepts.
  if (text.empty() || end != text.c_str() + text.size() || !(percent > 0.0) || percent > 100.0) {
    return false;
  }
  probability = percent / 100.0;
  return true;
}

}  // namespace

const char* FaultName(Fault fault) {
  for (const auto& [kind, name] : kFaultNames) {
    if (kind == fault) return name;
  }
  return "none";
}

std::optional<Fault> FaultByName(const std::string& name) {
  for (const auto& [kind, text] : kFaultNames) {
    if (name == text) return kind;
  }
  return std::nullopt;
}

bool ParseFaultRule(const std::string& text, FaultRule& rule, std::string& error) {
  const std::size_t split = text.find_first_of("@%");
  const auto fault = FaultByName(text.substr(0, split));
  if (!fault || *fault == Fault::kNone) {
    error = "unknown fault in '" + text + "' (" + FaultKinds() + ")";
    return false;
  }
  rule = FaultRule{*fault, {}, 0.0, 0};
  std::string rest = split == std::string::npos ? "" : text.substr(split + 1);
  const std::size_t plus = rest.find('+');
  long ms = 0;
  if (plus != std::string::npos && (!ParsePositive(rest.substr(plus + 1), ms) || ms > 600000)) {
    error = "fault '" + text + "': +MS must be 1 to 600000 milliseconds";
    return false;
  }
  rule.ms = static_cast<int>(ms);
  rest = rest.substr(0, plus);
  const bool good =
      split != std::string::npos && (text[split] == '@' ? ParseRequestList(rest, rule.requests)
                                                        : ParsePercent(rest, rule.probability));
  if (!good) {
    error = "fault '" + text + "' needs @N[,N...] (request numbers) or %P (percent, 0-100]";
    return false;
  }
  return true;
}

Fault FaultPlan::Next() {
  ++request_;
  Fault chosen = Fault::kNone;
  chosen_ms_ = 0;
  for (const FaultRule& rule : rules_) {
    bool hit = false;
    if (rule.requests.empty()) {
      // Compared on the raw 32-bit draw, which the standard fixes for
      // mt19937, so both targets see the same faults for a seed.
      hit = random_() < rule.probability * 4294967296.0;
    } else {
      hit = std::find(rule.requests.begin(), rule.requests.end(), request_) != rule.requests.end();
    }
    if (hit && chosen == Fault::kNone) {
      chosen = rule.fault;
      chosen_ms_ = rule.ms;
    }
  }
  return chosen;
}

int FaultPlan::TimeOf(Fault fault) const {
  if (chosen_ms_ > 0) return chosen_ms_;
  switch (fault) {
    case Fault::kDelay:
    case Fault::kDelayDrop:
      return delay_ms;
    case Fault::kTrickle:
      return trickle_ms;
    case Fault::kRepeat:
      return repeat_ms;
    case Fault::kSecondUnit:
      return second_unit_ms;
    case Fault::kLate:
      return late_ms;
    case Fault::kStall:
      return stall_ms;
    default:
      return 0;
  }
}

}  // namespace sim
