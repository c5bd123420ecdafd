// The port checks against made situations: a fake /proc (processes, their
// open files, the lock table), a fake /sys and udev's folders, and users
// other than the one running the test (which may be root).
#include "host/port_doctor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>

#include "tests/fake_sysfs.h"
#include "tests/test_files.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeSysfs;
using testing_support::TempDir;

// A pseudo-terminal's slave: a real serial port (a character device) that
// this test owns.
class Pty {
 public:
  // O_NOCTTY keeps the terminal from becoming the test process's controlling one. The slave can be
  // opened only after grantpt and unlockpt.
  Pty() : master_(::posix_openpt(O_RDWR | O_NOCTTY)) {
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    // ptsname returns a static buffer that a later call may overwrite, hence the copy.
    path_ = ::ptsname(master_);
  }
  // Closing the master takes the slave away, so the path is good only while this object lives.
  ~Pty() { ::close(master_); }
  const std::string& Path() const { return path_; }
  // Asks the system anew at every call, so a chmod made in between shows in the result.
  struct stat Node() const {
    struct stat node {};
    ::stat(path_.c_str(), &node);
    return node;
  }

 private:
  int master_;
  std::string path_;
};

// A copy: the findings are often a temporary.
Finding Find(const std::vector<Finding>& findings, Check check) {
  for (const Finding& finding : findings) {
    if (finding.check == check) return finding;
  }
  // Marks the test failed but does not stop it; the finding returned below, without a problem or
  // text, lets the caller carry on.
  ADD_FAILURE() << "no finding of " << CheckName(check);
  return {check, false, {}, {}};
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A system of made folders: nothing runs, nothing is installed.
class PortDoctorTest : public ::testing::Test {
 protected:
  PortDoctorTest() {
    roots_.proc = dir_.Path() / "proc";
    roots_.sysClassTty = sysfs_.ClassTty();
    // Named but not created here: the udev data folder and the brltty program are absent until a
    // test makes them, which stands for a system without them.
    roots_.udevData = dir_.Path() / "udev-data";
    roots_.udevRules = {dir_.Path() / "rules"};
    roots_.brlttyPrograms = {dir_.Path() / "bin" / "brltty"};
    fs::create_directories(roots_.proc);
    fs::create_directories(dir_.Path() / "rules");
  }

  // A process in the fake /proc, with `port` open when given.
  void AddProcess(int pid, const std::string& name, const std::string& port = {}) {
    const fs::path process = roots_.proc / std::to_string(pid);
    fs::create_directories(process / "fd");
    std::ofstream(process / "comm") << name << "\n";
    // As in the real /proc, an open file is a link in fd, named by its descriptor, that points to
    // the file's path.
    if (!port.empty()) fs::create_symlink(port, process / "fd" / "3");
  }
  // Writes a line in the form of /proc/locks, where a file is known by the filesystem it lies on
  // and its inode. That is st_dev, not st_rdev, with major and minor in hex and the inode in
  // decimal: device 0:24, inode 5 gives 0:18:5. Appending lets several locks stand together.
  void AddLock(int pid, const struct stat& node) {
    std::ofstream(roots_.proc / "locks", std::ios::app)
        << "1: FLOCK  ADVISORY  WRITE " << pid << " " << std::hex << ::major(node.st_dev) << ":"
        << ::minor(node.st_dev) << ":" << std::dec << node.st_ino << " 0 EOF\n";
  }
  // The pseudo-terminal as a USB serial port of `vendor`:`product` in /sys.
  void MakeUsb(const std::string& vendor, const std::string& product) {
    // The entry in /sys has to bear the last part of the port's path: for /dev/pts/7 that is "7".
    sysfs_.AddUsbPort(fs::path(pty_.Path()).filename().string(), 1, vendor, product, "A1");
  }

  // Runs all over again from the folders as they are now, so a test can change one thing between
  // two calls and compare the findings.
  std::vector<Finding> Diagnose(const UserIdentity& user) {
    return DiagnosePort(pty_.Path(), roots_, user);
  }
  std::vector<Finding> Diagnose() { return Diagnose(Owner()); }
  // Has no groups in force, so access has to come from owning the port.
  UserIdentity Owner() const {
    return {static_cast<unsigned>(pty_.Node().st_uid), 0, {}, "owner"};
  }

  TempDir dir_;
  FakeSysfs sysfs_;
  SystemRoots roots_;
  Pty pty_;
};

TEST_F(PortDoctorTest, AMissingPortOrOneThatIsNoDeviceEndsTheChecks) {
  // Exists but is a regular file, not a character device, so it must be turned down like the
  // missing path.
  const fs::path file = dir_.Write("not-a-port", {1, 2, 3});
  for (const std::string& port : {(dir_.Path() / "missing").string(), file.string()}) {
    const auto findings = DiagnosePort(port, roots_, Owner());
    ASSERT_EQ(findings.size(), 1u) << port;
    EXPECT_EQ(findings[0].check, Check::port);
    EXPECT_TRUE(findings[0].problem);
    EXPECT_TRUE(Contains(findings[0].text, port));
    EXPECT_TRUE(Contains(findings[0].fix, "sw40913-cli ports"));
  }
}

TEST_F(PortDoctorTest, NothingInTheWayIsNoProblem) {
  const auto findings = Diagnose();
  for (const Finding& finding : findings) {
    EXPECT_FALSE(finding.problem) << CheckName(finding.check) << ": " << finding.text;
  }
  EXPECT_EQ(Find(findings, Check::modemManager).text, "ModemManager does not run");
  EXPECT_EQ(Find(findings, Check::brltty).text, "brltty is not installed");
  EXPECT_TRUE(Contains(Find(findings, Check::usb).text, "no USB device"));
}

// Who may open the port: decided from its owner, group and mode for a user
// that is not the one running the test, so it holds when that one is root.
TEST_F(PortDoctorTest, AUserWithoutTheGroupIsToldTheGroupAndTheCommand) {
  // Fixes the mode whatever the system gives a new pseudo-terminal: with nothing for others, a
  // stranger depends on the group alone.
  ASSERT_EQ(::chmod(pty_.Path().c_str(), 0660), 0);
  const struct stat node = pty_.Node();
  const unsigned stranger = node.st_uid + 4242;
  const unsigned group = static_cast<unsigned>(node.st_gid);
  struct Case {
    const char* name;
    UserIdentity user;
    bool problem;
    const char* fix;
  };
  // With a port of group 5, the user "in the group" has 5 in force, "not in the group" has 6 both
  // as own and in force, and "added after login" has 5 as own but just 6 in force.
  for (const Case& c : {
           Case{"root", {0, 0, {}, "root"}, false, ""},
           Case{"owner", {static_cast<unsigned>(node.st_uid), 1, {}, "owner"}, false, ""},
           Case{"in the group", {stranger, 1, {group}, "op"}, false, ""},
           Case{"not in the group", {stranger, group + 1, {group + 1}, "op"}, true,
                "sudo usermod -aG "},
           // In the group since this login began: the group is the user's own
           // but not among the groups in force.
           Case{"added after login", {stranger, group, {group + 1}, "op"}, true, "log in again"},
       }) {
    const Finding access = Find(Diagnose(c.user), Check::access);
    EXPECT_EQ(access.problem, c.problem) << c.name << ": " << access.text;
    EXPECT_TRUE(Contains(access.fix, c.fix)) << c.name << ": " << access.fix;
    if (c.problem) {
      EXPECT_TRUE(Contains(access.text, c.user.name + " may not open " + pty_.Path()));
      // Holds for both problem cases, since a running login keeps its old groups even after
      // usermod.
      EXPECT_TRUE(Contains(access.fix, "log in again"));
    }
  }
  const Finding access = Find(Diagnose({stranger, group + 1, {group + 1}, "op"}), Check::access);
  EXPECT_TRUE(Contains(access.text, "mode 0660"));
}

TEST_F(PortDoctorTest, AProcessThatLocksThePortIsNamedWithItsId) {
  // A process without the port open, beside the one that has it.
  AddProcess(100, "bash");
  AddProcess(321, "minicom", pty_.Path());
  const Finding open = Find(Diagnose(), Check::holder);
  EXPECT_FALSE(open.problem) << "open without a lock does not keep us out";
  EXPECT_TRUE(Contains(open.text, "minicom (process 321)")) << open.text;

  // The lock names the same process and the port's node; this alone turns the finding into a
  // problem.
  AddLock(321, pty_.Node());
  const Finding held = Find(Diagnose(), Check::holder);
  EXPECT_TRUE(held.problem);
  EXPECT_EQ(held.text, pty_.Path() + " is held by minicom (process 321)");
}

TEST_F(PortDoctorTest, ModemManagerIsAProblemForAUsbPortNotToldToIgnoreIt) {
  AddProcess(77, "ModemManager");
  const Finding pty = Find(Diagnose(), Check::modemManager);
  EXPECT_FALSE(pty.problem) << "it does not probe a pseudo-terminal";

  // The process stays the same; what changes is that the port now has a USB device behind it.
  MakeUsb("0403", "6001");
  const Finding probes = Find(Diagnose(), Check::modemManager);
  EXPECT_TRUE(probes.problem);
  EXPECT_TRUE(Contains(probes.text, "USB 0403:6001"));
  EXPECT_TRUE(Contains(probes.fix, "systemctl stop ModemManager"));

  const struct stat node = pty_.Node();
  fs::create_directories(roots_.udevData);
  // udev names a character device's record "c", major, colon, minor, in decimal. These are the
  // numbers of the device itself (st_rdev), unlike those in the lock table.
  std::ofstream(roots_.udevData / ("c" + std::to_string(::major(node.st_rdev)) + ":" +
                                   std::to_string(::minor(node.st_rdev))))
      << "E:ID_VENDOR_ID=0403\nE:ID_MM_DEVICE_IGNORE=1\n";
  EXPECT_FALSE(Find(Diagnose(), Check::modemManager).problem);
}

TEST_F(PortDoctorTest, BrlttyIsAProblemWhenItClaimsThisVendorAndProduct) {
  MakeUsb("1a86", "7523");
  const Finding usb = Find(Diagnose(), Check::usb);
  // The driver's name comes from the fake USB port, as this test binds none itself.
  EXPECT_EQ(usb.text, "USB 1a86:7523, kernel driver ftdi_sio");

  // An empty file is enough to count as installed. Without it the next check would find no problem
  // whatever the rules say.
  FakeSysfs::WriteFile(dir_.Path() / "bin" / "brltty", "");
  // Neither line claims 1a86:7523: the first has the right numbers behind a comment sign, the
  // second is in force but for another device. PRODUCT drops leading zeros, so vendor 0403 reads
  // 403 there.
  FakeSysfs::WriteFile(dir_.Path() / "rules" / "85-brltty.rules",
                       "# ENV{PRODUCT}==\"1a86/7523/*\" commented out\n"
                       "ENV{PRODUCT}==\"403/6001/*\", GOTO=\"brltty_usb_run\"\n");
  EXPECT_FALSE(Find(Diagnose(), Check::brltty).problem) << "a comment claims nothing";

  // Two ways for a rule to name the device: one PRODUCT match, or vendor and product apart. The
  // upper-case 1A86 must match the 1a86 of /sys.
  for (const char* line : {"ENV{PRODUCT}==\"1a86/7523/*\", ENV{BRLTTY_BRAILLE_DRIVER}=\"bm\"",
                           "ATTRS{idVendor}==\"1A86\", ATTRS{idProduct}==\"7523\", RUN+=\"x\""}) {
    FakeSysfs::WriteFile(dir_.Path() / "rules" / "85-brltty.rules", std::string(line) + "\n");
    const Finding claimed = Find(Diagnose(), Check::brltty);
    EXPECT_TRUE(claimed.problem) << line;
    EXPECT_TRUE(Contains(claimed.text, "85-brltty.rules line 1")) << claimed.text;
    EXPECT_TRUE(Contains(claimed.fix, "apt remove brltty"));
  }
  // The last rule of the loop still claims the device; just the program is gone.
  fs::remove(dir_.Path() / "bin" / "brltty");
  EXPECT_FALSE(Find(Diagnose(), Check::brltty).problem) << "rules left behind do not run";
}

}  // namespace
}  // namespace host
