#include "document/rebuild_shortcut.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

/// Short texts (labels of a few bytes) compared and measured in place:
/// cheaper than a library call for each.
bool SameShortText(const char* a, const char* b) {
  for (; *a == *b; ++a, ++b) {
    if (*a == '\0') return true;
  }
  return false;
}

template <typename Word>
Word Load(const char* bytes) {
  Word word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

/// Compares in words, the last one overlapping the one before it rather
/// than finishing byte by byte.
[[gnu::always_inline]] inline bool SameShortBytes(const char* a, const char* b,
                                                  std::size_t length) {
  using Word = std::uint64_t;
  using Half = std::uint32_t;
  if (length >= sizeof(Word)) {
    const std::size_t last = length - sizeof(Word);
    for (std::size_t i = 0; i < last; i += sizeof(Word)) {
      if (Load<Word>(a + i) != Load<Word>(b + i)) return false;
    }
    return Load<Word>(a + last) == Load<Word>(b + last);
  }
  if (length >= sizeof(Half)) {
    const std::size_t last = length - sizeof(Half);
    return Load<Half>(a) == Load<Half>(b) && Load<Half>(a + last) == Load<Half>(b + last);
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

/// Whether `key` is the name SignalName gives `format` with `prefix` and
/// `label`, compared piece by piece instead of composed: the format's text
/// between conversions as it stands, each "%s" as its text. A format with
/// any other conversion, and a key as long as a composed name can be (it
/// may have been cut), are composed and compared.
[[gnu::noinline]] bool FormatGives(const char* format, const char* prefix, const char* label,
                                   std::string_view key) {
  const auto composed = [&] {
    SignalName composer;
    return TextIs(composer.Format(format, prefix, label), key);
  };
  if (key.size() + 1 >= SignalName::kBufferSize) return composed();
  const char* texts[] = {prefix, label};
  std::size_t used = 0;
  std::size_t next_text = 0;
  for (const char* piece = format;;) {
    const char* percent = std::strchr(piece, '%');
    const std::size_t run =
        percent != nullptr ? static_cast<std::size_t>(percent - piece) : std::strlen(piece);
    if (key.size() - used < run || std::memcmp(key.data() + used, piece, run) != 0) return false;
    used += run;
    if (percent == nullptr) return used == key.size();
    if (percent[1] != 's' || next_text == 2) return composed();
    const char* text = texts[next_text++];
    const std::size_t length = std::strlen(text);
    if (key.size() - used < length || std::memcmp(key.data() + used, text, length) != 0) {
      return false;
    }
    used += length;
    piece = percent + 2;
  }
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
  nodes_.clear();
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
  std::vector<Nodes>().swap(nodes_);
  std::unordered_map<std::string, std::uint16_t>().swap(label_ids_);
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
    return {nodes_[write].member, with_alert ? nodes_[write].alert : nullptr};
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
  if (next_write_ < writes_.size() && HasAlert(writes_[next_write_]) == with_alert &&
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
  if (naming.format == nullptr) {
    if (write.format != kLiteral) return false;
    const char* label = LabelOf(write).data();
    return naming.label == label || SameShortText(naming.label, label);
  }
  if (write.format == kLiteral || naming.prefix == nullptr || naming.label == nullptr) return false;
  return SameText(naming.format, texts_[write.format]) &&
         SameText(naming.prefix, texts_[write.prefix]) &&
         SameShortText(naming.label, LabelOf(write).data());
}

// A text of the formats tables is known by its address; any other text
// (or the same one elsewhere) is compared.
bool RebuildShortcut::SameText(const char* text, const Text& remembered) {
  if (text == remembered.constant) return true;
  const char* known = remembered.c_str();
  if (text[0] == '\0' || known[0] == '\0') return text[0] == known[0];  // the empty prefix
  return std::strcmp(text, known) == 0;
}

// The name a remembered write gives, checked against `key` without
// composing it: for a format of plain text around two "%s", by its length
// and then piece by piece.
bool RebuildShortcut::IsNameOf(std::string_view key, std::size_t index) const {
  const Write& write = writes_[index];
  const std::string_view label = LabelOf(write);
  if (write.format == kLiteral) return key == label;
  const Text& format = texts_[write.format];
  const Text& prefix = texts_[write.prefix];
  if (!format.two_strings || key.size() + 1 >= SignalName::kBufferSize) {
    return FormatGives(format.c_str(), prefix.c_str(), label.data(), key);
  }
  if (key.size() != format.length - 4u + prefix.length + label.size()) return false;
  const char* text = format.c_str();
  const char* at = key.data();
  const auto next_is = [&at](const char* piece, std::size_t length) {
    if (length != 0 && !SameShortBytes(at, piece, length)) return false;
    at += length;
    return true;
  };
  const std::size_t first = format.first_string;
  const std::size_t second = format.second_string;
  return next_is(text, first) && next_is(prefix.c_str(), prefix.length) &&
         next_is(text + first + 2, second - first - 2) && next_is(label.data(), label.size()) &&
         next_is(text + second + 2, format.length - second - 2u);
}

// Notes where a format's two "%s" are, when it has exactly two and no other
// conversion.
void RebuildShortcut::NoteStrings(Text& text) {
  const char* begin = text.c_str();
  const char* first = std::strchr(begin, '%');
  const char* second = first != nullptr ? std::strchr(first + 1, '%') : nullptr;
  if (second == nullptr || first[1] != 's' || second[1] != 's' ||
      std::strchr(second + 1, '%') != nullptr || second - begin > UINT8_MAX) {
    return;
  }
  text.two_strings = true;
  text.first_string = static_cast<std::uint8_t>(first - begin);
  text.second_string = static_cast<std::uint8_t>(second - begin);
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
  nodes_.resize(writes_.size());
  return FindNodes(document, member_order_, false) && FindNodes(alerts, alert_order_, true);
}

// Counted rather than compared with the end: the library's iterator
// comparison is a call of its own per member.
bool RebuildShortcut::FindNodes(Json::Value& object, const std::vector<std::uint16_t>& order,
                                bool alert_entries) {
  auto member = object.begin();
  Json::ArrayIndex left = object.size();
  for (const std::uint16_t write : order) {
    for (; left > 0 && !IsNameOf(KeyOf(member), write); --left) ++member;
    if (left == 0) return false;
    if (alert_entries) {
      nodes_[write].alert = &*member;
    } else {
      nodes_[write].member = &*member;
    }
    ++member;
    --left;
  }
  return true;
}

// A write is remembered with its texts: the format and prefix once per
// distinct text, the label (or literal name) once per distinct label. A
// build with more writes, texts or labels than the fields hold is not
// remembered, and its successor looks up by name again.
void RebuildShortcut::Remember(const Naming& naming, const char* name,
                               const MemberAndAlert& nodes) {
  Write write{kLiteral, 0, 0};
  if (writes_.size() >= kMaxWrites) unrememberable_ = true;
  if (naming.format != nullptr) {
    const int format = TextId(naming.format);
    const int prefix = TextId(naming.prefix);
    if (format < 0 || prefix < 0 || naming.label == nullptr) {
      unrememberable_ = true;
    } else {
      write.format = static_cast<std::uint8_t>(format);
      write.prefix = static_cast<std::uint8_t>(prefix);
    }
  }
  int label = -1;
  if (naming.format != nullptr) {
    label = unrememberable_ ? -1 : LabelId(naming.label);
  } else if ((label = LiteralNameIndex(name)) >= 0) {
    write.prefix = kDocumentName;
  } else {
    write.prefix = kCopiedName;
    label = LabelId(name);
  }
  if (label < 0) {
    unrememberable_ = true;
  } else {
    write.label = static_cast<std::uint16_t>(label | (nodes.alert != nullptr ? kAlertBit : 0));
  }
  writes_.push_back(write);
  nodes_.emplace_back(nodes);
}

// The formats and prefixes are few and mostly the same texts at the same
// addresses; an address seen before is only a hint, its text is compared
// unless it is a text of the formats tables. -1 when the ids run out.
int RebuildShortcut::TextId(const char* text) {
  if (text == nullptr) return -1;
  const std::size_t slot = AddressHash(text, 6);
  static_assert(kTextHints == 64, "six bits of hash");
  if (hint_texts_[slot] == text && SameText(text, texts_[hint_ids_[slot]])) return hint_ids_[slot];
  auto found = std::find_if(texts_.begin(), texts_.end(), [text](const Text& known) {
    return std::strcmp(known.c_str(), text) == 0;
  });
  if (found == texts_.end()) {
    if (texts_.size() >= kMaxTexts) return -1;
    const std::size_t length = std::strlen(text);
    if (length > UINT16_MAX) return -1;
    Text known{formats::IsTableText(text) ? text : nullptr,
               nullptr,
               static_cast<std::uint16_t>(length),
               false,
               0,
               0};
    if (known.constant == nullptr) {
      known.copy = std::make_unique<char[]>(length + 1);
      std::memcpy(known.copy.get(), text, length + 1);
    }
    NoteStrings(known);
    found = texts_.insert(texts_.end(), std::move(known));
  }
  hint_texts_[slot] = text;
  hint_ids_[slot] = static_cast<std::uint8_t>(found - texts_.begin());
  return hint_ids_[slot];
}

// Labels repeat across writes (the same feeder under every quantity), so
// each is kept once; -1 when the ids run out.
int RebuildShortcut::LabelId(const char* label) {
  const auto [known, added] =
      label_ids_.try_emplace(label, static_cast<std::uint16_t>(labels_.size()));
  if (added) {
    if (labels_.size() >= kLabelRoom) return -1;
    const std::size_t length = std::strlen(label);
    labels_.push_back(static_cast<char>(std::min<std::size_t>(length, UINT8_MAX)));
    labels_.append(label, length).push_back('\0');
  }
  return known->second;
}

std::string_view RebuildShortcut::LabelOf(const Write& write) const {
  const std::size_t place = write.label & ~kAlertBit;
  if (write.format == kLiteral && write.prefix == kDocumentName) {
    return {kLiteralNames[place], kLiteralNameLengths[place]};
  }
  const char* text = labels_.data() + place + 1;
  const auto length = static_cast<unsigned char>(labels_[place]);
  return {text, length < UINT8_MAX ? length : std::strlen(text)};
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
    const auto member_of = [this](std::uint16_t write) { return nodes_[write].member; };
    NodeTable<decltype(member_of)> members(writes_.size(), member_of);
    for (std::size_t i = 0; i < writes_.size(); ++i) {
      if (!members.Insert(static_cast<std::uint16_t>(i))) return false;
    }
    if (!OrderOfNodes(document, members, writes_.size(), member_order_)) return false;
  }
  const std::size_t with_alert =
      static_cast<std::size_t>(std::count_if(writes_.begin(), writes_.end(), HasAlert));
  const auto alert_of = [this](std::uint16_t write) { return nodes_[write].alert; };
  NodeTable<decltype(alert_of)> alerts(with_alert, alert_of);
  for (std::size_t i = 0; i < writes_.size(); ++i) {
    if (HasAlert(writes_[i]) && !alerts.Insert(static_cast<std::uint16_t>(i))) return false;
  }
  if (entries == nullptr ? with_alert != 0
                         : !OrderOfNodes(*entries, alerts, with_alert, alert_order_)) {
    return false;
  }
  texts_.shrink_to_fit();
  labels_.shrink_to_fit();
  writes_.shrink_to_fit();
  return true;
}

void RebuildShortcut::Forget() {
  texts_.clear();
  labels_.clear();
  label_ids_.clear();
  writes_.clear();
  member_order_.clear();
  alert_order_.clear();
}

}  // namespace kp36::document
