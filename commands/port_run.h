// One adapter's run as the user follows it, shared by update and station:
// the status texts and job progress its thread reports, the lines drawn
// from them, and the update sequence followed on an open connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "commands/connection.h"
#include "commands/exit_codes.h"

namespace commands {

using Clock = std::chrono::steady_clock;

inline constexpr char kCancelledText[] = "Cancelled";
// Progress is reported at most once per this many percent.
inline constexpr int kProgressStep = 10;

double Seconds(Clock::duration duration);

// Hears of a run's new status text (percent < 0) and of its job's progress
// in steps of kProgressStep, on the run's thread.
using RunListener =
    std::function<void(const std::string& port, const std::string& text, int percent)>;

// The listener of plain output: "<port>: <text>" and "<port>: <text> 30%"
// lines on standard error.
RunListener PlainLines();

class PortRun {
 public:
  // `listener` may be empty.
  PortRun(std::string port, RunListener listener);

  const std::string& Port() const { return port_; }

  // A status text: a new phase begins.
  void Status(const std::string& text);
  // The job's cursor, sampled while it runs.
  void Progress(std::uint32_t address, std::uint32_t start, std::uint32_t end);
  void Finish(ExitCode code, std::string finalText, std::string errorLine);
  // Ends the run with `outcome`: "Cancelled", or its reason and an error
  // line naming `subject` when it failed.
  void Finish(const Outcome& outcome, const std::string& subject);

  bool Finished() const;
  // The status text, and while a job runs a bar, its percentage, rate and
  // time left.
  std::string StageText(Clock::time_point now) const;
  double Elapsed(Clock::time_point now) const { return Seconds(now - began_); }

  // Results, once the run's thread has been joined.
  ExitCode Code() const { return code_; }
  const std::string& Text() const { return text_; }
  const std::string& ErrorLineText() const { return errorLine_; }
  double SecondsTaken() const { return seconds_; }

 private:
  int PercentLocked() const;

  const std::string port_;
  const RunListener listener_;
  const Clock::time_point began_ = Clock::now();
  mutable std::mutex mutex_;
  std::string text_ = "Connecting";
  bool following_ = false;
  std::uint32_t address_ = 0, start_ = 0, end_ = 0;
  Clock::time_point phaseBegan_ = began_;
  int shownPercent_ = 0;
  bool finished_ = false;
  ExitCode code_ = kExitSuccess;
  std::string errorLine_;
  double seconds_ = 0;
};

// How an update on an open connection ended.
struct UpdateOutcome {
  ExitCode code = kExitSuccess;
  std::string text;           // the final status text, or "Cancelled"
  std::string errorLine;      // on a failure: naming the port (or the missing image) and why
  std::uint32_t retries = 0;  // failed block exchanges, each repeated
};

// Runs the update sequence on `connection`, reporting to `run`, with at most
// `retryBound` failures of one block in a row (0: no bound). A cancel stops
// the worker from inside the sequence's waits, so its job ends, its file is
// closed and the read-back file removed.
UpdateOutcome FollowUpdate(Connection& connection, PortRun& run, const std::filesystem::path& image,
                           int retryBound);

// Runs `body`, the work of a run's own thread; whatever it throws ends the
// run as failed rather than the program.
void RunGuarded(PortRun& run, const std::function<void()>& body);

// Lines redrawn in place at the bottom of the terminal behind standard
// error, with lines that scroll away above them.
class LiveBlock {
 public:
  void Draw(const std::string& scrolled, const std::vector<std::string>& lines);

 private:
  std::size_t drawn_ = 0;
  std::vector<std::string> shown_;
};

}  // namespace commands
