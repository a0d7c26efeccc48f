// The polling thread of kp36ctl serve: one device of the plug-in polled
// round after round over a libmodbus line. Every completed round becomes
// the shared last round; an abandoned round is counted and the next one
// tried; after three abandoned rounds in a row, or when the line will not
// open, the line is closed and opened again after a backoff (0.5 s,
// doubling up to 30 s). It never gives up: only Stop() ends Run(). The
// document (command 801) is rendered only when an HTTP thread asks for it,
// between two answers of a round or between rounds, at most once a round.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "host/json.h"
#include "tools/ctl_host.h"
#include "tools/serve/serve_state.h"

namespace kp36ctl::serve {

class Poller {
 public:
  /// Attaches the device with `settings` (throws UsageError when it refuses
  /// them); the line is opened by Run().
  Poller(const Plugin& plugin, const Json::Value& settings, ServeState& state, double interval);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  /// "RTU /dev/ttyUSB0 9600 8N1 slave 1" or "TCP host:502 unit 1".
  std::string Describe();

  /// Tries the line once before Run(); false with `error` when another
  /// master holds it (serve then ends: two masters on one line never work).
  bool OpenUnlessHeld(std::string& error);

  void Run();
  /// Ends Run() soon: a round under way is cut short at its next request.
  void Stop();

  static constexpr int kAbandonedBeforeReopen = 3;
  static constexpr double kFirstBackoff = 0.5;
  static constexpr double kLastBackoff = 30.0;

 private:
  class WatchedLink;

  bool OpenLine();
  void PollOnce();
  void Publish(double seconds);
  /// Renders the document of the published round if someone waits for it
  /// and the device still holds that round.
  void RenderWantedDocument();
  /// Waits `seconds` or until stopped; false when stopped.
  bool Wait(double seconds);

  ServeState& state_;
  const double interval_;
  std::atomic<bool> stop_{false};
  std::mutex wait_mutex_;
  std::condition_variable wake_;
  std::unique_ptr<WatchedLink> link_;
  ToolObserver observer_;
  Session session_;
  long rounds_ = 0;
  std::shared_ptr<const Round> published_;
  int published_completion_ = -1;  // the host's count of completed rounds at publishing
  int abandoned_in_a_row_ = 0;
  double backoff_ = kFirstBackoff;
};

}  // namespace kp36ctl::serve
