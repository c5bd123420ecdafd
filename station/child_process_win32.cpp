// The --on-done command on Windows: CreateProcess with a command line quoted
// by the C runtime's rules, in a job object that ends its children with it.
#include <windows.h>

#include "base/utf8_path.h"
#include "station/child_process.h"

namespace station {
namespace {

std::string LastErrorText() {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, ::GetLastError(), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string result = length > 0 ? base::Utf8FromWide({text, length}) : "error";
  ::LocalFree(text);
  while (!result.empty() &&
         (result.back() == '\n' || result.back() == '\r' || result.back() == '.')) {
    result.pop_back();
  }
  return result;
}

// A handle closed at the end of its scope.
struct Handle {
  HANDLE handle = nullptr;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }
  void Close() {
    if (handle && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    handle = nullptr;
  }
};

}  // namespace

struct ChildProcess::System {
  Handle job;
  Handle process;
};

ChildProcess::ChildProcess(const std::vector<std::string>& words, const std::string& input)
    : system_(std::make_unique<System>()) {
  // Closing the job's last handle kills whatever still runs in it.
  system_->job.handle = ::CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!system_->job.handle ||
      !::SetInformationJobObject(system_->job.handle, JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    problem_ = LastErrorText();
    return;
  }
  // Only these two handles are inherited: the pipe's reading end and a
  // copy of standard error.
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  Handle reader, writer, error;
  // A buffer that holds the whole input: the write below does not wait.
  if (!::CreatePipe(&reader.handle, &writer.handle, &inherited,
                    static_cast<DWORD>(input.size() + 4096)) ||
      !::SetHandleInformation(writer.handle, HANDLE_FLAG_INHERIT, 0)) {
    problem_ = LastErrorText();
    return;
  }
  const HANDLE process = ::GetCurrentProcess();
  HANDLE standardError = ::GetStdHandle(STD_ERROR_HANDLE);
  if (standardError && standardError != INVALID_HANDLE_VALUE) {
    ::DuplicateHandle(process, standardError, process, &error.handle, 0, TRUE,
                      DUPLICATE_SAME_ACCESS);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = reader.handle;
  // Its output is for the operator, beside the station's own messages; the
  // station's standard output stays the station's.
  startup.hStdOutput = error.handle;
  startup.hStdError = error.handle;
  std::wstring line = base::WideFromUtf8(WindowsCommandLine(words));
  PROCESS_INFORMATION started{};
  // Suspended until it is in the job, so none of its children escapes.
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &started)) {
    problem_ = LastErrorText();
    return;
  }
  system_->process.handle = started.hProcess;
  Handle thread;
  thread.handle = started.hThread;
  if (!::AssignProcessToJobObject(system_->job.handle, started.hProcess)) {
    problem_ = LastErrorText();
    ::TerminateProcess(started.hProcess, 1);
    system_->process.Close();
    return;
  }
  ::ResumeThread(started.hThread);
  reader.Close();
  DWORD written = 0;
  // A command that reads none of it ends the write with an error, harmlessly.
  ::WriteFile(writer.handle, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
}

ChildProcess::~ChildProcess() { Kill(); }

void ChildProcess::Kill() {
  if (system_->process.handle) ::TerminateJobObject(system_->job.handle, 1);
}

std::optional<ChildEnd> ChildProcess::Poll(bool wait) {
  if (!system_->process.handle) return ChildEnd{std::nullopt, "not started"};
  const DWORD waited = ::WaitForSingleObject(system_->process.handle, wait ? INFINITE : 0);
  if (waited == WAIT_TIMEOUT) return std::nullopt;
  DWORD code = 0;
  const bool known =
      waited == WAIT_OBJECT_0 && ::GetExitCodeProcess(system_->process.handle, &code);
  system_->process.Close();
  if (!known) return ChildEnd{std::nullopt, "lost: " + LastErrorText()};
  return ChildEnd{static_cast<int>(code), {}};
}

}  // namespace station
