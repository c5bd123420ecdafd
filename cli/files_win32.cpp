// Opening files on Windows, for the update's image check (the station,
// which flushes folders, runs on Linux).
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include "cli/files.h"

namespace cli {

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
