// A command started without a shell for the station's --on-done, in a group
// of its own (a process group on Linux, a job object on Windows) so that
// killing it ends its children too. One file per system
// (child_process_posix.cpp, child_process_win32.cpp).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace station {

// How a command ended: its exit code, or what else happened.
struct ChildEnd {
  std::optional<int> exitCode;
  std::string otherwise;  // "ended by signal 9", "lost: ..."
};

class ChildProcess {
 public:
  // Starts `words` (the program, found as a shell would, and its
  // arguments) with `input` on its standard input and its output on this
  // program's standard error. Problem() says why it did not start.
  ChildProcess(const std::vector<std::string>& words, const std::string& input);
  // Kills it with its children when it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Empty when it started.
  const std::string& Problem() const { return problem_; }
  // Its end, once it has ended; waits for it when `wait`.
  std::optional<ChildEnd> Poll(bool wait);
  // Kills it with its children; Poll then gives its end.
  void Kill();

 private:
  struct System;
  std::unique_ptr<System> system_;
  std::string problem_;
};

// `words` as one Windows command line, each word quoted as the C runtime
// takes it apart again (CommandLineToArgvW's rules): a word with a blank
// or a quote, or an empty one, in quotes, its quotes and the backslashes
// before them escaped. The program's own name is taken apart more simply
// on Windows, so it must not hold a quote.
std::string WindowsCommandLine(const std::vector<std::string>& words);

}  // namespace station
