// A wait for a database connection's socket that another thread can end at
// once: a thread that waits for NOTIFY uses no CPU while nothing arrives,
// and its owner stops it without waiting for a period to pass. One file per
// system: socket_wait_posix.cpp (poll and a socket pair), socket_wait_win32.cpp
// (WSAPoll and a loopback TCP pair, as Winsock has no socket pair).
#pragma once

#include <chrono>
#include <optional>

namespace line {

class SocketWait {
 public:
  // Makes the pair; Ok() says whether it could.
  SocketWait();
  ~SocketWait();
  SocketWait(const SocketWait&) = delete;
  SocketWait& operator=(const SocketWait&) = delete;

  bool Ok() const { return wakeRead_ >= 0 && wakeWrite_ >= 0; }
  // Waits until `socket` (libpq's PQsocket; -1: none) can be read, Wake()
  // was called, or `bound` passed (none: no bound). Whether `socket` can
  // be read; a wake is taken up here.
  bool Wait(int socket, std::optional<std::chrono::milliseconds> bound);
  // Ends a Wait now or the next one at once; from any thread.
  void Wake();

 private:
  long long wakeRead_ = -1, wakeWrite_ = -1;  // descriptors, or Winsock's SOCKETs
};

}  // namespace line
