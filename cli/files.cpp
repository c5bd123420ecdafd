/*
 * Closes descriptors, writes whole buffers and words errno for the station's files.
 */
#include "cli/files.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace cli {

bool FileDescriptor::Close() {
  if (fd_ < 0) return true;
  const int fd = fd_;
  // Cleared before the close, so a second Close or the destructor cannot close a number the system
  // has meanwhile given to another file.
  fd_ = -1;
  return ::close(fd) == 0;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string SystemReason(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace cli
