// The console behind standard error and input on Windows.
#include <windows.h>

#include "base/console.h"

namespace base {
namespace {

HANDLE ErrorConsole() { return ::GetStdHandle(STD_ERROR_HANDLE); }

}  // namespace

// A console that takes the progress block's cursor movements (Windows 10
// and later, with virtual terminal processing); otherwise plain lines.
bool ErrorIsTerminal() {
  DWORD mode = 0;
  if (!::GetConsoleMode(ErrorConsole(), &mode)) return false;
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         ::SetConsoleMode(ErrorConsole(), mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

int ErrorTerminalWidth() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(ErrorConsole(), &info)) return kUnknownTerminalWidth;
  const int width = info.srWindow.Right - info.srWindow.Left + 1;
  return width > 0 ? width : kUnknownTerminalWidth;
}

bool InputIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

}  // namespace base
