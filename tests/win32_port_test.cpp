// The Windows line's logic against a fake of the Win32 calls: what each
// system answer becomes, including those Wine cannot produce (a port held
// by another program, no DTR, an unplugged adapter's errors).
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "link/win32_comm.h"
#include "tests/case_name.h"

namespace devlink {
namespace {

using std::chrono::milliseconds;
namespace error = win32_error;

// One value for each fake call that can be refused. It is the key under which a test files an
// error in `errors`; Close has none because it returns nothing.
enum class Call { open, configure, setDtr, purge, waiting, setReadLimit, read, write };

// The system as the port sees it: characters waiting in the driver,
// characters that arrive while a read waits, and an error per call.
class FakeComm final : public Win32Comm {
 public:
  // A call without an entry succeeds. An entry is not used up: it refuses every later call of its
  // kind until the test changes or clears it.
  std::map<Call, std::uint32_t> errors;
  std::string driver;
  // Moves into `driver` at the first Read that finds the driver empty, so it arrives once and the
  // line is quiet afterwards.
  std::string arrivesDuringRead;
  // The default is the largest 32-bit value, so a write takes all it is given.
  std::uint32_t writeTakes = ~0u;  // characters a write takes at most
  std::string openedPath, written;
  // Holds refused limits too, since the value is noted before the answer is looked up.
  std::vector<std::uint32_t> readLimits;
  std::vector<bool> purges;  // true: input
  bool open = false;

  std::uint32_t Open(const std::string& path) override {
    openedPath = path;
    // Only a successful open sets this, and only Close clears it, so a test can tell whether the
    // port gave the line back.
    open = Answer(Call::open) == error::kNone;
    return Answer(Call::open);
  }
  std::uint32_t Configure() override { return Answer(Call::configure); }
  std::uint32_t SetDtr() override { return Answer(Call::setDtr); }
  std::uint32_t Purge(bool input) override {
    purges.push_back(input);
    // The characters go even when the purge is set to be refused; the answer is independent of the
    // effect.
    if (input) driver.clear();
    return Answer(Call::purge);
  }
  std::uint32_t Waiting(std::uint32_t& count) override {
    // The count is filled in even with an error, so the port has to go by the returned code.
    count = static_cast<std::uint32_t>(driver.size());
    return Answer(Call::waiting);
  }
  std::uint32_t SetReadLimit(std::uint32_t totalMs) override {
    readLimits.push_back(totalMs);
    return Answer(Call::setReadLimit);
  }
  std::uint32_t Read(char* buffer, std::uint32_t count, std::uint32_t& got) override {
    // Only an empty driver takes the arrivals; characters already waiting are handed out first.
    if (driver.empty()) driver.swap(arrivesDuringRead);
    // Never more than asked: a Read of 1 with "O.K.\r\n" waiting gives 1 and leaves 5. With
    // nothing waiting it gives 0 and still succeeds, as a read whose limit ran out.
    got = std::min<std::uint32_t>(count, static_cast<std::uint32_t>(driver.size()));
    std::copy_n(driver.begin(), got, buffer);
    driver.erase(0, got);
    return Answer(Call::read);
  }
  std::uint32_t Write(const char* data, std::uint32_t count, std::uint32_t& put) override {
    // A short write is not an error here: 6 characters with `writeTakes` at 3 put 3 and answer
    // success unless an error is set.
    put = std::min(count, writeTakes);
    written.append(data, put);
    return Answer(Call::write);
  }
  void Close() override { open = false; }

 private:
  std::uint32_t Answer(Call call) const {
    const auto found = errors.find(call);
    return found == errors.end() ? error::kNone : found->second;
  }
};

class Win32PortTest : public ::testing::Test {
 protected:
  Win32PortTest() {
    auto comm = std::make_unique<FakeComm>();
    // Taken before the move, after which `comm` no longer points to the fake.
    comm_ = comm.get();
    port_ = MakeWin32Port(std::move(comm));
  }

