#include "document/rebuild_shortcut.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>

#include "document/document_layout.h"
#include "unit/signal_formats.h"
#include "unit/signal_name.h"

namespace kp36::document {

namespace {

std::size_t AddressHash(const void* address, unsigned bits) {
  const auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address));
  return static_cast<std::size_t>((value * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

std::string_view KeyOf(const Json::ValueIteratorBase& member) {
  const char* end = nullptr;
  const char* key = member.memberName(&end);
  return std::string_view(key, static_cast<std::size_t>(end - key));
}

/// Whether the zero-terminated `text` is `name` (which has no terminator).
/// strncmp stops at the end of `text`, so a shorter text is never overrun.
bool TextIs(const char* text, std::string_view name) {
  return std::strncmp(text, name.data(), name.size()) == 0 && text[name.size()] == '\0';
}

/// The writes of a build by the address of the node each found: open
/// addressing over write numbers, at most half full, so that remembering
/// costs a few probes per write instead of a sort. Up to 2047 writes (a
/// build writes about 1900) it lives on the stack and allocates nothing.
template <typename NodeOfWrite>
class NodeTable {
 public:
  NodeTable(std::size_t writes, NodeOfWrite node_of) : node_of_(node_of) {
    while ((std::size_t{1} << bits_) < 2 * writes + 2) ++bits_;
    if ((std::size_t{1} << bits_) > local_.size()) {
      heap_.assign(std::size_t{1} << bits_, 0);
      slots_ = heap_.data();
    } else {
      local_.fill(0);
    }
  }

  /// False when another write found the same node.
  bool Insert(std::uint16_t write) {
    const Json::Value* node = node_of_(write);
    for (std::size_t i = AddressHash(node, bits_);; i = (i + 1) & Mask()) {
      if (slots_[i] == 0) {
        slots_[i] = static_cast<std::uint16_t>(write + 1);
        return true;
      }
      if (node_of_(static_cast<std::uint16_t>(slots_[i] - 1)) == node) return false;
    }
  }

  /// The write that found `node`, or kNone.
  std::uint16_t Find(const Json::Value* node) const {
    for (std::size_t i = AddressHash(node, bits_); slots_[i] != 0; i = (i + 1) & Mask()) {
      const auto write = static_cast<std::uint16_t>(slots_[i] - 1);
      if (node_of_(write) == node) return write;
    }
    return UINT16_MAX;
  }

 private:
  std::size_t Mask() const { return (std::size_t{1} << bits_) - 1; }

  NodeOfWrite node_of_;
  unsigned bits_ = 1;
  std::array<std::uint16_t, 4096> local_;
  std::vector<std::uint16_t> heap_;
  std::uint16_t* slots_ = local_.data();
};

/// The writes in `table` (`count` of them) in the order in which `object`
/// holds their nodes; false when a node is not among the object's members.
template <typename Table>
bool OrderOfNodes(const Json::Value& object, const Table& table, std::size_t count,
                  std::vector<std::uint16_t>& order) {
  order.clear();
  order.reserve(count);
  auto member = object.begin();
  for (Json::ArrayIndex left = object.size(); left > 0; --left, ++member) {
    const std::uint16_t write = table.Find(&*member);
    if (write != UINT16_MAX) order.push_back(write);
  }
  order.shrink_to_fit();
  return order.size() == count;
}

template <typename T>
void Empty(std::vector<T*>& nodes) {
  std::fill(nodes.begin(), nodes.end(), nullptr);
  nodes.clear();
}

}  // namespace

void RebuildShortcut::Begin(Json::Value& document) {
  next_write_ = 0;
  walk_missed_ = false;
  unrememberable_ = false;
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
  Empty(members_);
  Empty(alerts_);
  hint_texts_.fill(nullptr);
  mode_ = Mode::kRemember;
}

void RebuildShortcut::End(const Json::Value& document, bool complete) {
  if (!complete) {
    Forget();
    last_build_ = Build::kNone;
  } else if (mode_ == Mode::kRemember) {
    if (unrememberable_ || !OrderRememberedNodesIfMemoryAllows(document)) Forget();
    last_build_ = walk_missed_ ? Build::kFellBack : Build::kRemembered;
  } else if (mode_ == Mode::kReplay && next_write_ == writes_.size()) {
    last_build_ = Build::kShortcut;
  } else if (lookup_ == Lookup::kByNameOnly) {
    last_build_ = Build::kByName;
  } else {
    // A write named its member otherwise, or the build wrote fewer members
    // than remembered: the next build remembers afresh.
    Forget();
    last_build_ = Build::kFellBack;
  }
  Empty(members_);
  Empty(alerts_);
  mode_ = Mode::kOutsideBuild;
}

Json::Value& RebuildShortcut::Member(Json::Value& document, const char* name) {
  return *Find(document, {nullptr, nullptr, name}, false).member;
}

Json::Value& RebuildShortcut::Member(Json::Value& document, const char* format, const char* prefix,
                                     const char* label) {
  return *Find(document, {format, prefix, label}, false).member;
}

MemberAndAlert RebuildShortcut::MemberWithAlert(Json::Value& document, const char* name) {
  return Find(document, {nullptr, nullptr, name}, true);
}

MemberAndAlert RebuildShortcut::MemberWithAlert(Json::Value& document, const char* format,
                                                const char* prefix, const char* label) {
  return Find(document, {format, prefix, label}, true);
}

MemberAndAlert RebuildShortcut::Find(Json::Value& document, const Naming& naming, bool with_alert) {
  if (mode_ == Mode::kReplay && NextWriteIs(naming, with_alert)) {
    const std::size_t write = next_write_++;
    return {members_[write], with_alert ? alerts_[writes_[write].alert] : nullptr};
  }
  SignalName composer;
  const char* name = naming.format != nullptr
                         ? composer.Format(naming.format, naming.prefix, naming.label)
                         : naming.label;
  const MemberAndAlert nodes{&document[name], with_alert ? &document[kAlertArray][name] : nullptr};
  if (mode_ == Mode::kRemember) Remember(naming, name, nodes);
  return nodes;
}

// Whether the next remembered write has an "AlertArray" entry exactly when
// this one has, and was named the same way; if not, the rest of the build
// goes by name.
bool RebuildShortcut::NextWriteIs(const Naming& naming, bool with_alert) {
  if (next_write_ < writes_.size() && (writes_[next_write_].alert != kNone) == with_alert &&
      SameNaming(next_write_, naming)) {
    return true;
  }
  mode_ = Mode::kByName;
  return false;
}

// The same texts give the same name, so comparing them is comparing the
// names without composing one.
bool RebuildShortcut::SameNaming(std::size_t index, const Naming& naming) const {
  const Write& write = writes_[index];
  if (naming.format == nullptr) return write.format == kNone && TextIs(naming.label, NameOf(index));
  if (write.format == kNone || naming.prefix == nullptr || naming.label == nullptr) return false;
  if (!SameText(naming.format, texts_[write.format]) ||
      !SameText(naming.prefix, texts_[write.prefix])) {
    return false;
  }
  for (std::size_t i = 0; i < kLabelBytes; ++i) {
    if (naming.label[i] != write.label[i]) return false;
    if (naming.label[i] == '\0') return true;
  }
  return false;
}

// A text of the formats tables is known by its address; any other text
// (or the same one elsewhere) is compared.
bool RebuildShortcut::SameText(const char* text, const Text& remembered) {
  if (text == remembered.constant) return true;
  if (text[0] == '\0' || remembered.text.empty()) return text[0] == '\0' && remembered.text.empty();
  return std::strcmp(text, remembered.text.c_str()) == 0;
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
  return FindNodes(document, member_order_, false) && FindNodes(alerts, alert_order_, true);
}

// Counted rather than compared with the end: the library's iterator
// comparison is a call of its own per member.
bool RebuildShortcut::FindNodes(Json::Value& object, const std::vector<std::uint16_t>& order,
                                bool alert_entries) {
  auto member = object.begin();
  Json::ArrayIndex left = object.size();
  for (const std::uint16_t write : order) {
    const std::string_view name = NameOf(write);
    for (; left > 0 && KeyOf(member) != name; --left) ++member;
    if (left == 0) return false;
    if (alert_entries) {
      alerts_[writes_[write].alert] = &*member;
    } else {
      members_[write] = &*member;
    }
    ++member;
    --left;
  }
  return true;
}

// A write is remembered with its texts: the format and prefix once per
// distinct text, the label (up to five bytes) in the write itself. A build
// with a longer label, more writes or more distinct texts than the fields
// hold is not remembered, and its successor looks up by name again.
void RebuildShortcut::Remember(const Naming& naming, const char* name,
                               const MemberAndAlert& nodes) {
  Write write{static_cast<std::uint32_t>(names_.size()),
              nodes.alert != nullptr ? static_cast<std::uint16_t>(alerts_.size()) : kNone,
              kNone,
              kNone,
              {}};
  if (writes_.size() >= kMaxWrites || names_.size() > UINT32_MAX / 2) unrememberable_ = true;
  if (naming.format != nullptr) {
    write.format = TextId(naming.format);
    write.prefix = TextId(naming.prefix);
    const std::size_t label = naming.label != nullptr ? std::strlen(naming.label) : kLabelBytes;
    if (write.format == kNone || write.prefix == kNone || label >= kLabelBytes) {
      unrememberable_ = true;
    } else {
      std::memcpy(write.label.data(), naming.label, label);
    }
  }
  names_.append(name);
  writes_.push_back(write);
  members_.push_back(nodes.member);
  if (nodes.alert != nullptr) alerts_.push_back(nodes.alert);
}

// The formats and prefixes are few and mostly the same texts at the same
// addresses; an address seen before is only a hint, its text is compared
// unless it is a text of the formats tables.
std::uint16_t RebuildShortcut::TextId(const char* text) {
  if (text == nullptr) return kNone;
  const std::size_t slot = AddressHash(text, 6);
  static_assert(kTextHints == 64, "six bits of hash");
  if (hint_texts_[slot] == text) {
    const Text& known = texts_[hint_ids_[slot]];
    if (known.constant == text || (text[0] == '\0' ? known.text.empty() : known.text == text)) {
      return hint_ids_[slot];
    }
  }
  auto found = std::find_if(texts_.begin(), texts_.end(),
                            [text](const Text& known) { return known.text == text; });
  if (found == texts_.end()) {
    if (texts_.size() >= kNone) return kNone;
    found = texts_.insert(texts_.end(), Text{text, nullptr});
  }
  if (found->constant == nullptr && formats::IsTableText(text)) found->constant = text;
  hint_texts_[slot] = text;
  hint_ids_[slot] = static_cast<std::uint16_t>(found - texts_.begin());
  return hint_ids_[slot];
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
  const Json::Value* entries =
      document.isObject() ? document.find(kAlertArray, kAlertArray + std::strlen(kAlertArray))
                          : nullptr;
  if (!document.isObject() || (entries != nullptr && !entries->isObject())) return false;
  {
    const auto member_of = [this](std::uint16_t write) { return members_[write]; };
    NodeTable<decltype(member_of)> members(writes_.size(), member_of);
    for (std::size_t i = 0; i < writes_.size(); ++i) {
      if (!members.Insert(static_cast<std::uint16_t>(i))) return false;
    }
    if (!OrderOfNodes(document, members, writes_.size(), member_order_)) return false;
  }
  const auto alert_of = [this](std::uint16_t write) { return alerts_[writes_[write].alert]; };
  NodeTable<decltype(alert_of)> alerts(alerts_.size(), alert_of);
  for (std::size_t i = 0; i < writes_.size(); ++i) {
    if (writes_[i].alert != kNone && !alerts.Insert(static_cast<std::uint16_t>(i))) return false;
  }
  if (entries == nullptr ? !alerts_.empty()
                         : !OrderOfNodes(*entries, alerts, alerts_.size(), alert_order_)) {
    return false;
  }
  names_.shrink_to_fit();
  texts_.shrink_to_fit();
  writes_.shrink_to_fit();
  return true;
}

void RebuildShortcut::Forget() {
  names_.clear();
  texts_.clear();
  writes_.clear();
  member_order_.clear();
  alert_order_.clear();
}

}  // namespace kp36::document
