// The real worker and serial layer against adapter-sim over a pseudo-terminal.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "link/arm_usb.h"
#include "tests/sim_process.h"

namespace devlink {
namespace {

using namespace std::chrono_literals;

// Tries done before it looks at the clock, so a condition that already holds returns at once, and
// one that came true during the last sleep still counts.
template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds bound) {
  const auto limit = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A worker connected the way the window connects it, once its open has run
// (well within 2 s of its 200 ms pause).
std::unique_ptr<Tarm_SER> Connect(const std::string& port) {
  auto worker = std::make_unique<Tarm_SER>();
  // The port is named before Resume, because the worker's thread runs from there on.
  worker->FPortName = port;
  worker->Resume();
  // Only an end to pending is awaited, so a failed open returns here too and the caller must check
  // the status. ASSERT cannot be used in a function that returns a value: after a timeout the
  // failure is recorded and the worker is still handed back.
  EXPECT_TRUE(WaitFor([&] { return worker->LastOpenStatus() != OpenStatus::pending; }, 2s))
      << port;
  return worker;
}

// The outcome of the job just started, once it has ended.
std::optional<JobOutcome> Ended(const Tarm_SER& worker) {
  std::optional<JobOutcome> outcome;
  // The lambda stores what it tests, so the outcome returned is the very one that ended the wait.
  // After a timeout it is still empty, which the callers catch with ASSERT_TRUE.
  WaitFor([&] { return (outcome = worker.Outcome()).has_value(); }, 2s);
  return outcome;
}

TEST(LinkEndToEndTest, BootLoaderAnswersTheQuery) {
  sim::SimProcess adapter(ADAPTER_SIM);
  auto worker = Connect(adapter.PtyPath());
  ASSERT_TRUE(worker->PortOpen());
  EXPECT_EQ(worker->LastOpenStatus(), OpenStatus::ok);
  EXPECT_TRUE(QueryBootVersion(*worker));
  worker->Stop();
  ASSERT_EQ(adapter.Stop(), 0);
  EXPECT_EQ(adapter.Frames(), std::vector<std::string>{"00000000500000"});
}

// Boot mode plays no part in opening the port: the open succeeds and only the query says no.
TEST(LinkEndToEndTest, AdapterOutOfBootModeIsNotInBootMode) {
  sim::SimProcess adapter(ADAPTER_SIM, {"--not-boot"});
  auto worker = Connect(adapter.PtyPath());
  ASSERT_TRUE(worker->PortOpen());
  EXPECT_FALSE(QueryBootVersion(*worker));
  worker->Stop();
}

TEST(LinkEndToEndTest, ReadDeliversTheProtectionWord) {
  sim::SimProcess adapter(ADAPTER_SIM, {"--protection", "12345678"});
  auto worker = Connect(adapter.PtyPath());
  ASSERT_TRUE(worker->PortOpen());
  ASSERT_EQ(worker->StartReadProtection(), StartResult::started);
  // StartReadProtection only sets the job going, so the word is compared after the outcome has
  // shown up.
  const auto outcome = Ended(*worker);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->reply, Reply::good);
  EXPECT_EQ(worker->FProtectionWord, 0x12345678u);
  worker->Stop();
}

TEST(LinkEndToEndTest, WriteIsAcknowledgedAndStored) {
  sim::SimProcess adapter(ADAPTER_SIM);
  auto worker = Connect(adapter.PtyPath());
  ASSERT_TRUE(worker->PortOpen());
  // The rest of the buffer differs from the four settings bytes, so a wrong length or start would
  // show in the frame.
  worker->FDataBuffer.fill(0xFF);
  const std::array<std::uint8_t, 4> settings{0x09, 0x02, 0x07, 0x01};
  std::copy(settings.begin(), settings.end(), worker->FDataBuffer.begin());
  ASSERT_EQ(worker->StartWriteParams(4, 0, WriteTarget::settings), StartResult::started);
  const auto outcome = Ended(*worker);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->reply, Reply::good);
  worker->Stop();
  ASSERT_EQ(adapter.Stop(), 0);
  const auto memory = adapter.Memory();
  EXPECT_TRUE(std::equal(settings.begin(), settings.end(), memory.begin() + kSettingsAddress));
  // Address and command 02400002 follow the first two digits, then the length 0004 and the four
  // data bytes.
  EXPECT_EQ(adapter.Frames(),
            std::vector<std::string>{"00024000020004"
                                     "09020701"
                                     "0D"});
}

