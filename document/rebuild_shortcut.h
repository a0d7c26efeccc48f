// The rebuild shortcut of the data document: where a build finds the
// members it writes, without looking each one up by name every time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/json.h"

namespace kp36::document {

/// Tests and benchmarks reach a device's shortcut through this seam
/// (document/rebuild_shortcut_seam.h); the plug-in itself never does.
struct RebuildShortcutSeam;

/// A document member and its entry of the same name in "AlertArray".
struct MemberAndAlert {
  Json::Value* member;
  Json::Value* alert;
};

/// Gives a member node `value`. The node takes only the value: unlike an
/// assignment, nothing else of the node (its comments, its place in a
/// parsed text) is swapped in and out, which is most of what an assignment
/// costs.
inline void Put(Json::Value& node, Json::Value value) { node.swapPayload(value); }

/// Gives a member node the text `text`; a node that holds that text
/// already is left as it is, which saves copying it (most texts are the
/// same from round to round).
inline void Put(Json::Value& node, const char* text) {
  const char* begin = nullptr;
  const char* end = nullptr;
  if (node.getString(&begin, &end) && std::strlen(text) == static_cast<std::size_t>(end - begin) &&
      std::memcmp(text, begin, static_cast<std::size_t>(end - begin)) == 0) {
    return;
  }
  Put(node, Json::Value(text));
}

/// Finds the members that a build of the data document writes.
///
/// A build writes the same members in the same order every time. The first
/// build looks each one up by name and remembers, write by write, how the
/// write named its member: a literal name, or a format with its two texts.
/// A later build starts with one walk over the document as it stands,
/// which finds the node of every remembered write, each checked against
/// the document's own key (the key must be the name the remembered texts
/// give); then every write is checked to name its member exactly as the
/// remembered write did (the same literal name, or the same format, prefix
/// and label: a text of the formats tables known by its address, any other
/// compared character by character) before it goes to that node. So no
/// node address is kept from one build to the next, and whatever the
/// holder of the document's address did to it in between (replaced,
/// copied, cleared, swapped, members removed, added, renamed or given
/// other kinds of value), a build writes exactly what a build looking
/// every member up by name would write.
///
/// A failed check costs the by-name lookups: when the walk misses a
/// remembered name, the whole build looks its members up by name and
/// remembers them afresh; when a write names its member otherwise than
/// the remembered one, that write and the rest of the build look their
/// members up by name, and the next build remembers afresh.
///
/// Outside a build every call looks its member up by name. Within a build,
/// the build itself must not remove a member it writes through the
/// shortcut (it removes only the integer "AlertArray" entries, which it
/// always writes by name).
///
/// Kept between builds: four bytes a write, the distinct texts and labels
/// once each, and the walk's orders; the nodes found exist only during a
/// build.
class RebuildShortcut {
 public:
  enum class Lookup : std::uint8_t {
    kShortcut,    ///< as above
    kByNameOnly,  ///< every build looks every member up by name: the reference
  };

  /// How the last build found its members.
  enum class Build : std::uint8_t {
    kNone,        ///< no build has ended yet, or the last one stopped half-way
    kByName,      ///< by name only (Lookup::kByNameOnly)
    kRemembered,  ///< by name, remembering the writes for the next build
    kShortcut,    ///< through the walk, every check passed
    kFellBack,    ///< a check failed; by name from there on
  };

  explicit RebuildShortcut(Lookup lookup = Lookup::kShortcut) : lookup_(lookup) {}

  /// Starts a build of `document`.
  void Begin(Json::Value& document);
  /// Ends the build; `complete` is false when it stopped half-way (an
  /// exception), and then nothing is remembered.
  void End(const Json::Value& document, bool complete);

  /// The member `name` of `document`, created when missing.
  Json::Value& Member(Json::Value& document, const char* name);
  /// The member that SignalName::Format(format, prefix, label) names.
  Json::Value& Member(Json::Value& document, const char* format, const char* prefix,
                      const char* label);
  /// The member `name` and the entry `name` of "AlertArray", created when missing.
  MemberAndAlert MemberWithAlert(Json::Value& document, const char* name);
  MemberAndAlert MemberWithAlert(Json::Value& document, const char* format, const char* prefix,
                                 const char* label);

  Build last_build() const { return last_build_; }

 private:
  enum class Mode : std::uint8_t { kOutsideBuild, kByName, kRemember, kReplay };

  /// How a write names its member: `format` with `prefix` and `label`, or,
  /// without a format, `label` is the name.
  struct Naming {
    const char* format;
    const char* prefix;
    const char* label;
  };

