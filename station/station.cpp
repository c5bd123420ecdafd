#include "station/station.h"

#include <cstdio>
#include <list>
#include <memory>
#include <random>
#include <thread>
#include <variant>

#include "base/cancel.h"
#include "base/console.h"
#include "base/files.h"
#include "base/utc_time.h"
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
#include "station/station_events.h"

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

// With --project: where releases are heard, and what makes one.
struct ProjectFeed {
  explicit ProjectFeed(const fs::path& spool) : accepted(spool) {}
  std::unique_ptr<Releases> releases;
  signing::Trust trust;
  AcceptedReleases accepted;
  int loaded = 0;  // versions loaded, each into a file of its own
  // The newer releases short of signatures heard at the start.
  std::vector<signing::WaitingRelease> waiting;
  // The signature of the renewal checked last (empty: none).
  std::string renewalChecked;
};

// What the station runs with.
struct Plan {
  const StationOptions* options;
  Ledger* ledger;
  std::vector<std::string> onDone;          // the command's words; empty: none
  fs::path folder;                          // the station's private folder
  std::shared_ptr<const Firmware> current;  // what the next adapter gets
  std::optional<ProjectFeed> project;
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

// The journal's record of an adapter.
base::Json Record(const Adapter& adapter, const Plan& plan, const std::string& host) {
  base::Json record = base::Json::object();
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
    case signing::Check::sameLine:
      return "line";
    case signing::Check::aboveFloor:
      return "minimum release";
    case signing::Check::sequenceNewer:
      return "release number";
    case signing::Check::clock:
      return "clock";
    case signing::Check::fresh:
      return "renewal";
  }
  return "";
}

// `version`'s release checked against the trust file with `image`, the
// image as the station holds it, at one time taken now; the renewal
// heard with it kept as checked.
std::variant<signing::AcceptedRelease, signing::Refusal> CheckVersion(
    const ProjectVersion& version, ProjectFeed& feed, const commands::ImageIdentity& image) {
  feed.renewalChecked = version.renewal ? version.renewal->signature.signature : std::string();
  return signing::CheckRelease(
      feed.trust, version.release, version.project, {image.size, image.sha256},
      feed.accepted.Taken(version.project),
      {version.renewal, version.waiting, std::chrono::system_clock::now()});
}

commands::Outcome RefusalOutcome(const signing::Refusal& refusal) {
  return {refusal.check == signing::Check::imageMatches ? commands::kExitImageMismatch
                                                        : commands::kExitReleaseRefused,
          "refused by its " + std::string(CheckName(refusal.check)) + ": " + refusal.reason +
              "; nothing was sent"};
}

// Records `accepted` as the project's release taken.
commands::Outcome Take(const std::string& project, const signing::AcceptedRelease& accepted,
                       ProjectFeed& feed) {
  const base::Status taken = feed.accepted.Take(project, accepted.taken);
  if (!taken) {
    return {commands::kExitStationFileError,
            feed.accepted.File().string() + ": " + taken.error().text};
  }
  return {};
}

// A project's version as an adapter gets it: its image written to the
// station's folder as the `loaded`th file, and the release checked against
// the trust file with the image as written there, so what is written is
// what was checked; the release then recorded as the one taken.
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
  const auto checked = CheckVersion(version, feed, *identity);
  if (const auto* refusal = std::get_if<signing::Refusal>(&checked))
    return RefusalOutcome(*refusal);
  const auto& accepted = std::get<signing::AcceptedRelease>(checked);
  if (const commands::Outcome taken = Take(version.project, accepted, feed);
      taken.code != commands::kExitSuccess) {
    return taken;
  }
  firmware.identity = *identity;
  // The checked manifest's, never another reading of the database's row.
  firmware.protection = version.release.manifest.protection;
  firmware.macPool = version.release.manifest.macPool;
  firmware.project = version.project;
  firmware.version = version.version;
  firmware.freshUntil = accepted.freshUntil;
  return {};
}

// The project's releases as the station's loop hears them: a new one
// taken for the adapters seen after it, newer ones short of signatures
// shown, a renewal of the one in use taken, and the one in use no longer
// current once its renewal ends.
class ReleaseKeeper {
 public:
  ReleaseKeeper(Plan& plan, StationEvents& events) : plan_(plan), events_(events) {}

  // What the start's release came with.
  void Begin() { ShowWaiting(plan_.project->waiting); }

