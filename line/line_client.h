// The station's one client of the line's database: one thread and one
// connection to the primary, on which the ledger delivers its records and
// counts its MACs, the live state is written and the project's releases
// are heard. The thread waits on the connection's socket, so a NOTIFY is
// read the moment it comes, and on a socket pair that its parts wake it
// by; while the server is away it connects again at most once a
// pg::kRetryPeriod. Nothing of it holds the station's loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "line/pg.h"
#include "line/socket_wait.h"

namespace line {

class LineClient {
 public:
  using Clock = std::chrono::steady_clock;

  // What the client serves. Its calls come from the client's thread alone,
  // never with a lock of the client held.
  class Part {
   public:
    virtual ~Part() = default;
    // On each new connection, before anything else is done on it: LISTEN,
    // and what was missed while away. False when the server failed it.
    virtual bool Connected(pg::Connection&) { return true; }
    // The payload of a notification that arrived.
    virtual void Notified(pg::Connection&, const std::string&) {}
    // When its work is due next: by now for work that waits, later for a
    // heartbeat; none while it has none.
    virtual std::optional<Clock::time_point> Due() = 0;
    // Does the work that is due on `connection`, which is up. False when
    // the server failed it: the part is served again a pg::kRetryPeriod
    // later at the soonest.
    virtual bool Serve(pg::Connection& connection) = 0;
  };

  explicit LineClient(std::string conninfo);
  // Ends the thread; every part has left by then.
  ~LineClient();
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  // Starts serving `part`, and the thread with the first part.
  void Start(Part& part);
  // Ends serving `part`, after one last turn at its work when `last` and
  // the connection is up; returns once the thread no longer uses it.
  void Leave(Part& part, bool last);
  // Tells the thread that a part has work due; from any thread.
  void Wake() { wait_.Wake(); }

 private:
  struct Served {
    Part* part;
    Clock::time_point notBefore{};  // after a failed turn
  };
  void Run();
  // Takes on the parts started since it last looked; whether there were.
  bool Admit(std::vector<Served>& parts);
  // Serves the parts whose work is due; whether it served any. `next`:
  // when the next is due.
  bool ServeDue(std::vector<Served>& parts, std::optional<Clock::time_point>& next);
  // Connects when due; whether the connection is up.
  bool Connect(std::vector<Served>& parts);
  // The parts leaving: their last turns, then gone for Leave.
  void LetGo(std::vector<Served>& parts);

  const std::string conninfo_;
  SocketWait wait_;

  // The thread's own.
  std::unique_ptr<pg::Connection> connection_;
  pg::RetryClock retry_;

  std::mutex mutex_;
  std::condition_variable gone_;
  std::vector<Part*> starting_;                  // added since the thread last looked
  std::vector<std::pair<Part*, bool>> leaving_;  // with whether it has a last turn
  std::vector<Part*> left_;                      // let go of by the thread, for Leave to see
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace line
