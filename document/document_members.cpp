// Finding the document's members: through the rebuild shortcut, which
// looks them up by name outside a build.
#include "device/kp36hw7260.h"
#include "document/rebuild_shortcut.h"

// The caller owns the new object; it is to be freed with delete, as RebuildShortcutDeleter does.
kp36::document::RebuildShortcut* KP36HW7260::NewRebuildShortcut() {
  return new kp36::document::RebuildShortcut();
}

void KP36HW7260::RebuildShortcutDeleter::operator()(
    kp36::document::RebuildShortcut* shortcut) const {
  delete shortcut;
}

// Looking up an absent name adds it to the document as a null member, so even a read through here
// changes the document.
Json::Value& KP36HW7260::DocumentMember(const char* name) {
  return rebuild_shortcut_->Member(json_data_, name);
}

// In a replayed build the three texts are compared with the next remembered write and no name is
// composed; a mismatch sends the rest of the build by name.
Json::Value& KP36HW7260::DocumentMember(const char* format, const char* prefix, const char* label) {
  return rebuild_shortcut_->Member(json_data_, format, prefix, label);
}

// Both pointers are set: the alert is the "AlertArray" entry of the same name, created when
// absent.
kp36::document::MemberAndAlert KP36HW7260::DocumentMemberWithAlert(const char* name) {
  return rebuild_shortcut_->MemberWithAlert(json_data_, name);
}

kp36::document::MemberAndAlert KP36HW7260::DocumentMemberWithAlert(const char* format,
                                                                   const char* prefix,
                                                                   const char* label) {
  return rebuild_shortcut_->MemberWithAlert(json_data_, format, prefix, label);
}
