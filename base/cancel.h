// Ctrl-C, SIGTERM and SIGHUP end a command cleanly: the handler only raises a
// flag, and the waits of the command notice it and stop the worker.
#pragma once

namespace base {

void InstallCancelHandlers();
bool CancelRequested();

}  // namespace base
