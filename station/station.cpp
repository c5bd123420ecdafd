#include "station/station.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <list>
#include <memory>
#include <random>
#include <thread>

#include "base/cancel.h"
#include "base/console.h"
#include "base/files.h"
#include "base/text.h"
#include "commands/connection.h"
#include "commands/host.h"
#include "commands/image_identity.h"
#include "commands/port_run.h"
#include "link/firmware_update.h"
#include "link/parameters.h"
#include "signing/trust.h"
#include "station/accepted_releases.h"
#include "station/file_ledger.h"
#include "station/line.h"
#include "station/on_done.h"
namespace station {
namespace {

namespace fs = std::filesystem;

// A port that appears may be held for a moment by a program that probes
// new serial ports (ModemManager, unless a udev rule tells it to leave
// the adapter alone): its adapter waits this long for the port, trying it
// again every kBusyRetryPeriod, before it fails as busy.
constexpr std::chrono::seconds kBusyPatience{5};
constexpr std::chrono::milliseconds kBusyRetryPeriod{250};
constexpr char kWaitingForPort[] = "Waiting for the port (in use by another program)";
constexpr char kWriteProtection[] = "Write Protection";
constexpr char kWriteMac[] = "Write MAC";
constexpr char kCheckServiceBlock[] = "Check Service Block";

// What an adapter gets, fixed when it is plugged in: the image of the
// command line, or the project's version current then.
struct Firmware {
  fs::path image;  // the station's own checked copy
  commands::ImageIdentity identity;
  std::optional<std::uint32_t> protection;  // the word to write, if any
  std::string macPool;                      // as the ledger names it; empty: no MAC
  std::string project;                      // empty: the image of the command line
  int version = 0;
};

// With --project: where releases are heard, and what makes one.
struct ProjectFeed {
  Releases* releases;
  const signing::Trust* trust;
  AcceptedReleases* accepted;
  int loaded = 0;  // versions loaded, each into a file of its own
};

// What the station runs with.
struct Plan {
  const StationOptions* options;
  Ledger* ledger;
  std::vector<std::string> onDone;          // the command's words; empty: none
  fs::path folder;                          // the station's private folder
  std::shared_ptr<const Firmware> current;  // what the next adapter gets
  std::optional<ProjectFeed> project;
  LiveReport* live = nullptr;  // with a database: what the line's page shows
};

// What was written to an adapter and read back; filled on its thread.
struct Provisioned {
  std::string protectionWritten, protectionRead;
  std::string macWritten, macRead;
  std::string macUnused;  // taken from the pool but not written
};

struct Adapter {
  Adapter(PluggedPort plugged, commands::RunListener listener,
          std::shared_ptr<const Firmware> given)
      : port(std::move(plugged)), run(port.path, std::move(listener)), firmware(std::move(given)) {}
  PluggedPort port;
  commands::PortRun run;
  const std::shared_ptr<const Firmware> firmware;
  Provisioned provisioned;
  std::uint32_t retries = 0;
  std::thread thread;
  // Fixed when it finished: the record's id and time.
  std::string recordId, recordTime;
  std::unique_ptr<DoneHook> onDone;
};

std::string UtcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::tm tm = base::UtcCalendarTime(std::chrono::system_clock::to_time_t(now));
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// A record's own id, so that a record delivered twice is kept once: 122
// random bits in the form of a version 4 UUID.
std::string RecordId() {
  std::random_device random;
  std::uint8_t bytes[16];
  for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  char id[40];
  char* at = id;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *at++ = '-';
    at += std::snprintf(at, 3, "%02x", bytes[i]);
  }
  return id;
}

// What a problem costs the station: the exit code by where it lies.
commands::ExitCode CodeOf(const Problem& problem) {
  return problem.line ? commands::LineExitCode(problem.error.kind)
                      : commands::kExitStationFileError;
}

commands::CommandResult RefusedFor(const Problem& problem) {
  return commands::Refused(CodeOf(problem), problem.subject, problem.error.text);
}

commands::Outcome InStage(const char* stage, const commands::Outcome& outcome) {
  if (outcome.code == commands::kExitSuccess || outcome.code == commands::kExitCancelled)
    return outcome;
  return {outcome.code, std::string(stage) + ": " + outcome.reason};
}

// Writes the protection word and a MAC address from the pool, as asked,
// then reads the service block back and compares.
commands::Outcome Provision(commands::Connection& connection, Adapter& adapter, Plan& plan) {
  Provisioned& done = adapter.provisioned;
  const Firmware& firmware = *adapter.firmware;
  const std::optional<std::uint32_t> word = firmware.protection;
  if (word) {
    adapter.run.Status(kWriteProtection);
    done.protectionWritten = devlink::ProtectionText(*word);
    const commands::Outcome written =
        connection.Write(devlink::ProtectionBytes(*word), 0, commands::kServiceArea);
    if (written.code != commands::kExitSuccess) return InStage(kWriteProtection, written);
  }
  std::optional<std::uint64_t> mac;
  if (!firmware.macPool.empty()) {
    const base::Result<std::uint64_t, Problem> taken =
        plan.ledger->TakeMac(firmware.macPool, adapter.port.path,
                             [&run = adapter.run](const std::string& why) { run.Status(why); });
    if (!taken) {
      if (base::CancelRequested()) return commands::CancelledOutcome();
      return commands::Outcome{CodeOf(taken.error()), taken.error().error.text};
    }
    mac = *taken;
    // Not yet on the adapter: the journal says so unless the write is
    // acknowledged.
    done.macUnused = MacNumberText(*mac);
    adapter.run.Status(std::string(kWriteMac) + " " + done.macUnused);
    const commands::Outcome written =
        connection.Write(devlink::MacBytes(*mac), commands::kMacOffset, commands::kServiceArea);
    if (written.code != commands::kExitSuccess) return InStage(kWriteMac, written);
    done.macWritten = std::move(done.macUnused);
    done.macUnused.clear();
  }
  if (!word && !mac) return {};

  adapter.run.Status(kCheckServiceBlock);
  devlink::Tarm_SER& worker = connection.Worker();
  if (word) {
    const commands::Outcome read =
        connection.Read(&devlink::Tarm_SER::StartReadProtection, devlink::kReadProtectionError);
    if (read.code != commands::kExitSuccess) return InStage(kCheckServiceBlock, read);
    done.protectionRead = devlink::ProtectionText(worker.FProtectionWord);
    if (done.protectionRead != done.protectionWritten) {
      return {commands::kExitErrorAfterRead, "protection word read back " + done.protectionRead +
                                                 ", written " + done.protectionWritten};
    }
  }
  if (mac) {
    const commands::Outcome read =
        connection.Read(&devlink::Tarm_SER::StartReadMac, devlink::kReadDataError);
    if (read.code != commands::kExitSuccess) return InStage(kCheckServiceBlock, read);
    done.macRead = MacNumberText(devlink::MacNumber(worker.FMacAddress));
    if (done.macRead != done.macWritten) {
      return {commands::kExitErrorAfterRead,
              "MAC address read back " + done.macRead + ", written " + done.macWritten};
    }
  }
  return {};
}

// Opens the adapter's port on a new `connection`; while another program
// holds it, again on a new one, up to kBusyPatience (on the adapter's
// thread: the station's loop goes on). Ctrl-C ends the wait.
commands::Outcome OpenNewPort(std::optional<commands::Connection>& connection,
                              commands::PortRun& run, bool trace) {
  const auto giveUp = commands::Clock::now() + kBusyPatience;
  for (bool waiting = false;; waiting = true) {
    connection.emplace(run.Port(), trace);
    const commands::Outcome opened = connection->Open();
    if (connection->Worker().LastOpenStatus() != devlink::OpenStatus::busy ||
        commands::Clock::now() >= giveUp) {
      return opened;
    }
    connection->Close();
    if (!waiting) run.Status(kWaitingForPort);
    for (const auto next = commands::Clock::now() + kBusyRetryPeriod;
         commands::Clock::now() < next;) {
      if (base::CancelRequested()) return commands::CancelledOutcome();
      std::this_thread::sleep_for(devlink::kLookUpPeriod);
    }
  }
}

// The body of one adapter's thread.
void ProcessAdapter(Adapter& adapter, Plan& plan) {
  commands::PortRun& run = adapter.run;
  const commands::UpdateSetup& setup = plan.options->update;
  std::optional<commands::Connection> opening;
  const commands::Outcome opened = OpenNewPort(opening, run, setup.trace);
  commands::Connection& connection = *opening;
  if (opened.code != commands::kExitSuccess) return run.Finish(opened, connection.Subject());
  const commands::UpdateOutcome updated =
      FollowUpdate(connection, run, adapter.firmware->image, setup.retryBound);
  adapter.retries = updated.retries;
  if (updated.code != commands::kExitSuccess) {
    return run.Finish(updated.code, updated.text, updated.errorLine);
  }
  commands::Outcome provisioned = Provision(connection, adapter, plan);
  // Ctrl-C between the waits that poll for it still ends as cancelled.
  if (provisioned.code != commands::kExitCancelled && base::CancelRequested())
    provisioned = commands::CancelledOutcome();
  const bool poolFault = provisioned.code == commands::kExitStationFileError ||
                         provisioned.code == commands::kExitLineUnreachable ||
                         provisioned.code == commands::kExitLineRefused;
  run.Finish(provisioned.code == commands::kExitSuccess
                 ? commands::Outcome{commands::kExitSuccess, devlink::kUpdateDone}
                 : provisioned,
             poolFault ? plan.ledger->PoolName() : connection.Subject());
}

// The journal's record of an adapter, also the --json "done" event.
base::Json Record(base::Json record, const Adapter& adapter, const Plan& plan,
                  const std::string& host) {
  record["id"] = adapter.recordId;
  record["time"] = adapter.recordTime;
  record["station"] = host;
  record["port"] = adapter.port.path;
  const devlink::PortInfo& info = adapter.port.info;
  if (!info.usbVendorId.empty()) {
    record["usbVendor"] = info.usbVendorId;
    record["usbProduct"] = info.usbProductId;
  }
  if (!info.serialNumber.empty()) record["usbSerial"] = info.serialNumber;
  const Firmware& firmware = *adapter.firmware;
  if (firmware.project.empty()) {
    record["image"] = plan.options->image.string();
  } else {
    record["project"] = firmware.project;
    record["projectVersion"] = firmware.version;
  }
  record["imageSize"] = firmware.identity.size;
  record["imageSha256"] = firmware.identity.sha256;
  record["status"] = adapter.run.Text();
  record["exitCode"] = adapter.run.Code();
  record["seconds"] = base::JsonSeconds(adapter.run.SecondsTaken());
  record["retries"] = adapter.retries;
  const Provisioned& p = adapter.provisioned;
  const std::pair<const char*, const std::string*> values[] = {
      {"protectionWritten", &p.protectionWritten},
      {"protectionRead", &p.protectionRead},
      {"macWritten", &p.macWritten},
      {"macRead", &p.macRead},
      {"macUnused", &p.macUnused}};
  for (const auto& [key, value] : values) {
    if (!value->empty()) record[key] = *value;
  }
  if (adapter.onDone) record["onDone"] = adapter.onDone->Result();
  return record;
}

// The events of --json: one object per line on standard output.
commands::RunListener JsonEvents() {
  return [](const std::string& port, const std::string& text, int percent) {
    base::Json event = {
        {"event", percent < 0 ? "stage" : "progress"}, {"port", port}, {"stage", text}};
    if (percent >= 0) event["percent"] = percent;
    base::WriteOutput(base::JsonText(event) + "\n");
  };
}

// A private folder for the station's copy of the image and the read-back
// files; removed with the object.
class PrivateFolder {
 public:
  PrivateFolder() : path_(commands::NewPrivateFolder("sw40913-station-")) {}
  ~PrivateFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// What each check is called in a refusal.
const char* CheckName(signing::Check check) {
  switch (check) {
    case signing::Check::statementSigned:
      return "release statement";
    case signing::Check::manifestSigned:
      return "version manifest";
    case signing::Check::sameVersion:
      return "project and version";
    case signing::Check::imageMatches:
      return "image";
    case signing::Check::sequenceNewer:
      return "release number";
  }
  return "";
}

// A project's version as an adapter gets it: its image written to the
// station's folder as the `loaded`th file, and the release checked against
// the trust file with the image as written there, so what is written is
// what was checked; the release then taken as the newest.
commands::Outcome VersionFirmware(const ProjectVersion& version, const fs::path& folder,
                                  ProjectFeed& feed, Firmware& firmware) {
  firmware.image = folder / ("version-" + std::to_string(++feed.loaded) + ".sim");
  base::FileDescriptor file = base::CreateNewFile(firmware.image, base::NewFileReaders::owner).file;
  if (!file.IsOpen() || !base::WriteAll(file.Get(), version.image) || !file.Close()) {
    return {commands::kExitStationFileError,
            "the image could not be written to " + folder.string()};
  }
  const std::optional<commands::ImageIdentity> identity = commands::IdentifyImage(firmware.image);
  if (!identity)
    return {commands::kExitStationFileError,
            "the image could not be read back from " + folder.string()};
  const std::optional<signing::Refusal> refusal =
      signing::CheckRelease(*feed.trust, version.release, version.project,
                            {identity->size, identity->sha256},
                            feed.accepted->Highest(version.project));
  if (refusal) {
    return {refusal->check == signing::Check::imageMatches ? commands::kExitImageMismatch
                                                           : commands::kExitReleaseRefused,
            "refused by its " + std::string(CheckName(refusal->check)) + ": " + refusal->reason +
                "; nothing was sent"};
  }
  const std::string taken =
      feed.accepted->Take(version.project, version.release.statement.sequence);
  if (!taken.empty()) {
    return {commands::kExitStationFileError, feed.accepted->File().string() + ": " + taken};
  }
  firmware.identity = *identity;
  // The checked manifest's, never another reading of the database's row.
  firmware.protection = version.release.manifest.protection;
  firmware.macPool = version.release.manifest.macPool;
  firmware.project = version.project;
  firmware.version = version.version;
  return {};
}

class StationLoop {
 public:
  StationLoop(Plan& plan, bool terminal)
      : plan_(plan), terminal_(terminal), host_(commands::HostName()) {}

