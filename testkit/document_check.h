// The data document a device serves, checked against the record it must
// show: a fresh device that loads the record as a cached round (what
// `kp36ctl decode` does) gives the expected document, and "更新时间" must
// be the record's own time stamp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/kp36hw7260.h"
#include "host/json.h"

namespace kp36::testing {

/// Command 801 of `device`: the text as returned.
std::string DocumentTextOf(KP36HW7260& device);

/// The same, parsed; null while the device has no document.
Json::Value DocumentOf(KP36HW7260& device);

/// The document of a fresh device that has loaded `record` (4199 bytes).
Json::Value DecodeRecord(const std::vector<std::uint8_t>& record);

/// "2024-3-5 7:4:9": the time stamp of `record` as the document writes it.
std::string UpdateTimeText(const std::vector<std::uint8_t>& record);

/// The document a device must serve after forwarding `record`: the decode
/// of the record, under the record's own time.
Json::Value ExpectedDocument(const std::vector<std::uint8_t>& record);

/// The same for many records in a row, as the text command 801 must
/// return or as a document, by one device that loads each record as a
/// cached round and rebuilds its document: far cheaper than a fresh device
/// per record.
class RecordDecoder {
 public:
  const std::string& ExpectedText(const std::vector<std::uint8_t>& record);
  /// ExpectedDocument(record), kept until another record is asked for: a
  /// record asked for again is not decoded again.
  const Json::Value& ExpectedDocument(const std::vector<std::uint8_t>& record);

 private:
  KP36HW7260 device_;
  std::string text_;
  std::vector<std::uint8_t> record_;  // of document_
  Json::Value document_;
};

/// How `shown` differs from `wanted`: the number of members and
/// "AlertArray" entries that differ and the first few of them; empty when
/// they are the same document.
std::string DocumentDifference(const Json::Value& shown, const Json::Value& wanted);

/// The same against ExpectedDocument(record).
std::string DocumentDifference(const Json::Value& shown, const std::vector<std::uint8_t>& record);

}  // namespace kp36::testing
