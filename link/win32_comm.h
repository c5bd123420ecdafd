// The serial line on Windows, split at the Win32 calls: the port's logic
// (what it does with each answer) sees only this boundary, so tests on any
// system can stand a fake in for the system's calls and their errors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "link/serial_port.h"

namespace devlink {

// The system error codes the port tells apart, as <winerror.h> numbers them.
namespace win32_error {
inline constexpr std::uint32_t kNone = 0;
inline constexpr std::uint32_t kInvalidFunction = 1;
inline constexpr std::uint32_t kFileNotFound = 2;
inline constexpr std::uint32_t kPathNotFound = 3;
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kNotReady = 21;
inline constexpr std::uint32_t kBadCommand = 22;
inline constexpr std::uint32_t kSharingViolation = 32;
inline constexpr std::uint32_t kNotSupported = 50;
inline constexpr std::uint32_t kInvalidName = 123;
inline constexpr std::uint32_t kOperationAborted = 995;
inline constexpr std::uint32_t kDeviceNotConnected = 1167;
}  // namespace win32_error

// One method per Win32 call (or fixed group of calls) the port makes. Each
// answers 0 or the system's error code. Not thread-safe: the port
// serialises its calls.
class Win32Comm {
 public:
  virtual ~Win32Comm() = default;

  // CreateFileW on `path` (UTF-8) for reading and writing, share mode 0.
  virtual std::uint32_t Open(const std::string& path) = 0;
  // SetCommState: 115200 8N1, no flow control, DTR and RTS low, no abort on
  // errors; SetCommTimeouts: writes end after 1000 ms.
  virtual std::uint32_t Configure() = 0;
  // EscapeCommFunction(SETDTR).
  virtual std::uint32_t SetDtr() = 0;
  // PurgeComm(PURGE_RXCLEAR) or PurgeComm(PURGE_TXCLEAR).
  virtual std::uint32_t Purge(bool input) = 0;
  // ClearCommError: characters received and not yet read.
  virtual std::uint32_t Waiting(std::uint32_t& count) = 0;
  // SetCommTimeouts: a read ends once it has all it asked for or when
  // `totalMs` (at least 1) has passed since it began.
  virtual std::uint32_t SetReadLimit(std::uint32_t totalMs) = 0;
  // ReadFile of up to `count`, under the read limit.
  virtual std::uint32_t Read(char* buffer, std::uint32_t count, std::uint32_t& got) = 0;
  // WriteFile; fewer than `count` taken when the write limit passed.
  virtual std::uint32_t Write(const char* data, std::uint32_t count, std::uint32_t& put) = 0;
  // CloseHandle, when open.
  virtual void Close() = 0;
};

// What an open refused with `error` means. Windows answers a port that
// another program holds with "access denied", so that is `busy`.
OpenStatus Win32OpenStatus(std::uint32_t error);

// The path that a port box text stands for: "COM5" is "\\.\COM5" (which
// also reaches COM10 and above); a text with a "\" is used as it is.
std::string ComPortPath(const std::string& name);

// The line over `comm`.
std::unique_ptr<SerialPort> MakeWin32Port(std::unique_ptr<Win32Comm> comm);

#ifdef _WIN32
// The system's calls.
std::unique_ptr<Win32Comm> MakeSystemComm();
#endif

}  // namespace devlink