  // Scans, starts and collects adapters until a cancel; then waits for
  // the running ones, which the cancel ends.
  void Run() {
    PortWatch watch(plan_.options->watch);
    for (;;) {
      const bool stopping = base::CancelRequested();
      if (!stopping) {
        // A release first: an adapter seen after it gets it.
        if (plan_.project) TakeRelease();
        for (PluggedPort& port : watch.Scan(commands::Clock::now())) Start(std::move(port));
      }
      Collect();
      if (terminal_) Draw();
      if (stopping && adapters_.empty()) break;
      std::this_thread::sleep_for(kScanPeriod);
    }
  }

  commands::CommandResult Result() const {
    commands::CommandResult result;
    result.code = cancelled_       ? commands::kExitCancelled
                  : journalFailed_ ? commands::kExitStationFileError
                                   : commands::kExitSuccess;
    result.lines.push_back(Totals());
    result.json["adapters"] = ok_ + failed_;
    result.json["ok"] = ok_;
    result.json["failed"] = failed_;
    return result;
  }

 private:
  commands::RunListener Listener() const {
    commands::RunListener shown =
        plan_.options->json ? JsonEvents()
                            : (terminal_ ? commands::RunListener() : commands::PlainLines());
    if (!plan_.live) return shown;
    return [shown, live = plan_.live](const std::string& port, const std::string& text,
                                      int percent) {
      live->Stage(port, text, percent);
      if (shown) shown(port, text, percent);
    };
  }

