#include "fuzz/outside_change.h"

namespace fuzz {
namespace {

Json::Value SomeValue(int kind) {
  switch (kind) {
    case 0:
      return Json::Value();
    case 1:
      return Json::Value(7);
    case 2:
      return Json::Value("文本");
    case 3:
      return Json::Value(true);
    case 4:
      return Json::Value(Json::arrayValue);
    default: {
      Json::Value object(Json::objectValue);
      object["AlertArray"] = 1;
      return object;
    }
  }
}

/// The key of member `index` (modulo the size) of an object, or "" when it has none.
std::string KeyAt(const Json::Value& object, unsigned index) {
  if (!object.isObject() || object.empty()) return "";
  auto member = object.begin();
  for (unsigned i = index % object.size(); i > 0; --i) ++member;
  return member.name();
}

}  // namespace

OutsideChange PickOutsideChange(FuzzedDataProvider& input) {
  OutsideChange change;
  change.kind =
      static_cast<ChangeKind>(input.ConsumeIntegralInRange(0, static_cast<int>(ChangeKind::kLast)));
  change.index = input.ConsumeIntegral<std::uint16_t>();
  // Names are texts of printable characters: two keys that are no UTF-8
  // can render as the same text, which no JSON reader takes back.
  change.name = input.ConsumeBool() ? input.ConsumeRandomLengthString(24) : "外来的成员";
  if (change.name != "外来的成员") {
    for (char& c : change.name) c = static_cast<char>(' ' + static_cast<unsigned char>(c) % 95);
  }
  change.value = input.ConsumeIntegralInRange(0, 5);
  return change;
}

void ApplyOutsideChange(const OutsideChange& c, Json::Value& document) {
  if (!document.isObject()) return;  // a document that no build has made yet
  const std::string key = KeyAt(document, c.index);
  Json::Value* alerts = document.isMember("AlertArray") && document["AlertArray"].isObject()
                            ? &document["AlertArray"]
                            : nullptr;
  const std::string alert_key = alerts != nullptr ? KeyAt(*alerts, c.index) : "";
  switch (c.kind) {
    case ChangeKind::kCopyAssigned:
      document = Json::Value(document);
      break;
    case ChangeKind::kSwappedWithCopy: {
      Json::Value copy(document);
      document.swap(copy);
      break;
    }
    case ChangeKind::kCleared:
      document.clear();
      break;
    case ChangeKind::kMemberRemoved:  // "AlertArray" too: a build makes a new one
      document.removeMember(key);
      break;
    case ChangeKind::kMemberAdded:
      if (c.name != "AlertArray") document[c.name] = SomeValue(c.value);
      break;
    case ChangeKind::kOneRemovedOneAdded:  // the member count kept
      if (key != "AlertArray" && c.name != "AlertArray") {
        document.removeMember(key);
        document[c.name] = SomeValue(c.value);
      }
      break;
    case ChangeKind::kMemberRenamed:
      if (key != "AlertArray" && c.name != "AlertArray") {
        Json::Value moved = document[key];
        document.removeMember(key);
        document[c.name] = moved;
      }
      break;
    case ChangeKind::kOtherKindOfValue:
      if (key != "AlertArray") document[key] = SomeValue(c.value);
      break;
    case ChangeKind::kRemovedAndAddedAgain: {  // the same name in a new node
      Json::Value value = document[key];
      document.removeMember(key);
      document[key] = value;
      break;
    }
    case ChangeKind::kAlertArrayReplaced:
      document["AlertArray"] = alerts != nullptr && c.value % 2 == 0
                                   ? Json::Value(*alerts)
                                   : Json::Value(Json::objectValue);
      break;
    case ChangeKind::kAlertEntryRemoved:
      if (alerts != nullptr) alerts->removeMember(alert_key);
      break;
    case ChangeKind::kAlertEntrySet:
      if (alerts != nullptr)
        (*alerts)[c.value % 2 == 0 ? alert_key : c.name] = SomeValue(c.value % 4);
      break;
  }
}

}  // namespace fuzz
