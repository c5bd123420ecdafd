// Files on POSIX: the locking rule is a flock taken without waiting.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"

namespace base {
namespace {

// Takes the lock that `share` asks for, without waiting; false when
// another program's lock is in the way or the lock cannot be taken.
bool Lock(int fd, FileShare share) {
  if (share == FileShare::any) return true;
  return ::flock(fd, (share == FileShare::readers ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0;
}

}  // namespace

OpenedFile OpenForReading(const std::filesystem::path& path, FileShare share) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (!file.IsOpen() || ::fstat(file.Get(), &info) != 0) return {};
  if (!S_ISREG(info.st_mode)) {
    errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;  // for SystemReason
    return {};
  }
  if (!Lock(file.Get(), share)) return {{}, errno == EWOULDBLOCK};
  return {std::move(file), false};
}

CreatedFile CreateNewFile(const std::filesystem::path& path, NewFileReaders readers) {
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                             readers == NewFileReaders::owner ? 0600 : 0644));
  if (file.IsOpen()) return {CreateOutcome::created, std::move(file)};
  return {errno == EEXIST ? CreateOutcome::exists : CreateOutcome::failed, {}};
}

bool FlushFolderOf(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return directory.IsOpen() && ::fsync(directory.Get()) == 0;
}

FileDescriptor OpenForAppending(const std::filesystem::path& path) {
  return FileDescriptor(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
}

bool LockExclusively(int fd) {
  int locked;
  while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  return locked == 0;
}

FileDescriptor TakeTurn(const std::filesystem::path& path) {
  // Another program may rename a new file in while this one waits for the
  // lock; it then locks the new file. Bounded, as every wait here is.
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.IsOpen() || !LockExclusively(file.Get())) return {};
    struct stat held {
    }, named{};
    if (::fstat(file.Get(), &held) != 0) return {};
    if (::stat(path.c_str(), &named) == 0 && named.st_ino == held.st_ino &&
        named.st_dev == held.st_dev) {
      return file;
    }
  }
  errno = EAGAIN;
  return {};
}

bool LastByte(int fd, char& last) {
  struct stat info {};
  last = '\n';
  return ::fstat(fd, &info) == 0 &&
         (info.st_size == 0 || ::pread(fd, &last, 1, info.st_size - 1) == 1);
}

bool CopyAccess(int from, int to) {
  struct stat info {};
  return ::fstat(from, &info) == 0 && ::fchmod(to, info.st_mode & 07777) == 0;
}

bool FlushToDisk(int fd) { return ::fsync(fd) == 0; }

bool EmptyFile(int fd) { return ::ftruncate(fd, 0) == 0; }

bool MoveOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 && FlushFolderOf(to);
}

std::FILE* OpenJobFileForWriting(const std::filesystem::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  // Emptied only once the lock is ours: another update's file stays whole.
  if (file.IsOpen() && (!Lock(file.Get(), FileShare::none) || ::ftruncate(file.Get(), 0) != 0)) {
    return nullptr;
  }
  return StreamOf(std::move(file), "w+b");
}

std::tm CalendarTime(std::time_t seconds) {
  std::tm tm{};
  ::localtime_r(&seconds, &tm);
  return tm;
}

std::tm UtcCalendarTime(std::time_t seconds) {
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  return tm;
}

}  // namespace base
