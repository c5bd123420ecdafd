// A shift on the line, compressed: several stations on one throwaway
// PostgreSQL server, simulated adapters plugged and pulled one after the
// other with faults drawn from a seed (refused, corrupted, silent,
// dribbled and late replies, adapters pulled mid-write or mid-read-back,
// the server stopped and started, stations killed or stopped and started
// again). The line runs as a plant runs it: its stations on a project,
// each with a login of its own and a trust file; the versions added by an
// engineer and approved and released by an approver, each with a key of
// their own; a release made mid-shift, and a return to the older version
// by a newer release; one station's PC reinstalled (its spool and its
// releases taken gone) and started again. At the end it checks what must
// have held against the simulators' memory, the database and the
// stations' files, not against what the stations said, and prints the
// stations' resources over the run. Exits 1 when an invariant broke; a
// failing run is replayed from its seed.
//
// With --failovers N the line's database is a primary and a synchronous
// standby, both on this machine, and the stations name both (host=a,b):
// N times the primary is killed (SIGKILL, as when its host is lost), the
// standby promoted at once, and the old one's folder made a new standby
// of it, while the stations run; each failover's gap is printed. The
// promotion is the soak's own: a manager such as Patroni first needs its
// time to find the primary gone, which the gap leaves out. With --lag-ms
// M as well, the standby replicates asynchronously and falls M ms behind
// before each kill (the primary's WAL sender stopped): the promoted standby
// lacks the last MACs, and the invariants must break, as they do on a line
// whose standby is not synchronous.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>

#include "link/arm_usb.h"
#include "link/firmware_update.h"
#include "station/mac_pool.h"
#include "tests/cli_process.h"
#include "tests/json_reader.h"
#include "tests/pg_server.h"
#include "tests/sim_process.h"
#include "tests/test_files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::CliRun;
using testing_support::PgServer;

constexpr char kPool[] = "soak";
constexpr char kProject[] = "meter";
// The plant's people: one adds versions, the other approves and releases.
constexpr char kEngineer[] = "erika";
constexpr char kApprover[] = "jonas";
using testing_support::kFirstMac;
// A whole image area, as on the line: a pull lands anywhere in its blocks.
constexpr std::size_t kBlocks = devlink::kImageSize / devlink::kBlockSize;

struct Settings {
  int adapters = 600;
  std::uint32_t seed = 1;
  int stations = 3;
  int portsEach = 3;  // adapters plugged into each station at once
  int minutes = 30;   // no adapter is plugged after this
  int failovers = 0;  // with a standby: the primary killed this often
  int lagMs = 0;      // > 0: the standby asynchronous, this far behind at a kill
};

// What the run does to the line, one name per kind, as printed.
enum class Fault {
  refused,
  corrupted,
  silence,
  pulledMidWrite,
  pulledMidReadBack,
  dribbled,
  late,
  serverRestart,
  stationKilled,
  stationStopped,
  stationReinstalled,
  release,
  failover,
};
constexpr const char* kFaultNames[] = {"refused writes",
                                       "corrupted read replies",
                                       "silences",
                                       "pulled mid-write",
                                       "pulled mid-read-back",
                                       "dribbled replies",
                                       "late line ends",
                                       "database server stopped and started",
                                       "station killed (SIGKILL) and started again",
                                       "station stopped (SIGTERM) and started again",
                                       "station's PC reinstalled (spool, releases gone)",
                                       "releases made mid-shift",
                                       "primary killed (SIGKILL), standby promoted"};
constexpr std::size_t kAdapterFaults = 7;  // the first kinds: one adapter's

// One simulated adapter from plug-in to pull.
struct Plugged {
  int number = 0;
  std::string port;
  std::unique_ptr<sim::SimProcess> sim;
  std::size_t doneAtPlug = 0;
};

// What the simulator held when the adapter was pulled.
struct Pulled {
  int version = 0;  // the project version whose image it holds whole; 0: none
  std::uint64_t mac = 0;
};

// One run of a station, from its start to its end, as the soak saw it.
struct StationRun {
  bool restart = false;      // after a kill, a stop or a reinstall of its own
  bool reinstalled = false;  // its spool and releases taken were removed first
  long long had = 0;         // the release number its file held at the start; 0: none
  // The releases made by its launch and by its ready line.
  std::size_t releasedAtLaunch = 0, releasedAtReady = 0;
  int readyVersion = 0;     // 0: it never got ready
  int endVersion = 0;       // the version new adapters got at its end
  long long tookAtEnd = 0;  // the release number its file held at the end
  bool graceful = false;    // ended by SIGTERM or SIGINT, as asked
  bool serverAway = false;  // refused to start without the server: started again
  std::string said;         // the start of its standard error, when refused
};

// What one station's output said of a port, over all its runs.
struct PortSeen {
  int done = 0;
  bool inFlight = false;  // appeared in the current run, not done yet
  int killedInFlight = 0;
};

// One failover, in seconds since the start.
struct FailoverTimes {
  int adapter = 0;  // killed at its plug-in
  double killed = 0, promoted = 0;
  double standbyBack = -1;                         // a new synchronous standby streams again
  std::chrono::system_clock::time_point killedAt;  // the server's clock
};

struct Sample {
  double at;  // seconds since the start
  long rssKb;
  long fds;
  long threads;
  long cpuTicks;
};

long StatusField(const std::string& status, const std::string& key) {
  const std::size_t at = status.find("\n" + key + ":");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + key.size() + 2);
}

std::optional<Sample> SampleOf(pid_t pid, double at) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::ifstream statusFile(proc / "status");
  std::stringstream status;
  status << "\n" << statusFile.rdbuf();
  std::ifstream statFile(proc / "stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), {});
  // The fields after the command's name, which may hold blanks: utime and
  // stime are the 12th and 13th of them.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::atol(field.c_str());
  }
  std::error_code error;
  long fds = 0;
  for (fs::directory_iterator it(proc / "fd", error), end; !error && it != end; it.increment(error))
    ++fds;
  const long rss = StatusField(status.str(), "VmRSS");
  if (error || rss < 0) return std::nullopt;
  return Sample{at, rss, fds, StatusField(status.str(), "Threads"), ticks};
}

