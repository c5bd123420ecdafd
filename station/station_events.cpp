#include "station/station_events.h"

#include <algorithm>

#include "base/console.h"
#include "base/text.h"
#include "station/version.h"

namespace station {
namespace {

std::string ReleasedLine(const Firmware& now) {
  return "Released: " + VersionName(now.project, now.version) + " (SHA-256 " + now.identity.sha256 +
         "), for every adapter from now on";
}

std::string RenewedLine(const Firmware& now) {
  return "Renewed: " + VersionName(now.project, now.version) + ", current until " +
         base::UtcText(*now.freshUntil);
}

std::string WaitingLine(const Firmware& kept, const signing::WaitingRelease& waiting) {
  return "Waiting: " + waiting.text + "; new adapters keep " +
         VersionName(kept.project, kept.version);
}

// "release 8: 1 of 2 approvers, release 7: ...": what a line shows of them.
std::string WaitingTexts(const std::vector<signing::WaitingRelease>& waiting) {
  std::string texts;
  for (const signing::WaitingRelease& release : waiting) {
    texts += (texts.empty() ? "" : ", ") + release.text;
  }
  return texts;
}

std::string ExpiredText(const Firmware& kept) {
  return "not current since " + base::UtcText(*kept.freshUntil) + ", waiting for a renewal";
}

std::string DoneLine(const PluggedPort& port, const commands::PortRun& run) {
  std::string line =
      base::PaddedTo(run.Code() == commands::kExitSuccess ? "OK" : "FAILED", 8) + port.path;
  if (!port.info.serialNumber.empty()) line += "  serial " + port.info.serialNumber;
  return line + "  " + run.Text() + "  " + base::Format("%.1f s", run.SecondsTaken());
}

// Where no terminal shows a failure, its error line does.
void PrintRunError(const commands::PortRun& run) {
  if (!run.ErrorLineText().empty()) base::PrintErrorLine(run.ErrorLineText());
}

void WriteEvent(const base::Json& event) { base::WriteOutput(base::JsonText(event) + "\n"); }

class JsonOutput final : public StationEvents {
 public:
  explicit JsonOutput(bool errorLines) : errorLines_(errorLines) {}

  void Ready(const Firmware&) override {}
  void Appeared(const PluggedPort& port) override {
    base::Json event = {{"event", "appeared"}, {"port", port.path}};
    if (!port.info.serialNumber.empty()) event["usbSerial"] = port.info.serialNumber;
    WriteEvent(event);
  }
  void Stage(const std::string& port, const std::string& text, int percent) override {
    base::Json event = {
        {"event", percent < 0 ? "stage" : "progress"}, {"port", port}, {"stage", text}};
    if (percent >= 0) event["percent"] = percent;
    WriteEvent(event);
  }
  void Released(const Firmware& now) override {
    base::Json event = {{"event", "release"},
                        {"project", now.project},
                        {"projectVersion", now.version},
                        {"imageSha256", now.identity.sha256}};
    if (now.freshUntil) event["freshUntil"] = base::UtcText(*now.freshUntil);
    WriteEvent(event);
  }
  void Refused(const Firmware& kept, int version, const std::string& reason) override {
    WriteEvent({{"event", "releaseRefused"},
                {"project", kept.project},
                {"projectVersion", version},
                {"reason", reason},
                {"keeping", kept.version}});
  }
  void Waiting(const Firmware& kept, const std::vector<signing::WaitingRelease>& waiting) override {
    base::Json releases = base::Json::array();
    for (const signing::WaitingRelease& release : waiting) {
      releases.push_back({{"sequence", release.sequence}, {"text", release.text}});
    }
    WriteEvent({{"event", "releaseWaiting"},
                {"project", kept.project},
                {"waiting", releases},
                {"keeping", kept.version}});
  }
  void Expired(const Firmware& kept) override {
    WriteEvent({{"event", "releaseExpired"},
                {"project", kept.project},
                {"projectVersion", kept.version},
                {"since", base::UtcText(*kept.freshUntil)}});
  }
  void Renewed(const Firmware& now) override {
    WriteEvent({{"event", "renewal"},
                {"project", now.project},
                {"projectVersion", now.version},
                {"freshUntil", base::UtcText(*now.freshUntil)}});
  }
  void Done(const PluggedPort&, const commands::PortRun& run, const base::Json& record,
            const Counts&) override {
    if (errorLines_) PrintRunError(run);
    base::Json event = {{"event", "done"}};
    event.update(record);
    WriteEvent(event);
  }
  void Pass(const std::vector<AtWork>&, const Counts&) override {}

