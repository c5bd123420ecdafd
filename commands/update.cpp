// The update command: one worker and one thread per port, each running the
// very update sequence of the window, while this thread draws the progress.
#include <algorithm>
#include <memory>
#include <thread>

#include "base/console.h"
#include "base/text.h"
#include "base/utf8_path.h"
#include "commands/commands.h"
#include "commands/connection.h"
#include "commands/image_identity.h"
#include "commands/port_run.h"
namespace commands {
namespace {

namespace fs = std::filesystem;

// Serves as both the redraw interval and the polling interval, so the end of the last port may be
// noticed about 100 ms late.
constexpr std::chrono::milliseconds kRedraw{100};

// The body of one port's thread: connect, update, disconnect.
void RunPort(PortRun& run, const fs::path& image, const UpdateSetup& setup) {
  // Lives until the function returns, so the connection is destroyed after Finish has been called;
  // Update's join waits for that too.
  Connection connection(run.Port(), setup.trace);
  const Outcome opened = connection.Open();
  // Each way out of here calls Finish, because the loop in Update waits until every run reports
  // that it is finished.
  if (opened.code != kExitSuccess) return run.Finish(opened, connection.Subject());
  const UpdateOutcome outcome = FollowUpdate(connection, run, image, setup.retryBound);
  run.Finish(outcome.code, outcome.text, outcome.errorLine);
}

std::vector<std::string> ProgressLines(const std::vector<std::unique_ptr<PortRun>>& runs) {
  std::size_t portWidth = 0;
  for (const auto& run : runs) portWidth = std::max(portWidth, run->Port().size());
  const auto now = Clock::now();
  std::vector<std::string> lines;
  for (const auto& run : runs) {
    lines.push_back(base::PaddedTo(run->Port(), portWidth) + "  " + run->StageText(now));
  }
  return lines;
}

std::vector<std::string> SummaryTable(const std::vector<std::unique_ptr<PortRun>>& runs) {
  std::size_t portWidth = 4, textWidth = 6;
  for (const auto& run : runs) {
    portWidth = std::max(portWidth, run->Port().size());
    textWidth = std::max(textWidth, run->Text().size());
  }
  std::vector<std::string> lines{base::PaddedTo("PORT", portWidth) + "  " +
                                 base::PaddedTo("RESULT", textWidth) + "  TIME"};
  for (const auto& run : runs) {
    lines.push_back(base::PaddedTo(run->Port(), portWidth) + "  " +
                    base::PaddedTo(run->Text(), textWidth) + "  " +
                    base::Format("%.1f s", run->SecondsTaken()));
  }
  return lines;
}

}  // namespace

CommandResult Update(const std::vector<std::string>& ports, const fs::path& image,
                     const UpdateSetup& setup) {
  std::optional<ImageIdentity> identity;
  const Outcome checked = CheckImage(image, setup.expectedSha256, identity);
  if (checked.code != kExitSuccess) {
    CommandResult refused = Refused(checked.code, base::Utf8Text(image), checked.reason);
    refused.json["image"] = base::Utf8Text(image);
    return refused;
  }
  // The trace scrolls; a block redrawn in place would tear it.
  const bool terminal = base::ErrorIsTerminal() && !setup.trace;
  std::vector<std::unique_ptr<PortRun>> runs;
  for (const std::string& port : ports) {
    runs.push_back(std::make_unique<PortRun>(port, terminal ? RunListener() : PlainLines()));
  }
  std::vector<std::thread> threads;
  for (const auto& run : runs) {
    threads.emplace_back(
        [&image, &setup](PortRun& portRun) {
          RunGuarded(portRun, [&] { RunPort(portRun, image, setup); });
        },
        std::ref(*run));
  }

  LiveBlock block;
  const auto allFinished = [&] {
    return std::all_of(runs.begin(), runs.end(), [](const auto& run) { return run->Finished(); });
  };
  while (!allFinished()) {
    if (terminal) block.Draw({}, ProgressLines(runs));
    std::this_thread::sleep_for(kRedraw);
  }
  for (std::thread& thread : threads) thread.join();
  if (terminal) block.Draw({}, ProgressLines(runs));

  CommandResult result;
  base::Json entries = base::Json::array();
  bool cancelled = false;
  for (const auto& run : runs) {
    cancelled = cancelled || run->Code() == kExitCancelled;
    if (result.code == kExitSuccess) result.code = run->Code();
    if (!run->ErrorLineText().empty()) result.errors.push_back(run->ErrorLineText());
    entries.push_back({{"port", run->Port()},
                       {"status", run->Text()},
                       {"exitCode", run->Code()},
                       {"seconds", base::JsonSeconds(run->SecondsTaken())}});
  }
  // Whoever pressed Ctrl-C learns that first, whatever else went wrong.
  if (cancelled) result.code = kExitCancelled;
  result.lines = SummaryTable(runs);
  result.json["image"] = base::Utf8Text(image);
  if (identity) {
    result.json["imageSize"] = identity->size;
    result.json["imageSha256"] = identity->sha256;
  }
  result.json["ports"] = entries;
  return result;
}

}  // namespace commands