  // Takes what was announced since the last pass.
  void Pass() {
    const std::optional<CurrentVersion> current = plan_.project->releases->Poll();
    if (!current) return;
    if (!*current) return PrintKeeping(current->error().subject, current->error().error.text);
    const ProjectVersion& version = current->value();
    if (InUse(version)) {
      Renew(version);
    } else {
      TakeRelease(version);
    }
    ShowWaiting(version.waiting);
  }

  // Whether the release in use is past its renewal at `now`, when new
  // adapters get nothing; said once.
  bool Expired(base::SystemTime now) {
    const Firmware& inUse = *plan_.current;
    if (!inUse.freshUntil || now < *inUse.freshUntil) return false;
    if (!expiredTold_) {
      expiredTold_ = true;
      events_.Expired(inUse);
      base::PrintErrorLine(
          base::ErrorLine(VersionName(inUse.project, inUse.version),
                          "not current since " + base::UtcText(*inUse.freshUntil) +
                              ": no renewal came (db project renew); new adapters wait for one"));
    }
    return true;
  }

 private:
  // Switches to the project's newly released version: adapters already
  // running finish on theirs. A version that cannot be used leaves the
  // one in use, and says why.
  void TakeRelease(const ProjectVersion& version) {
    Firmware firmware;
    const commands::Outcome made = VersionFirmware(version, plan_.folder, *plan_.project, firmware);
    if (made.code != commands::kExitSuccess) return Refuse(version, made.reason);
    plan_.ledger->UsePool(firmware.macPool);
    plan_.current = std::make_shared<const Firmware>(std::move(firmware));
    expiredTold_ = false;
    events_.Released(*plan_.current);
  }

  // The release in use heard again with a renewal not checked yet: the
  // same checks with the image in use, and the renewal taken when they
  // pass.
  void Renew(const ProjectVersion& version) {
    ProjectFeed& feed = *plan_.project;
    if (!feed.trust.releaseExpiry || !version.renewal ||
        version.renewal->signature.signature == feed.renewalChecked) {
      return;
    }
    const Firmware& inUse = *plan_.current;
    const auto checked = CheckVersion(version, feed, inUse.identity);
    if (const auto* refusal = std::get_if<signing::Refusal>(&checked)) {
      return Refuse(version, RefusalOutcome(*refusal).reason);
    }
    const auto& accepted = std::get<signing::AcceptedRelease>(checked);
    if (const commands::Outcome taken = Take(version.project, accepted, feed);
        taken.code != commands::kExitSuccess) {
      return Refuse(version, taken.reason);
    }
    auto renewed = std::make_shared<Firmware>(inUse);
    renewed->freshUntil = accepted.freshUntil;
    plan_.current = std::move(renewed);
    expiredTold_ = false;
    events_.Renewed(*plan_.current);
  }

  void Refuse(const ProjectVersion& version, const std::string& reason) {
    events_.Refused(*plan_.current, version.version, reason);
    PrintKeeping(VersionName(version.project, version.version), reason);
  }

  // The newer releases short of signatures, when they changed.
  void ShowWaiting(const std::vector<signing::WaitingRelease>& waiting) {
    std::vector<std::string> texts;
    for (const signing::WaitingRelease& release : waiting) texts.push_back(release.text);
    if (texts == shownWaiting_) return;
    shownWaiting_ = std::move(texts);
    events_.Waiting(*plan_.current, waiting);
  }

  // The release in use, heard again (the server came back).
  bool InUse(const ProjectVersion& version) const {
    const std::optional<signing::TakenRelease> taken =
        plan_.project->accepted.Taken(plan_.current->project);
    return version.version == plan_.current->version && taken &&
           taken->sequence == version.release.statement.sequence;
  }

  void PrintKeeping(const std::string& subject, const std::string& reason) const {
    const Firmware& kept = *plan_.current;
    base::PrintErrorLine(base::ErrorLine(
        subject, reason + "; adapters keep " + VersionName(kept.project, kept.version)));
  }

  Plan& plan_;
  StationEvents& events_;
  std::vector<std::string> shownWaiting_;
  bool expiredTold_ = false;
};

class StationLoop {
 public:
  StationLoop(Plan& plan, StationEvents& events)
      : plan_(plan), events_(events), host_(commands::HostName()), releases_(plan, events) {}