 private:
  const bool errorLines_;
};

class LogOutput final : public StationEvents {
 public:
  void Ready(const Firmware&) override {}
  void Appeared(const PluggedPort&) override {}
  void Stage(const std::string& port, const std::string& text, int percent) override {
    lines_(port, text, percent);
  }
  void Released(const Firmware& now) override { base::PrintErrorLine(ReleasedLine(now)); }
  void Refused(const Firmware&, int, const std::string&) override {}
  void Waiting(const Firmware& kept, const std::vector<signing::WaitingRelease>& waiting) override {
    for (const signing::WaitingRelease& release : waiting) {
      base::PrintErrorLine(WaitingLine(kept, release));
    }
  }
  void Expired(const Firmware&) override {}
  void Renewed(const Firmware& now) override { base::PrintErrorLine(RenewedLine(now)); }
  void Done(const PluggedPort& port, const commands::PortRun& run, const base::Json&,
            const Counts&) override {
    PrintRunError(run);
    base::WriteOutput(DoneLine(port, run) + "\n");
  }
  void Pass(const std::vector<AtWork>&, const Counts&) override {}

 private:
  const commands::RunListener lines_ = commands::PlainLines();
};

class TerminalOutput final : public StationEvents {
 public:
  TerminalOutput(Ledger& ledger, bool versions) : ledger_(ledger), versions_(versions) {}

  void Ready(const Firmware& first) override {
    newAdapters_ = VersionName(first.project, first.version);
  }
  void Appeared(const PluggedPort&) override {}
  // The block shows each adapter's stage as it draws.
  void Stage(const std::string&, const std::string&, int) override {}
  void Released(const Firmware& now) override {
    newAdapters_ = VersionName(now.project, now.version);
    refused_.clear();
    expired_.clear();
    scrolled_ += ReleasedLine(now) + "\n";
  }
  void Refused(const Firmware& kept, int version, const std::string&) override {
    refused_ = VersionName(kept.project, version) + " refused";
  }
  void Waiting(const Firmware& kept, const std::vector<signing::WaitingRelease>& waiting) override {
    for (const signing::WaitingRelease& release : waiting) {
      scrolled_ += WaitingLine(kept, release) + "\n";
    }
    waiting_ = WaitingTexts(waiting);
  }
  void Expired(const Firmware& kept) override { expired_ = ExpiredText(kept); }
  void Renewed(const Firmware& now) override {
    expired_.clear();
    scrolled_ += RenewedLine(now) + "\n";
  }
  void Done(const PluggedPort& port, const commands::PortRun& run, const base::Json&,
            const Counts&) override {
    scrolled_ += DoneLine(port, run) + "\n";
  }
  void Pass(const std::vector<AtWork>& running, const Counts& counts) override {
    std::size_t portWidth = 4, serialWidth = 6;
    for (const AtWork& adapter : running) {
      portWidth = std::max(portWidth, adapter.port.path.size());
      serialWidth = std::max(serialWidth, adapter.port.info.serialNumber.size());
    }
    // With a project, the version each adapter got: a release shows as
    // the switch from one to the next.
    const auto row = [&](const std::string& port, const std::string& serial,
                         const std::string& version, const std::string& elapsed,
                         const std::string& stage) {
      return base::PaddedTo(port, portWidth) + "  " + base::PaddedTo(serial, serialWidth) + "  " +
             (versions_ ? base::PaddedTo(version, 7) + "  " : "") + base::PaddedTo(elapsed, 7) +
             "  " + stage;
    };
    std::vector<std::string> lines;
    if (!running.empty()) lines.push_back(row("PORT", "SERIAL", "VERSION", "ELAPSED", "STAGE"));
    const auto now = commands::Clock::now();
    for (const AtWork& adapter : running) {
      lines.push_back(
          row(adapter.port.path, adapter.port.info.serialNumber, std::to_string(adapter.version),
              base::Format("%.0f s", adapter.run.Elapsed(now)), adapter.run.StageText(now)));
    }
    std::string totals =
        TotalsText(counts, ledger_) + ", " + std::to_string(running.size()) + " running";
    if (versions_) {
      totals += expired_.empty() ? "; new adapters get " + newAdapters_
                                 : "; new adapters wait: " + newAdapters_ + " " + expired_;
      for (const std::string* note : {&refused_, &waiting_}) {
        if (!note->empty()) totals += " (" + *note + ")";
      }
    }
    lines.push_back(totals);
    block_.Draw(scrolled_, lines);
    scrolled_.clear();
  }

