// The update command: one worker and one thread per port, each running the
// very update sequence of the window, while this thread draws the progress.
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "cli/cancel.h"
#include "cli/commands.h"
#include "cli/connection.h"
#include "cli/console.h"

namespace cli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kFollowPoll{10};
constexpr milliseconds kRedraw{100};
// Plain progress lines come at most once per this many percent.
constexpr int kPlainStep = 10;
constexpr int kBarWidth = 20;
constexpr char kCancelledText[] = "Cancelled";
constexpr char kConnectingText[] = "Connecting";

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

std::string Format(const char* pattern, double value) {
  char text[32];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

std::string RateText(double bytesPerSecond) {
  return bytesPerSecond >= 1000 ? Format("%.1f kB/s", bytesPerSecond / 1000)
                                : Format("%.0f B/s", bytesPerSecond);
}

std::string DurationText(double seconds) {
  const long whole = static_cast<long>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
  return text;
}

std::string PaddedTo(std::string text, std::size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

// One port's update as the user follows it. The port's thread reports to
// it; the drawing thread reads it.
class PortRun {
 public:
  PortRun(std::string port, bool plain) : port_(std::move(port)), plain_(plain) {}

  const std::string& Port() const { return port_; }

  // A status text of the update: a new phase begins.
  void Status(const char* text) {
    std::lock_guard lock(mutex_);
    text_ = text;
    following_ = false;
    phaseBegan_ = Clock::now();
    plainShown_ = 0;
    if (plain_) PrintErrorLine(port_ + ": " + text);
  }

  // The job's cursor, sampled while it runs.
  void Progress(std::uint32_t address, std::uint32_t start, std::uint32_t end) {
    std::lock_guard lock(mutex_);
    following_ = true;
    address_ = address;
    start_ = start;
    end_ = end;
    const int percent = PercentLocked();
    if (plain_ && percent / kPlainStep > plainShown_ / kPlainStep) {
      plainShown_ = percent;
      PrintErrorLine(port_ + ": " + text_ + " " + std::to_string(percent) + "%");
    }
  }

  void Finish(ExitCode code, std::string finalText, std::string errorLine, double seconds) {
    std::lock_guard lock(mutex_);
    code_ = code;
    text_ = std::move(finalText);
    errorLine_ = std::move(errorLine);
    seconds_ = seconds;
    following_ = false;
    finished_ = true;
  }

  bool Finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }

  // The terminal line: text, and while a job runs a bar, its percentage,
  // rate and time left.
  std::string Line(std::size_t portWidth, Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    std::string line = PaddedTo(port_, portWidth) + "  " + PaddedTo(text_, 14);
    if (!following_) return line;
    const int percent = PercentLocked();
    const int filled = percent * kBarWidth / 100;
    line += "  [" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "] " +
            Format("%3.0f%%", percent);
    const double total = static_cast<double>(end_ - start_) + 1;
    const double done = std::min(static_cast<double>(address_ - start_), total);
    const double elapsed = Seconds(now - phaseBegan_);
    if (done > 0 && elapsed > 0) {
      const double rate = done / elapsed;
      line += "  " + RateText(rate) + "  " + DurationText((total - done) / rate) + " left";
    }
    return line;
  }

  // Results, once the port's thread has been joined.
  ExitCode Code() const { return code_; }
  const std::string& Text() const { return text_; }
  const std::string& ErrorLineText() const { return errorLine_; }
  double SecondsTaken() const { return seconds_; }

 private:
  int PercentLocked() const {
    return devlink::ProgressBarPosition(address_, start_, end_);
  }

  const std::string port_;
  const bool plain_;
  mutable std::mutex mutex_;
  std::string text_ = kConnectingText;
  bool following_ = false;
  std::uint32_t address_ = 0, start_ = 0, end_ = 0;
  Clock::time_point phaseBegan_ = Clock::now();
  int plainShown_ = 0;
  bool finished_ = false;
  ExitCode code_ = kSuccess;
  std::string errorLine_;
  double seconds_ = 0;
};

// The reason behind a final text, when an exchange kept failing:
// "Error in Write Firmware (refused)".
std::string FinalText(const std::string& text, const devlink::UpdateReport& report) {
  const bool stageFailed = report.result == devlink::UpdateResult::writeError ||
                           report.result == devlink::UpdateResult::readError;
  if (!stageFailed || report.lineLost || report.lastFailure == devlink::Reply::good) return text;
  return text + " (" + devlink::Describe(report.lastFailure, report.lastFailureWasWrite) + ")";
}

// The body of one port's thread: connect, update, disconnect. A cancel
// stops the worker from inside the update's waits, so the job ends, its
// file is closed and the read-back file removed.
void RunPort(PortRun& run, const fs::path& image, const UpdateSetup& setup) {
  const auto began = Clock::now();
  Connection connection(run.Port(), setup.trace);
  const Outcome opened = connection.Open();
  if (opened.code != kSuccess) {
    const bool cancelled = opened.code == kCancelled;
    run.Finish(opened.code, cancelled ? kCancelledText : opened.reason,
               cancelled ? std::string() : ErrorLine(connection.Subject(), opened.reason),
               Seconds(Clock::now() - began));
    return;
  }

  devlink::Tarm_SER& worker = connection.Worker();
  bool cancelled = false;
  const auto cancelNow = [&] {
    if (!cancelled && CancelRequested()) {
      cancelled = true;
      connection.Close();
    }
    return cancelled;
  };
  std::string lastText;
  devlink::UpdateHooks hooks;
  // After a cancel the sequence still ends with an error text; the user
  // sees "Cancelled" instead.
  hooks.status = [&](const char* text) {
    if (cancelled) return;
    lastText = text;
    run.Status(text);
  };
  hooks.keepResponsive = [&] {
    if (!cancelNow()) std::this_thread::sleep_for(kFollowPoll);
  };
  hooks.progress = [&](std::uint32_t address, std::uint32_t start, std::uint32_t end) {
    run.Progress(address, start, end);
  };
  devlink::UpdateOptions options;
  options.retryBound = setup.retryBound;
  const devlink::UpdateReport report = devlink::RunFirmwareUpdate(worker, image, options, hooks);
  const double seconds = Seconds(Clock::now() - began);
  // Also a cancel that came while no wait was polling for it.
  if (cancelNow()) {
    run.Finish(kCancelled, kCancelledText, {}, seconds);
    return;
  }
  const ExitCode code = ExitCodeOf(report.result);
  const std::string subject =
      report.result == devlink::UpdateResult::imageMissing ? image.string() : connection.Subject();
  run.Finish(code, lastText,
             code == kSuccess ? std::string() : ErrorLine(subject, FinalText(lastText, report)),
             seconds);
}

// A port's thread must not end the program whatever happens in it.
void RunPortGuarded(PortRun& run, const fs::path& image, const UpdateSetup& setup) {
  try {
    RunPort(run, image, setup);
  } catch (const std::exception& error) {
    run.Finish(kNoAnswer, "Failed", ErrorLine(run.Port(), error.what()), 0);
  }
}

// The progress lines of all ports, redrawn in place on the terminal.
class TerminalBlock {
 public:
  void Draw(const std::vector<std::unique_ptr<PortRun>>& runs) {
    std::size_t portWidth = 0;
    for (const auto& run : runs) portWidth = std::max(portWidth, run->Port().size());
    // A line that wraps would break the cursor movement back up.
    const auto width = static_cast<std::size_t>(std::max(ErrorTerminalWidth() - 1, 10));
    std::string text;
    if (drawn_) text += "\x1b[" + std::to_string(runs.size()) + "A";
    const auto now = Clock::now();
    for (const auto& run : runs) {
      text += "\r\x1b[2K" + run->Line(portWidth, now).substr(0, width) + "\n";
    }
    WriteError(text);
    drawn_ = true;
  }

 private:
  bool drawn_ = false;
};

std::vector<std::string> SummaryTable(const std::vector<std::unique_ptr<PortRun>>& runs) {
  std::size_t portWidth = 4, textWidth = 6;
  for (const auto& run : runs) {
    portWidth = std::max(portWidth, run->Port().size());
    textWidth = std::max(textWidth, run->Text().size());
  }
  std::vector<std::string> lines{PaddedTo("PORT", portWidth) + "  " +
                                 PaddedTo("RESULT", textWidth) + "  TIME"};
  for (const auto& run : runs) {
    lines.push_back(PaddedTo(run->Port(), portWidth) + "  " + PaddedTo(run->Text(), textWidth) +
                    "  " + Format("%.1f s", run->SecondsTaken()));
  }
  return lines;
}

}  // namespace

