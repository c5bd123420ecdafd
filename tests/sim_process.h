// The adapter-sim program as a child process of a test: started with the
// test's options, its pseudo-terminal ready to open, and its memory dump and
// frame log kept in a temporary directory of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace sim {

class SimProcess {
 public:
  // Starts `program` (tests get its path as the macro ADAPTER_SIM) with
  // `arguments` and --dump and --log into the temporary directory, and
  // waits up to a few seconds for its "PTY <path>" line. Throws
  // std::runtime_error saying why when it cannot start, ends first (with
  // its exit status), or stays silent.
  explicit SimProcess(const std::string& program, const std::vector<std::string>& arguments = {});
  // Stops the program if it still runs and removes the directory.
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  const std::string& PtyPath() const { return ptyPath_; }
  std::string DumpPath() const;
  std::string LogPath() const;

  // Sends SIGTERM and waits for the end (SIGKILL after a few seconds).
  // Returns the exit status, or 128 + the signal that ended it. Later
  // calls return the same.
  int Stop();
  // Waits up to `bound` for the program to end by itself (after an
  // unplug). True when it has ended; Stop then only collects its status.
  bool WaitForExit(std::chrono::milliseconds bound);

  // The memory as the program dumped it at exit: call after Stop.
  std::vector<std::uint8_t> Memory() const;
  // The frames logged so far, one request line each.
  std::vector<std::string> Frames() const;

 private:
  void Collect();  // reaps the ended child

  std::string directory_;
  std::string ptyPath_;
  pid_t pid_ = -1;
  int pidFd_ = -1;   // readable once the child has ended
  int output_ = -1;  // the child's standard output, held open until it ends
  std::optional<int> status_;
};

}  // namespace sim