  void Start(PluggedPort port) {
    if (plan_.options->json) {
      base::Json event = {{"event", "appeared"}, {"port", port.path}};
      if (!port.info.serialNumber.empty()) event["usbSerial"] = port.info.serialNumber;
      base::WriteOutput(base::JsonText(event) + "\n");
    }
    if (plan_.live) plan_.live->Plugged(port.path, port.info.serialNumber);
    auto& adapter = adapters_.emplace_back(std::move(port), Listener(), plan_.current);
    // A pool that cannot give a MAC stops new adapters before anything is
    // written to them; the running ones go on.
    if (const base::Result<void, Problem> ready = plan_.ledger->MacReady(); !ready) {
      const Problem& problem = ready.error();
      adapter.run.Finish({CodeOf(problem), problem.error.text}, problem.subject);
      return;
    }
    adapter.thread = std::thread([&adapter, &plan = plan_] {
      commands::RunGuarded(adapter.run, [&] { ProcessAdapter(adapter, plan); });
    });
  }

  // Switches to the project's newly released version: adapters already
  // running finish on theirs. A version that cannot be used leaves the
  // one in use, and says why.
  void TakeRelease() {
    const std::optional<CurrentVersion> current = plan_.project->releases->Poll();
    if (!current) return;
    const Firmware& old = *plan_.current;
    const auto keeping = [&](const std::string& subject, const std::string& reason) {
      base::PrintErrorLine(base::ErrorLine(
          subject, reason + "; adapters keep " + VersionName(old.project, old.version)));
    };
    if (!*current) return keeping(current->error().subject, current->error().error.text);
    const ProjectVersion& heard = current->value();
    // The release in use, heard again (the server came back).
    const long long sequence = heard.release.statement.sequence;
    if (heard.version == old.version && plan_.project->accepted->Highest(old.project) == sequence) {
      return;
    }
    Firmware firmware;
    const commands::Outcome made = VersionFirmware(heard, plan_.folder, *plan_.project, firmware);
    const std::string name = VersionName(old.project, heard.version);
    if (made.code != commands::kExitSuccess) {
      refused_ = name + " refused";
      if (plan_.options->json) {
        const base::Json event = {{"event", "releaseRefused"},
                                  {"project", old.project},
                                  {"projectVersion", heard.version},
                                  {"reason", made.reason},
                                  {"keeping", old.version}};
        base::WriteOutput(base::JsonText(event) + "\n");
      }
      if (plan_.live) plan_.live->Refused(name + ": " + made.reason);
      return keeping(name, made.reason);
    }
    refused_.clear();
    if (plan_.live) plan_.live->Refused({});
    plan_.ledger->UsePool(firmware.macPool);
    plan_.current = std::make_shared<const Firmware>(std::move(firmware));
    const Firmware& now = *plan_.current;
    if (plan_.live) plan_.live->Firmware(now.project, now.version);
    if (plan_.options->json) {
      const base::Json event = {{"event", "release"},
                                {"project", now.project},
                                {"projectVersion", now.version},
                                {"imageSha256", now.identity.sha256}};
      base::WriteOutput(base::JsonText(event) + "\n");
      return;
    }
    const std::string line = "Released: " + name + " (SHA-256 " + now.identity.sha256 +
                             "), for every adapter from now on";
    if (terminal_) {
      scrolled_ += line + "\n";
    } else {
      base::PrintErrorLine(line);
    }
  }

