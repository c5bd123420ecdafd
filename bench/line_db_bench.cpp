// Measures the line's database on a throwaway server of its own: MAC
// allocation under contention (clients taking from one pool at once, as
// stations do: one short transaction per MAC, each client on a connection
// of its own); one station's time per adapter with the database, and with
// a project's version from it, against the file pool and journal
// (adapters answering at once, plugged one after the other); the time
// from a release to three idle stations that take it, and from a renewal
// to the same stations with an expiry; and how long a
// station on a project takes to see an adapter plugged while its server
// is silent (a relay that stops forwarding, the server's process
// stopped).
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "line/db_ledger.h"
#include "tests/cli_process.h"
#include "tests/pg_server.h"
#include "tests/silent_relay.h"
#include "tests/sim_process.h"
#include "tests/test_files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::CliRun;
using testing_support::PgServer;

using testing_support::kFirstMac;

std::size_t DoneEvents(const std::string& out) {
  std::size_t count = 0;
  for (auto at = out.find("\"event\":\"done\""); at != std::string::npos;
       at = out.find("\"event\":\"done\"", at + 1)) {
    count += 1;
  }
  return count;
}

// Plugs `count` adapters one after the other into a station run with
// `options`; the seconds from each plug-in to its record, or empty on a
// failure.
// The bench's project is signed as a line signs it: the people's keys and
// the stations' trust file, all in the bench's folder.
fs::path KeyFile(const fs::path& dir, const std::string& person) { return dir / (person + ".key"); }
fs::path TrustFile(const fs::path& dir) { return dir / "trust"; }