  static constexpr std::uint8_t kLiteral = UINT8_MAX;   ///< format of a write with a literal name
  static constexpr std::size_t kMaxTexts = kLiteral;    ///< text ids 0-254
  static constexpr std::uint16_t kAlertBit = 0x8000;    ///< in Write::label
  static constexpr std::size_t kLabelRoom = kAlertBit;  ///< labels_ bytes a write can reach
  static constexpr std::uint8_t kCopiedName = 0;        ///< prefix of a literal write: see Write
  static constexpr std::uint8_t kDocumentName = 1;
  static constexpr std::size_t kMaxWrites = UINT16_MAX - 1;  ///< see NodeTable
  static constexpr std::size_t kTextHints = 64;

  /// One remembered write. A formatted name's label, and a literal name
  /// kept as a copy (prefix kCopiedName), is at `label` in labels_; a
  /// literal name of the document's own (prefix kDocumentName) is
  /// kLiteralNames[label].
  struct Write {
    std::uint8_t format;  ///< in texts_, or kLiteral
    std::uint8_t prefix;  ///< in texts_, or how a literal name is kept
    std::uint16_t label;  ///< as above, with kAlertBit when the write has an "AlertArray" entry
  };
  static_assert(sizeof(Write) == 4);

  /// A format or prefix of the writes: `constant` is its address when that
  /// is a text of the formats tables, which never changes (and is not
  /// copied); any other text is kept in `copy`. As a format, a text that is
  /// plain text around exactly two "%s" has their places noted, so that a
  /// key is checked against it piece by piece.
  struct Text {
    const char* constant;
    std::unique_ptr<char[]> copy;
    std::uint16_t length;        ///< strlen
    bool two_strings;            ///< plain text around exactly two "%s"
    std::uint8_t first_string;   ///< where the first "%s" is (when two_strings)
    std::uint8_t second_string;  ///< where the second is
    const char* c_str() const { return constant != nullptr ? constant : copy.get(); }
  };

  /// A write's nodes. Left unset when a walk makes room for them: the walk
  /// sets the member of every write and the entry of every write that has
  /// one, and nothing else is read (so the room is not cleared first).
  struct Nodes {
    Nodes() {}  // NOLINT(modernize-use-equals-default): no value on purpose
    explicit Nodes(const MemberAndAlert& nodes) : member(nodes.member), alert(nodes.alert) {}
    Json::Value* member;
    Json::Value* alert;
  };

  MemberAndAlert Find(Json::Value& document, const Naming& naming, bool with_alert);
  bool NextWriteIs(const Naming& naming, bool with_alert);
  bool SameNaming(std::size_t write, const Naming& naming) const;
  static bool SameText(const char* text, const Text& remembered);
  static bool HasAlert(const Write& write) { return (write.label & kAlertBit) != 0; }
  std::string_view LabelOf(const Write& write) const;
  bool IsNameOf(std::string_view key, std::size_t write) const;

  bool FindRememberedNodes(Json::Value& document);
  bool FindNodes(Json::Value& object, const std::vector<std::uint16_t>& order, bool alert_entries);
  void Remember(const Naming& naming, const char* name, const MemberAndAlert& nodes);
  int TextId(const char* text);
  int LabelId(const char* label);
  static void NoteStrings(Text& text);
  bool OrderRememberedNodes(const Json::Value& document);
  bool OrderRememberedNodesIfMemoryAllows(const Json::Value& document);
  void Forget();

  Lookup lookup_;
  Mode mode_ = Mode::kOutsideBuild;
  Build last_build_ = Build::kNone;

  // What the last complete build wrote; kept from build to build.
  std::vector<Text> texts_;  ///< the formats and prefixes of the writes
  /// The distinct labels (and literal names not of the document's own),
  /// each as a length byte (255: that or more), its text and a zero.
  std::string labels_;
  std::vector<Write> writes_;                ///< in build order
  std::vector<std::uint16_t> member_order_;  ///< writes in the document's member order
  std::vector<std::uint16_t> alert_order_;   ///< writes with an entry, in "AlertArray"'s order

  // The nodes of a build, by write: filled by its walk (or, when it
  // remembers, by its writes) and released at its end, so that they hold
  // no address, and take no room, outside a build.
  std::vector<Nodes> nodes_;                                  ///< of each write
  std::unordered_map<std::string, std::uint16_t> label_ids_;  ///< while remembering
  std::size_t next_write_ = 0;
  bool walk_missed_ = false;     ///< the walk did not find every remembered name
  bool unrememberable_ = false;  ///< a write this build cannot remember (see Remember)
  std::array<const char*, kTextHints> hint_texts_{};  ///< while remembering: see TextId
  std::array<std::uint8_t, kTextHints> hint_ids_{};
};

}  // namespace kp36::document
