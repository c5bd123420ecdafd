// The real worker and serial layer against adapter-sim over a pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "link/arm_usb.h"
#include "tests/sim_process.h"

namespace devlink {
namespace {

using namespace std::chrono_literals;

template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds bound) {
  const auto limit = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A worker connected the way the window connects it.
std::unique_ptr<Tarm_SER> Connect(const std::string& port) {
  auto worker = std::make_unique<Tarm_SER>();
  worker->FPortName = port;
  worker->Resume();
  std::this_thread::sleep_for(700ms);
  return worker;
}

TEST(LinkEndToEndTest, BootQueryReadAndWriteThenStopWhileIdle) {
  sim::SimProcess adapter(ADAPTER_SIM, {"--protection", "12345678"});
  auto worker = Connect(adapter.PtyPath());
  ASSERT_EQ(worker->FPortOpen.load(), 1);
  EXPECT_EQ(worker->LastOpenStatus(), OpenStatus::ok);

  EXPECT_TRUE(QueryBootVersion(*worker));

  ASSERT_EQ(worker->StartReadProtection(), kStarted);
  ASSERT_TRUE(WaitFor([&] { return worker->FDone.load(std::memory_order_acquire) == 1; }, 2s));
  EXPECT_EQ(worker->FFailed.load(), 0);
  EXPECT_EQ(worker->FProtectionWord, 0x12345678u);

  worker->FDataBuffer.fill(0xFF);
  const std::array<std::uint8_t, 4> settings{0x09, 0x02, 0x07, 0x01};
  std::copy(settings.begin(), settings.end(), worker->FDataBuffer.begin());
  worker->FFailed = 0;
  ASSERT_EQ(worker->StartWriteParams(4, 0, 1), kStarted);
  ASSERT_TRUE(WaitFor([&] { return worker->Job() == jobIdle; }, 2s));
  EXPECT_EQ(worker->FFailed.load(), 0);

  worker->Stop();
  EXPECT_TRUE(worker->ThreadEnded());
  ASSERT_EQ(adapter.Stop(), 0);
  const auto memory = adapter.Memory();
  EXPECT_TRUE(std::equal(settings.begin(), settings.end(), memory.begin() + kSettingsAddress));
  const auto frames = adapter.Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], "00000000500000");
  EXPECT_EQ(frames[2], "00024000020004" "09020701" "0D");
}

TEST(LinkEndToEndTest, StopWhileAWriteWaitsForItsAcknowledgement) {
  sim::SimProcess adapter(ADAPTER_SIM, {"--silent-every", "1"});
  auto worker = Connect(adapter.PtyPath());
  ASSERT_EQ(worker->FPortOpen.load(), 1);
  ASSERT_EQ(worker->StartWriteParams(10, 0, 0), kStarted);
  ASSERT_TRUE(WaitFor([&] { return adapter.Frames().size() == 1; }, 2s));
  const auto begin = std::chrono::steady_clock::now();
  worker->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  EXPECT_EQ(worker->Job(), jobIdle);
  // The port is free again for the next connection.
  auto next = Connect(adapter.PtyPath());
  EXPECT_EQ(next->FPortOpen.load(), 1);
  next->Stop();
}

TEST(LinkEndToEndTest, PortsThatCannotBeOpenedLeaveTheWorkerLoopingIdle) {
  sim::SimProcess adapter(ADAPTER_SIM);
  auto holder = Connect(adapter.PtyPath());
  ASSERT_EQ(holder->FPortOpen.load(), 1);
  struct Case {
    std::string port;
    OpenStatus status;
  };
  for (const Case& c : {Case{adapter.PtyPath(), OpenStatus::busy},
                        Case{"ttyNoSuchAdapter9", OpenStatus::noSuchPort},
                        Case{"/dev/null", OpenStatus::notSerial}}) {
    auto worker = Connect(c.port);
    EXPECT_EQ(worker->FPortOpen.load(), 0) << c.port;
    EXPECT_EQ(worker->LastOpenStatus(), c.status) << c.port;
    EXPECT_FALSE(worker->ThreadEnded()) << c.port;
    worker->Stop();
  }
  holder->Stop();
}

TEST(LinkEndToEndTest, UnpluggedAdapterEndsTheWorkerThread) {
  sim::SimProcess adapter(ADAPTER_SIM, {"--unplug-after-writes", "1"});
  std::atomic<bool> lost{false};
  Tarm_SER::Setup setup;
  setup.lineLost = [&] { lost = true; };
  Tarm_SER worker(setup);
  worker.FPortName = adapter.PtyPath();
  worker.Resume();
  ASSERT_TRUE(WaitFor([&] { return worker.FPortOpen.load() == 1; }, 2s));
  ASSERT_EQ(worker.StartWriteParams(4, 0, 1), kStarted);
  ASSERT_TRUE(WaitFor([&] { return worker.ThreadEnded(); }, 5s));
  EXPECT_TRUE(lost.load());
  EXPECT_EQ(worker.Job(), jobWriteBlock);
  worker.Stop();
  EXPECT_EQ(worker.Job(), jobIdle);
}

TEST(LinkEndToEndTest, AdapterOutOfBootModeIsNotInBootMode) {
  sim::SimProcess adapter(ADAPTER_SIM, {"--not-boot"});
  auto worker = Connect(adapter.PtyPath());
  ASSERT_EQ(worker->FPortOpen.load(), 1);
  EXPECT_FALSE(QueryBootVersion(*worker));
  worker->Stop();
}

}  // namespace
}  // namespace devlink
