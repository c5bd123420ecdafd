// Measures a full firmware update (write, read-back and comparison of a
// 0x20000-byte image) against adapter-sim pacing its line at 115200 baud
// 8N1: wall time against the wire time of the characters exchanged, the
// tool's CPU time and peak memory; then the CPU of a connected idle tool,
// and a parallel update of several adapters.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/master_folder.h"
#include "link/firmware_update.h"
#include "tests/forwarding_port.h"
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

// The system's line, counting the characters that cross it both ways: the
// wire time of the exchange, whatever words the adapter answers in.
class CountingPort : public testing_support::ForwardingPort {
 public:
  explicit CountingPort(std::atomic<long>& characters)
      : ForwardingPort(devlink::MakeSystemPort()), characters_(characters) {}

  devlink::WriteResult Write(const char* data, int count) override {
    const devlink::WriteResult result = ForwardingPort::Write(data, count);
    if (result == devlink::WriteResult::written) characters_ += count;
    return result;
  }
  int Read(char* buffer, int most) override {
    const int n = ForwardingPort::Read(buffer, most);
    if (n > 0) characters_ += n;
    return n;
  }

 private:
  std::atomic<long>& characters_;
};

struct Run {
  devlink::UpdateResult result;
  double seconds;
};

Run UpdateOne(const std::string& port, const fs::path& image, std::atomic<long>& characters) {
  devlink::Tarm_SER::Setup setup;
  setup.makePort = [&characters] { return std::make_unique<CountingPort>(characters); };
  devlink::Tarm_SER worker(setup);
  worker.FPortName = port;
  worker.Resume();
  while (!worker.PortOpen()) std::this_thread::sleep_for(1ms);
  devlink::UpdateHooks hooks;
  hooks.status = [](const char*) {};
  const auto begin = Clock::now();
  const auto result = devlink::RunFirmwareUpdate(worker, image, {}, hooks).result;
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  worker.Stop();
  return {result, seconds};
}

}  // namespace

// update_bench [PARALLEL [SIMULATOR OPTIONS...]]: four adapters by default;
// options such as --random-forms 7 go to every simulator beside --pace.
int main(int argc, char** argv) {
  const int parallel = argc > 1 ? std::atoi(argv[1]) : 4;
  std::vector<std::string> simOptions{"--pace"};
  for (int i = 2; i < argc; ++i) simOptions.emplace_back(argv[i]);
  const fs::path dir = fs::temp_directory_path() / ("update-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "master");
  const fs::path image = host::ImagePath(dir);
  {
    std::vector<char> bytes(devlink::kImageSize);
    std::mt19937 random(40913);
    for (char& b : bytes) b = static_cast<char>(random());
    std::ofstream(image, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  // One full update.
  sim::SimProcess adapter(ADAPTER_SIM, simOptions);
  std::atomic<long> characters{0};
  const double cpuBefore = CpuSeconds();
  const Run one = UpdateOne(adapter.PtyPath(), image, characters);
  const double cpu = CpuSeconds() - cpuBefore;
  const double wire = static_cast<double>(characters.load()) * kBitsPerCharacter / kBaud;
  std::printf("full update (0x20000 bytes, paced 115200 8N1");
  for (std::size_t i = 1; i < simOptions.size(); ++i) std::printf(" %s", simOptions[i].c_str());
  std::printf(")\n");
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
    adapters.push_back(std::make_unique<sim::SimProcess>(ADAPTER_SIM, simOptions));
  }
  std::vector<Run> runs(parallel);
  std::vector<std::thread> threads;
  std::atomic<long> parallelCharacters{0};
  const auto begin = Clock::now();
  for (int i = 0; i < parallel; ++i) {
    threads.emplace_back(
        [&, i] { runs[i] = UpdateOne(adapters[i]->PtyPath(), image, parallelCharacters); });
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
