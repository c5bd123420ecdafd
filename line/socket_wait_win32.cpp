#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "line/socket_wait.h"

namespace line {
namespace {

// A connected pair of loopback TCP sockets, the first to read; none when
// one step fails.
bool LoopbackPair(SOCKET& read, SOCKET& write) {
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  bool made = ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
              ::listen(listener, 1) == 0 &&
              ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  write = made ? ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET;
  made = write != INVALID_SOCKET &&
         ::connect(write, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  read = made ? ::accept(listener, nullptr, nullptr) : INVALID_SOCKET;
  ::closesocket(listener);
  if (read != INVALID_SOCKET) {
    u_long nonBlocking = 1;
    ::ioctlsocket(read, FIONBIO, &nonBlocking);
    return true;
  }
  if (write != INVALID_SOCKET) ::closesocket(write);
  return false;
}

}  // namespace

SocketWait::SocketWait() {
  // Winsock counts its starts; libpq starts it too, for each connection.
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
  SOCKET read = INVALID_SOCKET, write = INVALID_SOCKET;
  if (!LoopbackPair(read, write)) return;
  wakeRead_ = static_cast<long long>(read);
  wakeWrite_ = static_cast<long long>(write);
}

SocketWait::~SocketWait() {
  if (wakeRead_ >= 0) ::closesocket(static_cast<SOCKET>(wakeRead_));
  if (wakeWrite_ >= 0) ::closesocket(static_cast<SOCKET>(wakeWrite_));
  // A pair only when Winsock started (a failed pair leaves its start
  // counted, which costs nothing).
  if (Ok()) ::WSACleanup();
}

bool SocketWait::Wait(int socket, std::optional<std::chrono::milliseconds> bound) {
  WSAPOLLFD entries[2] = {{static_cast<SOCKET>(wakeRead_), POLLRDNORM, 0},
                          {static_cast<SOCKET>(socket), POLLRDNORM, 0}};
  const INT timeout = bound ? static_cast<INT>(std::max<long long>(bound->count(), 0)) : -1;
  if (::WSAPoll(entries, socket >= 0 ? 2 : 1, timeout) == SOCKET_ERROR) return false;
  if (entries[0].revents != 0) {
    char taken[64];
    while (::recv(static_cast<SOCKET>(wakeRead_), taken, sizeof taken, 0) > 0) {
    }
  }
  return socket >= 0 && entries[1].revents != 0;
}

void SocketWait::Wake() {
  const char byte = 1;
  ::send(static_cast<SOCKET>(wakeWrite_), &byte, 1, 0);
}

}  // namespace line