std::vector<double> PerAdapter(const fs::path& dir, const std::string& name,
                               std::vector<std::string> options, int count) {
  const fs::path watched = dir / name;
  fs::create_directories(watched);
  std::vector<std::string> words{SW40913_CLI, "--json", "station", "--watch",
                                 (watched / "*").string()};
  words.insert(words.end(), options.begin(), options.end());
  std::vector<double> seconds;
  std::unique_ptr<sim::SimProcess> adapter;
  Clock::time_point plugged;
  const CliRun run = testing_support::RunProgram(
      words,
      [&](pid_t pid, const CliRun& sofar) {
        if (sofar.err.find("Station ready") == std::string::npos) return;
        const std::size_t done = DoneEvents(sofar.out);
        if (adapter && done == seconds.size() + 1) {
          seconds.push_back(std::chrono::duration<double>(Clock::now() - plugged).count());
          adapter.reset();
        }
        if (!adapter && static_cast<int>(seconds.size()) < count) {
          plugged = Clock::now();
          adapter = std::make_unique<sim::SimProcess>(
              ADAPTER_SIM,
              std::vector<std::string>{
                  "--link", (watched / ("a" + std::to_string(seconds.size()))).string()});
        } else if (static_cast<int>(seconds.size()) == count) {
          ::kill(pid, SIGINT);
        }
      },
      600s);
  if (run.code != 0 || run.out.find("\"status\":\"Update Done\"") == std::string::npos) return {};
  return seconds;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

double Slowest(const std::vector<double>& values) {
  return values.empty() ? -1 : *std::max_element(values.begin(), values.end());
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Three stations on the project that trust `trust`, no adapter plugged
// (their folders named `name` and a number): `runs` runs of the command
// `command(n)`, each timed from its start to each station's `event`
// event. The seconds, one per station and run; empty on a failure.
std::vector<double> HeardDelays(const fs::path& dir, const std::string& db, const fs::path& trust,
                                const std::string& name,
                                const std::function<std::vector<std::string>(int)>& command,
                                const std::string& event, int runs) {
  constexpr int kStations = 3;
  std::vector<std::vector<Clock::time_point>> heard(kStations);
  std::vector<std::size_t> seen(kStations, 0);
  std::atomic<int> ready{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<std::thread> stations;
  for (int i = 0; i < kStations; ++i) {
    const fs::path folder = dir / (name + std::to_string(i));
    fs::create_directories(folder / "ports");
    stations.emplace_back([&, i, folder] {
      bool counted = false;
      testing_support::RunProgram(
          {SW40913_CLI, "--json", "station", "--watch", (folder / "ports" / "*").string(), "--db",
           db, "--project", "bench", "--trust", trust.string(), "--spool",
           (folder / "spool").string()},
          [&](pid_t pid, const CliRun& sofar) {
            if (!counted && sofar.err.find("Station ready") != std::string::npos) {
              counted = true;
              ++ready;
            }
            const std::size_t now = Count(sofar.out, "\"event\":\"" + event + "\"");
            {
              const std::lock_guard<std::mutex> lock(mutex);
              for (; seen[i] < now; ++seen[i]) heard[i].push_back(Clock::now());
            }
            if (stop) ::kill(pid, SIGINT);
          },
          600s);
    });
  }
  const auto began = Clock::now();
  while (ready < kStations && Clock::now() - began < 30s) std::this_thread::sleep_for(20ms);
  std::vector<double> delays;
  for (int n = 0; n < runs && ready == kStations; ++n) {
    std::vector<std::string> words = command(n);
    words.insert(words.begin(), SW40913_CLI);
    const auto released = Clock::now();
    if (testing_support::RunProgram(words, {}, 60s).code != 0) break;
    const auto until = Clock::now() + 10s;
    for (;;) {
      {
        const std::lock_guard<std::mutex> lock(mutex);
        if (std::all_of(heard.begin(), heard.end(),
                        [&](const auto& times) { return times.size() > std::size_t(n); })) {
          for (const auto& times : heard) {
            delays.push_back(std::chrono::duration<double>(times[n] - released).count());
          }
          break;
        }
      }
      if (Clock::now() > until) break;
      std::this_thread::sleep_for(5ms);
    }
  }
  stop = true;
  for (std::thread& station : stations) station.join();
  return delays.size() == std::size_t(kStations) * runs ? delays : std::vector<double>();
}

// A station on the project, through a relay that goes silent once it is
// ready: adapters that fail at once are plugged one after the other for
// `silence`, each timed from its plug-in to its "appeared" event (the
// loop's next scan). The milliseconds, one per adapter; empty on a
// failure.
std::vector<double> SilentScans(const fs::path& dir, PgServer& server, const std::string& db,
                                std::chrono::seconds silence) {
  testing_support::SilentRelay relay(server.SocketPath());
  const std::string relayed =
      "host=127.0.0.1 port=" + std::to_string(relay.Port()) + db.substr(db.find(" user="));
  const fs::path watched = dir / "silent";
  fs::create_directories(watched);
  std::unique_ptr<testing_support::Paused> paused;
  std::unique_ptr<sim::SimProcess> adapter;
  Clock::time_point silentAt, plugged;
  std::vector<double> millis;
  bool back = false;
  const CliRun run = testing_support::RunProgram(
      {SW40913_CLI, "--json", "station", "--watch", (watched / "*").string(), "--db", relayed,
       "--project", "bench", "--trust", TrustFile(dir).string(), "--spool",
       (dir / "silent-spool").string()},
      [&](pid_t pid, const CliRun& sofar) {
        if (sofar.err.find("Station ready") == std::string::npos) return;
        if (!paused) {
          relay.Silent(true);
          paused = std::make_unique<testing_support::Paused>(server.Pid());
          silentAt = Clock::now();
        }
        const std::size_t appeared = Count(sofar.out, "\"event\":\"appeared\"");
        if (adapter && appeared == millis.size() + 1) {
          millis.push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - plugged).count());
          adapter.reset();
        }
        if (!back && Clock::now() - silentAt > silence) {
          paused->Resume();
          relay.Silent(false);
          back = true;
        }
        if (!back && !adapter) {
          plugged = Clock::now();
          adapter = std::make_unique<sim::SimProcess>(
              ADAPTER_SIM,
              std::vector<std::string>{"--refuse-write-every", "1", "--link",
                                       (watched / ("a" + std::to_string(millis.size()))).string()});
        }
        if (back && !adapter && DoneEvents(sofar.out) == millis.size()) ::kill(pid, SIGINT);
      },
      600s);
  return run.code == 0 && back ? millis : std::vector<double>();
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 8;
  const int each = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int adapters = argc > 3 ? std::atoi(argv[3]) : 9;
  testing_support::TempDir dir;
  PgServer server;
  if (!server.Problem().empty()) {
    std::fprintf(stderr, "the PostgreSQL server did not start: %s\n", server.Problem().c_str());
    return 1;
  }
  const std::string db = server.NewDatabase();
  const auto cli = [&](std::vector<std::string> words) {
    words.insert(words.begin(), SW40913_CLI);
    words.insert(words.end(), {"--db", db});
    return testing_support::RunProgram(words, {}, 60s).code;
  };
  const std::uint64_t size = std::uint64_t(clients) * each + 1000;
  if (cli({"db", "init"}) != 0 || cli({"db", "pool", "add", "bench", std::to_string(kFirstMac),
                                       std::to_string(kFirstMac + size - 1)}) != 0) {
    std::fprintf(stderr, "db init or db pool add failed\n");
    return 1;
  }

  std::vector<std::vector<std::uint64_t>> taken(clients);
  const auto begin = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      line::DbLedger ledger(db, "bench", dir.Path() / "spool", "client" + std::to_string(i));
      for (int n = 0; n < each; ++n) {
        const auto mac = ledger.TakeMac("bench", "port", [](const std::string&) {});
        if (mac) taken[i].push_back(*mac);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  std::set<std::uint64_t> distinct;
  std::size_t total = 0;
  for (const auto& macs : taken) {
    total += macs.size();
    distinct.insert(macs.begin(), macs.end());
  }
  const bool allDistinct = distinct.size() == total && total == std::size_t(clients) * each &&
                           *distinct.begin() == kFirstMac &&
                           *distinct.rbegin() == kFirstMac + total - 1;
  std::printf("%d clients x %d MACs from one pool, a transaction each\n", clients, each);
  std::printf("  allocations/s   %.0f (%.2f s)\n", total / seconds, seconds);
  std::printf("  all distinct, none skipped  %s\n", allDistinct ? "yes" : "NO");

  {
    std::vector<char> bytes(0x20000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 ^ i >> 8);
    std::ofstream(dir.Path() / "Sim40913.sim", std::ios::binary).write(bytes.data(), bytes.size());
  }
  std::ofstream(dir.Path() / "pool") << "next 0x001122330000\nlast 0x0011223300FF\n";
  const std::string image = (dir.Path() / "Sim40913.sim").string();
  const std::vector<double> file =
      PerAdapter(dir.Path(), "file",
                 {"--image", image, "--mac-pool", (dir.Path() / "pool").string(), "--journal",
                  (dir.Path() / "journal").string()},
                 adapters);
  const std::vector<double> database =
      PerAdapter(dir.Path(), "db",
                 {"--image", image, "--db", db, "--mac-pool", "bench", "--spool",
                  (dir.Path() / "db-spool").string()},
                 adapters);

  // The same image as a project's version, added and approved by two
  // people; a second version to release back and forth; a timestamp key
  // that renews the releases.
  const char* const people[][2] = {
      {"engineer", "author"}, {"approver", "approver"}, {"timestamp", "timestamp"}};
  std::string trust;
  for (const auto& [person, role] : people) {
    PgServer::Query(
        db, std::string("CREATE ROLE bench_") + person + " LOGIN IN ROLE sw40913_" + person);
    const CliRun made = testing_support::RunProgram(
        {SW40913_CLI, "key", "new", "--out", KeyFile(dir.Path(), person).string()}, {}, 60s);
    trust += role + (" " + made.out);
  }
  std::ofstream(TrustFile(dir.Path())) << trust;
  // The person's command, as their login and with their key.
  const auto by = [&](const std::string& person, std::vector<std::string> words) {
    words.insert(words.end(), {"--db", db + " user=bench_" + person, "--key",
                               KeyFile(dir.Path(), person).string()});
    return words;
  };
  const auto succeeds = [](std::vector<std::string> words) {
    words.insert(words.begin(), SW40913_CLI);
    return testing_support::RunProgram(words, {}, 60s).code == 0;
  };
  const auto as = [&](const std::string& person, std::vector<std::string> words) {
    return succeeds(by(person, std::move(words)));
  };
  const bool released =
      as("engineer", {"db", "project", "add", "bench", "--image", image, "--protection",
                      "0x00040913", "--mac-pool", "bench"}) &&
      as("engineer", {"db", "project", "add", "bench", "--image", image, "--protection",
                      "0x00040913", "--mac-pool", "bench", "--note", "the same again"}) &&
      as("approver", {"db", "project", "approve", "bench", "1", "--yes"}) &&
      as("approver", {"db", "project", "approve", "bench", "2", "--yes"}) &&
      as("approver", {"db", "project", "release", "bench", "1", "--why", "bench", "--yes"});
  const std::vector<double> project =
      released
          ? PerAdapter(dir.Path(), "project",
                       {"--db", db, "--project", "bench", "--trust", TrustFile(dir.Path()).string(),
                        "--spool", (dir.Path() / "project-spool").string()},
                       adapters)
          : std::vector<double>();
  std::printf("one station, %d adapters answering at once (0x20000 bytes), one after the other\n",
              adapters);
  std::printf("  file pool and journal, median per adapter  %.3f s\n", Median(file));
  std::printf("  database, median per adapter               %.3f s (%.3f x)\n", Median(database),
              Median(database) / Median(file));
  std::printf("  database --project, median per adapter     %.3f s (%.3f x)\n", Median(project),
              Median(project) / Median(file));

  constexpr int kReleases = 10;
  const auto release = [&](int n) {
    return by("approver", {"db", "project", "release", "bench", n % 2 == 0 ? "2" : "1", "--why",
                           "bench", "--yes"});
  };
  const std::vector<double> delays = released ? HeardDelays(dir.Path(), db, TrustFile(dir.Path()),
                                                            "idle", release, "release", kReleases)
                                              : std::vector<double>();
  std::printf("%d releases heard by 3 idle stations (from the release command's start)\n",
              kReleases);
  std::printf("  median %.3f s, slowest %.3f s\n", Median(delays), Slowest(delays));

  // The same stations with an expiry: each renewal of the release in use
  // checked and taken.
  const fs::path expiring = dir.Path() / "trust-expiring";
  std::ofstream(expiring) << trust << "expires release 1h\n";
  const auto renew = [&](int) {
    return by("timestamp", {"db", "project", "renew", "--valid", "1h"});
  };
  const std::vector<double> renewals =
      released && succeeds(renew(0))
          ? HeardDelays(dir.Path(), db, expiring, "renewing", renew, "renewal", kReleases)
          : std::vector<double>();
  std::printf("%d renewals taken by 3 idle stations (from the renew command's start)\n", kReleases);
  std::printf("  median %.3f s, slowest %.3f s\n", Median(renewals), Slowest(renewals));

  constexpr auto kSilence = 10s;
  const std::vector<double> scans =
      released ? SilentScans(dir.Path(), server, db, kSilence) : std::vector<double>();
  const double worst = scans.empty() ? -1 : *std::max_element(scans.begin(), scans.end());
  std::printf("a station on the project, its server silent for %lld s: %zu adapters plugged\n",
              static_cast<long long>(kSilence.count()), scans.size());
  std::printf("  plug-in to its appeared event, median %.0f ms, slowest %.0f ms\n", Median(scans),
              worst);
  // Each adapter is plugged as the last one appears, so at the same point
  // of the loop's scans: all take the same time (the simulator's start,
  // the port's settling, the scans) but for the loop's pauses.
  std::printf("  largest pause of the loop (slowest less median)  %.0f ms (target < 50 ms)\n",
              scans.empty() ? -1 : worst - Median(scans));
  return allDistinct && !file.empty() && !database.empty() && !project.empty() && !delays.empty() &&
                 !renewals.empty() && !scans.empty()
             ? 0
             : 1;
}
