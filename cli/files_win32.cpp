// What the update takes of files.h on Windows: the image read once for its
// digest (the station, which needs the rest, runs on Linux).
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cerrno>

#include "cli/files.h"

namespace cli {

bool FileDescriptor::Close() {
  if (fd_ < 0) return true;
  const int fd = fd_;
  fd_ = -1;
  return ::_close(fd) == 0;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = ::_write(fd, bytes.data(), static_cast<unsigned>(bytes.size()));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Shared for reading, as the update opens the image.
int OpenRegularFile(const std::filesystem::path& path) {
  const int fd = ::_wsopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYWR);
  struct _stat64 info {};
  if (fd >= 0 && (::_fstat64(fd, &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG)) {
    ::_close(fd);
    return -1;
  }
  return fd;
}

int CreateOwnFile(const std::filesystem::path& path) {
  return ::_wsopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                   _SH_DENYRW, _S_IREAD | _S_IWRITE);
}

long ReadSome(int fd, void* buffer, std::size_t size) {
  return ::_read(fd, buffer, static_cast<unsigned>(size));
}

}  // namespace cli
