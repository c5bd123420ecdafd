// Files on Windows: the locking rule is the share mode of CreateFileW.
#include <windows.h>
// After windows.h.
#include <fcntl.h>
#include <io.h>

#include "link/files.h"

namespace devlink {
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
  return {error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? CreateOutcome::exists
                                                                      : CreateOutcome::failed,
          {}};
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

}  // namespace devlink
