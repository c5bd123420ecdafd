// The terminal behind standard error and input on Linux.
#include <sys/ioctl.h>
#include <unistd.h>

#include "base/console.h"

namespace base {

bool ErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

bool InputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

int ErrorTerminalWidth() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kUnknownTerminalWidth;
}

}  // namespace base
