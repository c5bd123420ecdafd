// Opening files and flushing folders on Linux (Windows: files_win32.cpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cli/files.h"

namespace cli {

int OpenRegularFile(const std::filesystem::path& path) {
  // O_NONBLOCK makes the open of a FIFO return at once even when nobody writes to it; the type is
  // checked afterwards.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat info {};
  // Asks the open descriptor, not the path, so the answer is about the very file that will be
  // read.
  if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int CreateOwnFile(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

long ReadSome(int fd, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

bool FlushFolderOf(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  // A bare name such as journal.jsonl has an empty parent path, which open would refuse; its
  // folder is the working directory.
  if (folder.empty()) folder = ".";
  FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return directory.Get() >= 0 && ::fsync(directory.Get()) == 0;
}

}  // namespace cli
