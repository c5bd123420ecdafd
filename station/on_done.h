// The operator's command run for each finished adapter (a label printer,
// an upload to a plant system): the adapter's record as one JSON line on
// its standard input, never in its command line. No shell: the command is
// split into words at blanks, '...' and "..." keeping blanks inside, and
// nothing else has a meaning. Its output goes to the station's standard
// error. Bounded in time: at the bound it is killed, with its children.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "station/child_process.h"

namespace station {

// The command's words; empty when a quote is not closed or there is no
// word.
std::optional<std::vector<std::string>> CommandWords(const std::string& command);

class DoneHook {
 public:
  // Starts `words` with `record` and a line end on its standard input.
  DoneHook(const std::vector<std::string>& words, const std::string& record,
           std::chrono::seconds bound);
  DoneHook(const DoneHook&) = delete;
  DoneHook& operator=(const DoneHook&) = delete;

  // Whether the command has ended, or was ended at its bound; never waits.
  bool Ended();
  // "exit 0" when it succeeded; otherwise what went wrong.
  const std::string& Result() const { return result_; }
  bool Succeeded() const { return succeeded_; }

 private:
  void Reap(const ChildEnd& end);

  // While it runs; killed with the hook.
  std::unique_ptr<ChildProcess> child_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::seconds bound_;
  std::string result_;
  bool succeeded_ = false;
};

}  // namespace station
