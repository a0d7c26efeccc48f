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
#include "document/rebuild_shortcut.h"
#include "unit/feeder_flags.h"
#include "unit/feeder_map.h"
#include "unit/record_access.h"
#include "unit/signal_formats.h"
#include "unit/state_words.h"
#include "unit/status_catalogue.h"

namespace {

using kp36::Side;
using kp36::State;
using kp36::document::AlertEntry;
using kp36::document::kAlertArray;
using kp36::document::Put;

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
    Put(device.DocumentMember(kp36::formats::kLineExtra[i]),
        Json::Value(value / kp36::formats::kLineExtraDivisor));
  }
}

// Surge-protector switches, system alarm, main switches, surge protectors.
// A switch word's integer "AlertArray" entry exists only while the word
// reads 1: keeping it after the alarm has cleared would go on reporting it.
void WriteStateWords(Device& device) {
  Json::Value& document = device.json_data_;
  for (std::size_t i = 0; i < kp36::kStateWords.size(); ++i) {
    const kp36::StateWord& member = kp36::kStateWords[i];
    const std::uint16_t word = kp36::ReadWord(device.record_bytes() + member.offset);
    const State state = kp36::StateOf(member.coding, word);
    const bool alarm = state == State::kAlarm;
    if (kp36::document::kStateWordAlerts[i] == AlertEntry::kBoolean) {
      const kp36::document::MemberAndAlert nodes = device.DocumentMemberWithAlert(member.name);
      Put(*nodes.member, kp36::StateText(state));
      Put(*nodes.alert, alarm);
      continue;
    }
    // The integer entries come and go, so they are always found by name.
    Put(device.DocumentMember(member.name), kp36::StateText(state));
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
    Put(device.DocumentMember(member.name), Json::Value(kp36::document::Tenths(word)));
  }
}

// One flag list, feeder by feeder in the list's own order.
void WriteFeederFlags(Device& device, const kp36::FeederFlagList& list, Emitter emit) {
  for (int j = 0; j < kp36::kFeeders; ++j) {
    const kp36::Feeder feeder = kp36::FlagListFeeder(j, list.run);
    char flag = kp36::FeederFlagSet(device.record_bytes(), list, j) ? 1 : 0;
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
    const kp36::document::MemberAndAlert nodes = device.DocumentMemberWithAlert(bit.name);
    Put(*nodes.member, kp36::AlarmText(set));
    Put(*nodes.alert, set);
  }
}

void WriteUpdateTime(Device& device) {
  const std::string text = kp36::RoundTimeText(kp36::ReadRecordTime(device.record_bytes()));
  Put(device.DocumentMember(kp36::document::kUpdateTime), text);
}

void WriteDocument(Device& device) {
  WriteMeasuredValues(device);
  WriteStateWords(device);
  WriteFeederSwitchStates(device);
  WriteTenthsWords(device);
  WriteFeederFlags(device, kp36::kSwitchAlarmFlags, &Device::_kp36hw7260_FeederSwitchAlert);
  WriteFeederFlags(device, kp36::kOvercurrent1Flags, &Device::_kp36hw7260_FeederCurrentHAlert);
  WriteFeederFlags(device, kp36::kOvercurrent2Flags, &Device::_kp36hw7260_FeederCurrentHHAlert);
  WriteBits(device, false);
  WriteFeederFlags(device, kp36::kSwitchOpenFlags, &Device::_kp36hw7260_FeederSwitchOpenAlert);
  WriteBits(device, true);
  WriteUpdateTime(device);
}

// Whether the document, or an "AlertArray" it holds, is no object.
// ("AlertArray" missing is not: a build makes it, as any missing member.)
bool MadeIntoAnotherKind(const Json::Value& document) {
  if (!document.isObject()) return true;
  const Json::Value* alerts = document.find(kAlertArray, kAlertArray + std::strlen(kAlertArray));
  return alerts != nullptr && !alerts->isObject();
}

// Makes the document, and an "AlertArray" it holds, objects again.
void MakeObjectsAgain(Json::Value& document) {
  if (!document.isObject()) document = Json::Value(Json::objectValue);
  if (MadeIntoAnotherKind(document)) document[kAlertArray] = Json::Value(Json::objectValue);
}

}  // namespace

// The lock keeps builds apart and keeps renderings from seeing half a
// build. The record changes only when a round completes (a round under way
// is assembled apart from it), and the host hands the device one operation
// (a round's last answer or a request) at a time, so a build reads one
// whole round.
void KP36HW7260::GenJsonData() {
  std::lock_guard<std::mutex> lock(json_mutex_);
  // Rounds are counted rather than compared by their time stamp: the
  // last-update time has whole seconds, and two rounds within one second
  // must still give two documents.
  const std::uint32_t round = rounds_done_.load(std::memory_order_acquire);
  // A document or "AlertArray" that its holder made into another kind of
  // value (through the address of command 803) cannot be written into: it
  // is made an object again and the document rebuilt, at once.
  const bool foreign = round != 0 && MadeIntoAnotherKind(json_data_);
  if (round == json_round_ && !foreign) return;
  if (foreign) MakeObjectsAgain(json_data_);
  try {
    rebuild_shortcut_->Begin(json_data_);
    WriteDocument(*this);
  } catch (...) {
    rebuild_shortcut_->End(json_data_, false);
    throw;
  }
  rebuild_shortcut_->End(json_data_, true);
  // Recorded only once the document is complete, so that a build that
  // stops half-way (an exception) is redone by the next request.
  json_round_ = round;
  json_time_ = last_update_;
}
