// The end of a thread that a line's client runs beside the station's loop.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace line {

// Tells the thread, which waits on `wake` for `stopping` under `mutex`,
// to stop, and waits until it has; nothing when it never started.
inline void StopWorker(std::mutex& mutex, std::condition_variable& wake, bool& stopping,
                       std::thread& thread) {
  if (!thread.joinable()) return;
  {
    const std::lock_guard lock(mutex);
    stopping = true;
  }
  wake.notify_one();
  thread.join();
}

}  // namespace line
