// Measures the production station as the program runs it: the CPU of a
// station watching with no adapter present for 10 s (its re-scans
// included), the time of one paced update from plug-in to its journal
// line, and the time until eight paced adapters plugged in at once are all
// done.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli/station/station.h"
#include "link/arm_usb.h"
#include "tests/sim_process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The station as a child process; its standard output (one JSON event a
// line) read as it comes.
class StationProcess {
 public:
  // Watches `watched`, or the USB serial ports when it is empty.
  StationProcess(const fs::path& image, const fs::path& watched) {
    std::vector<std::string> words{SW40913_CLI, "--json", "station", "--image", image.string()};
    if (!watched.empty()) words.insert(words.end(), {"--watch", (watched / "*").string()});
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
  ~StationProcess() {
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
  }

  // CPU time of all the station's threads so far, to the nanosecond (the
  // scheduler's count; the tick-sampled times of /proc/PID/stat would
  // charge a whole tick to a wake-up that meets one).
  double CpuSeconds() const {
    double nanoseconds = 0;
    std::error_code error;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error)) {
      std::ifstream schedstat(task.path() / "schedstat");
      double onCpu = 0;
      if (schedstat >> onCpu) nanoseconds += onCpu;
    }
    return nanoseconds / 1e9;
  }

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

}  // namespace

int main(int argc, char** argv) {
  const int parallel = argc > 1 ? std::atoi(argv[1]) : 8;
  const fs::path dir = fs::temp_directory_path() / ("station-bench-" + std::to_string(getpid()));
  const fs::path watched = dir / "watched";
  fs::create_directories(watched);
  const fs::path image = dir / "Sim40913.sim";
  {
    std::vector<char> bytes(devlink::kImageSize);
    std::mt19937 random(40913);
    for (char& b : bytes) b = static_cast<char>(random());
    std::ofstream(image, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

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
      std::this_thread::sleep_for(cli::kScanPeriod);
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
