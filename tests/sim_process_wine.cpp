// SimProcess in a Windows test under Wine. Wine runs a Linux program that a
// Windows program starts as a Unix process, but gives no handle to it: so a
// shell starts adapter-sim and writes its process id and, once it has ended,
// its exit status into the directory, and signals go through the shell's
// kill. The simulator links its pseudo-terminal to the path that the
// prefix's registry gives COM8 (tools/wine-prefix.sh).
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/sim_process.h"

namespace sim {
namespace {

namespace fs = std::filesystem;
constexpr char kComPort[] = "COM8";

// Wine's own kernel32 exports; absent on Windows, where this cannot run.
template <typename Function>
Function WineFunction(const char* name) {
  const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  const FARPROC found = kernel != nullptr ? ::GetProcAddress(kernel, name) : nullptr;
  if (found == nullptr) {
    throw std::runtime_error(std::string("SimProcess: runs only under Wine (no ") + name + ")");
  }
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

std::string Utf8(const std::wstring& wide) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, text.data(), size, nullptr, nullptr);
  text.resize(text.size() - 1);
  return text;
}

std::string UnixPath(const fs::path& path) {
  using ToUnix = char*(CDECL*)(LPCWSTR);
  char* unix = WineFunction<ToUnix>("wine_get_unix_file_name")(path.wstring().c_str());
  if (unix == nullptr) throw std::runtime_error("SimProcess: no Unix path for " + path.string());
  std::string result(unix);
  ::HeapFree(::GetProcessHeap(), 0, unix);
  return result;
}

std::wstring DosPath(const std::string& unixPath) {
  using ToDos = WCHAR*(CDECL*)(LPCSTR);
  WCHAR* dos = WineFunction<ToDos>("wine_get_dos_file_name")(unixPath.c_str());
  if (dos == nullptr) throw std::runtime_error("SimProcess: no Windows path for " + unixPath);
  std::wstring result(dos);
  ::HeapFree(::GetProcessHeap(), 0, dos);
  return result;
}

// The Linux path that COM8 opens, from the prefix's registry.
std::string ComLinkPath() {
  wchar_t value[1024];
  DWORD size = sizeof value;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Wine\\Ports", L"COM8", RRF_RT_REG_SZ, nullptr,
                     value, &size) != ERROR_SUCCESS) {
    throw std::runtime_error("SimProcess: the Wine prefix maps no path to COM8 "
                             "(tools/wine-prefix.sh makes it)");
  }
  return Utf8(value);
}

// The file's first line, once it is complete.
std::optional<std::string> FirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string text{std::istreambuf_iterator<char>(in), {}};
  const auto end = text.find('\n');
  if (end == std::string::npos) return std::nullopt;
  return text.substr(0, end);
}

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

}  // namespace

SimProcess::SimProcess(const std::string& program, const std::vector<std::string>& arguments) {
  static int counter = 0;
  const fs::path directory = fs::temp_directory_path() / ("adapter-sim-" +
                                                          std::to_string(::GetCurrentProcessId()) +
                                                          "-" + std::to_string(counter++));
  fs::create_directories(directory);
  directory_ = directory.string();
  try {
    unixDirectory_ = UnixPath(directory);
    std::vector<std::string> words{unixDirectory_, program, "--link", ComLinkPath()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    words.insert(words.end(),
                 {"--dump", unixDirectory_ + "/memory.bin", "--log", unixDirectory_ + "/frames.log"});
    Run("cd \"$1\" && shift && { \"$@\" </dev/null >out 2>err & echo $! >pid; wait $!; "
        "echo $? >status; }",
        words);

    // The simulator may print before its shell has written the id that
    // Stop() needs, so the start waits for both.
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    std::optional<std::string> first;
    for (;;) {
      if (unixPid_.empty()) unixPid_ = FirstLine(directory / "pid").value_or("");
      first = FirstLine(directory / "out");
      if (first && !unixPid_.empty()) break;
      if (const std::optional<int> ended = EndedStatus()) {
        status_ = ended;
        throw std::runtime_error("SimProcess: " + program + " ended with status " +
                                 std::to_string(*ended) + " before its PTY line");
      }
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("SimProcess: no PTY line and id from " + program + " within " +
                                 std::to_string(kStartBound.count()) + " s");
      }
      Pause();
    }
    if (!first->starts_with(kPtyPrefix)) {
      throw std::runtime_error("SimProcess: unexpected first line: " + *first);
    }
    ptyPath_ = kComPort;
  } catch (...) {
    Stop();
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
    throw;
  }
}

SimProcess::~SimProcess() {
  Stop();
  std::error_code ignored;
  fs::remove_all(directory_, ignored);
}

void SimProcess::Run(const std::string& script, const std::vector<std::string>& words) const {
  static const std::wstring shell = DosPath("/bin/sh");
  // Wine splits the command line by Windows' rules into the Unix argv.
  // The shell gets this program's standard handles: it lets go of them
  // first, so that a simulator outliving the test never holds the test
  // runner's output pipe open after the test has ended.
  std::string line = "sh -c \"exec </dev/null >/dev/null 2>&1; " + script + "\" adapter-sim";
  for (const std::string& word : words) {
    if (word.find('"') != std::string::npos || word.ends_with('\\')) {
      throw std::runtime_error("SimProcess: cannot pass " + word);
    }
    line += " \"" + word + "\"";
  }
  std::wstring wide(static_cast<std::size_t>(
                        ::MultiByteToWideChar(CP_UTF8, 0, line.c_str(), -1, nullptr, 0)),
                    L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, line.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(shell.c_str(), wide.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &started)) {
    throw std::runtime_error("SimProcess: cannot start /bin/sh: error " +
                             std::to_string(::GetLastError()));
  }
  for (HANDLE handle : {started.hProcess, started.hThread}) {
    if (handle != nullptr) ::CloseHandle(handle);
  }
}

std::optional<int> SimProcess::EndedStatus() const {
  const std::optional<std::string> line = FirstLine(fs::path(directory_) / "status");
  if (!line || line->empty()) return std::nullopt;
  return std::stoi(*line);
}

bool SimProcess::WaitForExit(std::chrono::milliseconds bound) {
  if (status_) return true;
  if (unixPid_.empty()) return false;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!(status_ = EndedStatus())) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Pause();
  }
  return true;
}

int SimProcess::Stop() {
  if (!status_ && !unixPid_.empty()) {
    Run("kill -TERM \"$1\"", {unixPid_});
    if (!WaitForExit(kStopBound)) {
      Run("kill -KILL \"$1\"", {unixPid_});
      WaitForExit(kStopBound);
    }
  }
  return status_.value_or(-1);
}

}  // namespace sim
