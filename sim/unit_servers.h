// The simulated unit as a Modbus server: RTU on a serial device (a real
// one or a pseudo-terminal such as a VirtualCable's unit end), TCP on
// 127.0.0.1, or RTU frames over TCP on 127.0.0.1 (as a serial device
// server passes them on). libmodbus receives the requests; the answers, faults included,
// come from the pure UnitResponder and are written as they are.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/faults.h"
#include "sim/scenario.h"
#include "sim/unit_model.h"
#include "sim/unit_responder.h"

typedef struct _modbus modbus_t;

namespace sim {

struct SerialParams {
  int baud = 9600;
  char parity = 'N';  // 'N', 'E' or 'O'
  int data_bits = 8;
  int stop_bits = 1;
};

/// A request the unit had in hand (its frame, and when), and when it began
/// to write what it sent back at once.
struct AnsweredRequest {
  using Clock = std::chrono::steady_clock;
  Bytes request;
  Clock::time_point received;
  Clock::time_point answering;
  std::size_t answer_bytes = 0;
};

class UnitServer {
 public:
  /// RTU on `device`; answers `address`. Null on failure, with `error` set.
  static std::unique_ptr<UnitServer> StartRtu(const std::string& device, const SerialParams& line,
                                              std::uint8_t address, const UnitModel& unit,
                                              std::string& error);
  /// TCP on 127.0.0.1:`port` (0: a free port, see port()); answers unit
  /// identifier `address` and 255. Up to kMaxConnections masters at once,
  /// as a gateway serves them: each connection its own, its requests
  /// answered in order; the register image is one.
  static std::unique_ptr<UnitServer> StartTcp(int port, std::uint8_t address, const UnitModel& unit,
                                              std::string& error);

  /// RTU frames over TCP on 127.0.0.1:`port` (0: a free port); answers
  /// `address` as on a serial line, each connection its own line.
  static std::unique_ptr<UnitServer> StartRtuOverTcp(int port, std::uint8_t address,
                                                     const UnitModel& unit, std::string& error);

  static constexpr int kMaxConnections = 8;

  /// Another unit on the same line, answering `address` with registers and
  /// faults of its own: an RS-485 bus of cabinets (RTU, also over TCP), or
  /// units behind one gateway, told apart by the unit identifier (TCP).
  /// False when the address is taken.
  bool AddUnit(std::uint8_t address, const UnitModel& unit);

  ~UnitServer();
  UnitServer(const UnitServer&) = delete;
  UnitServer& operator=(const UnitServer&) = delete;

  /// Runs `change(unit, faults)` while no request is being answered.
  template <typename Change>
  void With(Change change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(unit_, responder_.faults());
  }
  /// The same for the unit at `address` (the first one or one added);
  /// false when no unit answers it.
  template <typename Change>
  bool With(std::uint8_t address, Change change) {
    std::lock_guard<std::mutex> lock(mutex_);
    UnitResponder* responder = At(address);
    if (responder == nullptr) return false;
    change(responder == &responder_ ? unit_ : responder->unit(), responder->faults());
    return true;
  }

  /// From now on the unit moves as `motion` says, its time counted from
  /// this call; it is brought to its time before every request.
  void Move(const Motion& motion);

  /// The TCP port listened on (0 for RTU).
  int port() const { return port_; }
  /// Requests answered or refused so far, by every unit of the line (frames
  /// for addresses no unit has excluded).
  int requests() const { return requests_; }
  /// The last kKeptAnswers requests received, oldest first.
  static constexpr std::size_t kKeptAnswers = 1024;
  std::vector<AnsweredRequest> answered() const;

 private:
  UnitServer(const UnitModel& unit, std::uint8_t address, Framing framing);
  struct Connection {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  // Frames waiting for their time (Reply::later), on one line or connection.
  class LaterFrames {
   public:
    void Add(const std::vector<LaterFrame>& frames);
    bool empty() const { return waiting_.empty(); }
    // Milliseconds until the next is due (0: due now), at most `most`.
    int WaitMs(int most) const;
    // Sends those that are due; with `answer_first`, not while a request
    // is coming in on `fd` (that is answered first, as by a unit that hears it).
    void SendDue(int fd, bool socket, bool answer_first = true);

   private:
    std::vector<std::pair<std::chrono::steady_clock::time_point, Bytes>> waiting_;
  };

  void ServeRtu();
  void ServeTcp();
  static std::unique_ptr<UnitServer> Listen(int port, std::uint8_t address, const UnitModel& unit,
                                            Framing framing, std::string& error);
  void ServeConnection(int fd, Connection& connection);
  // RTU frames on a socket: framed by their length, a damaged one slid
  // over byte by byte until a request's checksum matches.
  void ServeRtuConnection(int fd, Connection& connection);
  // Answers one received request frame on `fd` of `context`; true when
  // what came meanwhile was dropped. Frames for later go to `later`, or
  // when there is none, are sent in turn after the answer.
  bool Answer(modbus_t* context, int fd, const std::uint8_t* frame, int length, LaterFrames* later);
  void Record(const AnsweredRequest& request);
  bool SleepUnlessStopped(int ms) const;
  // The same, sending what falls due in `later` meanwhile (the unit is
  // busy; frames on their own time still go out).
  bool SleepSending(int ms, int fd, LaterFrames* later) const;
  UnitResponder* At(std::uint8_t address);

  // A further unit on the line: its registers and the responder over them.
  struct Neighbour {
    Neighbour(const UnitModel& model, std::uint8_t address, Framing framing)
        : unit(model), responder(unit, address, framing) {}
    UnitModel unit;
    UnitResponder responder;
  };

  UnitModel unit_;
  Motion motion_;
  std::chrono::steady_clock::time_point moving_since_;
  UnitResponder responder_;
  std::mutex mutex_;
  modbus_t* context_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  bool socket_ = false;  // the unit's end is a socket
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
  std::list<Neighbour> neighbours_;    // guarded by mutex_
  std::atomic<bool> several_{false};   // neighbours_ is not empty
  std::list<Connection> connections_;  // TCP; only the serving thread touches the list
  LaterFrames later_;                  // RTU; only the serving thread touches it
  mutable std::mutex answered_mutex_;
  std::deque<AnsweredRequest> answered_;  // guarded by answered_mutex_
};

}  // namespace sim
