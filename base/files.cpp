#include "base/files.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace base {
namespace {

// The C runtime's descriptor calls under the names each system gives them.
#ifdef _WIN32
int CloseFd(int fd) { return ::_close(fd); }
std::FILE* FdOpen(int fd, const char* mode) { return ::_fdopen(fd, mode); }
long ReadFd(int fd, void* buffer, std::size_t size) {
  return ::_read(fd, buffer, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}
long WriteFd(int fd, const void* bytes, std::size_t size) {
  return ::_write(fd, bytes, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}
#else
int CloseFd(int fd) { return ::close(fd); }
std::FILE* FdOpen(int fd, const char* mode) { return ::fdopen(fd, mode); }
long ReadFd(int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); }
long WriteFd(int fd, const void* bytes, std::size_t size) { return ::write(fd, bytes, size); }
#endif

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

bool FileDescriptor::Close() {
  if (fd_ < 0) return true;
  return CloseFd(Release()) == 0;
}

int FileDescriptor::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

long ReadUpTo(int fd, void* buffer, std::size_t size) {
  auto* bytes = static_cast<char*>(buffer);
  std::size_t got = 0;
  while (got < size) {
    const long n = ReadFd(fd, bytes + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<long>(got);
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const long n = WriteFd(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::FILE* StreamOf(FileDescriptor file, const char* mode) {
  if (!file.IsOpen()) return nullptr;
  std::FILE* stream = FdOpen(file.Get(), mode);
  if (stream) file.Release();
  return stream;
}

std::FILE* OpenJobFileForReading(const std::filesystem::path& path, FileShare share) {
  return StreamOf(OpenForReading(path, share).file, "rb");
}

std::string SystemReason(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

Error SystemError(std::string_view what) {
  const int error = errno;
  const ErrorKind kind = error == EACCES || error == EPERM ? ErrorKind::rights
                         : error == ENOSPC || error == EMFILE || error == ENFILE || error == ENOMEM
                             ? ErrorKind::resources
                             : ErrorKind::io;
  return {kind, SystemReason(what)};
}

Result<std::string> ReadSmallFile(int fd, std::size_t limit) {
  std::string text(limit + 1, '\0');
  const long got = ReadUpTo(fd, text.data(), text.size());
  if (got < 0) return SystemError("cannot be read");
  text.resize(static_cast<std::size_t>(got));
  return text;
}

bool FillNewFile(FileDescriptor file, const std::filesystem::path& path, std::string_view bytes) {
  if (WriteAll(file.Get(), bytes) && FlushToDisk(file.Get()) && file.Close()) return true;
  const int error = errno;
  file.Close();
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  errno = error;
  return false;
}

Status ReplaceFile(const std::filesystem::path& path, std::string_view bytes,
                   NewFileReaders readers, FileDescriptor* old) {
  // Only the one whose turn it is writes it, so one fixed name serves; a
  // new file left by a power cut is no one's.
  std::filesystem::path fresh = path;
  fresh += ".new";
  std::error_code ignored;
  std::filesystem::remove(fresh, ignored);
  CreatedFile created = CreateNewFile(fresh, readers);
  if (created.outcome != CreateOutcome::created) return SystemError("cannot be written");
  if ((old && !CopyAccess(old->Get(), created.file.Get())) ||
      !FillNewFile(std::move(created.file), fresh, bytes)) {
    const Error error = SystemError("cannot be written");
    created.file.Close();
    std::filesystem::remove(fresh, ignored);
    return error;
  }
  if (old) old->Close();
  if (!MoveOver(fresh, path)) {
    const Error error = SystemError("cannot be replaced");
    std::filesystem::remove(fresh, ignored);
    return error;
  }
  return {};
}

}  // namespace base
