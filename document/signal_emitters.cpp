// Signal emitters: each turns one record block, word or flag byte into
// members of the data document. The caller holds json_mutex_.
#include <cstddef>
#include <cstdint>

#include "device/kp36hw7260.h"
#include "document/document_layout.h"
#include "document/rebuild_shortcut.h"
#include "unit/record_access.h"
#include "unit/signal_formats.h"
#include "unit/state_coding.h"

namespace {

using kp36::StateCoding;
using kp36::document::Put;

// Both switch state members of a feeder show the same text.
void WriteSwitchState(KP36HW7260& device, const char* alarm_format, const char* open_format,
                      const char* word, const char* prefix, const char* suffix) {
  // The word is decoded once, before either lookup, so the two members cannot disagree. As `text`
  // is a plain C string, both calls below pick the text overload of Put, which leaves a node that
  // already holds the same text untouched.
  const char* text = kp36::StateText(kp36::StateOf(StateCoding::kSwitch, kp36::ReadWord(word)));
  // Both members are written whatever the state is. The shortcut matches writes by their order, so
  // a write skipped for some states would send the rest of that build back to lookups by name.
  Put(device.DocumentMember(alarm_format, prefix, suffix), text);
  Put(device.DocumentMember(open_format, prefix, suffix), text);
}

// A flag is its alarm text and an "AlertArray" entry of the same name; any
// nonzero byte counts as set.
void WriteFlag(KP36HW7260& device, const char* format, const char* flag, const char* prefix,
               const char* suffix) {
  // The byte is reduced to a bool first, so a flag byte of 2 is stored as true in "AlertArray",
  // not as the number 2.
  const bool set = *flag != 0;
  // One call yields both nodes, which the shortcut remembers as a single write with an alert
  // entry. The pointers are used at once and not kept, since removing a member would invalidate
  // them.
  const kp36::document::MemberAndAlert nodes =
      device.DocumentMemberWithAlert(format, prefix, suffix);
  Put(*nodes.member, kp36::AlarmText(set));
  Put(*nodes.alert, set);
}

}  // namespace

void KP36HW7260::_kp36hw7260_Inline(char* block, const char* prefix, int /*unused*/,
                                    const char* line) {
  for (std::size_t i = 0; i < kp36::formats::kInline.size(); ++i) {
    // The position in kInline is also the position of the value in the block, so the table must
    // keep the record's order, and the block must hold at least as many values as the table has
    // formats.
    const std::int32_t value = kp36::ReadLineValueAt(block, static_cast<int>(i));
    Put(DocumentMember(kp36::formats::kInline[i], prefix, line),
        Json::Value(value / kp36::formats::kInlineDivisor));
  }
}

void KP36HW7260::_kp36hw7260_Feeder(char* block, const char* prefix, int /*unused*/,
                                    const char* feeder0, const char* feeder1, const char* feeder2) {
  const char* const feeders[] = {feeder0, feeder1, feeder2};
  // The index runs on across both loops because the block groups its values by quantity, with one
  // value for each of the three feeders: the second quantity of the third feeder is value 3 * 1 +
  // 2 = 5. Swapping the loops would pair values with the wrong members.
  int index = 0;
  for (const kp36::formats::FeederQuantity& quantity : kp36::formats::kFeederQuantities) {
    for (const char* feeder : feeders) {
      const std::int32_t value = kp36::ReadLineValueAt(block, index++);
      Put(DocumentMember(quantity.format, prefix, feeder), Json::Value(value / quantity.divisor));
    }
  }
}

void KP36HW7260::_kp36hw7260_ASwitchStatus(char* word, const char* prefix, int /*unused*/,
                                           const char* suffix) {
  // The formats are passed as the constants themselves, since the shortcut recognises a text of
  // the formats tables by its address and compares others character by character.
  WriteSwitchState(*this, kp36::formats::kASwitchAlarmStatus, kp36::formats::kASwitchOpenStatus,
                   word, prefix, suffix);
}

void KP36HW7260::_kp36hw7260_BSwitchStatus(char* word, const char* prefix, int /*unused*/,
                                           const char* suffix) {
  WriteSwitchState(*this, kp36::formats::kBSwitchAlarmStatus, kp36::formats::kBSwitchOpenStatus,
                   word, prefix, suffix);
}

// The format alone sets this flag emitter apart from the others below; it names both the member
// and its "AlertArray" entry.
void KP36HW7260::_kp36hw7260_FeederSwitchAlert(char* flag, const char* prefix, int /*unused*/,
                                               const char* suffix) {
  WriteFlag(*this, kp36::formats::kFeederSwitchAlert, flag, prefix, suffix);
}

void KP36HW7260::_kp36hw7260_FeederCurrentHAlert(char* flag, const char* prefix, int /*unused*/,
                                                 const char* suffix) {
  WriteFlag(*this, kp36::formats::kFeederCurrentHAlert, flag, prefix, suffix);
}

void KP36HW7260::_kp36hw7260_FeederCurrentHHAlert(char* flag, const char* prefix, int /*unused*/,
                                                  const char* suffix) {
  WriteFlag(*this, kp36::formats::kFeederCurrentHHAlert, flag, prefix, suffix);
}

void KP36HW7260::_kp36hw7260_FeederSwitchOpenAlert(char* flag, const char* prefix, int /*unused*/,
                                                   const char* suffix) {
  WriteFlag(*this, kp36::formats::kFeederSwitchOpenAlert, flag, prefix, suffix);
}

void KP36HW7260::_kp36hw7260_NodeTempAlert(char* flag, const char* prefix, int /*unused*/,
                                           const char* suffix) {
  WriteFlag(*this, kp36::formats::kNodeTempAlert, flag, prefix, suffix);
}

void KP36HW7260::_kp36hw7260_FeederCurrentLAlert(char* flag, const char* prefix, int /*unused*/,
                                                 const char* suffix) {
  WriteFlag(*this, kp36::formats::kFeederCurrentLAlert, flag, prefix, suffix);
}

// This flag is read from its own byte and leaves the members of kFeederCurrentLAlert alone;
// neither alert is derived from the other.
void KP36HW7260::_kp36hw7260_FeederCurrentLLAlert(char* flag, const char* prefix, int /*unused*/,
                                                  const char* suffix) {
  WriteFlag(*this, kp36::formats::kFeederCurrentLLAlert, flag, prefix, suffix);
}

void KP36HW7260::_kp36hw7260_TempNode(char* word, const char* prefix, int /*unused*/,
                                      const char* suffix) {
  // A number goes through the Put overload that swaps the value in on every call, without first
  // checking whether the node already holds it.
  Put(DocumentMember(kp36::formats::kTempNode, prefix, suffix),
      Json::Value(kp36::document::Tenths(kp36::ReadWord(word))));
}
