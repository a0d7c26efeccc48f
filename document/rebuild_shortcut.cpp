#include "document/rebuild_shortcut.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "document/document_layout.h"
#include "document/signal_formats.h"
#include "document/signal_name.h"

namespace kp36::document {

namespace {

// Hints for the addresses of the formats and prefixes while a build is
// remembered: about sixty texts, so a table four times as large, indexed
// by a multiplicative hash of the address, rarely has two on one slot.
constexpr unsigned kTextHintBits = 8;
constexpr std::size_t kTextHints = std::size_t{1} << kTextHintBits;

std::size_t HintSlot(const char* text) {
  const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(text));
  return static_cast<std::size_t>((address * 0x9E3779B97F4A7C15ull) >> (64 - kTextHintBits));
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

template <typename T>
void Release(std::vector<T>& vector) {
  std::vector<T>().swap(vector);
}

/// The writes of a build by the address of the node each found: open
/// addressing, at most half full, so that remembering costs a few probes
/// per write rather than a sort.
class NodeTable {
 public:
  explicit NodeTable(std::size_t count) {
    while ((std::size_t{1} << bits_) < 2 * count + 2) ++bits_;
    slots_.assign(std::size_t{1} << bits_, {nullptr, 0});
  }

  /// False when another write found the same node.
  bool Insert(const Json::Value* node, std::uint32_t write) {
    for (std::size_t i = Slot(node);; i = (i + 1) & Mask()) {
      if (slots_[i].first == node) return false;
      if (slots_[i].first == nullptr) {
        slots_[i] = {node, write};
        return true;
      }
    }
  }

  const std::uint32_t* Find(const Json::Value* node) const {
    for (std::size_t i = Slot(node); slots_[i].first != nullptr; i = (i + 1) & Mask()) {
      if (slots_[i].first == node) return &slots_[i].second;
    }
    return nullptr;
  }

