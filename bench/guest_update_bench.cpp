// The full update through Linux's own FTDI driver against the same update
// on a pseudo-terminal, and the command line's update against a minimal
// client that only sends the frames and waits for their replies. Run by
// hand:
//   build/bench/guest_update_bench driver [image bytes, default 0x20000] [simulator options...]
//   build/bench/guest_update_bench client [runs, default 3] [simulator options...]
// `driver` boots the tests' QEMU guest (tests/guest_vm.h): the command
// line in the guest on ftdi_sio (QEMU's usb-serial on the simulator's
// pseudo-terminal), then the command line here on the simulator's
// pseudo-terminal itself; the ratio of the two. `client` runs both clients
// here, one after the other, on paced simulators and a full-size image.
// Simulator options default to --pace (115200 baud).
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "link/arm_usb.h"
#include "link/frames.h"
#include "tests/cli_process.h"
#include "tests/guest_vm.h"
#include "tests/sim_process.h"
#include "tests/test_files.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void WriteImage(const std::string& path, std::size_t size) {
  const std::vector<std::uint8_t> bytes = testing_support::Pattern(size);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// The command line's update here; its wall time, or an exception.
double HostUpdate(const std::string& port, const std::string& image) {
  const auto began = Clock::now();
  const testing_support::CliRun run = testing_support::RunProgram(
      {SW40913_CLI, "--port", port, "update", "--image", image}, {}, 600s);
  if (run.code != 0) throw std::runtime_error("the update failed: " + run.err);
  return Seconds(Clock::now() - began);
}

// ---- The minimal client: frames out, replies in, nothing else ----

