// Puts an AdapterModel on a pseudo-terminal, so a client opens the slave
// side as it would open the adapter's serial port.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/adapter_model.h"
#include "sim/delivery.h"

namespace sim {

// When characters read from the client have been received in full: a
// character takes the line time of one character, and none starts before
// the one ahead of it has ended.
class ReceiveClock {
 public:
  // `count` characters read at `arrival`; returns the end of the last.
  Clock::time_point Receive(Clock::time_point arrival, std::size_t count);

 private:
  Clock::time_point end_{};
};

class PtyServer {
 public:
  enum class End { stopped, unplugged };

  // Opens the pair and puts the line in raw mode. Throws std::system_error
  // when the system refuses.
  PtyServer();
  ~PtyServer();
  PtyServer(const PtyServer&) = delete;
  PtyServer& operator=(const PtyServer&) = delete;

  // The path a client opens, e.g. /dev/pts/3.
  const std::string& SlavePath() const { return slavePath_; }

  // Serves the model until RequestStop or until the model unplugs the line
  // (then `beforeHangUp` runs, if given, and the line is closed: the client
  // sees a hang-up). Throws std::system_error when the line fails otherwise.
  End Serve(AdapterModel& model, const std::function<void()>& beforeHangUp = {});

  // Safe from a signal handler and from any thread, before or during Serve.
  void RequestStop();

 private:
  void CloseLine();

  int master_ = -1;
  // Our own hold on the slave: the line keeps its mode, and a client's
  // close does not hang it up.
  int slave_ = -1;
  int wake_ = -1;  // eventfd that RequestStop signals
  std::atomic<bool> stop_{false};
  std::string slavePath_;
};

}  // namespace sim