class Soak {
 public:
  explicit Soak(const Settings& settings)
      : settings_(settings), random_(settings.seed), stations_(settings.stations) {
    servers_[0] = std::make_unique<PgServer>();
    if (settings.failovers > 0) servers_[1] = std::make_unique<PgServer>();
  }

  int Run() {
    for (const auto& server : servers_) {
      if (server && !server->Problem().empty()) {
        std::fprintf(stderr, "the PostgreSQL server did not start: %s\n",
                     server->Problem().c_str());
        return 1;
      }
    }
    db_ = Primary().NewDatabase();
    if (settings_.failovers > 0) {
      // Both servers in the stations' list; the primary is the one that
      // takes writes, which the checks below ask too.
      db_ = PgServer::ListConninfo({&Primary(), &Standby()}, db_) +
            " target_session_attrs=read-write";
      if (!AttachStandby(Standby(), Primary(), "standby0")) {
        std::fprintf(stderr, "the standby did not start: %s\n", Standby().Problem().c_str());
        return 1;
      }
    }
    const std::string setUp = SetUpLine();
    if (!setUp.empty()) {
      std::fprintf(stderr, "the line was not set up: %s\n", setUp.c_str());
      return 1;
    }
    // A station killed outright leaves its private folder: ours to remove.
    ::setenv("TMPDIR", dir_.Path().c_str(), 1);
    PlanLineFaults();
    began_ = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < settings_.stations; ++i) threads.emplace_back([this, i] { Station(i); });
    PlugAndPull();
    Settle();
    stopping_ = true;
    for (std::thread& thread : threads) thread.join();
    StandbyAttached();
    seconds_ = Since();
    return Report() ? 0 : 1;
  }

 private:
  struct StationState {
    pid_t pid = 0;
    int pendingSignal = 0;
    bool reinstall = false;  // at its next stop: its spool and releases taken removed
    std::chrono::milliseconds restartAfter{0};
    int version = 0;  // what new adapters get in the run under way; 0 before it is ready
    int releasesHeard = 0;
    std::vector<StationRun> runs;
    std::map<std::string, PortSeen> ports;
    std::set<std::string> waitedForDatabase;
    std::vector<std::string> problems;
  };

  // A sw40913-cli command; a db command on the line's database as `login`
  // (the database's owner when empty), signed with the login's key when
  // it has one.
  CliRun Cli(std::vector<std::string> words, const std::string& login = {}) const {
    if (words.front() == "db")
      words.insert(words.end(), {"--db", login.empty() ? db_ : Login(login)});
    words.insert(words.begin(), SW40913_CLI);
    if (login == kEngineer || login == kApprover) {
      words.insert(words.end(), {"--key", KeyFile(login).string()});
    }
    return testing_support::RunProgram(words, {}, 60s);
  }
  std::string Login(const std::string& login) const { return db_ + " user=" + login; }
  fs::path KeyFile(const std::string& person) const { return dir_.Path() / (person + ".key"); }
  static std::string StationLogin(int station) { return "station" + std::to_string(station); }

  // The line as its people set it up: the schema and the pool by the
  // database's owner (who may make roles, and is no superuser); a login
  // for each station and person; the people's keys and the stations'
  // trust file; version 1 and 2 of the project, each added by the
  // engineer and approved by the approver, and version 1 released. What
  // failed, or empty.
  std::string SetUpLine() {
    const auto failed = [](const char* what, const CliRun& run) {
      return run.code == 0 ? std::string() : std::string(what) + ": " + run.err;
    };
    std::string logins = std::string("CREATE ROLE ") + kEngineer +
                         " LOGIN IN ROLE sw40913_engineer; CREATE ROLE " + kApprover +
                         " LOGIN IN ROLE sw40913_approver;";
    for (int i = 0; i < settings_.stations; ++i) {
      logins += " CREATE ROLE " + StationLogin(i) + " LOGIN IN ROLE sw40913_station;";
    }
    std::string problem = failed("db init", Cli({"db", "init"}));
    if (problem.empty()) {
      problem = failed(
          "db pool add",
          Cli({"db", "pool", "add", kPool, station::MacNumberText(kFirstMac),
               station::MacNumberText(kFirstMac + 4 * std::uint64_t(settings_.adapters) + 999)}));
    }
    if (problem.empty()) problem = PgServer::Query(db_, "DO $$BEGIN " + logins + " END$$");
    std::string trust;
    for (const char* person : {kEngineer, kApprover}) {
      if (!problem.empty()) break;
      problem = failed("key new", Cli({"key", "new", "--out", KeyFile(person).string()}));
      const CliRun shown = Cli({"key", "show", KeyFile(person).string()});
      trust += std::string(person == kEngineer ? "author " : "approver ") + shown.out;
    }
    trustFile_ = dir_.Path() / "trust";
    std::ofstream(trustFile_) << trust;
    // Two images that differ in every block, so a simulator's memory says
    // which version it was given.
    images_[1] = testing_support::Pattern(devlink::kImageSize);
    images_[2] = images_[1];
    for (std::uint8_t& byte : images_[2]) byte ^= 0x5a;
    for (const auto& [version, image] : images_) {
      if (!problem.empty()) break;
      const std::string number = std::to_string(version);
      const fs::path file = dir_.Write("version" + number + ".sim", image);
      problem = failed("db project add",
                       Cli({"db", "project", "add", kProject, "--image", file.string(),
                            "--protection", "0x00040913", "--mac-pool", kPool, "--note", number},
                           kEngineer));
      if (problem.empty()) {
        problem = failed("db project approve",
                         Cli({"db", "project", "approve", kProject, number, "--yes"}, kApprover));
      }
    }
    return problem.empty() ? Release(1) : problem;
  }

  // A release of `version` by the approver. A release whose answer was
  // lost (the server stopped as it committed) is not made twice: what
  // the database holds says whether it was made. What failed, or empty.
  std::string Release(int version) {
    const std::size_t made = releases_.size();
    std::string problem;
    for (int attempt = 0; attempt < 60; ++attempt) {
      const CliRun released = Cli({"db", "project", "release", kProject, std::to_string(version),
                                   "--why", "release " + std::to_string(made + 1), "--yes"},
                                  kApprover);
      const long long held = Number("SELECT count(*) FROM release_event");
      if (released.code == 0 || held == static_cast<long long>(made) + 1) {
        const std::lock_guard<std::mutex> lock(mutex_);
        releases_.push_back(version);
        return {};
      }
      problem = "db project release: " + released.err;
      if (held > static_cast<long long>(made) + 1) break;
      ServerBackWhenDue();
      std::this_thread::sleep_for(500ms);
    }
    return problem;
  }

  double Since() const { return std::chrono::duration<double>(Clock::now() - began_).count(); }
  int Draw(int least, int most) { return std::uniform_int_distribution<int>(least, most)(random_); }
  fs::path Watched(int station) const { return dir_.Path() / ("s" + std::to_string(station)); }
  fs::path Spool(int station) const {
    return dir_.Path() / ("spool" + std::to_string(station) + ".jsonl");
  }

  // The line's faults, each at the plug-in of an adapter drawn from the
  // seed; at least one of each kind however short the run.
  // With failovers, they are the server's faults.
  void PlanLineFaults() {
    const std::pair<Fault, int> every[] = {
        {Fault::serverRestart, 40}, {Fault::stationKilled, 50}, {Fault::stationStopped, 60}};
    for (const auto& [fault, adapters] : every) {
      if (fault == Fault::serverRestart && settings_.failovers > 0) continue;
      for (int n = std::max(1, settings_.adapters / adapters); n > 0; --n) {
        lineFaults_.emplace(Draw(1, settings_.adapters - 1), fault);
      }
    }
    for (int n = settings_.failovers; n > 0; --n) {
      lineFaults_.emplace(Draw(1, settings_.adapters - 1), Fault::failover);
    }
    // One PC reinstalled; version 2 released after a third of the shift,
    // and version 1 again by a newer release after two thirds.
    lineFaults_.emplace(Draw(1, settings_.adapters - 1), Fault::stationReinstalled);
    lineFaults_.emplace(std::max(1, settings_.adapters / 3), Fault::release);
    lineFaults_.emplace(std::max(2, 2 * settings_.adapters / 3), Fault::release);
  }

  PgServer& Primary() { return *servers_[primary_]; }
  PgServer& Standby() { return *servers_[1 - primary_]; }

  // `standby` made a synchronous standby of `primary`: every commit the
  // stations are told of is on both from then on. With a lag, it stays
  // asynchronous.
  bool AttachStandby(PgServer& standby, PgServer& primary, const std::string& name) const {
    return standby.Follow(primary, name) && primary.WaitForStandbys(1, "async") &&
           (settings_.lagMs > 0 ||
            (primary.SynchronousStandbys("*") && primary.WaitForStandbys(1, "sync")));
  }

  // The last failover's new standby, once it streams; its failure counts.
  void StandbyAttached() {
    if (!attaching_.valid()) return;
    const auto [problem, at] = attaching_.get();
    if (!problem.empty()) problems_.push_back(problem);
    failovers_.back().standbyBack = at;
  }

  // The primary lost and the standby promoted; the old primary's folder
  // becomes the new standby beside the line's work. A failover waits for
  // the last one's standby: without it, there is none to promote.
  void Failover(int adapter) {
    StandbyAttached();
    if (settings_.lagMs > 0) {
      if (!Primary().HoldWalSenders(true)) problems_.push_back("the primary sends no WAL");
      std::this_thread::sleep_for(std::chrono::milliseconds(settings_.lagMs));
    }
    FailoverTimes failover;
    failover.adapter = adapter;
    failover.killed = Since();
    failover.killedAt = std::chrono::system_clock::now();
    Primary().Kill();
    if (!Standby().Promote()) problems_.push_back("the standby was not promoted");
    primary_ = 1 - primary_;
    // Alone, the new primary takes writes without waiting for a standby
    // (Patroni's synchronous_mode without _strict): none could be
    // promoted without them.
    if (!Primary().SynchronousStandbys("")) problems_.push_back("the new primary did not reload");
    failover.promoted = Since();
    failovers_.push_back(failover);
    attaching_ = std::async(std::launch::async, [this, n = failovers_.size()] {
      const bool attached = AttachStandby(Standby(), Primary(), "standby" + std::to_string(n));
      return std::pair(attached ? std::string()
                                : "no new standby after failover " + std::to_string(n) + ": " +
                                      Standby().Problem() + Primary().Problem(),
                       attached ? Since() : -1.0);
    });
  }

  // The simulator's options for one adapter: a fault of one kind, or none.
  std::vector<std::string> AdapterOptions() {
    const int kind = Draw(0, 2 * static_cast<int>(kAdapterFaults) - 1);
    if (kind >= static_cast<int>(kAdapterFaults)) return {};  // a clean one, half of them
    const auto fault = static_cast<Fault>(kind);
    faults_[fault] += 1;
    const int blocks = static_cast<int>(kBlocks);
    switch (fault) {
      case Fault::refused:
        return {"--refuse-write-every", std::to_string(Draw(2, 30))};
      case Fault::corrupted:
        return {"--corrupt-read-every", std::to_string(Draw(2, 30))};
      // One or two in the adapter's requests (a write and a read per
      // block): each costs the link's whole wait for an acknowledgement.
      case Fault::silence:
        return {"--silent-every", std::to_string(Draw(blocks, 2 * blocks))};
      // Past the image's blocks: the protection word's or the MAC's.
      case Fault::pulledMidWrite:
        return {"--unplug-after-writes", std::to_string(Draw(1, blocks + 2))};
      case Fault::pulledMidReadBack:
        return {"--unplug-after-reads", std::to_string(Draw(1, blocks + 3))};
      case Fault::dribbled:
        return {"--dribble", std::to_string(Draw(20, 200))};
      default:
        return {"--tail-delay", std::to_string(Draw(5, 60))};
    }
  }

  void StrikeLine(Fault fault, int adapter) {
    faults_[fault] += 1;
    if (fault == Fault::failover) return Failover(adapter);
    if (fault == Fault::release) {
      // Version 2 by the second release, version 1 again by the third.
      const std::string problem = Release(releases_.size() % 2 == 1 ? 2 : 1);
      if (!problem.empty()) problems_.push_back(problem);
      return;
    }
    if (fault == Fault::serverRestart) {
      if (serverBackAt_) return;  // already away: counted, and back as planned
      Primary().Stop();
      serverBackAt_ = Clock::now() + std::chrono::milliseconds(Draw(1000, 5000));
      return;
    }
    // The first station is spared, so one process lives through the whole
    // run and shows its resources over all of it.
    const int station = Draw(settings_.stations > 1 ? 1 : 0, settings_.stations - 1);
    const std::lock_guard<std::mutex> lock(mutex_);
    stations_[station].pendingSignal = fault == Fault::stationKilled ? SIGKILL : SIGTERM;
    stations_[station].reinstall =
        stations_[station].reinstall || fault == Fault::stationReinstalled;
    stations_[station].restartAfter = std::chrono::milliseconds(Draw(1000, 3000));
  }

  void ServerBackWhenDue() {
    if (serverBackAt_ && Clock::now() >= *serverBackAt_) {
      if (!Primary().Start()) problems_.push_back("the database server did not start again");
      serverBackAt_.reset();
    }
  }

  // An adapter is done when its station recorded it since it was plugged,
  // or when its simulator ended by itself while no station ran it (its
  // station was killed, and the pull took its link away).
  bool Finished(int station, const Plugged& adapter) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      const PortSeen& seen = stations_[station].ports[adapter.port];
      if (static_cast<std::size_t>(seen.done) > adapter.doneAtPlug) return true;
      if (seen.inFlight || seen.killedInFlight == 0) return false;
    }
    return adapter.sim->WaitForExit(0ms);
  }

  void Pull(Plugged& adapter) {
    adapter.sim->Stop();
    const std::vector<std::uint8_t> memory = adapter.sim->Memory();
    Pulled pulled;
    for (const auto& [version, image] : images_) {
      if (std::equal(image.begin(), image.end(), memory.begin() + devlink::kImageStart)) {
        pulled.version = version;
      }
    }
    for (std::uint32_t i = 0; i < 6; ++i) {
      pulled.mac = (pulled.mac << 8) | memory.at(devlink::kMacAddress + i);
    }
    pulled_[adapter.port] = pulled;
    adapter.sim.reset();
  }

  void PlugAndPull() {
    std::vector<std::vector<Plugged>> slots(settings_.stations);
    for (int station = 0; station < settings_.stations; ++station) {
      fs::create_directories(Watched(station));
      slots[station].resize(settings_.portsEach);
    }
    int plugged = 0;
    auto nextSample = Clock::now();
    const auto cap = began_ + std::chrono::minutes(settings_.minutes);
    for (;;) {
      ServerBackWhenDue();
      bool busy = false;
      for (int station = 0; station < settings_.stations; ++station) {
        for (Plugged& slot : slots[station]) {
          // Past the cap and its grace, an adapter that no station
          // finishes (one that cannot start again) is pulled: its record
          // is missing then, and an invariant breaks.
          if (slot.sim && (Finished(station, slot) || Clock::now() >= cap + 2min)) Pull(slot);
          if (!slot.sim && plugged < settings_.adapters && Clock::now() < cap) {
            Plug(station, ++plugged, slot);
            if (plugged % 50 == 0) {
              std::fprintf(stderr, "%d adapters plugged, %.0f s\n", plugged, Since());
            }
            if (plugged == settings_.adapters) pluggingEnded_ = Since();
            for (auto [at, end] = lineFaults_.equal_range(plugged); at != end; ++at) {
              StrikeLine(at->second, plugged);
            }
          }
          busy = busy || slot.sim;
        }
      }
      if (Clock::now() >= nextSample) {
        SampleStations();
        nextSample += 2s;
      }
      if (!busy && (plugged == settings_.adapters || Clock::now() >= cap)) break;
      std::this_thread::sleep_for(50ms);
    }
    plugged_ = plugged;
    pluggingEnded_ = pluggingEnded_ > 0 ? pluggingEnded_ : Since();
  }

  void Plug(int station, int number, Plugged& slot) {
    slot.number = number;
    slot.port = (Watched(station) / ("a" + std::to_string(number))).string();
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      slot.doneAtPlug = static_cast<std::size_t>(stations_[station].ports[slot.port].done);
    }
    std::vector<std::string> options = AdapterOptions();
    options.insert(options.end(), {"--link", slot.port});
    slot.sim = std::make_unique<sim::SimProcess>(ADAPTER_SIM, options);
  }

  // The server back, every spool delivered and no adapter running, within
  // a bound; what is left then counts against the invariants.
  void Settle() {
    if (serverBackAt_) {
      serverBackAt_ = Clock::now();
      ServerBackWhenDue();
    }
    const auto until = Clock::now() + 60s;
    while (Clock::now() < until) {
      bool quiet = true;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const StationState& state : stations_) {
          for (const auto& [port, seen] : state.ports) quiet = quiet && !seen.inFlight;
        }
      }
      for (int station = 0; station < settings_.stations; ++station) {
        std::error_code error;
        quiet = quiet && fs::file_size(Spool(station), error) == 0;
      }
      if (quiet) return;
      SampleStations();
      std::this_thread::sleep_for(200ms);
    }
  }

  void SampleStations() {
    std::vector<std::pair<int, pid_t>> pids;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      for (int i = 0; i < settings_.stations; ++i) {
        if (stations_[i].pid > 0) pids.emplace_back(i, stations_[i].pid);
      }
    }
    for (const auto& [station, pid] : pids) {
      if (const auto sample = SampleOf(pid, Since())) {
        samples_[pid].push_back(*sample);
        stationOf_[pid] = station;
      }
    }
  }

  // The events of a station's --json output from `from` on; returns where
  // the next unread line begins.
  std::size_t TakeEvents(StationState& state, const std::string& out, std::size_t from) {
    for (std::size_t end; (end = out.find('\n', from)) != std::string::npos; from = end + 1) {
      const auto event = testing_support::ParseJson(std::string_view(out).substr(from, end - from));
      if (!event || !event->is_object()) continue;
      const std::string kind = event->value("event", ""), port = event->value("port", "");
      if (kind == "appeared") state.ports[port].inFlight = true;
      if (kind == "release") {
        state.version = event->value("projectVersion", 0);
        state.releasesHeard += 1;
      }
      if (kind == "stage" && event->value("stage", "").rfind("Waiting for the database", 0) == 0) {
        state.waitedForDatabase.insert(port);
      }
      if (kind == "done") {
        state.ports[port].inFlight = false;
        state.ports[port].done += 1;
      }
    }
    return from;
  }

  fs::path Accepted(int station) const { return Spool(station).string() + ".accepted"; }

  // The release number the station's file says it took of the project:
  // 0 when it took none, -1 when the file is no such record. An entry is
  // the number, or an object that holds it as "sequence".
  long long TakenRelease(int station) const {
    std::error_code error;
    if (!fs::exists(Accepted(station), error)) return error ? -1 : 0;
    std::ifstream file(Accepted(station));
    const std::string text((std::istreambuf_iterator<char>(file)), {});
    const auto read = testing_support::ParseJson(text);
    if (!read || !read->is_object() || !read->contains(kProject)) return -1;
    const testing_support::JsonValue& entry = (*read)[kProject];
    const testing_support::JsonValue& number =
        entry.is_object() && entry.contains("sequence") ? entry["sequence"] : entry;
    return number.is_number_integer() ? number.get<long long>() : -1;
  }

  // The version a station's ready line says new adapters get; 0 if none.
  static int ReadyVersion(const std::string& err) {
    const std::string ready = std::string("Station ready: project ") + kProject + " version ";
    const std::size_t at = err.find(ready);
    return at == std::string::npos ? 0 : std::atoi(err.c_str() + at + ready.size());
  }

  // A reinstalled PC has neither spool nor releases taken. Only one whose
  // records are all in the database is reinstalled: a spool still full
  // would lose them.
  bool Reinstall(int station) const {
    std::error_code error;
    if (fs::exists(Spool(station)) && fs::file_size(Spool(station), error) != 0) return false;
    fs::remove(Spool(station), error);
    fs::remove(Accepted(station), error);
    return !error;
  }

  // Runs one station until the end of the soak, starting it again after
  // a kill or a stop, or when the server was away as it started.
  void Station(int index) {
    std::vector<std::string> words{SW40913_CLI, "--json", "station", "--retries", "3"};
    words.insert(words.end(), {"--project", kProject, "--trust", trustFile_.string()});
    words.insert(words.end(), {"--watch", (Watched(index) / "*").string()});
    words.insert(words.end(), {"--db", Login(StationLogin(index))});
    words.insert(words.end(), {"--spool", Spool(index).string()});
    StationRun next;
    while (!stopping_) {
      std::size_t read = 0;
      int sent = 0;
      StationRun started = next;
      started.had = TakenRelease(index);
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        started.releasedAtLaunch = releases_.size();
        stations_[index].version = 0;
      }
      const CliRun run = testing_support::RunProgram(
          words,
          [&](pid_t pid, const CliRun& sofar) {
            const std::lock_guard<std::mutex> lock(mutex_);
            StationState& state = stations_[index];
            state.pid = pid;
            // Before it is ready, a signal would find no handler of its own.
            if (sofar.err.find("Station ready") == std::string::npos) return;
            if (started.readyVersion == 0) {
              started.readyVersion = state.version = ReadyVersion(sofar.err);
              started.releasedAtReady = releases_.size();
            }
            read = TakeEvents(state, sofar.out, read);
            if (sent == 0 && state.pendingSignal != 0) {
              sent = std::exchange(state.pendingSignal, 0);
              ::kill(pid, sent);
            } else if (sent == 0 && stopping_) {
              sent = SIGINT;
              ::kill(pid, sent);
            }
          },
          std::chrono::seconds(60 * (settings_.minutes + 10)));
      std::chrono::milliseconds pause{0};
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        StationState& state = stations_[index];
        state.pid = 0;
        TakeEvents(state, run.out, read);
        for (auto& [port, seen] : state.ports) {
          if (seen.inFlight && sent == SIGKILL) seen.killedInFlight += 1;
          seen.inFlight = false;
        }
        const bool ready = run.err.find("Station ready") != std::string::npos;
        started.endVersion = state.version;
        started.tookAtEnd = TakenRelease(index);
        started.graceful =
            (sent == SIGTERM || sent == SIGINT) && (run.code == 0 || run.code == 130);
        if (!ready) started.said = run.err.substr(0, run.err.find('\n', 500));
        started.serverAway = !ready && run.code == 15;
        state.runs.push_back(started);
        if (started.serverAway) {
          // The server was away: a station refuses to start without it.
          startsRefused_ += 1;
          pause = 1s;
        } else if (!ready) {
          // A start refused otherwise breaks an invariant below.
          pause = 1s;
        } else if (sent == SIGKILL ? run.code != 128 + SIGKILL
                                   : sent == 0 || (run.code != 0 && run.code != 130)) {
          state.problems.push_back("station " + std::to_string(index) + " ended with " +
                                   std::to_string(run.code) + ": " + run.err.substr(0, 2000));
          pause = 1s;
        } else {
          pause = std::exchange(state.restartAfter, 0ms);
        }
        if (ready) {
          next = StationRun{};
          next.restart = sent != 0;
          next.reinstalled = state.reinstall && sent == SIGTERM && Reinstall(index);
          state.reinstall = state.reinstall && !next.reinstalled;
          // Tried again at its next stop, once its records are delivered.
          if (state.reinstall && state.pendingSignal == 0) state.pendingSignal = SIGTERM;
        } else {
          next.reinstalled = false;  // the next attempt finds this one's files
        }
      }
      const auto until = Clock::now() + pause;
      while (!stopping_ && Clock::now() < until) std::this_thread::sleep_for(50ms);
    }
  }

  // One invariant: its name, the cases it was checked on, those that broke it.
  struct Check {
    explicit Check(std::string what) : name(std::move(what)) {}
    std::string name;
    std::size_t checked = 0;
    std::vector<std::string> broken;
    void Expect(bool held, const std::string& what, std::size_t cases = 1) {
      checked += cases;
      if (!held) broken.push_back(what);
    }
  };

  std::vector<testing_support::JsonValue> Records() const {
    std::vector<testing_support::JsonValue> records;
    std::istringstream lines(PgServer::Query(
        db_,
        "SELECT coalesce(string_agg(record::text, E'\\n' ORDER BY record->>'time', delivered_at),"
        " '') FROM adapter_record"));
    for (std::string line; std::getline(lines, line);) {
      if (auto record = testing_support::ParseJson(line)) records.push_back(std::move(*record));
    }
    return records;
  }

  long long Number(const std::string& sql) const {
    const std::string value = PgServer::Query(db_, sql);
    return value.rfind("ERROR", 0) == 0 || value.empty() ? -1 : std::atoll(value.c_str());
  }

  bool Report() {
    std::map<std::string, PortSeen> seen;
    std::size_t waited = 0;
    for (const StationState& state : stations_) {
      seen.insert(state.ports.begin(), state.ports.end());
      waited += state.waitedForDatabase.size();
      problems_.insert(problems_.end(), state.problems.begin(), state.problems.end());
    }
    const std::vector<testing_support::JsonValue> records = Records();
    std::map<std::string, std::vector<const testing_support::JsonValue*>> byPort;
    std::size_t ok = 0;
    for (const auto& record : records) {
      byPort[record.value("port", "")].push_back(&record);
      ok += record.value("status", "") == devlink::kUpdateDone;
    }

    std::printf("line soak: seed %u, %d stations x %d ports, %d adapters plugged in %.0f s\n",
                settings_.seed, settings_.stations, settings_.portsEach, plugged_, seconds_);
    std::printf("  records %zu: %zu Update Done, %zu failed or cancelled\n", records.size(), ok,
                records.size() - ok);
    std::printf("faults injected\n");
    for (std::size_t i = 0; i < std::size(kFaultNames); ++i) {
      std::printf("  %-44s %d\n", kFaultNames[i], faults_[static_cast<Fault>(i)]);
    }
    std::printf("  %-44s %d\n", "station starts refused (server away)", startsRefused_);
    std::printf("  %-44s %zu\n", "adapters that waited for the database", waited);

    Check restarted{"every (re)started station goes on with the release"};
    Check numbers{"a station's release number only grows"};
    CheckReleasesTaken(restarted, numbers);

    Check held{"adapter holds the MAC its last record wrote"};
    Check twice{"no MAC given twice (database, records, adapters)"};
    Check accounted{"every MAC taken accounted for"};
    Check once{"one record per handling, none lost or doubled"};
    Check agrees{"final text agrees with the simulator's image"};

    std::set<std::string> inRecords;
    std::set<std::uint64_t> onAdapters;
    for (const auto& [port, pulled] : pulled_) {
      const PortSeen& ran = seen[port];
      const auto& mine = byPort[port];
      const int count = static_cast<int>(mine.size());
      once.Expect(count >= ran.done && count <= ran.done + ran.killedInFlight,
                  port + ": " + std::to_string(count) + " records, " + std::to_string(ran.done) +
                      " done, " + std::to_string(ran.killedInFlight) + " killed in flight");
      const testing_support::JsonValue* last = nullptr;
      for (const auto* record : mine) {
        const std::string status = record->value("status", "");
        if (record->contains("macWritten") || record->contains("macUnused")) last = record;
        if (record->contains("macWritten")) {
          twice.Expect(inRecords.insert(record->value("macWritten", "")).second,
                       port + ": " + record->value("macWritten", "") + " in a second record");
        }
        // A second handling finds the image of the first: only its OK says
        // something of the image.
        if (status == devlink::kUpdateDone) {
          const int version = record->value("projectVersion", 0);
          agrees.Expect(pulled.version == version,
                        port + ": recorded OK with version " + std::to_string(version) +
                            ", holds the image of " + std::to_string(pulled.version) +
                            " (0: none whole)");
        } else if (count == 1 && ran.killedInFlight == 0 &&
                   (status == devlink::kWriteError || status == devlink::kErrorAfterRead)) {
          // No simulator here has a bad cell: a difference found in the
          // read-back must be a block that never arrived.
          agrees.Expect(pulled.version == 0, port + ": \"" + status + "\" recorded, image whole");
        }
      }
      if (last && last->contains("macWritten")) {
        held.Expect(last->value("macWritten", "") == station::MacNumberText(pulled.mac),
                    port + ": holds " + station::MacNumberText(pulled.mac) + ", record says " +
                        last->value("macWritten", ""));
      }
      if (pulled.mac >= kFirstMac && pulled.mac < kFirstMac + (1ull << 32)) {
        twice.Expect(onAdapters.insert(pulled.mac).second,
                     port + ": " + station::MacNumberText(pulled.mac) + " on a second adapter");
      }
    }
    for (const auto& [port, mine] : byPort) {
      once.Expect(pulled_.count(port) == 1, port + ": recorded, never plugged");
    }
    for (int station = 0; station < settings_.stations; ++station) {
      std::error_code error;
      once.Expect(fs::file_size(Spool(station), error) == 0 || error,
                  Spool(station).string() + " still holds records");
      once.Expect(!fs::exists(Spool(station).string() + ".rejected"),
                  Spool(station).string() + ".rejected exists");
    }

    const long long given = Number("SELECT count(*) FROM mac_given");
    twice.Expect(Number("SELECT count(DISTINCT mac) FROM mac_given") == given,
                 "mac_given holds a MAC twice");
    accounted.Expect(
        Number("SELECT next_mac - first_mac FROM mac_pool WHERE name = 'soak'") == given,
        "the pool advanced by another count than the MACs given");
    // Each MAC: accounted for by the record that names it, or taken by a
    // station killed while it ran that adapter, or taken as the primary
    // was killed: its commit reached the standby, its answer never the
    // station, which took another.
    std::istringstream macs(PgServer::Query(
        db_,
        "SELECT coalesce(string_agg(mac_text(g.mac) || ' ' || g.state || ' ' || g.port || ' '"
        " || (r.id IS NOT NULL AND g.mac = mac_number(coalesce(r.record->>'macWritten',"
        " r.record->>'macUnused')))::text || ' ' || extract(epoch FROM g.taken_at), E'\\n'), '')"
        " FROM mac_given g LEFT JOIN adapter_record r ON r.id = g.record_id"));
    long long takenByKilled = 0, takenAsKilled = 0;
    for (std::string mac, state, port, named; macs >> mac >> state >> port >> named;) {
      double takenAt = 0;
      macs >> takenAt;
      if (state == "taken" && TakenAsPrimaryKilled(takenAt)) {
        takenAsKilled += 1;
      } else if (state == "taken") {
        accounted.Expect(seen[port].killedInFlight > 0,
                         mac + " taken for " + port + ", never accounted for, no station killed");
        takenByKilled += 1;
      } else {
        accounted.Expect(named == "true", mac + " " + state + " by a record that does not name it");
      }
    }
    const long long withMac = Number(
        "SELECT count(*) FROM adapter_record WHERE record ?| array['macWritten', 'macUnused']");
    accounted.Expect(
        Number("SELECT count(*) FROM adapter_record r LEFT JOIN mac_given g ON g.mac = "
               "mac_number(coalesce(r.record->>'macWritten', r.record->>'macUnused'))"
               " WHERE r.record ?| array['macWritten', 'macUnused']"
               " AND g.record_id IS DISTINCT FROM r.id") == 0,
        "a record's MAC not marked as accounted for by it", static_cast<std::size_t>(withMac));
    std::printf(
        "MACs given %lld: %lld verified, %lld written, %lld unused, %lld taken by a killed "
        "station\n",
        given, Number("SELECT count(*) FROM mac_given WHERE state = 'verified'"),
        Number("SELECT count(*) FROM mac_given WHERE state = 'written'"),
        Number("SELECT count(*) FROM mac_given WHERE state = 'unused'"), takenByKilled);
    if (settings_.failovers > 0) {
      std::printf("  %lld taken as the primary was killed, their answer lost\n", takenAsKilled);
      PrintFailovers();
    }

    bool all = problems_.empty();
    std::printf("invariants (cases checked, broken)\n");
    for (const Check* check : {&held, &twice, &accounted, &once, &agrees, &restarted, &numbers}) {
      std::printf("  %-52s %6zu  %zu\n", check->name.c_str(), check->checked, check->broken.size());
      for (std::size_t i = 0; i < check->broken.size() && i < 10; ++i) {
        std::printf("    %s\n", check->broken[i].c_str());
      }
      all = all && check->broken.empty();
    }
    for (const std::string& problem : problems_) std::printf("  problem: %s\n", problem.c_str());
    PrintResources(records.size());
    std::printf("%s\n", all ? "all invariants held" : "AN INVARIANT BROKE");
    return all;
  }

  // Each start must take the release current when it started, or one made
  // while it started (a restarted station the one it had, if none was
  // made meanwhile); the number in its file only grows within one install
  // of the PC, and names the version the station used at its end.
  void CheckReleasesTaken(Check& restarted, Check& numbers) const {
    const auto versionOf = [&](long long number) {
      return number >= 1 && number <= static_cast<long long>(releases_.size())
                 ? releases_[static_cast<std::size_t>(number - 1)]
                 : 0;
    };
    std::size_t restarts = 0, reinstalls = 0, heard = 0;
    std::set<std::tuple<int, int, long long>> taken;  // station, install, number
    for (int station = 0; station < settings_.stations; ++station) {
      const StationState& state = stations_[station];
      const std::string name = "station " + std::to_string(station);
      heard += static_cast<std::size_t>(state.releasesHeard);
      long long last = 0;
      int install = 0;
      for (const StationRun& run : state.runs) {
        reinstalls += run.reinstalled;
        install += run.reinstalled;
        if (run.reinstalled) last = 0;
        numbers.Expect(run.had == last && run.tookAtEnd >= last &&
                           (run.tookAtEnd == 0 || versionOf(run.tookAtEnd) != 0) &&
                           (!run.graceful || versionOf(run.tookAtEnd) == run.endVersion),
                       name + ": release " + std::to_string(run.had) + " at its start (" +
                           std::to_string(last) + " at its last end), " +
                           std::to_string(run.tookAtEnd) + " at its end, on version " +
                           std::to_string(run.endVersion));
        last = run.tookAtEnd;
        if (last > 0) taken.emplace(station, install, last);
        // One refused without the server is started again: not a start.
        if (run.serverAway) continue;
        restarts += run.restart;
        bool current = false;
        for (std::size_t number = std::max<std::size_t>(run.releasedAtLaunch, 1);
             number <= std::min(run.releasedAtReady + 1, releases_.size()); ++number) {
          current = current || (run.readyVersion != 0 && versionOf(number) == run.readyVersion);
        }
        restarted.Expect(current, name + (run.restart ? " restarted" : " started") +
                                      " on version " + std::to_string(run.readyVersion) +
                                      " (0: refused) after release " +
                                      std::to_string(run.releasedAtLaunch) + ": " + run.said);
      }
    }
    std::printf(
        "releases: %zu made; taken %zu times by the stations' starts and ends, %zu heard "
        "while running; %zu restarts, %zu of a reinstalled PC\n",
        releases_.size(), taken.size(), heard, restarts, reinstalls);
  }

  static double Epoch(std::chrono::system_clock::time_point at) {
    return std::chrono::duration<double>(at.time_since_epoch()).count();
  }

  // Whether a MAC taken at `takenAt` (the server's epoch seconds, its
  // transaction's start) was in flight when a primary was killed.
  bool TakenAsPrimaryKilled(double takenAt) const {
    return std::any_of(failovers_.begin(), failovers_.end(), [&](const FailoverTimes& failover) {
      const double before = Epoch(failover.killedAt) - takenAt;
      return before >= 0 && before < 2;
    });
  }

  // Each failover's times, and its gap: from the kill to the first MAC
  // the new primary gave.
  void PrintFailovers() {
    std::printf(
        "failovers (seconds: killed at; promoted after; first MAC after; standby back "
        "after)\n");
    std::vector<double> gaps;
    for (std::size_t i = 0; i < failovers_.size(); ++i) {
      const FailoverTimes& failover = failovers_[i];
      char killed[32];
      std::snprintf(killed, sizeof killed, "%.6f", Epoch(failover.killedAt));
      const std::string first =
          PgServer::Query(db_, std::string("SELECT extract(epoch FROM min(taken_at)) - ") + killed +
                                   " FROM mac_given WHERE taken_at > to_timestamp(" + killed + ")");
      const bool given = !first.empty() && first.rfind("ERROR", 0) != 0;
      const double gap = given ? std::atof(first.c_str()) : -1;
      if (given) gaps.push_back(gap);
      const auto seconds = [](double value, const char* none) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", value);
        return value >= 0 ? std::string(text) : std::string(none);
      };
      const double back = failover.standbyBack;
      std::printf("  %zu at adapter %d: %.1f; %.2f; %s; %s\n", i + 1, failover.adapter,
                  failover.killed, failover.promoted - failover.killed,
                  seconds(gap, "none given").c_str(),
                  seconds(back >= 0 ? back - failover.killed : -1, "never").c_str());
    }
    if (!gaps.empty()) {
      std::sort(gaps.begin(), gaps.end());
      std::printf("  gap: median %.2f s, longest %.2f s, over %zu failovers\n",
                  gaps[gaps.size() / 2], gaps.back(), gaps.size());
    }
  }

  // Per station process that lived through at least eight samples while
  // adapters were still being plugged (the same load throughout): the
  // means of each quarter (the last ones for descriptors and threads); and
  // the CPU of all of them per record.
  void PrintResources(std::size_t records) const {
    std::printf(
        "station resources (each quarter of each process's samples; first -> last quarter)\n");
    long ticks = 0;
    for (const auto& [pid, samples] : samples_) {
      ticks += samples.back().cpuTicks;
      std::vector<Sample> steady;
      for (const Sample& sample : samples) {
        if (sample.at <= pluggingEnded_) steady.push_back(sample);
      }
      if (steady.size() < 8) continue;
      const std::size_t quarter = steady.size() / 4;
      const auto mean = [&](std::size_t from, long Sample::*field) {
        double sum = 0;
        for (std::size_t i = from; i < from + quarter; ++i) sum += double(steady[i].*field);
        return sum / double(quarter);
      };
      const std::size_t last = steady.size() - quarter;
      std::printf("  station %d pid %d, %.0f s, %zu samples: RSS %.0f, %.0f, %.0f, %.0f KiB",
                  stationOf_.at(pid), pid, steady.back().at - steady.front().at, steady.size(),
                  mean(0, &Sample::rssKb), mean(quarter, &Sample::rssKb),
                  mean(2 * quarter, &Sample::rssKb), mean(last, &Sample::rssKb));
      std::printf("; fds %.1f -> %.1f, threads %.1f -> %.1f\n", mean(0, &Sample::fds),
                  mean(last, &Sample::fds), mean(0, &Sample::threads),
                  mean(last, &Sample::threads));
    }
    const double seconds = double(ticks) / double(::sysconf(_SC_CLK_TCK));
    std::printf("  CPU of the stations %.1f s, %.3f s per record\n", seconds,
                records == 0 ? 0.0 : seconds / double(records));
  }

  const Settings settings_;
  std::mt19937 random_;
  testing_support::TempDir dir_;
  // The primary and, with failovers, the standby: their roles swap at
  // each failover.
  std::unique_ptr<PgServer> servers_[2];
  int primary_ = 0;
  std::vector<FailoverTimes> failovers_;
  // The last failover's new standby: its problem, and when it streamed.
  std::future<std::pair<std::string, double>> attaching_;
  std::string db_;
  std::map<int, std::vector<std::uint8_t>> images_;  // each version's
  fs::path trustFile_;
  std::vector<int> releases_;  // the version of each release, from release 1 on
  Clock::time_point began_;
  double seconds_ = 0;
  int plugged_ = 0;
  double pluggingEnded_ = 0;  // seconds since the start
  std::multimap<int, Fault> lineFaults_;
  std::map<Fault, int> faults_;
  std::optional<Clock::time_point> serverBackAt_;
  int startsRefused_ = 0;
  std::map<std::string, Pulled> pulled_;
  std::map<pid_t, std::vector<Sample>> samples_;
  std::map<pid_t, int> stationOf_;
  std::vector<std::string> problems_;

  std::mutex mutex_;  // the stations' state, written by their threads
  std::vector<StationState> stations_;
  std::atomic<bool> stopping_{false};
};

