// The polling thread of kp36ctl serve: the units of one libmodbus line, one
// device of the plug-in each, polled in turn (a round of one unit, then the
// next). Every completed round becomes that unit's shared last round; an
// abandoned round is counted for its unit and the next unit polled. After
// three abandoned rounds in a row of every unit, or when the line will not
// open, the line is closed and opened again after a backoff (0.5 s,
// doubling up to 30 s); one silent unit among answering ones costs only its
// own timeouts. It never gives up: only Stop() ends Run().
// The document (command 801) of a unit is rendered only when an HTTP thread
// asks for it, between two answers of a round or between rounds, at most
// once a round.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/ctl_host.h"
#include "tools/ctl_settings.h"
#include "tools/serve/line_share.h"
#include "tools/serve/serve_state.h"

namespace kp36ctl::serve {

/// A unit of the line: its address and the state it publishes to.
struct LineUnit {
  int slave = 1;
  ServeState* state = nullptr;
};

class Poller {
 public:
  /// Attaches a device for each of `units` with the device settings of
  /// `connection` (the unit's address written in; throws UsageError when the
  /// device refuses them); the line is opened by Run().
  Poller(const Plugin& plugin, const Connection& connection, const std::vector<LineUnit>& units,
         double interval);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  /// Tries the line once before Run(); false with `error` when another
  /// master holds it (serve then ends: two masters on one line never work).
  bool OpenUnlessHeld(std::string& error);

  void Run();
  /// Ends Run() soon: a round under way is cut short at its next request.
  void Stop();

  /// Publishes each completed round's registers to `share` and carries out
  /// the writes it queues, between rounds. Before Run(); null: none.
  void ShareWith(LineShare* share);

  static constexpr int kAbandonedBeforeReopen = 3;
  static constexpr double kFirstBackoff = 0.5;
  static constexpr double kLastBackoff = 30.0;

 private:
  class WatchedLink;
  struct Unit {
    Unit(const Plugin& plugin, kp36::link::ModbusLink* link, const LineUnit& unit)
        : slave(unit.slave), state(*unit.state), session(plugin, link, observer) {}
    const int slave;
    ServeState& state;
    ToolObserver observer;
    Session session;
    long rounds = 0;
    int abandoned_in_a_row = 0;
    std::shared_ptr<const Round> published;
    int published_completion = -1;  // the host's count of completed rounds at publishing
  };

  bool OpenLine();
  /// One round of `unit`; its duration.
  double PollOnce(Unit& unit);
  void Publish(Unit& unit, double seconds);
  /// Renders the document of each unit's published round if someone waits
  /// for it and the unit's device still holds that round.
  void RenderWantedDocuments();
  void RenderWantedDocument(Unit& unit);
  bool AnyDocumentWanted() const;
  /// Waits `seconds` or until stopped; false when stopped.
  bool Wait(double seconds);
  /// What is left of the interval since `turn_started`, in seconds.
  double PaceLeft(std::chrono::steady_clock::time_point turn_started) const;

  // The Modbus TCP server's share (ShareWith): its writes, between rounds.
  bool WritesWaiting() const { return share_ != nullptr && share_->WritesWaiting(); }
  void CarryOutWrites();
  WriteOutcome WriteOnLine(const LineWrite& write);
  LineShare* share_ = nullptr;

  const double interval_;
  std::atomic<bool> stop_{false};
  std::mutex wait_mutex_;
  std::condition_variable wake_;
  std::unique_ptr<WatchedLink> link_;
  std::vector<std::unique_ptr<Unit>> units_;
  LineTurns turns_;          // which round is under way, how long a turn takes
  Unit* polling_ = nullptr;  // the unit whose round is under way
  double backoff_ = kFirstBackoff;
};

}  // namespace kp36ctl::serve