  // Journals and shows the adapters that are done.
  void Collect() {
    for (auto it = adapters_.begin(); it != adapters_.end();) {
      if (!it->run.Finished()) {
        ++it;
        continue;
      }
      if (it->thread.joinable()) it->thread.join();
      if (it->recordId.empty()) {
        it->recordId = RecordId();
        it->recordTime = UtcNow();
        // The command runs while the line goes on; the adapter is done
        // when it has ended.
        if (!plan_.onDone.empty()) {
          it->onDone = std::make_unique<DoneHook>(
              plan_.onDone, base::JsonText(Record(base::Json::object(), *it, plan_, host_)),
              plan_.options->onDoneBound);
        }
      }
      if (it->onDone && !it->onDone->Ended()) {
        ++it;
        continue;
      }
      Done(*it);
      it = adapters_.erase(it);
    }
  }

  void Done(const Adapter& adapter) {
    const commands::PortRun& run = adapter.run;
    const base::Json record = Record(base::Json::object(), adapter, plan_, host_);
    if (adapter.onDone && !adapter.onDone->Succeeded()) {
      base::PrintErrorLine(
          base::ErrorLine("--on-done", adapter.port.path + ": " + adapter.onDone->Result()));
    }
    if (const base::Result<void, Problem> kept = plan_.ledger->Keep(record); !kept) {
      journalFailed_ = true;
      base::PrintErrorLine(base::ErrorLine(kept.error().subject, kept.error().error.text));
    }
    const bool ok = run.Code() == commands::kExitSuccess;
    (ok ? ok_ : failed_) += 1;
    if (plan_.live) plan_.live->Gone(adapter.port.path, ok_, failed_);
    cancelled_ = cancelled_ || run.Code() == commands::kExitCancelled;
    if (!run.ErrorLineText().empty() && !terminal_) base::PrintErrorLine(run.ErrorLineText());
    if (plan_.options->json) {
      base::WriteOutput(base::JsonText(Record({{"event", "done"}}, adapter, plan_, host_)) + "\n");
    }
    std::string line = base::PaddedTo(ok ? "OK" : "FAILED", 8) + adapter.port.path;
    const std::string& serial = adapter.port.info.serialNumber;
    if (!serial.empty()) line += "  serial " + serial;
    line += "  " + run.Text() + "  " + base::Format("%.1f s", run.SecondsTaken());
    if (terminal_) {
      scrolled_ += line + "\n";
    } else if (!plan_.options->json) {
      base::WriteOutput(line + "\n");
    }
  }

