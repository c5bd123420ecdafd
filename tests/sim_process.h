// The adapter-sim program as a child process of a test: started with the
// test's options, its pseudo-terminal ready to open, and its memory dump and
// frame log kept in a temporary directory of its own. A Windows test under
// Wine starts the Linux adapter-sim too (sim_process_wine.cpp), and reaches
// it as COM8, which the Wine prefix maps onto a link to its pseudo-terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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

  // The name a program opens to reach the simulator: its pseudo-terminal,
  // or under Wine the COM port mapped onto it.
  const std::string& PtyPath() const { return ptyPath_; }
  std::string DumpPath() const { return directory_ + "/memory.bin"; }
  std::string LogPath() const { return directory_ + "/frames.log"; }

  // Sends SIGTERM and waits for the end (SIGKILL after a few seconds).
  // Returns the exit status, or 128 + the signal that ended it. Later
  // calls return the same.
  int Stop();
  // Waits up to `bound` for the program to end by itself (after an
  // unplug). True when it has ended; Stop then only collects its status.
  bool WaitForExit(std::chrono::milliseconds bound);

  // The memory as the program dumped it at exit: call after Stop.
  std::vector<std::uint8_t> Memory() const {
    std::ifstream file(DumpPath(), std::ios::binary);
    if (!file) throw std::runtime_error("SimProcess: no dump at " + DumpPath());
    return {std::istreambuf_iterator<char>(file), {}};
  }
  // The frames logged so far, one request line each.
  std::vector<std::string> Frames() const {
    std::vector<std::string> frames;
    std::ifstream file(LogPath());
    for (std::string line; std::getline(file, line);) frames.push_back(line);
    return frames;
  }

 private:
  static constexpr std::chrono::seconds kStartBound{5};
  static constexpr std::chrono::seconds kStopBound{5};
  static constexpr std::string_view kPtyPrefix = "PTY ";

  std::string directory_;
  std::string ptyPath_;
  std::optional<int> status_;
#ifdef _WIN32
  // A Unix shell runs the program and writes its process id and, once it
  // has ended, its status into files in the directory.
  void Run(const std::string& script, const std::vector<std::string>& words) const;
  std::optional<int> EndedStatus() const;
  std::string unixDirectory_;
  std::string unixPid_;
#else
  void Collect();  // reaps the ended child

  pid_t pid_ = -1;
  int pidFd_ = -1;   // readable once the child has ended
  int output_ = -1;  // the child's standard output, held open until it ends
#endif
};

}  // namespace sim
