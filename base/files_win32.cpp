// Files on Windows: the locking rule is the share mode of CreateFileW.
#include <windows.h>
// After windows.h.
#include <fcntl.h>
#include <io.h>

#include <cerrno>

#include "base/files.h"

namespace base {
namespace {

HANDLE OpenHandle(const std::filesystem::path& path, DWORD access, DWORD share, DWORD disposition) {
  return ::CreateFileW(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

DWORD ShareMode(FileShare share) {
  switch (share) {
    case FileShare::readers:
      return FILE_SHARE_READ;
    case FileShare::none:
      return 0;
    case FileShare::any:
      break;
  }
  return FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
}

// Sets errno from the last Win32 error, so that SystemReason tells it.
void KeepErrno() {
  switch (::GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      errno = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
      errno = EACCES;
      break;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      errno = EBUSY;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      errno = ENOSPC;
      break;
    default:
      errno = EIO;
  }
}

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// The handle as a C runtime descriptor; closes it on any failure.
FileDescriptor Descriptor(HANDLE handle, int flags) {
  if (handle == INVALID_HANDLE_VALUE) return {};
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  if (fd < 0) ::CloseHandle(handle);
  return FileDescriptor(fd);
}

}  // namespace

OpenedFile OpenForReading(const std::filesystem::path& path, FileShare share) {
  // A folder cannot be opened so; a pipe or a device is not a disk file.
  HANDLE handle = OpenHandle(path, GENERIC_READ, ShareMode(share), OPEN_EXISTING);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    KeepErrno();
    return {{}, error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION};
  }
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    ::CloseHandle(handle);
    return {};
  }
  return {Descriptor(handle, _O_RDONLY | _O_BINARY), false};
}

CreatedFile CreateNewFile(const std::filesystem::path& path, NewFileReaders) {
  // Who may read it is the folder's inherited access list on Windows.
  HANDLE handle = OpenHandle(path, GENERIC_WRITE, 0, CREATE_NEW);
  if (handle != INVALID_HANDLE_VALUE) {
    return {CreateOutcome::created, Descriptor(handle, _O_WRONLY | _O_BINARY)};
  }
  const DWORD error = ::GetLastError();
  KeepErrno();
  return {error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? CreateOutcome::exists
                                                                      : CreateOutcome::failed,
          {}};
}

bool FlushFolderOf(const std::filesystem::path&) { return true; }

FileDescriptor OpenForAppending(const std::filesystem::path& path) {
  HANDLE handle =
      OpenHandle(path, GENERIC_READ | GENERIC_WRITE, ShareMode(FileShare::any), OPEN_ALWAYS);
  if (handle == INVALID_HANDLE_VALUE) KeepErrno();
  // The C runtime moves to the end before each write.
  return Descriptor(handle, _O_RDWR | _O_APPEND | _O_BINARY);
}

// The byte every station locks: far past the end of any file it shares.
constexpr DWORD kLockByteHigh = 0x40000000;

bool LockExclusively(int fd) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockByteHigh;
  // Waits for the lock; it goes with the handle when the file is closed.
  if (::LockFileEx(HandleOf(fd), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) return true;
  KeepErrno();
  return false;
}

FileDescriptor TakeTurn(const std::filesystem::path& path) {
  std::filesystem::path lock = path;
  lock += ".lock";
  FileDescriptor file = OpenForAppending(lock);
  if (!file.IsOpen() || !LockExclusively(file.Get())) return {};
  return file;
}

bool LastByte(int fd, char& last) {
  last = '\n';
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(HandleOf(fd), &size)) {
    KeepErrno();
    return false;
  }
  if (size.QuadPart == 0) return true;
  const ULONGLONG offset = static_cast<ULONGLONG>(size.QuadPart - 1);
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!::ReadFile(HandleOf(fd), &last, 1, &got, &at) || got != 1) {
    KeepErrno();
    return false;
  }
  return true;
}

bool CopyAccess(int, int) { return true; }

bool FlushToDisk(int fd) {
  if (::FlushFileBuffers(HandleOf(fd))) return true;
  KeepErrno();
  return false;
}

bool EmptyFile(int fd) {
  // _chsize_s sets errno itself.
  return ::_chsize_s(fd, 0) == 0;
}

bool MoveOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  // A reader holds `to` for a moment only: wait that out, bounded.
  constexpr int kAttempts = 100;
  constexpr DWORD kPauseMs = 10;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Write-through: the call returns once the move is on the disk.
    if (::MoveFileExW(from.c_str(), to.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return true;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) break;
    ::Sleep(kPauseMs);
  }
  KeepErrno();
  return false;
}

std::FILE* OpenJobFileForWriting(const std::filesystem::path& path) {
  // Share mode 0 refuses the open while anyone holds the file, so emptying
  // it touches no other update's file.
  HANDLE handle = OpenHandle(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS);
  if (handle != INVALID_HANDLE_VALUE && !::SetEndOfFile(handle)) {
    ::CloseHandle(handle);
    return nullptr;
  }
  return StreamOf(Descriptor(handle, _O_RDWR | _O_BINARY), "w+b");
}

std::tm CalendarTime(std::time_t seconds) {
  std::tm tm{};
  ::localtime_s(&tm, &seconds);
  return tm;
}

std::tm UtcCalendarTime(std::time_t seconds) {
  std::tm tm{};
  ::gmtime_s(&tm, &seconds);
  return tm;
}

}  // namespace base
