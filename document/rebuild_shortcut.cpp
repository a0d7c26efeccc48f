#include "document/rebuild_shortcut.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "document/document_layout.h"
#include "document/signal_name.h"

namespace kp36::document {

namespace {

std::string_view KeyOf(const Json::ValueIteratorBase& member) {
  const char* end = nullptr;
  const char* key = member.memberName(&end);
  return std::string_view(key, static_cast<std::size_t>(end - key));
}

template <typename T>
void Release(std::vector<T>& vector) {
  std::vector<T>().swap(vector);
}

/// Nodes of a build paired with the write that found them, sorted by node.
using NodeWrites = std::vector<std::pair<const Json::Value*, std::uint32_t>>;

/// The writes in the order in which `object` holds their nodes; false when
/// a node is not among the object's members or two writes share one.
bool OrderOfNodes(const Json::Value& object, NodeWrites nodes, std::vector<std::uint32_t>& order) {
  std::sort(nodes.begin(), nodes.end());
  const auto same_node = [](const auto& a, const auto& b) { return a.first == b.first; };
  if (std::adjacent_find(nodes.begin(), nodes.end(), same_node) != nodes.end()) return false;
  order.clear();
  order.reserve(nodes.size());
  for (auto member = object.begin(); member != object.end(); ++member) {
    const Json::Value* node = &*member;
    const auto found = std::lower_bound(nodes.begin(), nodes.end(), std::make_pair(node, 0u));
    if (found != nodes.end() && found->first == node) order.push_back(found->second);
  }
  order.shrink_to_fit();
  return order.size() == nodes.size();
}

}  // namespace

void RebuildShortcut::Begin(Json::Value& document) {
  next_write_ = 0;
  walk_missed_ = false;
  if (lookup_ == Lookup::kByNameOnly) {
    mode_ = Mode::kByName;
    return;
  }
  if (!writes_.empty()) {
    if (FindRememberedNodes(document)) {
      mode_ = Mode::kReplay;
      return;
    }
    walk_missed_ = true;
  }
  Forget();
  members_.clear();
  alerts_.clear();
  mode_ = Mode::kRemember;
}

void RebuildShortcut::End(const Json::Value& document, bool complete) {
  if (!complete) {
    Forget();
    last_build_ = Build::kNone;
  } else if (mode_ == Mode::kRemember) {
    if (!OrderRememberedNodesIfMemoryAllows(document)) Forget();
    last_build_ = walk_missed_ ? Build::kFellBack : Build::kRemembered;
  } else if (mode_ == Mode::kReplay && next_write_ == writes_.size()) {
    last_build_ = Build::kShortcut;
  } else if (lookup_ == Lookup::kByNameOnly) {
    last_build_ = Build::kByName;
  } else {
    // A write named another member, or the build wrote fewer members than
    // remembered: the next build remembers afresh.
    Forget();
    last_build_ = Build::kFellBack;
  }
  Release(members_);
  Release(alerts_);
  mode_ = Mode::kOutsideBuild;
}

Json::Value& RebuildShortcut::Member(Json::Value& document, const char* name) {
  if (mode_ == Mode::kReplay) {
    const auto same = [name](std::string_view remembered) { return remembered == name; };
    if (const Write* write = NextWrite(false, same)) return *members_[IndexOf(*write)];
  }
  Json::Value& node = document[name];
  if (mode_ == Mode::kRemember) Remember(name, &node, nullptr);
  return node;
}

Json::Value& RebuildShortcut::Member(Json::Value& document, const char* format, const char* prefix,
                                     const char* label) {
  if (mode_ == Mode::kReplay) {
    const auto same = [&](std::string_view remembered) {
      return SignalNameIs(remembered, format, prefix, label);
    };
    if (const Write* write = NextWrite(false, same)) return *members_[IndexOf(*write)];
  }
  SignalName name;
  return Member(document, name.Format(format, prefix, label));
}

MemberAndAlert RebuildShortcut::MemberWithAlert(Json::Value& document, const char* name) {
  if (mode_ == Mode::kReplay) {
    const auto same = [name](std::string_view remembered) { return remembered == name; };
    if (const Write* write = NextWrite(true, same)) {
      return {members_[IndexOf(*write)], alerts_[write->alert]};
    }
  }
  const MemberAndAlert nodes{&document[name], &document[kAlertArray][name]};
  if (mode_ == Mode::kRemember) Remember(name, nodes.member, nodes.alert);
  return nodes;
}

MemberAndAlert RebuildShortcut::MemberWithAlert(Json::Value& document, const char* format,
                                                const char* prefix, const char* label) {
  if (mode_ == Mode::kReplay) {
    const auto same = [&](std::string_view remembered) {
      return SignalNameIs(remembered, format, prefix, label);
    };
    if (const Write* write = NextWrite(true, same)) {
      return {members_[IndexOf(*write)], alerts_[write->alert]};
    }
  }
  SignalName name;
  return MemberWithAlert(document, name.Format(format, prefix, label));
}

template <typename NameCheck>
const RebuildShortcut::Write* RebuildShortcut::NextWrite(bool with_alert, NameCheck names_it) {
  if (next_write_ < writes_.size()) {
    const Write& write = writes_[next_write_];
    if ((write.alert != kNoAlert) == with_alert && names_it(NameOf(write))) {
      ++next_write_;
      return &write;
    }
  }
  mode_ = Mode::kByName;
  return nullptr;
}

// One pass over the document's members and one over "AlertArray"'s, both
// in the order in which the document holds them, so every remembered name
// is found by comparing it with the keys in between. Members the build
// does not write through the shortcut (the integer "AlertArray" entries,
// "AlertArray" itself, members someone else added) are passed over.
bool RebuildShortcut::FindRememberedNodes(Json::Value& document) {
  if (!document.isObject() || !document.isMember(kAlertArray)) return false;
  Json::Value& alerts = document[kAlertArray];
  if (!alerts.isObject()) return false;
  members_.assign(writes_.size(), nullptr);
  alerts_.assign(alert_order_.size(), nullptr);
  return FindNodes(document, member_order_, members_, false) &&
         FindNodes(alerts, alert_order_, alerts_, true);
}

bool RebuildShortcut::FindNodes(Json::Value& object, const std::vector<std::uint32_t>& order,
                                std::vector<Json::Value*>& nodes, bool alert_entries) {
  auto member = object.begin();
  const auto end = object.end();
  for (const std::uint32_t index : order) {
    const Write& write = writes_[index];
    const std::string_view name = NameOf(write);
    while (member != end && KeyOf(member) != name) ++member;
    if (member == end) return false;
    nodes[alert_entries ? write.alert : index] = &*member;
    ++member;
  }
  return true;
}

// The document is complete by now; without the memory to order the
// remembered names, the next build just remembers them again.
bool RebuildShortcut::OrderRememberedNodesIfMemoryAllows(const Json::Value& document) {
  try {
    return OrderRememberedNodes(document);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool RebuildShortcut::OrderRememberedNodes(const Json::Value& document) {
  NodeWrites members;
  NodeWrites alerts;
  members.reserve(writes_.size());
  alerts.reserve(alerts_.size());
  for (std::uint32_t i = 0; i < writes_.size(); ++i) {
    members.emplace_back(members_[i], i);
    if (writes_[i].alert != kNoAlert) alerts.emplace_back(alerts_[writes_[i].alert], i);
  }
  const Json::Value* alert_array =
      document.isObject() ? document.find(kAlertArray, kAlertArray + std::strlen(kAlertArray))
                          : nullptr;
  const Json::Value no_entries(Json::objectValue);
  const Json::Value& entries = alert_array != nullptr ? *alert_array : no_entries;
  if (!document.isObject() || !entries.isObject() ||
      !OrderOfNodes(document, std::move(members), member_order_) ||
      !OrderOfNodes(entries, std::move(alerts), alert_order_)) {
    return false;
  }
  names_.shrink_to_fit();
  writes_.shrink_to_fit();
  return true;
}

void RebuildShortcut::Remember(const char* name, Json::Value* member, Json::Value* alert) {
  const std::size_t length = std::strlen(name);
  const Write write{static_cast<std::uint32_t>(names_.size()), static_cast<std::uint32_t>(length),
                    alert != nullptr ? static_cast<std::uint32_t>(alerts_.size()) : kNoAlert};
  names_.append(name, length);
  writes_.push_back(write);
  members_.push_back(member);
  if (alert != nullptr) alerts_.push_back(alert);
}

void RebuildShortcut::Forget() {
  names_.clear();
  writes_.clear();
  member_order_.clear();
  alert_order_.clear();
}

}  // namespace kp36::document
