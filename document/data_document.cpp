// The data document: the last completed round as one JSON object keyed by
// signal name. It is built on request, at most once per completed round,
// as a walk over the record in block order; every step is a table walk so
// that the set and order of members stays fixed from build to build.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "device/kp36hw7260.h"
#include "document/document_layout.h"
#include "host/types.h"
#include "unit/feeder_flags.h"
#include "unit/feeder_map.h"
#include "unit/record_access.h"
#include "unit/signal_formats.h"
#include "unit/status_catalogue.h"

namespace {

using kp36::Side;
using kp36::document::AlertEntry;
using kp36::document::kAlertArray;
using kp36::document::State;

using Device = KP36HW7260;
using Emitter = void (Device::*)(char*, const char*, int, const char*);

// Measured values: both lines, the 48 feeder triples, the extra line values.
void WriteMeasuredValues(Device& device) {
  const KP36HW7260_Data_t& record = device.record_;
  char line[sizeof record.line_a];
  std::memcpy(line, record.line_a, sizeof line);
  device._kp36hw7260_Inline(line, "", 0, "A");
  std::memcpy(line, record.line_b, sizeof line);
  device._kp36hw7260_Inline(line, "", 0, "B");

  for (int k = 0; k < kp36::kFeederTriples; ++k) {
    char triple[kp36::kTripleBytes];
    std::memcpy(triple, record.feeder_groups[k], sizeof triple);
    const Side side = kp36::TripleSide(k);
    const std::string f0 = kp36::FeederName(side, kp36::TripleFeederNumber(k, 0));
    const std::string f1 = kp36::FeederName(side, kp36::TripleFeederNumber(k, 1));
    const std::string f2 = kp36::FeederName(side, kp36::TripleFeederNumber(k, 2));
    device._kp36hw7260_Feeder(triple, "", 0, f0.c_str(), f1.c_str(), f2.c_str());
  }

  char extra[sizeof record.line_extra];
  std::memcpy(extra, record.line_extra, sizeof extra);
  for (std::size_t i = 0; i < kp36::formats::kLineExtra.size(); ++i) {
    const std::int32_t value = kp36::ReadLineValueAt(extra, static_cast<int>(i));
    device.DocumentMember(kp36::formats::kLineExtra[i]) =
        Json::Value(value / kp36::formats::kLineExtraDivisor);
  }
}

// Surge-protector switches, system alarm, main switches, surge protectors.
// A switch word's integer "AlertArray" entry exists only while the word
// reads 1: keeping it after the alarm has cleared would go on reporting it.
void WriteStateWords(Device& device) {
  Json::Value& document = device.json_data_;
  for (const kp36::document::StateWordMember& member : kp36::document::kStateWords) {
    const std::uint16_t word = kp36::ReadWord(device.record_bytes() + member.offset);
    const State state = kp36::document::StateOf(member.coding, word);
    const bool alarm = state == State::kAlarm;
    if (member.alert == AlertEntry::kBoolean) {
      const KP36HW7260::MemberNodes nodes = device.DocumentMemberWithAlert(member.name);
      *nodes.member = kp36::document::StateText(state);
      *nodes.alert = alarm;
      continue;
    }
    // The integer entries come and go, so they are always found by name.
    device.DocumentMember(member.name) = kp36::document::StateText(state);
    if (alarm) {
      document[kAlertArray][member.name] = 1;
    } else if (document.isMember(kAlertArray)) {
      document[kAlertArray].removeMember(member.name);
    }
  }
}

void WriteFeederSwitchStates(Device& device) {
  const unsigned char* words =
      device.record_bytes() + offsetof(KP36HW7260_Data_t, feeder_switch_status);
  for (int i = 0; i < kp36::kFeeders; ++i) {
    char word[2];
    std::memcpy(word, words + 2 * i, sizeof word);
    const int number = kp36::SwitchWordFeederNumber(i);
    const std::string text = std::to_string(number);
    const Emitter emit = kp36::SwitchWordSide(i) == Side::A ? &Device::_kp36hw7260_ASwitchStatus
                                                            : &Device::_kp36hw7260_BSwitchStatus;
    (device.*emit)(word, "", number, text.c_str());
  }
}

void WriteTenthsWords(Device& device) {
  for (const kp36::document::TenthsMember& member : kp36::document::kTenthsWords) {
    const std::uint16_t word = kp36::ReadWord(device.record_bytes() + member.offset);
    device.DocumentMember(member.name) = Json::Value(kp36::document::Tenths(word));
  }
}

// One flag list, feeder by feeder in the list's own order.
void WriteFeederFlags(Device& device, const kp36::document::FeederFlagList& list, Emitter emit) {
  for (int j = 0; j < kp36::kFeeders; ++j) {
    const kp36::document::Feeder feeder = kp36::document::FlagListFeeder(j, list.run);
    char flag = kp36::document::FeederFlagSet(device.record_bytes(), list, j) ? 1 : 0;
    const char* prefix = feeder.side == Side::A ? kp36::formats::kFeederFlagPrefixA
                                                : kp36::formats::kFeederFlagPrefixB;
    const std::string text = std::to_string(feeder.number);
    (device.*emit)(&flag, prefix, feeder.number, text.c_str());
  }
}

// The named bits of the catalogue: those of the main-open word, or all others.
void WriteBits(Device& device, bool main_open_word) {
  for (std::size_t i = kp36::kFirstBitAlarm; i < kp36::kStatusAlarms.size(); ++i) {
    const kp36::StatusAlarm& bit = kp36::kStatusAlarms[i];
    if ((bit.offset == kp36::document::kMainOpenBitsOffset) != main_open_word) continue;
    const bool set = bit.Active(device.record_bytes());
    const KP36HW7260::MemberNodes nodes = device.DocumentMemberWithAlert(bit.name);
    *nodes.member = kp36::document::AlarmText(set);
    *nodes.alert = set;
  }
}

// "2024-3-5 7:4:9": numbers without leading zeros.
void WriteUpdateTime(Device& device) {
  TTime stamp;
  std::memcpy(&stamp, device.record_.update_time, sizeof stamp);
  const std::string text = std::to_string(stamp.year) + "-" + std::to_string(stamp.month) + "-" +
                           std::to_string(stamp.day) + " " + std::to_string(stamp.hour) + ":" +
                           std::to_string(stamp.minute) + ":" + std::to_string(stamp.second);
  device.DocumentMember(kp36::document::kUpdateTime) = text;
}

void WriteDocument(Device& device) {
  WriteMeasuredValues(device);
  WriteStateWords(device);
  WriteFeederSwitchStates(device);
  WriteTenthsWords(device);
  WriteFeederFlags(device, kp36::document::kSwitchAlarmFlags,
                   &Device::_kp36hw7260_FeederSwitchAlert);
  WriteFeederFlags(device, kp36::document::kOvercurrent1Flags,
                   &Device::_kp36hw7260_FeederCurrentHAlert);
  WriteFeederFlags(device, kp36::document::kOvercurrent2Flags,
                   &Device::_kp36hw7260_FeederCurrentHHAlert);
  WriteBits(device, false);
  WriteFeederFlags(device, kp36::document::kSwitchOpenFlags,
                   &Device::_kp36hw7260_FeederSwitchOpenAlert);
  WriteBits(device, true);
  WriteUpdateTime(device);
}

// Whether the document still has the members and entries the last build
// left, so that the remembered nodes are still its nodes.
bool DocumentShapeKept(const Device& device) {
  const Json::Value& document = device.json_data_;
  if (!document.isObject() || document.size() != device.json_members_) return false;
  const Json::Value* alerts = document.find(kAlertArray, kAlertArray + std::strlen(kAlertArray));
  return alerts != nullptr && alerts->isObject() && alerts->size() == device.json_alerts_;
}

// The first build (and any build after a change of the document's shape)
// looks every member up by name and remembers its node; a rebuild writes
// through the remembered nodes. A rebuild that does not end exactly on the
// last node, or a build that stops half-way, forgets the nodes so that the
// next build looks everything up again.
void WriteWithRememberedNodes(Device& device) {
  using Lookup = Device::MemberLookup;
  const bool replay =
      device.json_fast_rebuild_ && !device.json_nodes_.empty() && DocumentShapeKept(device);
  if (!replay) device.json_nodes_.clear();
  device.json_lookup_ = !device.json_fast_rebuild_ ? Lookup::kByName
                        : replay                   ? Lookup::kReplayNodes
                                                   : Lookup::kRecordNodes;
  device.json_cursor_ = 0;
  device.json_replay_lost_ = false;
  try {
    WriteDocument(device);
  } catch (...) {
    device.json_lookup_ = Lookup::kByName;
    device.json_nodes_.clear();
    throw;
  }
  device.json_lookup_ = Lookup::kByName;
  if (replay && (device.json_replay_lost_ || device.json_cursor_ != device.json_nodes_.size())) {
    device.json_nodes_.clear();
  }
  device.json_members_ = device.json_data_.size();
  device.json_alerts_ = device.json_data_[kAlertArray].size();
}

}  // namespace

// The lock keeps builds apart and keeps renderings from seeing half a
// build; the record itself is read as it stands, the host handing the device
// one operation (a round's last answer or a request) at a time.
void KP36HW7260::GenJsonData() {
  std::lock_guard<std::mutex> lock(json_mutex_);
  // Rounds are counted rather than compared by their time stamp: the
  // last-update time has whole seconds, and two rounds within one second
  // must still give two documents.
  const std::uint32_t round = rounds_done_.load(std::memory_order_acquire);
  if (round == json_round_) return;
  WriteWithRememberedNodes(*this);
  // Recorded only once the document is complete, so that a build that
  // stops half-way (an exception) is redone by the next request.
  json_round_ = round;
  json_time_ = last_update_;
}
