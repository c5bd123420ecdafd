// Ctrl-C, Ctrl-Break and closing the console window end a command cleanly
// on Windows, as SIGINT and SIGTERM do on Linux.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/cancel.h"

namespace base {
namespace {

std::atomic<bool> cancelRequested{false};

// Windows ends the process when the handler of a closing console returns
// (or after 5 s): the handler waits here meanwhile, so the command can stop
// its jobs and remove its read-back files; main's return ends the process
// and this wait with it.
constexpr std::chrono::milliseconds kCloseGrace{4500};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      cancelRequested.store(true, std::memory_order_relaxed);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      cancelRequested.store(true, std::memory_order_relaxed);
      std::this_thread::sleep_for(kCloseGrace);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void InstallCancelHandlers() { ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

bool CancelRequested() { return cancelRequested.load(std::memory_order_relaxed); }

}  // namespace base