CommandResult Update(const std::vector<std::string>& ports, const fs::path& image,
                     const UpdateSetup& setup) {
  // The trace scrolls; a block redrawn in place would tear it.
  const bool terminal = ErrorIsTerminal() && !setup.trace;
  std::vector<std::unique_ptr<PortRun>> runs;
  for (const std::string& port : ports) runs.push_back(std::make_unique<PortRun>(port, !terminal));
  std::vector<std::thread> threads;
  for (const auto& run : runs) {
    threads.emplace_back(RunPortGuarded, std::ref(*run), std::cref(image), std::cref(setup));
  }

  TerminalBlock block;
  const auto allFinished = [&] {
    return std::all_of(runs.begin(), runs.end(), [](const auto& run) { return run->Finished(); });
  };
  while (!allFinished()) {
    if (terminal) block.Draw(runs);
    std::this_thread::sleep_for(kRedraw);
  }
  for (std::thread& thread : threads) thread.join();
  if (terminal) block.Draw(runs);

  CommandResult result;
  std::vector<std::string> entries;
  bool cancelled = false;
  for (const auto& run : runs) {
    cancelled = cancelled || run->Code() == kCancelled;
    if (result.code == kSuccess) result.code = run->Code();
    if (!run->ErrorLineText().empty()) result.errors.push_back(run->ErrorLineText());
    entries.push_back(JsonObject()
                          .AddText("port", run->Port())
                          .AddText("status", run->Text())
                          .AddInteger("exitCode", run->Code())
                          .AddNumber("seconds", run->SecondsTaken())
                          .Text());
  }
  // Whoever pressed Ctrl-C learns that first, whatever else went wrong.
  if (cancelled) result.code = kCancelled;
  result.lines = SummaryTable(runs);
  result.json.AddText("image", image.string()).AddJson("ports", JsonArray(entries));
  return result;
}

}  // namespace cli
