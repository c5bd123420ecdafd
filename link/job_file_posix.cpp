// Job files on POSIX: a flock taken without waiting.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "link/job_file.h"

namespace devlink {
namespace {

// Wraps `fd` locked with `lock` in a stream; closes it on any failure.
std::FILE* Locked(int fd, int lock, bool empty, const char* mode) {
  if (fd < 0) return nullptr;
  if (::flock(fd, lock | LOCK_NB) != 0 || (empty && ::ftruncate(fd, 0) != 0)) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, mode);
  if (!file) ::close(fd);
  return file;
}

}  // namespace

std::FILE* OpenJobFileForReading(const std::filesystem::path& path, FileShare share) {
  return Locked(::open(path.c_str(), O_RDONLY | O_CLOEXEC),
                share == FileShare::readers ? LOCK_SH : LOCK_EX, false, "rb");
}

std::FILE* OpenJobFileForWriting(const std::filesystem::path& path) {
  // Emptied only once the lock is ours: another update's file stays whole.
  return Locked(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644), LOCK_EX, true, "w+b");
}

CreateOutcome CreateNewFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::close(fd);
    return CreateOutcome::created;
  }
  return errno == EEXIST ? CreateOutcome::exists : CreateOutcome::failed;
}

std::tm CalendarTime(std::time_t seconds) {
  std::tm tm{};
  ::localtime_r(&seconds, &tm);
  return tm;
}

std::filesystem::path UserDataFolder() {
  // Relative values are to be ignored, as the XDG base directory rules say.
  const auto absolute = [](const char* value) -> std::filesystem::path {
    if (value == nullptr || value[0] != '/') return {};
    return value;
  };
  std::filesystem::path data = absolute(std::getenv("XDG_DATA_HOME"));
  if (data.empty()) {
    const std::filesystem::path home = absolute(std::getenv("HOME"));
    if (home.empty()) return {};
    data = home / ".local" / "share";
  }
  return data / "sw40913";
}

}  // namespace devlink
