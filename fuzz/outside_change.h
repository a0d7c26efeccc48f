// The vocabulary of changes to the data document from outside: what a
// holder of the address that command 803 hands out may do to the document,
// drawn from a fuzz input and applied alike to the device's document and to
// its by-name twin's.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "host/json.h"

namespace fuzz {

// What a holder of the document's address may do to it. A document or an
// "AlertArray" made into something other than an object is left out: the
// device makes it an object again and rebuilds at its next request, while
// the by-name twin follows the device's builds round by round, so the two
// would part until the next round (the unit tests cover those changes).
enum class ChangeKind {
  kCopyAssigned,
  kSwappedWithCopy,
  kCleared,
  kMemberRemoved,
  kMemberAdded,
  kOneRemovedOneAdded,
  kMemberRenamed,
  kOtherKindOfValue,
  kRemovedAndAddedAgain,
  kAlertArrayReplaced,
  kAlertEntryRemoved,
  kAlertEntrySet,
  kLast = kAlertEntrySet,
};

struct OutsideChange {
  ChangeKind kind;
  unsigned index;    // of a member or an "AlertArray" entry
  std::string name;  // of a member added, or renamed to
  int value;         // kind of value put in
};

OutsideChange PickOutsideChange(FuzzedDataProvider& input);

/// Applies `change` to `document`; a document that is no object (no build
/// has made it yet) is left as it is.
void ApplyOutsideChange(const OutsideChange& change, Json::Value& document);

}  // namespace fuzz