  // Scans, starts and collects adapters until a cancel; then waits for
  // the running ones, which the cancel ends.
  void Run() {
    PortWatch watch(plan_.options->watch);
    if (plan_.project) releases_.Begin();
    for (;;) {
      const bool stopping = base::CancelRequested();
      if (stopping) {
        // Held adapters got nothing: they have no record.
        held_.clear();
      } else {
        // A release first: an adapter seen after it gets it.
        bool holding = false;
        if (plan_.project) {
          releases_.Pass();
          holding = releases_.Expired(std::chrono::system_clock::now());
        }
        if (!holding) StartHeld();
        for (PluggedPort& port : watch.Scan(commands::Clock::now())) {
          events_.Appeared(port);
          holding ? Hold(std::move(port)) : Start(std::move(port));
        }
      }
      Collect();
      events_.Pass(AtWorkNow(), counts_);
      if (stopping && adapters_.empty()) break;
      std::this_thread::sleep_for(kScanPeriod);
    }
  }

  commands::CommandResult Result() const {
    commands::CommandResult result;
    result.code = cancelled_       ? commands::kExitCancelled
                  : journalFailed_ ? commands::kExitStationFileError
                                   : commands::kExitSuccess;
    result.lines.push_back(TotalsText(counts_, *plan_.ledger));
    result.json["adapters"] = counts_.ok + counts_.failed;
    result.json["ok"] = counts_.ok;
    result.json["failed"] = counts_.failed;
    return result;
  }

 private:
  // A port plugged in while the release in use waits for a renewal: shown
  // waiting, nothing sent, started once there is a current release.
  struct HeldPort {
    HeldPort(PluggedPort plugged, const std::string& why)
        : port(std::move(plugged)), shown(port.path, {}) {
      shown.Status(why);
    }
    PluggedPort port;
    commands::PortRun shown;
  };

  void Hold(PluggedPort port) {
    // Plugged in again: one adapter.
    held_.remove_if([&](const HeldPort& held) { return held.port.path == port.path; });
    const Firmware& kept = *plan_.current;
    const std::string why = "Waiting for a renewal of " + VersionName(kept.project, kept.version) +
                            " (not current since " + base::UtcText(*kept.freshUntil) + ")";
    events_.Stage(port.path, why, -1);
    held_.emplace_back(std::move(port), why);
  }

  void StartHeld() {
    for (HeldPort& held : held_) Start(std::move(held.port));
    held_.clear();
  }

