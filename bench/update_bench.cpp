// Measures a full firmware update (write, read-back and comparison of a
// 0x20000-byte image) against adapter-sim pacing its line at 115200 baud
// 8N1: wall time against the wire time of the characters exchanged, the
// tool's CPU time and peak memory; then the CPU of a connected idle tool,
// and a parallel update of several adapters.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "link/firmware_update.h"
#include "tests/sim_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kBitsPerCharacter = 10;  // start, 8 data, stop
constexpr double kBaud = 115200;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long PeakKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Characters on the line for the frames the adapter logged: each request
// with its carriage return, and the answer its kind gets.
long WireCharacters(const std::vector<std::string>& frames) {
  long total = 0;
  for (const std::string& f : frames) {
    total += static_cast<long>(f.size()) + 1;
    const std::string command = f.substr(8, 2);
    if (command == "03") total += devlink::kDataReplyLength;
    else if (command == "50") total += 20;  // "MBUS BOOT VER 1.00\r\n"
    else total += 8;                        // "00 O.K.\r"
  }
  return total;
}

struct Run {
  devlink::UpdateResult result;
  double seconds;
};

Run UpdateOne(const std::string& port, const fs::path& image) {
  devlink::Tarm_SER worker;
  worker.FPortName = port;
  worker.Resume();
  while (worker.FPortOpen.load() != 1) std::this_thread::sleep_for(1ms);
  devlink::UpdateHooks hooks;
  hooks.status = [](const char*) {};
  hooks.keepResponsive = [] { std::this_thread::sleep_for(10ms); };
  const auto begin = Clock::now();
  const auto result = devlink::RunFirmwareUpdate(worker, image, {}, hooks).result;
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  worker.Stop();
  return {result, seconds};
}

}  // namespace

int main(int argc, char** argv) {
  const int parallel = argc > 1 ? std::atoi(argv[1]) : 4;
  const fs::path dir = fs::temp_directory_path() / ("update-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "master");
  const fs::path image = devlink::ImagePath(dir);
  {
    std::vector<char> bytes(devlink::kImageSize);
    std::mt19937 random(40913);
    for (char& b : bytes) b = static_cast<char>(random());
    std::ofstream(image, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  // One full update.
  sim::SimProcess adapter(ADAPTER_SIM, {"--pace"});
  const double cpuBefore = CpuSeconds();
  const Run one = UpdateOne(adapter.PtyPath(), image);
  const double cpu = CpuSeconds() - cpuBefore;
  const double wire = WireCharacters(adapter.Frames()) * kBitsPerCharacter / kBaud;
  std::printf("full update (0x20000 bytes, paced 115200 8N1)\n");
  std::printf("  result          %s\n", one.result == devlink::UpdateResult::done ? "Update Done" : "FAILED");
  std::printf("  wall time       %.2f s (boot query and device check included)\n", one.seconds);
  std::printf("  wire time       %.2f s\n", wire);
  std::printf("  wall / wire     %.3f\n", one.seconds / wire);
  std::printf("  tool CPU        %.2f s (%.1f %% of the wall time)\n", cpu, 100 * cpu / one.seconds);
  std::printf("  peak memory     %ld KiB\n", PeakKilobytes());

  // A connected tool that does nothing.
  {
    devlink::Tarm_SER worker;
    worker.FPortName = adapter.PtyPath();
    worker.Resume();
    std::this_thread::sleep_for(1s);
    const double idleBefore = CpuSeconds();
    std::this_thread::sleep_for(10s);
    const double idle = CpuSeconds() - idleBefore;
    std::printf("connected, idle for 10 s\n  tool CPU        %.3f s (%.2f %%)\n", idle, idle * 10);
    worker.Stop();
  }
  adapter.Stop();

  // Several adapters at once, one worker each.
  std::vector<std::unique_ptr<sim::SimProcess>> adapters;
  for (int i = 0; i < parallel; ++i) {
    adapters.push_back(std::make_unique<sim::SimProcess>(ADAPTER_SIM, std::vector<std::string>{"--pace"}));
  }
  std::vector<Run> runs(parallel);
  std::vector<std::thread> threads;
  const auto begin = Clock::now();
  for (int i = 0; i < parallel; ++i) {
    threads.emplace_back([&, i] { runs[i] = UpdateOne(adapters[i]->PtyPath(), image); });
  }
  for (auto& t : threads) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
  int done = 0;
  for (int i = 0; i < parallel; ++i) {
    done += runs[i].result == devlink::UpdateResult::done;
    if (runs[i].result != devlink::UpdateResult::done) {
      std::printf("  adapter %d       failed: outcome %d after %.2f s\n", i,
                  static_cast<int>(runs[i].result), runs[i].seconds);
    }
  }
  std::printf("%d adapters in parallel\n  all done        %s (%d of %d)\n", parallel,
              done == parallel ? "yes" : "NO", done, parallel);
  std::printf("  wall time       %.2f s (%.3f x one update)\n", wall, wall / one.seconds);

  fs::remove_all(dir);
  return one.result == devlink::UpdateResult::done && done == parallel ? 0 : 1;
}
