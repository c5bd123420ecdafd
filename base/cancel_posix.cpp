#include "base/cancel.h"

#include <signal.h>

#include <atomic>

namespace base {
namespace {

std::atomic<bool> cancelRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void OnSignal(int) { cancelRequested.store(true, std::memory_order_relaxed); }

}  // namespace

void InstallCancelHandlers() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // A terminal that goes away (a dropped remote session) cancels as well.
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &action, nullptr);
  // A closed output pipe must not end an update half-way: the write fails
  // and the update goes on.
  ::signal(SIGPIPE, SIG_IGN);
}

bool CancelRequested() { return cancelRequested.load(std::memory_order_relaxed); }

}  // namespace base
