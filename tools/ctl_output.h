// What kp36ctl shows: the human summary of a round, and the rounds as json
// or csv rows for scripts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/observer.h"
#include "host/json.h"

namespace kp36ctl {

// How a poll shows its rounds on standard output.
enum class Format { kText, kJson, kCsv };

struct PollOutput {
  Format format = Format::kText;
  std::vector<std::string> signals;  // csv columns after the time
  // Standard output holds data (a document, alarm lines, rounds): then the
  // round lines and the summary go to standard error.
  bool data_on_stdout = false;
  bool raw = false;  // json and csv rows in the document's own forms
};

/// The device's document, which must be a JSON object (Failure otherwise).
Json::Value ParseDocument(const std::string& text);

/// The first error `reader` met, by byte offset.
std::string FirstParseError(const Json::Reader& reader);

/// What a completed round puts on standard output with --format json or
/// csv (nothing for text): the values at their scale from the round's
/// `record`, unless --raw asks for the document's own forms; `first` adds
/// the csv heading.
std::string RoundRows(const std::string& document_text, const std::vector<std::uint8_t>& record,
                      const PollOutput& output, bool first);

/// The summary of the last completed round: its alarms by identifier and
/// name, a few key values of both incoming lines (from the round's
/// `record`, to one decimal, with units), the feeders with alarms.
std::string Summary(const std::string& heading, const Json::Value& document,
                    const std::vector<std::uint8_t>& record,
                    const std::vector<bench::AlarmReport>& alarms);

}  // namespace kp36ctl