class RawLine {
 public:
  explicit RawLine(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + path);
    termios tio{};
    ::tcgetattr(fd_, &tio);
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    ::tcsetattr(fd_, TCSANOW, &tio);
  }
  ~RawLine() { ::close(fd_); }
  RawLine(const RawLine&) = delete;
  RawLine& operator=(const RawLine&) = delete;

  void Send(const std::string& frame) {
    if (::write(fd_, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
      throw std::runtime_error("write failed");
    }
  }
  // What arrives until `whole` holds of it.
  template <class Whole>
  std::string Receive(Whole whole) {
    std::string received;
    const auto deadline = Clock::now() + 5s;
    while (!whole(received)) {
      pollfd entry{fd_, POLLIN, 0};
      if (Clock::now() > deadline || ::poll(&entry, 1, 100) < 0)
        throw std::runtime_error("no reply");
      char buffer[512];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
  }

 private:
  int fd_;
};

bool LineEnded(const std::string& s) { return s.find('\r') != std::string::npos; }

// Boot query, protection read, every block written and read back, compared.
double MinimalUpdate(const std::string& port, const std::vector<std::uint8_t>& image) {
  const auto began = Clock::now();
  RawLine line(port);
  line.Send(*devlink::RequestFrame(0, 0, devlink::cmdBootVersion, 0));
  if (!devlink::IsBootBanner(line.Receive(LineEnded))) throw std::runtime_error("no banner");
  const auto readBlock = [&](std::uint32_t address) {
    line.Send(*devlink::RequestFrame(0, address, devlink::cmdRead, devlink::kBlockSize));
    return devlink::DecodeDataReply(
        line.Receive([](const std::string& s) { return devlink::DataReplyComplete(s); }));
  };
  if (!readBlock(devlink::kServiceAddress).good) throw std::runtime_error("no protection word");
  for (std::size_t at = 0; at < image.size(); at += devlink::kBlockSize) {
    const std::size_t n = std::min<std::size_t>(devlink::kBlockSize, image.size() - at);
    line.Send(*devlink::WriteFrame(0, devlink::kImageStart + static_cast<std::uint32_t>(at),
                                   devlink::cmdWrite, {image.data() + at, n}));
    if (!devlink::IsAcknowledgement(line.Receive(
            [](const std::string& s) { return devlink::AcknowledgementComplete(s); }))) {
      throw std::runtime_error("a write was refused");
    }
  }
  for (std::size_t at = 0; at < image.size(); at += devlink::kBlockSize) {
    const devlink::DataReply reply =
        readBlock(devlink::kImageStart + static_cast<std::uint32_t>(at));
    const std::size_t n = std::min<std::size_t>(devlink::kBlockSize, image.size() - at);
    if (!reply.good ||
        !std::equal(image.begin() + at, image.begin() + at + n, reply.bytes.begin())) {
      throw std::runtime_error("the read-back differs");
    }
  }
  return Seconds(Clock::now() - began);
}

std::vector<std::string> SimOptions(int argc, char** argv, int first) {
  std::vector<std::string> options(argv + std::min(first, argc), argv + argc);
  if (options.empty()) options.push_back("--pace");
  return options;
}

int Driver(std::size_t size, const std::vector<std::string>& options) {
  testing_support::GuestVm vm;
  std::printf("guest booted in %.1f s\n", vm.BootTime().count() / 1000.0);
  const std::string image = (vm.Share() / "bench.sim").string();
  WriteImage(image, size);

  sim::SimProcess inGuest(ADAPTER_SIM, options);
  vm.Plug({"bench", inGuest.PtyPath(), "FTBENCH1", "2", {}});
  const std::string tty = vm.TtyOf("FTBENCH1");
  if (tty.empty()) throw std::runtime_error("no tty in the guest");
  // The guest's own clock times the update, not the agent's round trip.
  const testing_support::CliRun run = vm.Run(
      "a=$(date +%s%N)\n" + std::string(SW40913_CLI) + " --port " + tty + " update --image " +
          image + " >/dev/null || exit 1\nb=$(date +%s%N)\necho $((b - a))\n",
      600s);
  if (run.code != 0) throw std::runtime_error("the update in the guest failed: " + run.err);
  const double guestSeconds = std::stod(run.out) / 1e9;
  vm.Pull("bench");

  sim::SimProcess onPty(ADAPTER_SIM, options);
  const double ptySeconds = HostUpdate(onPty.PtyPath(), image);
  std::printf("image %zu bytes, simulator", size);
  for (const std::string& option : options) std::printf(" %s", option.c_str());
  std::printf(
      "\nupdate on ftdi_sio in the guest: %.2f s\nupdate on a pseudo-terminal:     %.2f s\n"
      "ratio: %.3f\n",
      guestSeconds, ptySeconds, guestSeconds / ptySeconds);
  return 0;
}

int Client(int runs, const std::vector<std::string>& options) {
  testing_support::TempDir dir;
  const std::string image = (dir.Path() / "Sim40913.sim").string();
  WriteImage(image, devlink::kImageSize);
  const std::vector<std::uint8_t> bytes = testing_support::Pattern(devlink::kImageSize);
  double cli = 0, minimal = 0;
  for (int i = 0; i < runs; ++i) {
    sim::SimProcess forCli(ADAPTER_SIM, options);
    const double c = HostUpdate(forCli.PtyPath(), image);
    sim::SimProcess forMinimal(ADAPTER_SIM, options);
    const double m = MinimalUpdate(forMinimal.PtyPath(), bytes);
    std::printf("run %d: sw40913-cli %.3f s, minimal client %.3f s, difference %.3f s\n", i + 1, c,
                m, c - m);
    cli += c;
    minimal += m;
  }
  std::printf("mean: sw40913-cli %.3f s, minimal client %.3f s, difference %.3f s\n", cli / runs,
              minimal / runs, (cli - minimal) / runs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "driver") {
      const std::size_t size = argc > 2 ? std::stoul(argv[2], nullptr, 0) : devlink::kImageSize;
      return Driver(size, SimOptions(argc, argv, 3));
    }
    if (mode == "client")
      return Client(argc > 2 ? std::atoi(argv[2]) : 3, SimOptions(argc, argv, 3));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "guest_update_bench: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: guest_update_bench driver [image bytes] [simulator options...]\n"
               "       guest_update_bench client [runs] [simulator options...]\n");
  return 1;
}