bool ParseSettings(int argc, char** argv, Settings& settings) {
  const std::pair<const char*, int*> counts[] = {
      {"--adapters", &settings.adapters},   {"--stations", &settings.stations},
      {"--ports", &settings.portsEach},     {"--minutes", &settings.minutes},
      {"--failovers", &settings.failovers}, {"--lag-ms", &settings.lagMs}};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const long value = std::atol(argv[i + 1]);
    if (value < 1) return false;
    if (option == "--seed") {
      settings.seed = static_cast<std::uint32_t>(value);
      continue;
    }
    const auto* known = std::find_if(std::begin(counts), std::end(counts),
                                     [&](const auto& count) { return option == count.first; });
    if (known == std::end(counts)) return false;
    *known->second = static_cast<int>(value);
  }
  return argc % 2 == 1 && settings.adapters >= 2 && (settings.lagMs == 0 || settings.failovers > 0);
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!ParseSettings(argc, argv, settings)) {
    std::fprintf(stderr,
                 "usage: line_soak [--adapters N (600)] [--seed S (1)] [--stations K (3)]"
                 " [--ports P (3)] [--minutes M (30)] [--failovers F (none)]"
                 " [--lag-ms L (none)]\n");
    return 2;
  }
  Soak soak(settings);
  return soak.Run();
}
