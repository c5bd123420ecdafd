// Measures the production station as the program runs it: the CPU of a
// station watching with no adapter present for 10 s (its re-scans
// included), the time of one paced update from plug-in to its journal
// line, and the time until eight paced adapters plugged in at once are all
// done. With "wine", the Windows station under Wine beside the Linux one
// instead: idle CPU, and time per adapter on the same simulated adapters
// answering at once (the Windows one reaches them as COM8, which enters
// the serial map of the tests' Wine prefix when an adapter is plugged in).
// With "wine tls", the same on a line's database over TCP on 127.0.0.1,
// with TLS (verify-full) and without, each on a throwaway server.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "link/arm_usb.h"
#include "station/station.h"
#include "tests/cli_process.h"
#include "tests/pg_server.h"
#include "tests/sim_process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// CPU time of all of a process's threads so far, to the nanosecond (the
// scheduler's count; the tick-sampled times of /proc/PID/stat would charge
// a whole tick to a wake-up that meets one).
double ProcessCpuSeconds(pid_t pid) {
  double nanoseconds = 0;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    double onCpu = 0;
    if (schedstat >> onCpu) nanoseconds += onCpu;
  }
  return nanoseconds / 1e9;
}

// The station as a child process; its standard output (one JSON event a
// line) read as it comes.
class StationProcess {
 public:
  // Runs `words`, a station with --json.
  explicit StationProcess(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + words[0]);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }
  // Watches `watched`, or the USB serial ports when it is empty.
  StationProcess(const fs::path& image, const fs::path& watched)
      : StationProcess(Words(image, watched)) {}
  ~StationProcess() {
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
  }

  // CPU time of all the station's threads so far.
  double CpuSeconds() const { return ProcessCpuSeconds(pid_); }

  // Waits until `count` more "done" events have come, at most `bound`;
  // true when they came. Returns how many of them said "Update Done".
  bool WaitForDone(int count, std::chrono::seconds bound, int& good) {
    const auto deadline = Clock::now() + bound;
    good = 0;
    while (count > 0 && Clock::now() < deadline) {
      pollfd entry{out_, POLLIN, 0};
      if (::poll(&entry, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return false;
      pending_.append(buffer, static_cast<std::size_t>(n));
      for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
        const std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (line.find("\"event\":\"done\"") == std::string::npos) continue;
        --count;
        good += line.find("\"status\":\"Update Done\"") != std::string::npos;
      }
    }
    return count == 0;
  }

 private:
  static std::vector<std::string> Words(const fs::path& image, const fs::path& watched) {
    std::vector<std::string> words{SW40913_CLI, "--json", "station", "--image", image.string()};
    if (!watched.empty()) words.insert(words.end(), {"--watch", (watched / "*").string()});
    return words;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

// Plugs `count` paced adapters into `watched` at once and waits for all
// to be done; the wall time from plug-in, or a negative time on a failure.
double PlugAndWait(StationProcess& station, const fs::path& watched, int count,
                   const std::string& name) {
  std::vector<std::unique_ptr<sim::SimProcess>> adapters;
  std::vector<std::string> links;
  for (int i = 0; i < count; ++i) links.push_back((watched / (name + std::to_string(i))).string());
  const auto begin = Clock::now();
  for (const std::string& link : links) {
    adapters.push_back(std::make_unique<sim::SimProcess>(
        ADAPTER_SIM, std::vector<std::string>{"--pace", "--link", link}));
  }
  int good = 0;
  const bool all = station.WaitForDone(count, 300s, good);
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  return all && good == count ? seconds : -1;
}

// A full-size image of random bytes in `dir`.
fs::path WriteImage(const fs::path& dir) {
  const fs::path image = dir / "Sim40913.sim";
  std::vector<char> bytes(devlink::kImageSize);
  std::mt19937 random(40913);
  for (char& b : bytes) b = static_cast<char>(random());
  std::ofstream(image, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return image;
}

// The Windows station under Wine and the Linux one on the same adapters.
namespace wine {

void Quietly(const std::string& command) {
  std::system((command + " >/dev/null 2>&1 </dev/null").c_str());
}

// COM8 enters or leaves the serial map, as a USB adapter's driver makes it.
void SerialMap(bool enter) {
  Quietly(std::string(WINE_PROGRAM) + " reg " + (enter ? "add" : "delete") +
          " 'HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM' /v '\\Device\\Serial7'" +
          (enter ? " /d COM8" : "") + " /f");
}

// The Wine server of the prefix: it does part of a Windows program's work.
pid_t ServerOfPrefix() {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    // "wineserver64" on Debian.
    if (!(comm >> name) || name.rfind("wineserver", 0) != 0) continue;
    std::ifstream environ(entry.path() / "environ");
    const std::string text{std::istreambuf_iterator<char>(environ), {}};
    if (text.find(std::string("WINEPREFIX=") + SW40913_WINEPREFIX + '\0') != std::string::npos) {
      return static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
  }
  return -1;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

// Idle CPU for 10 s, then `count` adapters one after the other, each timed
// from the moment the station can see it to its "done" event; `plug`
// makes an adapter visible and returns it, `unplug` takes it away.
template <typename Plug, typename Unplug>
void Measure(const char* name, StationProcess& station, pid_t server, int count, Plug plug,
             Unplug unplug) {
  std::this_thread::sleep_for(3s);  // past its start, under Wine too
  const double before = station.CpuSeconds(),
               serverBefore = server > 0 ? ProcessCpuSeconds(server) : 0;
  std::this_thread::sleep_for(10s);
  const double idle = station.CpuSeconds() - before;
  std::printf("%s, no adapter, 10 s\n  station CPU     %.4f s (%.3f %%)\n", name, idle, idle * 10);
  if (server > 0) {
    const double served = ProcessCpuSeconds(server) - serverBefore;
    std::printf("  wineserver CPU  %.4f s (%.3f %%)\n", served, served * 10);
  }
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const std::unique_ptr<sim::SimProcess> adapter = plug(i);
    const auto begin = Clock::now();
    int good = 0;
    if (station.WaitForDone(1, 120s, good) && good == 1) {
      times.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
    }
    adapter->Stop();
    unplug();
  }
  std::printf("  time per adapter (median of %d, %zu done)  %.3f s\n", count, times.size(),
              Median(times));
}

std::string WindowsPath(const fs::path& path) {
  std::string text = "Z:" + path.string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

// A station's line: the words after the station's own (--db and the rest),
// for the Windows station or the Linux one; none for the file pool.
using LineWords = std::function<std::vector<std::string>(bool windows)>;

bool StartWine() {
  if (!fs::exists(SW40913_CLI_EXE) || !fs::exists(fs::path(SW40913_WINEPREFIX) / "system.reg")) {
    std::printf("no Windows build or Wine prefix: run tools/test.sh first\n");
    return false;
  }
  ::setenv("WINEPREFIX", SW40913_WINEPREFIX, 1);
  ::setenv("WINEDEBUG", "-all", 1);
  ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
  ::unsetenv("DISPLAY");
  Quietly(std::string(WINESERVER_PROGRAM) + " -p30");
  Quietly(std::string(WINE_PROGRAM) + " " + SW40913_CLI_EXE + " --version");
  return true;
}

// Each station, Linux then Windows, on `line`; `on` says which in the
// names printed.
void Compare(const fs::path& dir, const fs::path& image, int count, const std::string& on,
             const LineWords& line) {
  const fs::path watched = dir / "watched";
  {
    std::vector<std::string> words{SW40913_CLI,
                                   "--json",
                                   "station",
                                   "--image",
                                   image.string(),
                                   "--watch",
                                   (watched / "*").string()};
    const std::vector<std::string> more = line(false);
    words.insert(words.end(), more.begin(), more.end());
    StationProcess station(words);
    Measure(
        ("Linux station watching a folder" + on).c_str(), station, -1, count,
        [&](int i) {
          return std::make_unique<sim::SimProcess>(
              ADAPTER_SIM,
              std::vector<std::string>{"--link", (watched / std::to_string(i)).string()});
        },
        [] { std::this_thread::sleep_for(1s); });
  }
  SerialMap(false);
  {
    std::vector<std::string> words{WINE_PROGRAM, SW40913_CLI_EXE,    "--json",  "station",
                                   "--image",    WindowsPath(image), "--watch", "COM8"};
    const std::vector<std::string> more = line(true);
    words.insert(words.end(), more.begin(), more.end());
    StationProcess station(words);
    const std::string com8 = (fs::path(SW40913_WINEPREFIX) / "com8-line").string();
    Measure(("Windows station under Wine watching the serial map" + on).c_str(), station,
            ServerOfPrefix(), count,
            [&](int) {
              auto adapter = std::make_unique<sim::SimProcess>(
                  ADAPTER_SIM, std::vector<std::string>{"--link", com8});
              SerialMap(true);
              return adapter;
            },
            [] {
              SerialMap(false);
              std::this_thread::sleep_for(1s);
            });
  }
  SerialMap(true);  // as the prefix has it
}

// The stations on a line's database over TCP, with TLS and without: a
// server of each kind, a database with a pool on each, the stations'
// login with its password in a password file.
bool CompareTls(const fs::path& dir, const fs::path& image, int count) {
  using testing_support::PgListen;
  using testing_support::PgServer;
  const fs::path passfile = dir / "pgpass";
  std::ofstream(passfile) << "*:*:*:bench_station:bench-secret\n";
  fs::permissions(passfile, fs::perms::owner_read | fs::perms::owner_write);
  for (const bool tls : {true, false}) {
    PgServer server(tls ? PgListen::tls : PgListen::loopback);
    const std::string db = server.NewDatabase();
    if (!server.Problem().empty()) {
      std::printf("the server did not start: %s\n", server.Problem().c_str());
      return false;
    }
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"db", "init"},
          {"db", "pool", "add", "bench", "0x001122330000", "0x0011223300FF"}}) {
      std::vector<std::string> run{SW40913_CLI};
      run.insert(run.end(), words.begin(), words.end());
      run.insert(run.end(), {"--db", db});
      const testing_support::CliRun ran = testing_support::RunProgram(run, {}, 60s);
      if (ran.code != 0) {
        std::printf("%s %s: %s\n", words[0].c_str(), words[1].c_str(), ran.err.c_str());
        return false;
      }
    }
    PgServer::Query(db,
                    "CREATE ROLE bench_station LOGIN PASSWORD 'bench-secret' IN ROLE "
                    "sw40913_station");
    Compare(
        dir, image, count, tls ? ", database over TLS" : ", database without TLS",
        [&](bool windows) {
          const auto path = [&](const fs::path& file) {
            return testing_support::ConninfoValue(windows ? WindowsPath(file) : file.string());
          };
          const std::string conninfo =
              server.LoopbackConninfo(db) +
              " host=localhost hostaddr=127.0.0.1 user=bench_station passfile=" + path(passfile) +
              (tls ? " sslmode=verify-full sslrootcert=" + path(server.Ca().Certificate())
                   : " sslmode=disable");
          const fs::path spool = dir / (windows ? "spool-windows" : "spool-linux");
          return std::vector<std::string>{
              "--db",  conninfo,  "--mac-pool",
              "bench", "--spool", windows ? WindowsPath(spool) : spool.string()};
        });
  }
  return true;
}

}  // namespace wine

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "wine") {
    const fs::path dir = fs::temp_directory_path() / ("station-bench-" + std::to_string(getpid()));
    fs::create_directories(dir / "watched");
    const fs::path image = WriteImage(dir);
    const bool tls = argc > 2 && std::string(argv[2]) == "tls";
    const int count = argc > 2 + tls ? std::atoi(argv[2 + tls]) : 5;
    bool done = wine::StartWine();
    if (done && tls) {
      done = wine::CompareTls(dir, image, count);
    } else if (done) {
      wine::Compare(dir, image, count, "", [](bool) { return std::vector<std::string>{}; });
    }
    const int result = done ? 0 : 1;
    fs::remove_all(dir);
    return result;
  }
  const int parallel = argc > 1 ? std::atoi(argv[1]) : 8;
  const fs::path dir = fs::temp_directory_path() / ("station-bench-" + std::to_string(getpid()));
  const fs::path watched = dir / "watched";
  fs::create_directories(watched);
  const fs::path image = WriteImage(dir);

  // What the wake-ups alone cost on this machine: a thread that only sleeps
  // as often as the station scans.
  {
    const auto threadCpu = [] {
      std::ifstream schedstat("/proc/thread-self/schedstat");
      double nanoseconds = 0;
      schedstat >> nanoseconds;
      return nanoseconds / 1e9;
    };
    const double before = threadCpu();
    for (auto end = Clock::now() + 10s; Clock::now() < end;) {
      std::this_thread::sleep_for(station::kScanPeriod);
    }
    const double idle = threadCpu() - before;
    std::printf(
        "a thread waking as often as the station scans, 10 s\n"
        "  CPU             %.4f s (%.3f %%)\n",
        idle, idle * 10);
  }
  // The USB serial ports of this machine (none of ours), then a folder.
  for (const fs::path& folder : {fs::path(), watched}) {
    StationProcess station(image, folder);
    std::this_thread::sleep_for(1s);  // past its start
    const double before = station.CpuSeconds();
    std::this_thread::sleep_for(10s);
    const double idle = station.CpuSeconds() - before;
    std::printf("station watching %s, no adapter, 10 s\n  station CPU     %.4f s (%.3f %%)\n",
                folder.empty() ? "USB serial ports" : "a folder", idle, idle * 10);
  }

  int failures = 0;
  {
    StationProcess station(image, watched);

    const double one = PlugAndWait(station, watched, 1, "one");
    std::printf("one paced adapter (0x20000 bytes), plug-in to journal line\n");
    std::printf("  wall time       %.2f s\n", one);
    const double many = PlugAndWait(station, watched, parallel, "many");
    std::printf("%d paced adapters plugged in at once\n", parallel);
    std::printf("  all done        %s\n", many > 0 ? "yes" : "NO");
    std::printf("  wall time       %.2f s (%.3f x one update; target at most 1.1)\n", many,
                many / one);
    failures += one <= 0 || many <= 0;
  }
  fs::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
