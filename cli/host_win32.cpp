// The command line on Windows.
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include "cli/console.h"
#include "cli/host.h"
#include "link/utf8_path.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

constexpr int kDefaultWidth = 80;

std::string Utf8(const wchar_t* text) {
  // With length -1 the size counts the terminating zero: COM8 gives 5, an empty text 1 and a
  // failure 0. Hence both 0 and 1 return an empty string below.
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string narrow(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), size, nullptr, nullptr);
  narrow.pop_back();  // the terminating zero
  return narrow;
}

HANDLE ErrorConsole() { return ::GetStdHandle(STD_ERROR_HANDLE); }

}  // namespace

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  ::SetConsoleOutputCP(CP_UTF8);
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  // If Windows cannot split the command line, the narrow arguments that main received serve
  // instead.
  if (!words) return {argv, argv + argc};
  std::vector<std::string> result;
  for (int i = 0; i < count; ++i) result.push_back(Utf8(words[i]));
  ::LocalFree(words);
  return result;
}

fs::path ProgramFolder(const char* argv0) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) {
      std::error_code error;
      return fs::absolute(devlink::Utf8Path(argv0), error).parent_path();
    }
    // A path that does not fit is cut and the buffer's full size returned, so only a smaller
    // length means a whole path. Otherwise the buffer doubles, from 260 to 520 and so on, and the
    // call is repeated.
    if (length < path.size()) {
      path.resize(length);
      return fs::path(path).parent_path();
    }
    path.resize(path.size() * 2);
  }
}

std::string AccessDeniedReason(const std::string&) {
  return "access denied; another program may hold the port";
}

// A console that takes the progress block's cursor movements (Windows 10
// and later, with virtual terminal processing); otherwise plain lines.
bool ErrorIsTerminal() {
  DWORD mode = 0;
  if (!::GetConsoleMode(ErrorConsole(), &mode)) return false;
  // A mode that already has the flag is left alone; otherwise success in setting it is the test.
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         ::SetConsoleMode(ErrorConsole(), mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

int ErrorTerminalWidth() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(ErrorConsole(), &info)) return kDefaultWidth;
  // Left and Right are both inside the window, hence the 1: columns 0 to 119 are 120 wide.
  const int width = info.srWindow.Right - info.srWindow.Left + 1;
  return width > 0 ? width : kDefaultWidth;
}

}  // namespace cli
