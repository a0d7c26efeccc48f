/*
 * Checks the JSON document a device serves against the one its raw record should give. The
 * expected side comes from loading the record into another device, building its document and
 * putting the record's own time over the time of loading. RecordDecoder does this on a device it
 * keeps, the free functions on a new one per call. A record refused or text that does not parse
 * becomes a JSON string in parentheses, so it reaches the comparison as a value. An empty
 * difference means that nothing was found to differ.
 */
#include "testkit/document_check.h"

#include <set>

#include "acquisition/json_text.h"
#include "unit/kp36hw7260_data.h"
#include "unit/record_access.h"

namespace kp36::testing {
namespace {

constexpr const char* kUpdateTime = "更新时间";
constexpr const char* kAlertArray = "AlertArray";
// Limits the names listed, not the count: five differing members are reported as 5 with three of
// them named.
constexpr int kNamesShown = 3;

std::string Shown(const Json::Value* value) {
  if (value == nullptr) return "missing";
  std::string text = kp36::FastJsonText(*value);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(0, 40);
}

std::set<std::string> MemberNames(const Json::Value& object) {
  std::set<std::string> names;
  if (object.isObject()) {
    for (const std::string& name : object.getMemberNames()) names.insert(name);
  }
  return names;
}

// Counts the members of two objects that differ (missing on one side
// included) and keeps the first names.
void Compare(const Json::Value& shown, const Json::Value& wanted, const std::string& prefix,
             int& differing, std::string& names) {
  // The union of both sides catches a member missing from either one, and the sorted set keeps the
  // order of the message stable.
  std::set<std::string> all = MemberNames(shown);
  const std::set<std::string> other = MemberNames(wanted);
  all.insert(other.begin(), other.end());
  for (const std::string& name : all) {
    // find gives a null pointer for an absent member, which keeps "missing" apart from a member
    // whose value is JSON null.
    const Json::Value* a = shown.find(name.data(), name.data() + name.size());
    const Json::Value* b = wanted.find(name.data(), name.data() + name.size());
    // Descending with the same counter reports the entries that differ, under the prefix
    // "AlertArray/", instead of the whole member. If one side lacks it, it counts as a single
    // difference below.
    if (name == kAlertArray && a != nullptr && b != nullptr) {
      Compare(*a, *b, prefix + name + "/", differing, names);
      continue;
    }
    if (a != nullptr && b != nullptr && *a == *b) continue;
    if (++differing <= kNamesShown) {
      names += (names.empty() ? "" : ", ") + ("\"" + prefix + name + "\" ");
      names += Shown(a) + " instead of " + Shown(b);
    }
  }
}

}  // namespace

std::string DocumentTextOf(KP36HW7260& device) {
  std::string text(1 << 20, '\0');
  int used = 0;
  if (device.DeviceIoControl(801, nullptr, 0, text.data(), static_cast<int>(text.size()), used) !=
      0) {
    return "(801 failed)";
  }
  // The buffer starts at 1 MiB; without the cut its unused zero bytes would stay in the text.
  text.resize(static_cast<std::size_t>(used));
  return text;
}

Json::Value DocumentOf(KP36HW7260& device) {
  const std::string text = DocumentTextOf(device);
  Json::Value document;
  if (!kp36::ParseJsonText(text, document)) return Json::Value("(801 gave no JSON)");
  return document;
}

Json::Value DecodeRecord(const std::vector<std::uint8_t>& record) {
  // A new device per call, so nothing from an earlier record can show in the result.
  KP36HW7260 fresh;
  if (!fresh.LoadFromCache(record.data(), static_cast<int>(record.size()))) {
    return Json::Value("(record refused)");
  }
  return DocumentOf(fresh);
}

std::string UpdateTimeText(const std::vector<std::uint8_t>& record) {
  // ReadRecordTime gets only a pointer and cannot know the length, so a short record is turned
  // away here with an empty time.
  if (record.size() < kRecordSize) return {};
  return RoundTimeText(ReadRecordTime(record.data()));
}

Json::Value ExpectedDocument(const std::vector<std::uint8_t>& record) {
  Json::Value wanted = DecodeRecord(record);
  // Loading stamps the record anew; the served document keeps the round's own time.
  if (wanted.isObject()) wanted[kUpdateTime] = UpdateTimeText(record);
  return wanted;
}

// The result refers to the decoder's own text, which the next call overwrites; copy it to keep it
// longer.
const std::string& RecordDecoder::ExpectedText(const std::vector<std::uint8_t>& record) {
  if (!device_.LoadFromCache(record.data(), static_cast<int>(record.size()))) {
    text_ = "(record refused)";
    return text_;
  }
  device_.GenJsonData();
  // The member is rewritten by the next build, so the decoder's own
  // document may take the record's time.
  device_.json_data_[kUpdateTime] = UpdateTimeText(record);
  text_ = kp36::FastJsonText(device_.json_data_);
  return text_;
}

const Json::Value& RecordDecoder::ExpectedDocument(const std::vector<std::uint8_t>& record) {
  // Asking again for the same record costs no decoding, and a refusal is remembered likewise. The
  // null test makes the first call build a document whatever record_ holds.
  if (record == record_ && !document_.isNull()) return document_;
  record_ = record;
  if (!device_.LoadFromCache(record.data(), static_cast<int>(record.size()))) {
    document_ = Json::Value("(record refused)");
    return document_;
  }
  device_.GenJsonData();
  // This is a copy, so the time set next leaves the device's own document as it was built.
  document_ = device_.json_data_;
  document_[kUpdateTime] = UpdateTimeText(record);
  return document_;
}

// Decodes the record anew on each call; a caller with many checks can pass a RecordDecoder's
// document to the other overload.
std::string DocumentDifference(const Json::Value& shown, const std::vector<std::uint8_t>& record) {
  return DocumentDifference(shown, ExpectedDocument(record));
}

std::string DocumentDifference(const Json::Value& shown, const Json::Value& wanted) {
  if (shown == wanted) return {};
  // Compare works member by member, so a failure string on either side is answered here.
  if (!shown.isObject() || !wanted.isObject()) {
    return shown == wanted ? std::string() : "the document is not an object";
  }
  int differing = 0;
  std::string names;
  Compare(shown, wanted, "", differing, names);
  if (differing == 0) return {};
  return std::to_string(differing) + " members differ: " + names;
}

}  // namespace kp36::testing
