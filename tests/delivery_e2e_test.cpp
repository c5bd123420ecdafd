// Whole firmware updates through the real worker and serial layer against
// adapter-sim delivering its replies as real hardware does: a late line end,
// a USB bridge's packets, characters one by one.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "link/firmware_update.h"
#include "tests/case_name.h"
#include "tests/sim_process.h"
#include "tests/test_files.h"

namespace devlink {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::PrintTo;

// Far above a healthy update of the small image: an update still running
// then is stopped, so a hang fails the test instead of blocking it.
constexpr auto kUpdateBound = 20s;
constexpr std::uint32_t kBlocks = 16;

// The update as a front end runs it, on a worker connected to `port`; the
// worker is stopped once kUpdateBound has passed. Returns the status texts.
std::vector<std::string> UpdateWithinBound(const std::string& port,
                                           const std::filesystem::path& image) {
  Tarm_SER worker;
  worker.FPortName = port;
  worker.Resume();
  const Clock::time_point deadline = Clock::now() + kUpdateBound;
  const auto keepResponsive = [&] {
    std::this_thread::sleep_for(10ms);
    if (Clock::now() > deadline && !worker.ThreadEnded()) worker.Stop();
  };
  while (worker.LastOpenStatus() == OpenStatus::pending && !worker.ThreadEnded()) keepResponsive();
  std::vector<std::string> texts;
  if (worker.LastOpenStatus() == OpenStatus::ok) {
    UpdateHooks hooks;
    hooks.status = [&](const char* text) { texts.push_back(text); };
    hooks.keepResponsive = keepResponsive;
    RunFirmwareUpdate(worker, image, UpdateOptions{}, hooks);
  } else {
    texts.push_back(Describe(worker.LastOpenStatus()));
  }
  worker.Stop();
  return texts;
}

// How many times each image block was written (command 2) and read
// (command 3), from the frames the adapter logged.
struct BlockCounts {
  std::map<std::uint32_t, int> writes;
  std::map<std::uint32_t, int> reads;
};

BlockCounts CountBlocks(const std::vector<std::string>& frames) {
  BlockCounts counts;
  for (const std::string& frame : frames) {
    std::uint32_t address = 0;
    if (frame.size() < 10 ||
        std::from_chars(frame.data() + 2, frame.data() + 8, address, 16).ptr != frame.data() + 8 ||
        address < kImageStart || address > kImageEnd) {
      continue;
    }
    const std::string command = frame.substr(8, 2);
    if (command == "02") ++counts.writes[address];
    if (command == "03") ++counts.reads[address];
  }
  return counts;
}

struct DeliveryCase {
  const char* name;
  std::vector<std::string> simOptions;
};

class DeliveryEndToEndTest : public ::testing::TestWithParam<DeliveryCase> {};

TEST_P(DeliveryEndToEndTest, EveryBlockGoesOverOnceAndTheUpdateEnds) {
  const testing_support::TempDir dir;
  const std::vector<std::uint8_t> image = testing_support::Pattern(kBlocks * kBlockSize);
  const std::filesystem::path imagePath = dir.Write("master/Sim40913.sim", image);
  sim::SimProcess adapter(ADAPTER_SIM, GetParam().simOptions);

  EXPECT_EQ(UpdateWithinBound(adapter.PtyPath(), imagePath),
            (std::vector<std::string>{kWriting, kReading, kUpdateDone}));

  ASSERT_EQ(adapter.Stop(), 0);
  std::map<std::uint32_t, int> once;
  for (std::uint32_t block = 0; block < kBlocks; ++block) {
    once[kImageStart + block * kBlockSize] = 1;
  }
  const BlockCounts counts = CountBlocks(adapter.Frames());
  EXPECT_EQ(counts.writes, once) << "writes of each block (address, count)";
  EXPECT_EQ(counts.reads, once) << "read-back of each block (address, count)";
  const std::vector<std::uint8_t> memory = adapter.Memory();
  ASSERT_GE(memory.size(), kImageStart + image.size());
  EXPECT_TRUE(std::equal(image.begin(), image.end(), memory.begin() + kImageStart))
      << "the image is not on the adapter";
}

INSTANTIATE_TEST_SUITE_P(
    RealHardware, DeliveryEndToEndTest,
    ::testing::Values(
        // An adapter that writes its line end a moment after the rest.
        DeliveryCase{"LineEndLate", {"--tail-delay", "15"}},
        DeliveryCase{"LineEndLateBehindUsbPackets", {"--tail-delay", "30", "--usb-packets", "4"}},
        DeliveryCase{"UsbPackets", {"--usb-packets", "16"}},
        DeliveryCase{"Dribbled", {"--dribble", "500"}},
        DeliveryCase{"PacedWithLineEndLate", {"--pace", "--tail-delay", "15"}},
        // An adapter that words its answers as the protocol allows.
        DeliveryCase{"LineEndsInTheAcknowledgementsLead",
                     {"--ack-lead", "\\r\\n>", "--ack-end", "\\r\\n", "--usb-packets", "16"}},
        DeliveryCase{"RandomForms", {"--random-forms", "3"}},
        DeliveryCase{"RandomFormsBehindUsbPackets", {"--random-forms", "4", "--usb-packets", "16"}},
        DeliveryCase{"RandomFormsLineEndLate",
                     {"--random-forms", "5", "--tail-delay", "30", "--usb-packets", "1"}},
        DeliveryCase{"RandomFormsDribbled", {"--random-forms", "6", "--dribble", "300"}}),
    testing_support::CaseName());

}  // namespace
}  // namespace devlink
