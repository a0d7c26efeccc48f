// KP36HW7260: the power-distribution monitoring unit as a host device.
//
// One object per unit on a serial line. The member functions are grouped
// by concern and defined in the folder of that concern:
//   device/        construction, settings, value query
//   acquisition/   polling round and command entry
//   document/      signal emitters and the data document
//   alarms/        alarm report, alert emitters and the threshold pass
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/uni_data_device.h"
#include "host/sp_modbus.h"
#include "unit/kp36hw7260_data.h"

namespace kp36::document {
class RebuildShortcut;  // document/rebuild_shortcut.h
struct RebuildShortcutSeam;
struct MemberAndAlert;
}  // namespace kp36::document

namespace kp36::testing {
struct DeviceSeam;  // testkit/device_seam.h: tests reach the write and round state through it
}  // namespace kp36::testing

class KP36HW7260 : public UniDataDevice<KP36HW7260_Data_t, SPModbus, kp36::kRecordId> {
 public:
  KP36HW7260();
  ~KP36HW7260() override;

  // --- device/ -------------------------------------------------------------
  /// Never returns: throws std::out_of_range with "数据未就绪" (no data yet),
  /// "数据已超时" (61 s or more since the last round) or "不支持变量".
  Json::Value Get_Value(unsigned int index, const std::string& name) const override;
  bool InitSetting(const Json::Value& settings) override;

  // --- acquisition/ --------------------------------------------------------
  int DeviceIoControl(int code, const void* in, int inLength, void* out, int outLength,
                      int& outUsed) override;
  int RefreshStatus() override;
  int process_payload(SPModbus::tab_type words, unsigned int count) override;
  /// A failed request during a write ends the write as not confirmed (3).
  int on_error() override;

  // --- alarms/ -------------------------------------------------------------
  void RunCheckThreshold() override;

  // --- document/ -----------------------------------------------------------
  void GenJsonData() override;

  // Where the document's writers find their members (see RebuildShortcut).
  Json::Value& DocumentMember(const char* name);
  Json::Value& DocumentMember(const char* format, const char* prefix, const char* label);
  kp36::document::MemberAndAlert DocumentMemberWithAlert(const char* name);
  kp36::document::MemberAndAlert DocumentMemberWithAlert(const char* format, const char* prefix,
                                                         const char* label);

  // Signal emitters: write members of json_data_ from a copy of a record
  // block. Arguments: block, name prefix, an unused int, label(s).
  void _kp36hw7260_Inline(char* block, const char* prefix, int unused, const char* line);
  void _kp36hw7260_Feeder(char* block, const char* prefix, int unused, const char* feeder0,
                          const char* feeder1, const char* feeder2);
  void _kp36hw7260_ASwitchStatus(char* word, const char* prefix, int unused, const char* suffix);
  void _kp36hw7260_BSwitchStatus(char* word, const char* prefix, int unused, const char* suffix);
  void _kp36hw7260_FeederSwitchAlert(char* flag, const char* prefix, int unused,
                                     const char* suffix);
  void _kp36hw7260_FeederCurrentHAlert(char* flag, const char* prefix, int unused,
                                       const char* suffix);
  void _kp36hw7260_FeederCurrentHHAlert(char* flag, const char* prefix, int unused,
                                        const char* suffix);
  void _kp36hw7260_FeederSwitchOpenAlert(char* flag, const char* prefix, int unused,
                                         const char* suffix);
  void _kp36hw7260_NodeTempAlert(char* flag, const char* prefix, int unused, const char* suffix);
  void _kp36hw7260_FeederCurrentLAlert(char* flag, const char* prefix, int unused,
                                       const char* suffix);
  void _kp36hw7260_FeederCurrentLLAlert(char* flag, const char* prefix, int unused,
                                        const char* suffix);
  void _kp36hw7260_TempNode(char* word, const char* prefix, int unused, const char* suffix);

  // Alert emitters (alarms/): the twins of the signal emitters. Each reports
  // the alarms of the bytes it is given (in alarm mode 1 only) and returns
  // the number of record bytes it covers.
  int _kp36hw7260_Inline_alert(char* block, const char* prefix, int unused, const char* line);
  int _kp36hw7260_Feeder_alert(char* block, const char* prefix, int unused, const char* feeder0,
                               const char* feeder1, const char* feeder2);
  int _kp36hw7260_ASwitchStatus_alert(char* word, const char* prefix, int unused,
                                      const char* suffix);
  int _kp36hw7260_BSwitchStatus_alert(char* word, const char* prefix, int unused,
                                      const char* suffix);
  int _kp36hw7260_TempNode_alert(char* word, const char* prefix, int unused, const char* suffix);
  int _kp36hw7260_FeederSwitchAlert_alert(char* flag, const char* prefix, int unused,
                                          const char* suffix);
  int _kp36hw7260_FeederCurrentHAlert_alert(char* flag, const char* prefix, int unused,
                                            const char* suffix);
  int _kp36hw7260_FeederCurrentHHAlert_alert(char* flag, const char* prefix, int unused,
                                             const char* suffix);
  int _kp36hw7260_FeederSwitchOpenAlert_alert(char* flag, const char* prefix, int unused,
                                              const char* suffix);
  int _kp36hw7260_NodeTempAlert_alert(char* flag, const char* prefix, int unused,
                                      const char* suffix);
  int _kp36hw7260_FeederCurrentLAlert_alert(char* flag, const char* prefix, int unused,
                                            const char* suffix);
  int _kp36hw7260_FeederCurrentLLAlert_alert(char* flag, const char* prefix, int unused,
                                             const char* suffix);

  /// One alarm report to the host's alarm service: identifier "406400101"
  /// plus alarm_seq_ (at least three digits), then alarm_seq_ advances.
  void ReportAlarm(const std::string& name, bool active);

 private:
  friend struct kp36::document::RebuildShortcutSeam;
  friend struct kp36::testing::DeviceSeam;  // tests read and set the write and round state

  // The shortcut's type is the document's own: made and deleted there
  // (document/document_members.cpp), so that the device needs only its name.
  struct RebuildShortcutDeleter {
    void operator()(kp36::document::RebuildShortcut* shortcut) const;
  };
  static kp36::document::RebuildShortcut* NewRebuildShortcut();

  int write_status_ = -1;  ///< last write: -1 under way, 1 echo matched, 3 echo differed
  int write_expect_ = -1;  ///< what the echo must show: value written or register count

  /// The round under way: the answers so far, in their record places. It
  /// becomes record_ with the round's last answer (acquisition/polling.cpp).
  KP36HW7260_Data_t round_under_way_{};
  /// Whether a round has begun (RefreshStatus) and not completed yet: only
  /// then does the last answer complete it from round_under_way_.
  bool round_open_ = false;

  /// Held by the document's builds.
  std::unique_ptr<kp36::document::RebuildShortcut, RebuildShortcutDeleter> rebuild_shortcut_{
      NewRebuildShortcut()};
};