  std::string Totals() const {
    const std::string summary = plan_.ledger->Summary();
    return std::to_string(ok_ + failed_) + " done: " + std::to_string(ok_) + " OK, " +
           std::to_string(failed_) + " FAILED" + (summary.empty() ? "" : ", " + summary);
  }

  void Draw() {
    std::vector<std::string> lines;
    std::size_t portWidth = 4, serialWidth = 6;
    for (const Adapter& adapter : adapters_) {
      portWidth = std::max(portWidth, adapter.port.path.size());
      serialWidth = std::max(serialWidth, adapter.port.info.serialNumber.size());
    }
    // With a project, the version each adapter got: a release shows as
    // the switch from one to the next.
    const bool versions = plan_.project.has_value();
    const auto row = [&](const std::string& port, const std::string& serial,
                         const std::string& version, const std::string& elapsed,
                         const std::string& stage) {
      return base::PaddedTo(port, portWidth) + "  " + base::PaddedTo(serial, serialWidth) + "  " +
             (versions ? base::PaddedTo(version, 7) + "  " : "") + base::PaddedTo(elapsed, 7) +
             "  " + stage;
    };
    if (!adapters_.empty()) lines.push_back(row("PORT", "SERIAL", "VERSION", "ELAPSED", "STAGE"));
    const auto now = commands::Clock::now();
    for (const Adapter& adapter : adapters_) {
      lines.push_back(row(adapter.port.path, adapter.port.info.serialNumber,
                          std::to_string(adapter.firmware->version),
                          base::Format("%.0f s", adapter.run.Elapsed(now)),
                          adapter.run.StageText(now)));
    }
    std::string totals = Totals() + ", " + std::to_string(adapters_.size()) + " running";
    if (versions) {
      totals += "; new adapters get " + VersionName(plan_.current->project, plan_.current->version);
      if (!refused_.empty()) totals += " (" + refused_ + ")";
    }
    lines.push_back(totals);
    block_.Draw(scrolled_, lines);
    scrolled_.clear();
  }