 private:
  Ledger& ledger_;
  const bool versions_;
  commands::LiveBlock block_;
  std::string scrolled_;     // the lines to scroll above the block at its next drawing
  std::string newAdapters_;  // the version new adapters get
  std::string refused_;      // the last release refused while the one in use stays
  std::string waiting_;      // the newer releases short of signatures
  std::string expired_;      // since when the release in use waits for a renewal
};

class LiveOutput final : public StationEvents {
 public:
  explicit LiveOutput(LiveReport& live) : live_(live) {}

  void Ready(const Firmware& first) override { live_.Firmware(first.project, first.version); }
  void Appeared(const PluggedPort& port) override {
    live_.Plugged(port.path, port.info.serialNumber);
  }
  void Stage(const std::string& port, const std::string& text, int percent) override {
    live_.Stage(port, text, percent);
  }
  void Released(const Firmware& now) override {
    refused_.clear();
    Report();
    live_.Firmware(now.project, now.version);
  }
  void Refused(const Firmware& kept, int version, const std::string& reason) override {
    refused_ = VersionName(kept.project, version) + ": " + reason;
    Report();
  }
  void Waiting(const Firmware&, const std::vector<signing::WaitingRelease>& waiting) override {
    waiting_ = WaitingTexts(waiting);
    Report();
  }
  void Expired(const Firmware& kept) override {
    refused_ = VersionName(kept.project, kept.version) + ": " + ExpiredText(kept);
    Report();
  }
  void Renewed(const Firmware&) override {
    refused_.clear();
    Report();
  }
  void Done(const PluggedPort& port, const commands::PortRun&, const base::Json&,
            const Counts& counts) override {
    live_.Gone(port.path, counts.ok, counts.failed);
  }
  void Pass(const std::vector<AtWork>&, const Counts&) override {}

 private:
  // The page's one text on the station's releases: the refusal or expiry,
  // then what waits.
  void Report() {
    live_.Refused(refused_.empty() || waiting_.empty() ? refused_ + waiting_
                                                       : refused_ + "; " + waiting_);
  }

  LiveReport& live_;
  std::string refused_;  // the last refusal, or since when the release in use expired
  std::string waiting_;  // the newer releases short of signatures
};

}  // namespace

std::string TotalsText(const Counts& counts, Ledger& ledger) {
  const std::string summary = ledger.Summary();
  return std::to_string(counts.ok + counts.failed) + " done: " + std::to_string(counts.ok) +
         " OK, " + std::to_string(counts.failed) + " FAILED" +
         (summary.empty() ? "" : ", " + summary);
}

std::unique_ptr<StationEvents> JsonEvents(bool errorLines) {
  return std::make_unique<JsonOutput>(errorLines);
}
std::unique_ptr<StationEvents> LogEvents() { return std::make_unique<LogOutput>(); }
std::unique_ptr<StationEvents> TerminalEvents(Ledger& ledger, bool versions) {
  return std::make_unique<TerminalOutput>(ledger, versions);
}
std::unique_ptr<StationEvents> LiveEvents(LiveReport& live) {
  return std::make_unique<LiveOutput>(live);
}

void EachOf::Ready(const Firmware& first) {
  for (const auto& events : all_) events->Ready(first);
}
void EachOf::Appeared(const PluggedPort& port) {
  for (const auto& events : all_) events->Appeared(port);
}
void EachOf::Stage(const std::string& port, const std::string& text, int percent) {
  for (const auto& events : all_) events->Stage(port, text, percent);
}
void EachOf::Released(const Firmware& now) {
  for (const auto& events : all_) events->Released(now);
}
void EachOf::Refused(const Firmware& kept, int version, const std::string& reason) {
  for (const auto& events : all_) events->Refused(kept, version, reason);
}
void EachOf::Waiting(const Firmware& kept, const std::vector<signing::WaitingRelease>& waiting) {
  for (const auto& events : all_) events->Waiting(kept, waiting);
}
void EachOf::Expired(const Firmware& kept) {
  for (const auto& events : all_) events->Expired(kept);
}
void EachOf::Renewed(const Firmware& now) {
  for (const auto& events : all_) events->Renewed(now);
}
void EachOf::Done(const PluggedPort& port, const commands::PortRun& run, const base::Json& record,
                  const Counts& counts) {
  for (const auto& events : all_) events->Done(port, run, record, counts);
}
void EachOf::Pass(const std::vector<AtWork>& running, const Counts& counts) {
  for (const auto& events : all_) events->Pass(running, counts);
}

}  // namespace station
