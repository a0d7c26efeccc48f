// The rebuild shortcut of the data document: where a build finds the
// members it writes, without looking each one up by name every time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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

/// Finds the members that a build of the data document writes.
///
/// A build writes the same members in the same order every time. The first
/// build looks each one up by name and remembers, write by write, the name
/// it wrote. A later build starts with one walk over the document as it
/// stands, which finds the node of every remembered name (each compared
/// with the document's own key); then every write is checked to name the
/// member remembered for it before it goes to that node. So no node
/// address is kept from one build to the next, and whatever the holder of
/// the document's address did to it in between (replaced, copied, cleared,
/// members removed, added or renamed), a build writes exactly what a build
/// looking every member up by name would write.
///
/// A failed check costs the by-name lookups: when the walk misses a
/// remembered name, the whole build looks its members up by name and
/// remembers them afresh; when a write names another member than the one
/// remembered, that write and the rest of the build look their members up
/// by name, and the next build remembers afresh.
///
/// Outside a build every call looks its member up by name.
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
    kRemembered,  ///< by name, remembering the names for the next build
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

  static constexpr std::uint32_t kNoAlert = UINT32_MAX;

  /// One write of a build: the member's name, and its "AlertArray" entry if any.
  struct Write {
    std::uint32_t name_offset;  ///< in names_
    std::uint32_t name_length;
    std::uint32_t alert;  ///< index among the writes with an entry, or kNoAlert
  };

  std::string_view NameOf(const Write& write) const {
    return std::string_view(names_).substr(write.name_offset, write.name_length);
  }

  /// The next remembered write if it has an "AlertArray" entry exactly when
  /// `with_alert` and its name passes `names_it`; otherwise the build goes
  /// on by name.
  template <typename NameCheck>
  const Write* NextWrite(bool with_alert, NameCheck names_it);
  std::size_t IndexOf(const Write& write) const {
    return static_cast<std::size_t>(&write - writes_.data());
  }
  bool FindRememberedNodes(Json::Value& document);
  bool FindNodes(Json::Value& object, const std::vector<std::uint32_t>& order,
                 std::vector<Json::Value*>& nodes, bool alert_entries);
  bool OrderRememberedNodes(const Json::Value& document);
  bool OrderRememberedNodesIfMemoryAllows(const Json::Value& document);
  void Remember(const char* name, Json::Value* member, Json::Value* alert);
  void Forget();

  Lookup lookup_;
  Mode mode_ = Mode::kOutsideBuild;
  Build last_build_ = Build::kNone;

  // What the last complete build wrote; kept from build to build.
  std::string names_;                        ///< the names of all writes, one after the other
  std::vector<Write> writes_;                ///< in build order
  std::vector<std::uint32_t> member_order_;  ///< writes in the document's member order
  std::vector<std::uint32_t> alert_order_;   ///< entries in "AlertArray"'s member order

  // During a build only, released at its end.
  std::vector<Json::Value*> members_;  ///< node of each write's member
  std::vector<Json::Value*> alerts_;   ///< node of each "AlertArray" entry
  std::size_t next_write_ = 0;
  bool walk_missed_ = false;  ///< the walk did not find every remembered name
};

}  // namespace kp36::document