  void Start(PluggedPort port) {
    auto& adapter = adapters_.emplace_back(
        std::move(port),
        [&events = events_](const std::string& path, const std::string& text, int percent) {
          events.Stage(path, text, percent);
        },
        plan_.current);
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

  // Journals and tells the adapters that are done.
  void Collect() {
    for (auto it = adapters_.begin(); it != adapters_.end();) {
      if (Ended(*it)) {
        Done(*it);
        it = adapters_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Whether the adapter's run and then its --on-done command ended; the
  // command runs while the line goes on.
  bool Ended(Adapter& adapter) {
    if (!adapter.run.Finished()) return false;
    if (adapter.thread.joinable()) adapter.thread.join();
    if (adapter.recordId.empty()) {
      adapter.recordId = RecordId();
      adapter.recordTime = base::UtcText(std::chrono::system_clock::now());
      if (!plan_.onDone.empty()) {
        adapter.onDone =
            std::make_unique<DoneHook>(plan_.onDone, base::JsonText(Record(adapter, plan_, host_)),
                                       plan_.options->onDoneBound);
      }
    }
    return !adapter.onDone || adapter.onDone->Ended();
  }

  void Done(const Adapter& adapter) {
    const commands::PortRun& run = adapter.run;
    const base::Json record = Record(adapter, plan_, host_);
    if (adapter.onDone && !adapter.onDone->Succeeded()) {
      base::PrintErrorLine(
          base::ErrorLine("--on-done", adapter.port.path + ": " + adapter.onDone->Result()));
    }
    if (const base::Result<void, Problem> kept = plan_.ledger->Keep(record); !kept) {
      journalFailed_ = true;
      base::PrintErrorLine(base::ErrorLine(kept.error().subject, kept.error().error.text));
    }
    (run.Code() == commands::kExitSuccess ? counts_.ok : counts_.failed) += 1;
    cancelled_ = cancelled_ || run.Code() == commands::kExitCancelled;
    events_.Done(adapter.port, run, record, counts_);
  }

  std::vector<AtWork> AtWorkNow() const {
    std::vector<AtWork> running;
    for (const Adapter& adapter : adapters_) {
      running.push_back({adapter.port, adapter.run, adapter.firmware->version});
    }
    for (const HeldPort& held : held_) {
      running.push_back({held.port, held.shown, plan_.current->version});
    }
    return running;
  }

  Plan& plan_;
  StationEvents& events_;
  const std::string host_;
  ReleaseKeeper releases_;
  // A list: each adapter's thread holds on to its element.
  std::list<Adapter> adapters_;
  std::list<HeldPort> held_;
  Counts counts_;
  bool cancelled_ = false;
  bool journalFailed_ = false;
};

// The image of the command line, checked and copied into the station's
// folder.
commands::Outcome ImageFirmware(const StationOptions& options, const fs::path& folder,
                                Firmware& firmware) {
  firmware.image = folder / options.image.filename();
  std::optional<commands::ImageIdentity> identity;
  const commands::Outcome checked =
      CheckImage(options.image, options.update.expectedSha256, identity, firmware.image);
  if (checked.code != commands::kExitSuccess) return checked;
  firmware.identity = *identity;
  firmware.protection = options.protection;
  firmware.macPool = options.macPool.string();
  return {};
}

// With --project: the trusted keys and the releases this station took,
// checked before the database is asked anything; then the project's
// released version, whose image, protection word and pool every adapter
// gets, checked before any adapter is looked at. The refusal, or nothing.
std::optional<commands::CommandResult> StartProject(const StationOptions& options, Line& line,
                                                    Plan& plan, Firmware& firmware) {
  ProjectFeed& feed = plan.project.emplace(options.spool);
  base::Result<signing::Trust> trust = signing::ReadTrustFile(options.trust);
  if (!trust) {
    return commands::Refused(commands::kExitUsageError, options.trust.string(), trust.error().text);
  }
  feed.trust = std::move(*trust);
  const base::Status loaded = feed.accepted.Load();
  if (!loaded) {
    return commands::Refused(commands::kExitStationFileError, feed.accepted.File().string(),
                             loaded.error().text);
  }
  feed.releases = line.WatchReleases(options.project, feed.trust);
  const CurrentVersion current = feed.releases->Start();
  if (!current) return RefusedFor(current.error());
  const commands::Outcome made = VersionFirmware(*current, plan.folder, feed, firmware);
  if (made.code != commands::kExitSuccess) {
    return commands::Refused(made.code, VersionName(options.project, current->version),
                             made.reason);
  }
  feed.waiting = current->waiting;
  return std::nullopt;
}

// Who is told what the station does: the --json events, the terminal or a
// log, and the line's live report.
EachOf ShownEvents(const StationOptions& options, bool terminal, Ledger& ledger, LiveReport* live) {
  std::vector<std::unique_ptr<StationEvents>> all;
  if (options.json) all.push_back(JsonEvents(!terminal));
  if (terminal) {
    all.push_back(TerminalEvents(ledger, !options.project.empty()));
  } else if (!options.json) {
    all.push_back(LogEvents());
  }
  if (live) all.push_back(LiveEvents(*live));
  return EachOf(std::move(all));
}

std::string ReadyLine(const Firmware& firmware) {
  std::string line = "Station ready: ";
  if (!firmware.project.empty()) {
    line += VersionName(firmware.project, firmware.version) + " (SHA-256 " +
            firmware.identity.sha256 + "); ";
  }
  return line + "plug in adapters; Ctrl-C stops.";
}

}  // namespace

commands::CommandResult Station(const StationOptions& options, Line* line) {
  if (!options.project.empty() && line == nullptr) {
    return commands::Refused(commands::kExitUsageError, "--project",
                             "a project's releases come from a line's database (--db)");
  }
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
  if (options.project.empty()) {
    const commands::Outcome made = ImageFirmware(options, folder.Path(), firmware);
    if (made.code != commands::kExitSuccess)
      return commands::Refused(made.code, options.image.string(), made.reason);
  } else if (auto refused = StartProject(options, *line, plan, firmware)) {
    return *refused;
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
  if (line != nullptr) live = line->ReportLive(commands::HostName());
  // The trace scrolls; a block redrawn in place would tear it.
  const bool terminal = base::ErrorIsTerminal() && !options.update.trace;
  EachOf events = ShownEvents(options, terminal, *ledger, live.get());
  events.Ready(*plan.current);
  base::PrintErrorLine(ReadyLine(*plan.current));
  StationLoop station(plan, events);
  station.Run();
  return station.Result();
}

}  // namespace station