  Plan& plan_;
  const bool terminal_;
  const std::string host_;
  // A list: each adapter's thread holds on to its element.
  std::list<Adapter> adapters_;
  commands::LiveBlock block_;
  std::string scrolled_;
  std::string refused_;  // the last release refused while the one in use stays
  int ok_ = 0, failed_ = 0;
  bool cancelled_ = false;
  bool journalFailed_ = false;
};

}  // namespace

commands::CommandResult Station(const StationOptions& options, Line* line) {
  const PrivateFolder folder;
  if (folder.Path().empty())
    return commands::Refused(commands::kExitStationFileError, "station", "no private folder");
  Plan plan{&options, nullptr, {}, folder.Path(), nullptr, std::nullopt};
  if (!options.onDone.empty()) {
    const auto words = CommandWords(options.onDone);
    if (!words)
      return commands::Refused(commands::kExitUsageError, "--on-done",
                               "no command, or a quote not closed");
    plan.onDone = *words;
  }
  Firmware firmware;
  std::unique_ptr<Releases> releases;
  signing::Trust trust;
  AcceptedReleases accepted(options.spool);
  std::string ready = "Station ready: ";
  if (options.project.empty()) {
    firmware.image = folder.Path() / options.image.filename();
    std::optional<commands::ImageIdentity> identity;
    const commands::Outcome checked =
        CheckImage(options.image, options.update.expectedSha256, identity, firmware.image);
    if (checked.code != commands::kExitSuccess)
      return commands::Refused(checked.code, options.image.string(), checked.reason);
    firmware.identity = *identity;
    firmware.protection = options.protection;
    firmware.macPool = options.macPool.string();
  } else {
    // Every image, protection word and pool comes from the project's
    // released version, checked before any adapter is looked at.
    // Trusted keys, and the releases this station took: checked before the
    // database is asked anything.
    const signing::TrustRead read = signing::ReadTrustFile(options.trust);
    if (!read.trust)
      return commands::Refused(commands::kExitUsageError, options.trust.string(), read.problem);
    trust = *read.trust;
    const std::string taken = accepted.Load();
    if (!taken.empty())
      return commands::Refused(commands::kExitStationFileError, accepted.File().string(), taken);
    // Files on this PC hold no project.
    if (line == nullptr) {
      return commands::Refused(commands::kExitUsageError, "--project", "goes with --db");
    }
    releases = line->WatchReleases(options.project);
    const CurrentVersion current = releases->Start();
    if (!current) return RefusedFor(current.error());
    plan.project = ProjectFeed{releases.get(), &trust, &accepted};
    const commands::Outcome made =
        VersionFirmware(*current, folder.Path(), *plan.project, firmware);
    const std::string name = VersionName(options.project, current->version);
    if (made.code != commands::kExitSuccess) return commands::Refused(made.code, name, made.reason);
    ready += name + " (SHA-256 " + firmware.identity.sha256 + "); ";
  }
  std::unique_ptr<Ledger> ledger;
  if (line == nullptr) {
    ledger = std::make_unique<FileLedger>(options.macPool, options.journal);
  } else {
    ledger = line->OpenLedger(firmware.macPool, options.spool, commands::HostName());
  }
  plan.ledger = ledger.get();
  plan.current = std::make_shared<const Firmware>(std::move(firmware));
  if (const base::Result<void, Problem> checked = ledger->Check(); !checked) {
    return RefusedFor(checked.error());
  }
  ledger->Start();
  std::unique_ptr<LiveReport> live;
  if (line != nullptr) {
    live = line->ReportLive(commands::HostName());
    live->Firmware(plan.current->project, plan.current->version);
    plan.live = live.get();
  }
  base::PrintErrorLine(ready + "plug in adapters; Ctrl-C stops.");
  // The trace scrolls; a block redrawn in place would tear it.
  StationLoop station(plan, base::ErrorIsTerminal() && !options.update.trace);
  station.Run();
  return station.Result();
}

}  // namespace station
