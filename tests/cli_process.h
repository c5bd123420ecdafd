// sw40913-cli (or another program) as a child process of a test: its
// output gathered, its exit status, and a watcher that can act while it runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

struct CliRun {
  int code = -1;  // exit status, or 128 + the signal that ended it
  std::string out, err;
};

// Called after every output and at least every 50 ms while the program
// runs, with all it wrote so far.
using Watcher = std::function<void(pid_t pid, const CliRun& sofar)>;

// Runs `words` (the program's path first), no shell, standard input from
// /dev/null. A run that outlasts `bound` is killed and fails the test.
CliRun RunProgram(std::vector<std::string> words, const Watcher& watch,
                  std::chrono::seconds bound);

#ifdef SW40913_CLI
// Runs sw40913-cli (tests get its path as the macro SW40913_CLI) with
// `arguments`.
inline CliRun RunCli(const std::vector<std::string>& arguments, const Watcher& watch = {},
                     std::chrono::seconds bound = std::chrono::seconds(120)) {
  std::vector<std::string> words{SW40913_CLI};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return RunProgram(std::move(words), watch, bound);
}
#endif

}  // namespace testing_support