  // Not owned; usable only while the port keeps the fake alive.
  FakeComm* comm_;
  std::unique_ptr<SerialPort> port_;
};

// One refusal during Open: `call` answers `systemError`, and the port must turn that into
// `status`.
struct OpenCase {
  const char* name;
  Call call;
  std::uint32_t systemError;
  OpenStatus status;
};

class Win32OpenTest : public Win32PortTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(Win32OpenTest, RefusalBecomesItsStatusAndLeavesNothingOpen) {
  comm_->errors[GetParam().call] = GetParam().systemError;
  EXPECT_EQ(port_->Open("COM7"), GetParam().status);
  // In the Configure cases the fake's Open has already succeeded, so this holds only if the port
  // closes the line again after the failed set-up.
  EXPECT_FALSE(comm_->open);
  EXPECT_EQ(port_->InQueue(), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, Win32OpenTest,
    ::testing::Values(OpenCase{"NoFile", Call::open, error::kFileNotFound, OpenStatus::noSuchPort},
                      OpenCase{"NoPath", Call::open, error::kPathNotFound, OpenStatus::noSuchPort},
                      OpenCase{"BadName", Call::open, error::kInvalidName, OpenStatus::noSuchPort},
                      OpenCase{"Unplugged", Call::open, error::kDeviceNotConnected,
                               OpenStatus::noSuchPort},
                      OpenCase{"HeldElsewhere", Call::open, error::kAccessDenied, OpenStatus::busy},
                      OpenCase{"Shared", Call::open, error::kSharingViolation, OpenStatus::busy},
                      OpenCase{"OtherOpenError", Call::open, error::kNotReady, OpenStatus::failed},
                      OpenCase{"FileNotLine", Call::configure, error::kInvalidFunction,
                               OpenStatus::notSerial},
                      OpenCase{"DeviceNotLine", Call::configure, error::kNotSupported,
                               OpenStatus::notSerial},
                      OpenCase{"GoneWhileSetUp", Call::configure, error::kNotReady,
                               OpenStatus::failed}),
    testing_support::CaseName());

TEST_F(Win32PortTest, ComNamesOpenInTheDeviceNamespaceAndPathsAsTheyAre) {
  const std::pair<const char*, const char*> cases[] = {
      {"COM5", "\\\\.\\COM5"},
      {"COM12", "\\\\.\\COM12"},
      {"\\\\.\\COM3", "\\\\.\\COM3"},
      {"\\\\?\\usb#vid_0403", "\\\\?\\usb#vid_0403"},
  };
  for (const auto& [name, path] : cases) {
    ASSERT_EQ(port_->Open(name), OpenStatus::ok) << name;
    EXPECT_EQ(comm_->openedPath, path);
  }
}

TEST_F(Win32PortTest, DtrWithoutModemControlIsUnsupported) {
  const std::pair<std::uint32_t, DtrStatus> cases[] = {
      {error::kNone, DtrStatus::raised},
      {error::kNotSupported, DtrStatus::unsupported},
      {error::kInvalidFunction, DtrStatus::unsupported},
      {error::kNotReady, DtrStatus::failed},
  };
  ASSERT_EQ(port_->Open("COM1"), OpenStatus::ok);
  for (const auto& [systemError, status] : cases) {
    comm_->errors[Call::setDtr] = systemError;
    EXPECT_EQ(port_->RaiseDtr(), status) << systemError;
  }
}

// What the adapter gone does to each use of the line: every refusal after
// the open ends the worker, as the serial error of a read or the lost line
// of a write, so nothing hangs.
TEST_F(Win32PortTest, RefusalsAfterOpenReportTheLineGone) {
  // Access denied means the line is gone here, whereas at the open it means that another program
  // holds the port.
  const std::uint32_t goneErrors[] = {error::kNotReady, error::kBadCommand,
                                      error::kOperationAborted, error::kAccessDenied,
                                      error::kDeviceNotConnected};
  // A use of the port paired with the system call that refuses beneath it; the two differ, as when
  // Read fails on the count of waiting characters.
  struct Use {
    const char* name;
    Call call;
    std::function<void(SerialPort&)> run;
  };
  char buffer[8];
  // The last wait takes 7 ms, not 10, so its limit differs from that of the rows before it: an
  // unchanged limit is not set again, and the refusal would never be met.
  const Use uses[] = {
      {"InQueue", Call::waiting, [](SerialPort& p) { p.InQueue(); }},
      {"Read", Call::waiting, [&](SerialPort& p) { p.Read(buffer, 8); }},
      {"WaitInput", Call::read, [](SerialPort& p) { p.WaitInput(milliseconds{10}); }},
      {"WaitInput", Call::waiting, [](SerialPort& p) { p.WaitInput(milliseconds{10}); }},
      {"WaitInput", Call::setReadLimit, [](SerialPort& p) { p.WaitInput(milliseconds{7}); }},
  };
  for (const std::uint32_t systemError : goneErrors) {
    for (const Use& use : uses) {
      // Drops the refusal of the previous round before opening, so each use starts on a working
      // line and meets just its own error.
      comm_->errors.clear();
      ASSERT_EQ(port_->Open("COM1"), OpenStatus::ok);
      comm_->errors[use.call] = systemError;
      EXPECT_THROW(use.run(*port_), SerialError) << use.name << " on error " << systemError;
    }
    // Replaces the whole map, so the refused read limit is gone too. A write tells of the lost
    // line by its result, where the uses above throw.
    comm_->errors = {{Call::write, systemError}};
    EXPECT_EQ(port_->Write("x\r", 2), WriteResult::lineLost) << "write on error " << systemError;
  }
}

TEST_F(Win32PortTest, RefusedPurgesAreLeftToTheNextReadOrWrite) {
  ASSERT_EQ(port_->Open("COM1"), OpenStatus::ok);
  comm_->errors[Call::purge] = error::kNotReady;
  EXPECT_NO_THROW(port_->PurgeOutput());
  EXPECT_NO_THROW(port_->PurgeInput());
  // Both purges reached the system despite the refusals, output (false) first and then input
  // (true).
  EXPECT_EQ(comm_->purges, (std::vector<bool>{false, true}));
}

TEST_F(Win32PortTest, PurgeInputDropsWhatTheQueueHolds) {
  ASSERT_EQ(port_->Open("COM1"), OpenStatus::ok);
  comm_->driver = "O.K.\r\n";
  ASSERT_EQ(port_->InQueue(), 6);
  port_->PurgeInput();
  EXPECT_EQ(port_->InQueue(), 0);
}

TEST_F(Win32PortTest, WaitWakesOnTheFirstCharacterAndTakesTheBurst) {
  ASSERT_EQ(port_->Open("COM1"), OpenStatus::ok);
  // Nothing is in the driver yet, so the wait can only succeed by a read that the characters
  // arrive in.
  comm_->arrivesDuringRead = "O.K.\r\n";
  EXPECT_TRUE(port_->WaitInput(milliseconds{10}));
  EXPECT_EQ(comm_->readLimits, (std::vector<std::uint32_t>{10}));
  char reply[16];
  // All 6 characters, in order: any that the wait itself took from the driver must be handed out
  // by Read first.
  ASSERT_EQ(port_->Read(reply, sizeof reply), 6);
  EXPECT_EQ(std::string(reply, 6), "O.K.\r\n");

  // The same limit is not set again; a quiet line ends the wait false.
  EXPECT_FALSE(port_->WaitInput(milliseconds{10}));
  EXPECT_EQ(comm_->readLimits.size(), 1u);
}

TEST_F(Win32PortTest, WaitOfNoTimeNeverReadsWithoutALimit) {
  // A read limit of 0 means "wait for ever" to the system.
  ASSERT_EQ(port_->Open("COM1"), OpenStatus::ok);
  // Bait: any read would move this into the driver, so finding it still here at the end proves
  // that none was made.
  comm_->arrivesDuringRead = "x";
  EXPECT_FALSE(port_->WaitInput(milliseconds{0}));
  EXPECT_TRUE(comm_->readLimits.empty());
  EXPECT_EQ(comm_->arrivesDuringRead, "x");
}

TEST_F(Win32PortTest, ShortWriteIsATimeoutAndAClosedPortRefusesEverything) {
  ASSERT_EQ(port_->Open("COM1"), OpenStatus::ok);
  comm_->writeTakes = 3;
  // The system reports success but took 3 of 6 characters, and the port must notice from the count
  // alone.
  EXPECT_EQ(port_->Write("abcdef", 6), WriteResult::timedOut);
  comm_->writeTakes = ~0u;
  EXPECT_EQ(port_->Write("abcdef", 6), WriteResult::written);

  // Never opened, and its fake refuses nothing, so each result below comes from the port's own
  // knowledge that it is closed. The wait returns false here and does not throw.
  auto closed = MakeWin32Port(std::make_unique<FakeComm>());
  char buffer[4];
  EXPECT_EQ(closed->InQueue(), -1);
  EXPECT_EQ(closed->Read(buffer, 4), -1);
  EXPECT_EQ(closed->Write("a", 1), WriteResult::lineLost);
  EXPECT_FALSE(closed->WaitInput(milliseconds{10}));
  EXPECT_EQ(closed->RaiseDtr(), DtrStatus::failed);
}

}  // namespace
}  // namespace devlink