TEST(LinkEndToEndTest, StopWhileIdleReleasesThePort) {
  sim::SimProcess adapter(ADAPTER_SIM);
  auto worker = Connect(adapter.PtyPath());
  ASSERT_TRUE(worker->PortOpen());
  worker->Stop();
  EXPECT_TRUE(worker->ThreadEnded());
  EXPECT_EQ(worker->LastOpenStatus(), OpenStatus::released);
  // A port still held would give busy, as the first case of the unopenable ports shows, so a
  // second open proves the release.
  auto next = Connect(adapter.PtyPath());
  EXPECT_TRUE(next->PortOpen());
  next->Stop();
}

// With every request left unanswered, the job can end here only by a timeout or by Stop.
TEST(LinkEndToEndTest, StopWhileAWriteWaitsForItsAcknowledgement) {
  sim::SimProcess adapter(ADAPTER_SIM, {"--silent-every", "1"});
  auto worker = Connect(adapter.PtyPath());
  ASSERT_TRUE(worker->PortOpen());
  ASSERT_EQ(worker->StartWriteParams(10, 0, WriteTarget::service), StartResult::started);
  // Once the simulator has logged the frame, the write has gone out, so Stop arrives during the
  // wait for the reply and not before the sending.
  ASSERT_TRUE(WaitFor([&] { return adapter.Frames().size() == 1; }, 2s));
  const auto begin = std::chrono::steady_clock::now();
  worker->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  // No waiting here: the outcome must be in place by the time Stop returns.
  ASSERT_TRUE(worker->Outcome());
  EXPECT_EQ(worker->Outcome()->reply, Reply::interrupted);
  // The port is free again for the next connection.
  auto next = Connect(adapter.PtyPath());
  EXPECT_TRUE(next->PortOpen());
  next->Stop();
}

TEST(LinkEndToEndTest, PortsThatCannotBeOpenedLeaveTheWorkerLoopingIdle) {
  sim::SimProcess adapter(ADAPTER_SIM);
  // Stays connected through the whole loop, which is what makes the first case busy.
  auto holder = Connect(adapter.PtyPath());
  ASSERT_TRUE(holder->PortOpen());
  struct Case {
    std::string port;
    OpenStatus status;
  };
  for (const Case& c : {Case{adapter.PtyPath(), OpenStatus::busy},
                        Case{"ttyNoSuchAdapter9", OpenStatus::noSuchPort},
                        Case{"/dev/null", OpenStatus::notSerial}}) {
    auto worker = Connect(c.port);
    EXPECT_EQ(worker->LastOpenStatus(), c.status) << c.port;
    // Unlike a lost line, a failed open leaves the thread running, so Stop is still needed to end
    // it.
    EXPECT_FALSE(worker->ThreadEnded()) << c.port;
    worker->Stop();
    EXPECT_EQ(worker->LastOpenStatus(), c.status) << "a failed open keeps its reason";
  }
  holder->Stop();
}

TEST(LinkEndToEndTest, UnpluggedAdapterEndsTheWorkerThread) {
  sim::SimProcess adapter(ADAPTER_SIM, {"--unplug-after-writes", "1"});
  // Atomic, as the callback may run on the worker's thread, and declared before the worker so that
  // it outlives it.
  std::atomic<bool> lost{false};
  Tarm_SER::Setup setup;
  setup.lineLost = [&] { lost = true; };
  Tarm_SER worker(setup);
  worker.FPortName = adapter.PtyPath();
  worker.Resume();
  ASSERT_TRUE(WaitFor([&] { return worker.PortOpen(); }, 2s));
  ASSERT_EQ(worker.StartWriteParams(4, 0, WriteTarget::settings), StartResult::started);
  ASSERT_TRUE(WaitFor([&] { return worker.ThreadEnded(); }, 5s));
  EXPECT_TRUE(lost.load());
  ASSERT_TRUE(worker.Outcome());
  EXPECT_EQ(worker.Outcome()->reply, Reply::lineLost);
  // Stopping a worker whose thread has already ended must return, and must not turn lineLost into
  // interrupted.
  worker.Stop();
  EXPECT_EQ(worker.Outcome()->reply, Reply::lineLost);
}

}  // namespace
}  // namespace devlink