 private:
  std::size_t Mask() const { return (std::size_t{1} << bits_) - 1; }
  std::size_t Slot(const Json::Value* node) const {
    const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(node));
    return static_cast<std::size_t>((address * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
  }

  unsigned bits_ = 1;
  std::vector<std::pair<const Json::Value*, std::uint32_t>> slots_;
};

/// The writes in `table` (`count` of them) in the order in which `object`
/// holds their nodes; false when a node is not among the object's members.
bool OrderOfNodes(const Json::Value& object, const NodeTable& table, std::size_t count,
                  std::vector<std::uint32_t>& order) {
  order.clear();
  order.reserve(count);
  for (auto member = object.begin(); member != object.end(); ++member) {
    if (const std::uint32_t* write = table.Find(&*member)) order.push_back(*write);
  }
  order.shrink_to_fit();
  return order.size() == count;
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
  members_.clear();
  alerts_.clear();
  text_hints_.assign(kTextHints, {nullptr, kNone});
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
  Release(members_);
  Release(alerts_);
  Release(text_hints_);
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
  if (mode_ == Mode::kReplay) {
    if (const Write* write = NextWrite(naming, with_alert)) {
      return {members_[IndexOf(*write)], with_alert ? alerts_[write->alert] : nullptr};
    }
  }
  SignalName composer;
  const char* name = naming.format != nullptr
                         ? composer.Format(naming.format, naming.prefix, naming.label)
                         : naming.label;
  const MemberAndAlert nodes{&document[name], with_alert ? &document[kAlertArray][name] : nullptr};
  if (mode_ == Mode::kRemember) Remember(naming, name, nodes);
  return nodes;
}

const RebuildShortcut::Write* RebuildShortcut::NextWrite(const Naming& naming, bool with_alert) {
  if (next_write_ < writes_.size()) {
    const Write& write = writes_[next_write_];
    if ((write.alert != kNone) == with_alert && SameNaming(write, naming)) {
      ++next_write_;
      return &write;
    }
  }
  mode_ = Mode::kByName;
  return nullptr;
}

// The same texts give the same name, so comparing them is comparing the
// names without composing one.
bool RebuildShortcut::SameNaming(const Write& write, const Naming& naming) const {
  if (naming.format == nullptr) return write.format == kNone && TextIs(naming.label, NameOf(write));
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
  return FindNodes(document, member_order_, members_, false) &&
         FindNodes(alerts, alert_order_, alerts_, true);
}

// Counted rather than compared with the end: the library's iterator
// comparison is a call of its own per member.
bool RebuildShortcut::FindNodes(Json::Value& object, const std::vector<std::uint32_t>& order,
                                std::vector<Json::Value*>& nodes, bool alert_entries) {
  auto member = object.begin();
  Json::ArrayIndex left = object.size();
  for (const std::uint32_t index : order) {
    const Write& write = writes_[index];
    const std::string_view name = NameOf(write);
    for (; left > 0 && KeyOf(member) != name; --left) ++member;
    if (left == 0) return false;
    nodes[alert_entries ? write.alert : index] = &*member;
    ++member;
    --left;
  }
  return true;
}

// A write is remembered with its texts: the format and prefix once per
// distinct text, the label (up to seven bytes) in the write itself. A
// build with a longer label, a longer name or more distinct texts than the
// fields hold is not remembered, and its successor looks up by name again.
void RebuildShortcut::Remember(const Naming& naming, const char* name,
                               const MemberAndAlert& nodes) {
  const std::size_t length = std::strlen(name);
  Write write{static_cast<std::uint32_t>(names_.size()),
              static_cast<std::uint16_t>(length),
              nodes.alert != nullptr ? static_cast<std::uint16_t>(alerts_.size()) : kNone,
              kNone,
              kNone,
              {}};
  if (length >= kNone || alerts_.size() >= kNone) unrememberable_ = true;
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
  names_.append(name, length);
  writes_.push_back(write);
  members_.push_back(nodes.member);
  if (nodes.alert != nullptr) alerts_.push_back(nodes.alert);
}

// The formats and prefixes are few and mostly the same texts at the same
// addresses; an address seen before is only a hint, its text is compared.
std::uint16_t RebuildShortcut::TextId(const char* text) {
  if (text == nullptr) return kNone;
  auto& hint = text_hints_[HintSlot(text)];
  if (hint.first == text) {
    const Text& known = texts_[hint.second];
    if (known.constant == text || (text[0] == '\0' ? known.text.empty() : known.text == text)) {
      return hint.second;
    }
  }
  auto found = std::find_if(texts_.begin(), texts_.end(),
                            [text](const Text& known) { return known.text == text; });
  if (found == texts_.end()) {
    if (texts_.size() >= kNone) return kNone;
    found = texts_.insert(texts_.end(), Text{text, nullptr});
  }
  if (found->constant == nullptr && formats::IsTableText(text)) found->constant = text;
  hint = {text, static_cast<std::uint16_t>(found - texts_.begin())};
  return hint.second;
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
  const Json::Value* alert_array =
      document.isObject() ? document.find(kAlertArray, kAlertArray + std::strlen(kAlertArray))
                          : nullptr;
  if (!document.isObject() || (alert_array != nullptr && !alert_array->isObject())) return false;
  NodeTable members(writes_.size());
  NodeTable alerts(alerts_.size());
  for (std::uint32_t i = 0; i < writes_.size(); ++i) {
    if (!members.Insert(members_[i], i)) return false;
    if (writes_[i].alert != kNone && !alerts.Insert(alerts_[writes_[i].alert], i)) return false;
  }
  const Json::Value no_entries(Json::objectValue);
  if (!OrderOfNodes(document, members, writes_.size(), member_order_) ||
      !OrderOfNodes(alert_array != nullptr ? *alert_array : no_entries, alerts, alerts_.size(),
                    alert_order_)) {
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
