// Job files on Windows: the share mode of CreateFileW.
#include <windows.h>
// After windows.h.
#include <fcntl.h>
#include <io.h>

#include "link/job_file.h"

namespace devlink {
namespace {

// Wraps the handle in a stream; closes it on any failure.
std::FILE* Stream(HANDLE handle, int flags, const char* mode) {
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  if (fd < 0) {
    ::CloseHandle(handle);
    return nullptr;
  }
  std::FILE* file = ::_fdopen(fd, mode);
  if (!file) ::_close(fd);
  return file;
}

HANDLE OpenHandle(const std::filesystem::path& path, DWORD access, DWORD share, DWORD disposition) {
  return ::CreateFileW(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

}  // namespace

std::FILE* OpenJobFileForReading(const std::filesystem::path& path, FileShare share) {
  const DWORD mode = share == FileShare::readers ? FILE_SHARE_READ : 0;
  return Stream(OpenHandle(path, GENERIC_READ, mode, OPEN_EXISTING), _O_RDONLY | _O_BINARY, "rb");
}

std::FILE* OpenJobFileForWriting(const std::filesystem::path& path) {
  // Share mode 0 refuses the open while anyone holds the file, so emptying
  // it touches no other update's file.
  HANDLE handle = OpenHandle(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS);
  if (handle != INVALID_HANDLE_VALUE && !::SetEndOfFile(handle)) {
    ::CloseHandle(handle);
    return nullptr;
  }
  return Stream(handle, _O_RDWR | _O_BINARY, "w+b");
}

CreateOutcome CreateNewFile(const std::filesystem::path& path) {
  HANDLE handle = OpenHandle(path, GENERIC_WRITE, 0, CREATE_NEW);
  if (handle != INVALID_HANDLE_VALUE) {
    ::CloseHandle(handle);
    return CreateOutcome::created;
  }
  const DWORD error = ::GetLastError();
  return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? CreateOutcome::exists
                                                                     : CreateOutcome::failed;
}

std::tm CalendarTime(std::time_t seconds) {
  std::tm tm{};
  ::localtime_s(&tm, &seconds);
  return tm;
}

std::filesystem::path UserDataFolder() { return {}; }

}  // namespace devlink
