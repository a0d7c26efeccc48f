// What kp36ctl writes: files (always whole: a temporary file renamed into
// place) and the human summary of a round.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/observer.h"
#include "host/json.h"

namespace kp36ctl {

/// mkdir -p; false with `error` set.
bool MakeDirectories(const std::string& path, std::string& error);

/// Writes `bytes` to a temporary file beside `path` and renames it over
/// `path`, so that `path` is never seen half-written.
bool WriteFileAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes,
                         std::string& error);
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error);

/// The whole file; throws UsageError (with the path) when it cannot be read.
std::vector<std::uint8_t> ReadFile(const std::string& path);

/// A settings file: a JSON object; throws UsageError saying what is wrong.
Json::Value ReadSettingsFile(const std::string& path);

/// The summary of the last completed round: its alarms by identifier and
/// name, a few key values of both incoming lines, the feeders with alarms.
std::string Summary(const std::string& heading, const Json::Value& document,
                    const std::vector<bench::AlarmReport>& alarms);

}  // namespace kp36ctl
