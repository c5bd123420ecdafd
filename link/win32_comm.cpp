// The Win32 calls behind the Windows serial line.
#include <windows.h>

#include "base/utf8_path.h"
#include "link/win32_comm.h"

namespace devlink {
namespace {

// The header spells these numbers out without windows.h; a mismatch with the system's own stops
// the build here.
static_assert(win32_error::kInvalidFunction == ERROR_INVALID_FUNCTION);
static_assert(win32_error::kFileNotFound == ERROR_FILE_NOT_FOUND);
static_assert(win32_error::kPathNotFound == ERROR_PATH_NOT_FOUND);
static_assert(win32_error::kAccessDenied == ERROR_ACCESS_DENIED);
static_assert(win32_error::kNotReady == ERROR_NOT_READY);
static_assert(win32_error::kBadCommand == ERROR_BAD_COMMAND);
static_assert(win32_error::kSharingViolation == ERROR_SHARING_VIOLATION);
static_assert(win32_error::kNotSupported == ERROR_NOT_SUPPORTED);
static_assert(win32_error::kInvalidName == ERROR_INVALID_NAME);
static_assert(win32_error::kOperationAborted == ERROR_OPERATION_ABORTED);
static_assert(win32_error::kDeviceNotConnected == ERROR_DEVICE_NOT_CONNECTED);

constexpr DWORD kWriteLimitMs = 1000;

// Takes the call itself as its argument, so GetLastError runs right after it, before another call
// can replace the code.
std::uint32_t Result(BOOL ok) { return ok ? win32_error::kNone : ::GetLastError(); }

class SystemComm final : public Win32Comm {
 public:
  ~SystemComm() override { Close(); }

  std::uint32_t Open(const std::string& path) override {
    Close();
    handle_ = ::CreateFileW(base::WideFromUtf8(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return handle_ == INVALID_HANDLE_VALUE ? ::GetLastError() : win32_error::kNone;
  }

  std::uint32_t Configure() override {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // Starts from the driver's current settings, because SetCommState takes the whole structure
    // and fields not set below must keep valid values.
    if (!::GetCommState(handle_, &dcb)) return ::GetLastError();
    dcb.BaudRate = CBR_115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    // Otherwise one framing error stops every read until ClearCommError.
    dcb.fAbortOnError = FALSE;
    if (!::SetCommState(handle_, &dcb)) return ::GetLastError();
    timeouts_ = COMMTIMEOUTS{};
    // Until SetReadLimit is called a read waits at most 1 ms; with all read timeouts at zero it
    // would wait without limit.
    timeouts_.ReadTotalTimeoutConstant = 1;
    // The write multiplier stays zero, so the limit is the same for one character or a thousand.
    timeouts_.WriteTotalTimeoutConstant = kWriteLimitMs;
    return Result(::SetCommTimeouts(handle_, &timeouts_));
  }

  std::uint32_t SetDtr() override { return Result(::EscapeCommFunction(handle_, SETDTR)); }

  std::uint32_t Purge(bool input) override {
    // No PURGE_RXABORT: it would end a pending read as "aborted", which
    // means a gone adapter.
    return Result(::PurgeComm(handle_, input ? PURGE_RXCLEAR : PURGE_TXCLEAR));
  }

  // On failure `count` is left as it was, so the caller must look at the error first.
  std::uint32_t Waiting(std::uint32_t& count) override {
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(handle_, &errors, &status)) return ::GetLastError();
    count = status.cbInQue;
    return win32_error::kNone;
  }

  std::uint32_t SetReadLimit(std::uint32_t totalMs) override {
    // With interval and multiplier zero, the constant alone decides: at 50, a read of 1 or of 200
    // characters ends after 50 ms at the latest. The write limit kept in timeouts_ is set again
    // along with it.
    timeouts_.ReadIntervalTimeout = 0;
    timeouts_.ReadTotalTimeoutMultiplier = 0;
    timeouts_.ReadTotalTimeoutConstant = totalMs;
    return Result(::SetCommTimeouts(handle_, &timeouts_));
  }

  std::uint32_t Read(char* buffer, std::uint32_t count, std::uint32_t& got) override {
    DWORD n = 0;
    // Running into the time limit is a success for ReadFile: the answer is kNone with `got` below
    // `count`, possibly 0.
    const BOOL ok = ::ReadFile(handle_, buffer, count, &n, nullptr);
    got = n;
    return Result(ok);
  }

  std::uint32_t Write(const char* data, std::uint32_t count, std::uint32_t& put) override {
    DWORD n = 0;
    const BOOL ok = ::WriteFile(handle_, data, count, &n, nullptr);
    put = n;
    return Result(ok);
  }

  void Close() override {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    ::CloseHandle(handle_);
    // Makes a second Close harmless, such as the destructor's after an explicit one.
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  COMMTIMEOUTS timeouts_{};
};

}  // namespace

std::unique_ptr<Win32Comm> MakeSystemComm() { return std::make_unique<SystemComm>(); }

std::unique_ptr<SerialPort> MakeSystemPort() { return MakeWin32Port(MakeSystemComm()); }

std::string PortPath(const std::string& name) { return ComPortPath(name); }

}  // namespace devlink
