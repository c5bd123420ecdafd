/*
 * Runs the termios serial port against a real pseudo-terminal: the test writes and reads on the
 * master as the adapter would, while the port under test opens the slave by its path. Through its
 * own descriptor of the slave the fixture sees the terminal's settings, its exclusive flag and
 * characters the port has not fetched yet. Further cases cover opens that fail, two threads on one
 * port, and a line that vanishes once the master is closed. The last two tests need no terminal
 * and check how names become paths and how statuses become texts.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "link/serial_port.h"
#include "tests/case_name.h"

namespace devlink {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing_support::PrintTo;

// Generous bound for characters to cross the pseudo-terminal; a passing test
// never waits for it.
constexpr milliseconds kArrival{5000};

// A pseudo-terminal pair; like the simulator, the test keeps a descriptor of
// the slave open besides the one the port under test opens.
class TermiosPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The slave can be opened only after grantpt and unlockpt, so the order of these steps is
    // fixed. O_NOCTTY keeps the terminal from becoming the controlling terminal of the test
    // process.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    char name[128];
    ASSERT_EQ(::ptsname_r(master_, name, sizeof name), 0);
    slavePath_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave_, 0);
  }
  void TearDown() override {
    // A test that closes the master itself sets it to -1, so that a descriptor number already
    // given back is not closed a second time.
    if (master_ >= 0) ::close(master_);
    ::close(slave_);
  }

  std::unique_ptr<SerialPort> OpenPort() {
    auto port = MakeTermiosPort();
    // An ASSERT cannot stand in a function that returns a value, so a failed open is recorded here
    // and the test goes on.
    EXPECT_EQ(port->Open(slavePath_), OpenStatus::ok);
    return port;
  }

  void SendFromAdapter(const std::string& text) {
    // A short write fails too. The ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Waits until the port counts `count` characters, or the arrival bound.
  static void AwaitQueue(SerialPort& port, int count) {
    // The bound holds for each wait, not for the whole loop: an arrival short of `count` starts a
    // new wait. A wait that times out ends the loop, and the assertion then decides.
    while (port.InQueue() < count && port.WaitInput(kArrival)) {
    }
    ASSERT_EQ(port.InQueue(), count);
  }

  // Waits until characters sent reach the driver, seen through the test's
  // own descriptor, so the port has not taken them yet.
  void AwaitDriver() {
    // poll only looks and takes nothing, so the characters stay in the slave's input. It returns
    // at the first character, whatever number was sent.
    pollfd entry{slave_, POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, kArrival.count()), 1);
  }

  std::string ReceiveAtAdapter(std::size_t count) {
    std::string received;
    char chunk[256];
    pollfd entry{master_, POLLIN, 0};
    // Stops at `count` characters, at a timeout or at a failed read, and returns what came, so a
    // shortfall shows in the caller's comparison. One read may bring more than `count`; the
    // surplus is kept and shows there too.
    while (received.size() < count && ::poll(&entry, 1, kArrival.count()) == 1) {
      const ssize_t n = ::read(master_, chunk, sizeof chunk);
      if (n <= 0) break;
      received.append(chunk, static_cast<std::size_t>(n));
    }
    return received;
  }

  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
};

TEST_F(TermiosPortTest, OpensARawLineAt115200WithoutFlowControl) {
  auto port = OpenPort();
  // A pseudo-terminal has no modem lines, which must be told apart from the `failed` that a closed
  // port answers.
  EXPECT_EQ(port->RaiseDtr(), DtrStatus::unsupported);

  // The settings belong to the terminal and not to one descriptor, so the test's own descriptor
  // shows what the port has set.
  termios tio{};
  ASSERT_EQ(::tcgetattr(slave_, &tio), 0);
  EXPECT_EQ(::cfgetispeed(&tio), B115200);
  EXPECT_EQ(::cfgetospeed(&tio), B115200);
  // The mask also holds bits that the expected value leaves out: parity, the second stop bit and
  // RTS/CTS must be clear.
  EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CLOCAL | CREAD),
            static_cast<tcflag_t>(CS8 | CLOCAL | CREAD));
  // IXON would swallow \x11 and \x13, ICRNL would turn \r into \n, and ISTRIP would cut the eighth
  // bit.
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  // ICANON would hold characters back until a line ends, ECHO would send them back to the adapter,
  // and ISIG would turn \x03 into a signal.
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
  // With both at 0 a read returns at once with what is there, even nothing, so waiting is left to
  // WaitInput.
  EXPECT_EQ(tio.c_cc[VMIN], 0);
  EXPECT_EQ(tio.c_cc[VTIME], 0);
}

// Each case names where the port box points; the port is then unusable.
struct OpenFailure {
  const char* name;
  // A function and not a string, because the cases are built before SetUp has made the scratch
  // folder.
  std::function<std::string(const fs::path& scratch)> path;
  OpenStatus status;
};

class TermiosPortOpenFailure : public ::testing::TestWithParam<OpenFailure> {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "port-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable string, which afterwards holds
    // the folder's real name.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
    std::ofstream(scratch_ / "file") << "not a tty";
    fs::create_directory(scratch_ / "dir");
  }
  void TearDown() override { fs::remove_all(scratch_); }
  fs::path scratch_;
};

TEST_P(TermiosPortOpenFailure, IsReportedAndLeavesThePortClosed) {
  auto port = MakeTermiosPort();
  EXPECT_EQ(port->Open(GetParam().path(scratch_)), GetParam().status);

  // On a port that never opened, the calls answer with a value and do not throw, unlike those on
  // an open line that goes away. The purges only have to return.
  char buffer[8];
  EXPECT_EQ(port->InQueue(), -1);
  EXPECT_EQ(port->Read(buffer, sizeof buffer), -1);
  EXPECT_EQ(port->Write("x", 1), WriteResult::lineLost);
  EXPECT_FALSE(port->WaitInput(milliseconds{20}));
  EXPECT_EQ(port->RaiseDtr(), DtrStatus::failed);
  port->PurgeInput();
  port->PurgeOutput();
}

// underAFile uses a regular file as if it were a folder; the system refuses that with another
// error than a missing name, yet both must come out as noSuchPort. The notSerial paths do exist
// but are no terminals, /dev/null being even a character device.
INSTANTIATE_TEST_SUITE_P(
    TermiosPort, TermiosPortOpenFailure,
    ::testing::Values(
        OpenFailure{"absentPath", [](const fs::path& s) { return (s / "absent").string(); },
                    OpenStatus::noSuchPort},
        OpenFailure{"absentName", [](const fs::path&) { return "ttyNoSuchPort7"; },
                    OpenStatus::noSuchPort},
        OpenFailure{"underAFile", [](const fs::path& s) { return (s / "file" / "x").string(); },
                    OpenStatus::noSuchPort},
        OpenFailure{"regularFile", [](const fs::path& s) { return (s / "file").string(); },
                    OpenStatus::notSerial},
        OpenFailure{"directory", [](const fs::path& s) { return (s / "dir").string(); },
                    OpenStatus::notSerial},
        OpenFailure{"devNull", [](const fs::path&) { return "/dev/null"; },
                    OpenStatus::notSerial}),
    testing_support::CaseName());

TEST_F(TermiosPortTest, IsExclusiveUntilReleased) {
  auto first = OpenPort();
  int exclusive = 0;
  // The flag bars later opens and not descriptors already open, so the fixture's earlier one can
  // still ask for it.
  ASSERT_EQ(::ioctl(slave_, TIOCGEXCL, &exclusive), 0);
  EXPECT_NE(exclusive, 0);
  EXPECT_EQ(MakeTermiosPort()->Open(slavePath_), OpenStatus::busy);

  // The fixture's descriptor keeps the terminal alive, so the flag would outlast a mere close; the
  // port has to clear it when it goes.
  first.reset();
  ASSERT_EQ(::ioctl(slave_, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
  auto next = MakeTermiosPort();
  EXPECT_EQ(next->Open(slavePath_), OpenStatus::ok);
}

TEST_F(TermiosPortTest, ABusyOpenLeavesTheHolderExclusive) {
  auto holder = OpenPort();
  // The refused port is a temporary that is destroyed within this line. Neither its failed open
  // nor its destructor may clear the holder's flag.
  ASSERT_EQ(MakeTermiosPort()->Open(slavePath_), OpenStatus::busy);
  int exclusive = 0;
  ASSERT_EQ(::ioctl(slave_, TIOCGEXCL, &exclusive), 0);
  EXPECT_NE(exclusive, 0);
}

TEST_F(TermiosPortTest, ReadsWhatArrivedUnchangedAndNeverMoreThanAsked) {
  auto port = OpenPort();
  EXPECT_EQ(port->InQueue(), 0);
  // Ten characters, the last four of which a line that is not raw could act on or alter.
  const std::string sent = "O.K.\r\n\x11\x13\x03\xff";
  SendFromAdapter(sent);
  AwaitQueue(*port, static_cast<int>(sent.size()));

  // The '#' filling shows that Read stores nothing past the 4 characters asked for. The next call
  // asks for 16 and gets the 6 that are left.
  std::string buffer(16, '#');
  EXPECT_EQ(port->Read(buffer.data(), 4), 4);
  EXPECT_EQ(buffer, "O.K.############");
  EXPECT_EQ(port->InQueue(), static_cast<int>(sent.size()) - 4);
  EXPECT_EQ(port->Read(buffer.data(), 16), static_cast<int>(sent.size()) - 4);
  EXPECT_EQ(buffer.substr(0, sent.size() - 4), sent.substr(4));
  EXPECT_EQ(port->Read(buffer.data(), 16), 0);
  EXPECT_EQ(port->InQueue(), 0);
}

TEST_F(TermiosPortTest, PurgeInputDropsQueuedAndDriverHeldCharacters) {
  auto port = OpenPort();
  SendFromAdapter("queued");
  AwaitQueue(*port, 6);
  // The port has counted the first six; these four are awaited without calling it, so the purge
  // meets characters in both places.
  SendFromAdapter("held");
  AwaitDriver();

  port->PurgeInput();
  char buffer[16];
  EXPECT_EQ(port->Read(buffer, sizeof buffer), 0);
  EXPECT_EQ(port->InQueue(), 0);
}

TEST_F(TermiosPortTest, WaitInputWakesForCharactersThatArriveDuringTheWait) {
  auto port = OpenPort();
  std::atomic<bool> woke{false};
  // A single character could arrive before the wait begins and would then be ignored, hence one
  // every 5 ms.
  std::thread adapter([&] {
    // Keeps sending until the wait ends, however the threads are scheduled.
    while (!woke.load() && ::write(master_, "x", 1) == 1) {
      std::this_thread::sleep_for(milliseconds{5});
    }
  });
  const bool arrived = port->WaitInput(kArrival);
  woke.store(true);
  adapter.join();
  EXPECT_TRUE(arrived);
}

TEST_F(TermiosPortTest, WaitInputIgnoresCharactersAlreadyWaiting) {
  auto port = OpenPort();
  EXPECT_FALSE(port->WaitInput(milliseconds{20}));
  SendFromAdapter("old");
  AwaitDriver();
  // The first wait timed out on a silent line; this one must do so with 3 characters waiting.
  // Ignored does not mean dropped, as the count afterwards shows.
  EXPECT_FALSE(port->WaitInput(milliseconds{20}));
  EXPECT_EQ(port->InQueue(), 3);
}

TEST_F(TermiosPortTest, WriteReachesTheAdapterUnchanged) {
  auto port = OpenPort();
  // With output processing on, the \n could reach the adapter as \r\n.
  const std::string frame = "00000000500000\r\n\x11\x13";
  EXPECT_EQ(port->Write(frame.data(), static_cast<int>(frame.size())), WriteResult::written);
  EXPECT_EQ(ReceiveAtAdapter(frame.size()), frame);
}

// The window reads while the worker waits: no character is lost or doubled.
TEST_F(TermiosPortTest, TwoThreadsShareTheInputWithoutLoss) {
  auto port = OpenPort();
  std::string sent;
  for (int i = 0; i < 2000; ++i) sent.push_back(static_cast<char>('A' + i % 26));
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    // The waiter never reads. Its waits and counts run beside the reads below and must not take
    // characters away from them.
    while (!done.load()) {
      port->WaitInput(milliseconds{2});
      port->InQueue();
    }
  });
  std::thread adapter([&] {
    for (std::size_t at = 0; at < sent.size(); at += 100) SendFromAdapter(sent.substr(at, 100));
  });
  std::string received;
  char chunk[64];
  // One deadline for the whole transfer; without it a lost character would keep the loop running
  // for ever.
  const auto giveUp = std::chrono::steady_clock::now() + kArrival;
  while (received.size() < sent.size() && std::chrono::steady_clock::now() < giveUp) {
    const int n = port->Read(chunk, sizeof chunk);
    // Characters may come between the empty read and this wait, which then ignores them. The short
    // wait lets the next read fetch them soon.
    if (n == 0) port->WaitInput(milliseconds{10});
    received.append(chunk, static_cast<std::size_t>(n));
  }
  done.store(true);
  adapter.join();
  waiter.join();
  EXPECT_EQ(received, sent);
}

// Reads throw, a write says so: either way the worker learns of it at once.
TEST_F(TermiosPortTest, EveryAccessReportsTheLineGone) {
  auto port = OpenPort();
  ::close(master_);
  master_ = -1;

  char buffer[8];
  // A line that is gone must not pass for a quiet one, on which these calls answer 0 or false.
  const std::pair<const char*, std::function<void()>> accesses[] = {
      {"Read", [&] { port->Read(buffer, sizeof buffer); }},
      {"InQueue", [&] { port->InQueue(); }},
      {"WaitInput", [&] { port->WaitInput(kArrival); }},
  };
  for (const auto& [name, access] : accesses) {
    EXPECT_THROW(access(), SerialError) << name;
  }
  EXPECT_EQ(port->Write("x", 1), WriteResult::lineLost);
}

// Only a name without a slash is put under /dev; a relative path with folders stays as it is.
TEST(TermiosPortNames, PortPathPutsBareNamesUnderDev) {
  EXPECT_EQ(PortPath("ttyUSB0"), "/dev/ttyUSB0");
  EXPECT_EQ(PortPath("/dev/pts/3"), "/dev/pts/3");
  EXPECT_EQ(PortPath("serial/by-id/usb-x"), "serial/by-id/usb-x");
}

// The set drops duplicates, so six texts remain only if no two statuses share one. A new status
// must be added to the list and to the count, or it goes unchecked.
TEST(TermiosPortNames, EveryOpenStatusHasItsOwnText) {
  std::set<std::string> texts;
  for (OpenStatus status : {OpenStatus::ok, OpenStatus::noSuchPort, OpenStatus::notSerial,
                            OpenStatus::busy, OpenStatus::accessDenied, OpenStatus::failed}) {
    texts.insert(Describe(status));
  }
  EXPECT_EQ(texts.size(), 6u);
}

}  // namespace
}  // namespace devlink
