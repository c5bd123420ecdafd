#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "line/socket_wait.h"

namespace line {

SocketWait::SocketWait() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) return;
  wakeRead_ = ends[0];
  wakeWrite_ = ends[1];
}

SocketWait::~SocketWait() {
  if (wakeRead_ >= 0) ::close(static_cast<int>(wakeRead_));
  if (wakeWrite_ >= 0) ::close(static_cast<int>(wakeWrite_));
}

bool SocketWait::Wait(int socket, std::optional<std::chrono::milliseconds> bound) {
  pollfd entries[2] = {{static_cast<int>(wakeRead_), POLLIN, 0}, {socket, POLLIN, 0}};
  const int timeout = bound ? static_cast<int>(std::max<long long>(bound->count(), 0)) : -1;
  // A socket of -1 is skipped by poll.
  while (::poll(entries, 2, timeout) < 0) {
    if (errno != EINTR) return false;
  }
  if (entries[0].revents != 0) {
    char taken[64];
    while (::read(static_cast<int>(wakeRead_), taken, sizeof taken) > 0) {
    }
  }
  return socket >= 0 && entries[1].revents != 0;
}

void SocketWait::Wake() {
  // A full pair already wakes the waiter: the byte that did not fit is
  // not needed.
  const char byte = 1;
  [[maybe_unused]] const ssize_t written =
      ::send(static_cast<int>(wakeWrite_), &byte, 1, MSG_NOSIGNAL);
}

}  // namespace line
