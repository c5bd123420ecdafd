#include "commands/port_run.h"
#include "base/text.h"

#include <algorithm>
#include <cstdio>

#include "base/cancel.h"
#include "base/console.h"
#include "base/utf8_path.h"

namespace commands {
namespace {

constexpr int kBarWidth = 20;
constexpr std::size_t kStageWidth = 14;

std::string RateText(double bytesPerSecond) {
  return bytesPerSecond >= 1000 ? base::Format("%.1f kB/s", bytesPerSecond / 1000)
                                : base::Format("%.0f B/s", bytesPerSecond);
}

std::string DurationText(double seconds) {
  // Rounded to whole seconds first, so the seconds never show as 60: 119.6 becomes 120 and prints
  // as "2:00". Minutes are not split into hours.
  const long whole = static_cast<long>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
  return text;
}

// The reason behind a final text, when an exchange kept failing:
// "Error in Write Firmware (refused)".
std::string FinalText(const std::string& text, const devlink::UpdateReport& report) {
  const bool stageFailed = report.result == devlink::UpdateResult::writeError ||
                           report.result == devlink::UpdateResult::readError;
  // A lost line, or a last exchange that went well, leaves no reply worth naming as the reason.
  if (!stageFailed || report.lineLost || report.lastFailure == devlink::Reply::good) return text;
  const bool write = report.result == devlink::UpdateResult::writeError;
  return text + " (" + devlink::Describe(report.lastFailure, write) + ")";
}

}  // namespace

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }


RunListener PlainLines() {
  return [](const std::string& port, const std::string& text, int percent) {
    base::PrintErrorLine(port + ": " + text +
                         (percent < 0 ? "" : " " + std::to_string(percent) + "%"));
  };
}

PortRun::PortRun(std::string port, RunListener listener)
    : port_(std::move(port)), listener_(std::move(listener)) {}

// The listener is told after the lock is let go: it writes to a terminal
// or a line's live state, and the loop's StageText waits for no write.
void PortRun::Status(const std::string& text) {
  {
    const std::lock_guard lock(mutex_);
    text_ = text;
    following_ = false;
    phaseBegan_ = Clock::now();
    shownPercent_ = 0;
  }
  if (listener_) listener_(port_, text, -1);
}

void PortRun::Progress(std::uint32_t address, std::uint32_t start, std::uint32_t end) {
  std::string text;
  int percent = 0;
  {
    const std::lock_guard lock(mutex_);
    following_ = true;
    address_ = address;
    start_ = start;
    end_ = end;
    percent = PercentLocked();
    if (percent / kProgressStep <= shownPercent_ / kProgressStep) return;
    shownPercent_ = percent;
    text = text_;
  }
  if (listener_) listener_(port_, text, percent);
}

void PortRun::Finish(ExitCode code, std::string finalText, std::string errorLine) {
  std::lock_guard lock(mutex_);
  code_ = code;
  text_ = std::move(finalText);
  errorLine_ = std::move(errorLine);
  seconds_ = Seconds(Clock::now() - began_);
  following_ = false;
  finished_ = true;
}

void PortRun::Finish(const Outcome& outcome, const std::string& subject) {
  const bool cancelled = outcome.code == kExitCancelled;
  Finish(outcome.code, cancelled ? std::string(kCancelledText) : outcome.reason,
         cancelled || outcome.code == kExitSuccess ? std::string()
                                                   : base::ErrorLine(subject, outcome.reason));
}

bool PortRun::Finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

std::string PortRun::StageText(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  std::string line = base::PaddedTo(text_, kStageWidth);
  if (!following_) return line;
  const int percent = PercentLocked();
  const int filled = percent * kBarWidth / 100;
  line += "  [" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "] " +
          base::Format("%3d%%", percent);
  const double total = static_cast<double>(end_ - start_) + 1;
  const double done = std::min(static_cast<double>(address_ - start_), total);
  const double elapsed = Seconds(now - phaseBegan_);
  if (done > 0 && elapsed > 0) {
    const double rate = done / elapsed;
    line += "  " + RateText(rate) + "  " + DurationText((total - done) / rate) + " left";
  }
  return line;
}

int PortRun::PercentLocked() const { return devlink::ProgressBarPosition(address_, start_, end_); }

UpdateOutcome FollowUpdate(Connection& connection, PortRun& run, const std::filesystem::path& image,
                           int retryBound) {
  bool cancelled = false;
  const auto cancelNow = [&] {
    if (!cancelled && base::CancelRequested()) {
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
  hooks.keepResponsive = [&] { cancelNow(); };
  hooks.progress = [&](std::uint32_t address, std::uint32_t start, std::uint32_t end) {
    run.Progress(address, start, end);
  };
  devlink::UpdateOptions options;
  options.retryBound = retryBound;
  const devlink::UpdateReport report =
      devlink::RunFirmwareUpdate(connection.Worker(), image, options, hooks);
  // Also a cancel that came while no wait was polling for it.
  if (cancelNow()) return {kExitCancelled, kCancelledText, {}, report.retries};
  const ExitCode code = ExitCodeOf(report.result);
  if (code == kExitSuccess) return {code, lastText, {}, report.retries};
  const std::string subject = report.result == devlink::UpdateResult::imageMissing
                                  ? base::Utf8Text(image)
                                  : connection.Subject();
  return {code, lastText, base::ErrorLine(subject, FinalText(lastText, report)), report.retries};
}

void RunGuarded(PortRun& run, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& error) {
    const Failure failure = FailureOf(error);
    run.Finish(failure.code, "Failed", base::ErrorLine(run.Port(), failure.reason));
  }
}

void LiveBlock::Draw(const std::string& scrolled, const std::vector<std::string>& lines) {
  // An idle terminal is left alone.
  if (scrolled.empty() && drawn_ > 0 && lines == shown_) return;
  shown_ = lines;
  // A line that wraps would break the cursor movement back up.
  const auto width = static_cast<std::size_t>(std::max(base::ErrorTerminalWidth() - 1, 10));
  std::string text;
  if (drawn_ > 0) text += "\x1b[" + std::to_string(drawn_) + "A\r\x1b[J";
  text += scrolled;
  for (const std::string& line : lines) text += "\r\x1b[2K" + line.substr(0, width) + "\n";
  base::WriteError(text);
  drawn_ = lines.size();
}

}  // namespace commands
