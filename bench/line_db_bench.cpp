// Measures the line's database on a throwaway server of its own: MAC
// allocation under contention (clients taking from one pool at once, as
// stations do: one short transaction per MAC, each client on a connection
// of its own), and one
// station's time per adapter with the database against the file pool and
// journal (adapters answering at once, plugged one after the other).
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "cli/station/db_ledger.h"
#include "tests/cli_process.h"
#include "tests/pg_server.h"
#include "tests/sim_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::CliRun;
using testing_support::PgServer;

constexpr std::uint64_t kFirstMac = 0x001122330000;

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
std::vector<double> PerAdapter(const fs::path& dir, const std::string& name,
                               std::vector<std::string> options, int count) {
  const fs::path watched = dir / name;
  fs::create_directories(watched);
  std::vector<std::string> words{SW40913_CLI,
                                 "--json",
                                 "station",
                                 "--image",
                                 (dir / "Sim40913.sim").string(),
                                 "--watch",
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
      cli::DbLedger ledger(db, "bench", dir.Path() / "spool", "client" + std::to_string(i));
      for (int n = 0; n < each; ++n) {
        const cli::MacTaken mac = ledger.TakeMac("bench", "port", [](const std::string&) {});
        if (mac.mac) taken[i].push_back(*mac.mac);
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
  const std::vector<double> file = PerAdapter(dir.Path(), "file",
                                              {"--mac-pool", (dir.Path() / "pool").string(),
                                               "--journal", (dir.Path() / "journal").string()},
                                              adapters);
  const std::vector<double> database = PerAdapter(
      dir.Path(), "db",
      {"--db", db, "--mac-pool", "bench", "--spool", (dir.Path() / "db-spool").string()}, adapters);
  std::printf("one station, %d adapters answering at once (0x20000 bytes), one after the other\n",
              adapters);
  std::printf("  file pool and journal, median per adapter  %.3f s\n", Median(file));
  std::printf("  database, median per adapter               %.3f s (%.3f x)\n", Median(database),
              Median(database) / Median(file));
  return allDistinct && !file.empty() && !database.empty() ? 0 : 1;
}
