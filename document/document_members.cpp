// Finding the document's members: by name, or from the nodes the first
// build remembered.
#include "device/kp36hw7260.h"
#include "document/document_layout.h"
#include "unit/signal_name.h"

namespace {

Json::Value* NextNode(KP36HW7260& device) {
  if (device.json_cursor_ < device.json_nodes_.size()) {
    return device.json_nodes_[device.json_cursor_++];
  }
  device.json_replay_lost_ = true;  // the build wrote more than last time
  return nullptr;
}

bool Replaying(const KP36HW7260& device) {
  return device.json_lookup_ == KP36HW7260::MemberLookup::kReplayNodes;
}

}  // namespace

Json::Value& KP36HW7260::DocumentMember(const char* name) {
  if (Replaying(*this)) {
    if (Json::Value* node = NextNode(*this)) return *node;
    return json_data_[name];
  }
  Json::Value& node = json_data_[name];
  if (json_lookup_ == MemberLookup::kRecordNodes) json_nodes_.push_back(&node);
  return node;
}

Json::Value& KP36HW7260::DocumentMember(const char* format, const char* prefix, const char* label) {
  if (Replaying(*this) && json_cursor_ < json_nodes_.size()) return *json_nodes_[json_cursor_++];
  kp36::SignalName name;
  return DocumentMember(name.Format(format, prefix, label));
}

KP36HW7260::MemberNodes KP36HW7260::DocumentMemberWithAlert(const char* name) {
  if (Replaying(*this)) {
    Json::Value* member = NextNode(*this);
    Json::Value* alert = NextNode(*this);
    if (member != nullptr && alert != nullptr) return {member, alert};
    return {&json_data_[name], &json_data_[kp36::document::kAlertArray][name]};
  }
  MemberNodes nodes{&json_data_[name], &json_data_[kp36::document::kAlertArray][name]};
  if (json_lookup_ == MemberLookup::kRecordNodes) {
    json_nodes_.push_back(nodes.member);
    json_nodes_.push_back(nodes.alert);
  }
  return nodes;
}

KP36HW7260::MemberNodes KP36HW7260::DocumentMemberWithAlert(const char* format, const char* prefix,
                                                            const char* label) {
  if (Replaying(*this) && json_cursor_ + 2 <= json_nodes_.size()) {
    Json::Value* member = json_nodes_[json_cursor_++];
    return {member, json_nodes_[json_cursor_++]};
  }
  kp36::SignalName name;
  return DocumentMemberWithAlert(name.Format(format, prefix, label));
}
