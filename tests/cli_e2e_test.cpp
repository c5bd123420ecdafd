// sw40913-cli as a process against adapter-sim over pseudo-terminals: its
// output, its exit codes and what it leaves in the adapter's memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "link/arm_usb.h"
#include "link/frames.h"
#include "tests/case_name.h"
#include "tests/cli_process.h"
#include "tests/json_reader.h"
#include "tests/sim_process.h"
#include "tests/test_files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::CliRun;
using testing_support::JsonValue;
using testing_support::ParseJson;
using testing_support::RunCli;
using testing_support::Pattern;
using testing_support::TempDir;
using testing_support::PrintTo;

// Plain substring search, case-sensitive and without patterns, so dots, slashes and brackets in
// ports and paths match as they stand.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The image area of a stopped simulator, as long as `image`.
std::vector<std::uint8_t> ImageArea(const sim::SimProcess& sim, std::size_t size) {
  // Copies the adapter's memory once; both iterators below have to come from this one vector.
  const std::vector<std::uint8_t> memory = sim.Memory();
  // Memory too short to hold the image gives an empty result instead of iterators past the end, so
  // the caller's comparison with a non-empty image fails as an ordinary expectation.
  if (memory.size() < devlink::kImageStart + size) return {};
  return {memory.begin() + devlink::kImageStart, memory.begin() + devlink::kImageStart + size};
}

// Like ImageArea, but from a given address. Callers stop the simulator first and then compare the
// result with the expected bytes; a range past the end of the memory comes back empty.
std::vector<std::uint8_t> Bytes(const sim::SimProcess& sim, std::uint32_t address,
                                std::size_t count) {
  const std::vector<std::uint8_t> memory = sim.Memory();
  if (memory.size() < address + count) return {};
  return {memory.begin() + address, memory.begin() + address + count};
}

// Each case gets a folder with a `master` folder for the image, and the
// program's arguments may name the simulator's port as "{port}".
class CliTest : public ::testing::Test {
 protected:
  // The folder must exist before a test body runs: WriteImage writes into it and ReadBackFiles
  // iterates over it, which throws for a missing folder. `dir_` is already constructed here
  // although it is declared last, because members are initialized before the constructor's body.
  CliTest() { fs::create_directories(MasterFolder()); }

  fs::path MasterFolder() const { return dir_.Path() / "master"; }
  // Only names the file. It exists once a test has called WriteImage or written it directly; the
  // cases of a missing image pass this path without doing either.
  fs::path ImagePath() const { return MasterFolder() / "Sim40913.sim"; }

  // Returns the bytes it wrote, so that a test can compare them with ImageArea after the update.
  std::vector<std::uint8_t> WriteImage(std::size_t size) {
    const std::vector<std::uint8_t> image = Pattern(size);
    dir_.Write("master/Sim40913.sim", image);
    return image;
  }

  // Looks only at the top level of the master folder, for the exact extension ".b79". Tests use it
  // to show that no such file stays behind, and CancelTest also to show that one existed when the
  // signal was sent.
  std::vector<fs::path> ReadBackFiles() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(MasterFolder())) {
      if (entry.path().extension() == ".b79") found.push_back(entry.path());
    }
    return found;
  }

  // Takes the arguments by value, so the words of a shared test parameter stay unchanged. The port
  // is known only once the simulator runs, which is why the tables carry a placeholder.
  static std::vector<std::string> WithPort(std::vector<std::string> arguments,
                                           const std::string& port) {
    for (std::string& word : arguments) {
      // Only a whole word is replaced, and at each place it occurs: "--port {port} --port {port}"
      // gets the same port twice.
      if (word == "{port}") word = port;
    }
    return arguments;
  }

  // GoogleTest builds a new fixture for each test, so no image or read-back file carries over from
  // one case to the next.
  TempDir dir_;
};

// ---- Without an adapter ----

TEST(CliProgramTest, HelpListsTheCommandsAndTheExitCodes) {
  const CliRun run = RunCli({"--help"});
  EXPECT_EQ(run.code, 0);
  for (const char* part : {"ports", "doctor", "boot-check", "settings", "protection", "mac",
                           "write-all", "update", "station", "--trace", "--json", "Exit codes",
                           "130", "11", "12"}) {
    EXPECT_TRUE(Contains(run.out, part)) << part;
  }
}

// A key pair made once: its public line on standard output, in FILE.pub
// and from key show alike; the private key in no output, never
// overwritten, and refused once others may read it.
TEST(CliProgramTest, KeyNewAndShow) {
  const TempDir dir;
  // The run below gives no --name, so the name at the end of the public line is expected to be
  // this file name without its extension.
  const std::string key = (dir.Path() / "jonas.key").string();
  const CliRun made = RunCli({"key", "new", "--out", key});
  ASSERT_EQ(made.code, 0) << made.err;
  // 43 Base64 characters and one "=" encode 32 bytes: 44 / 4 * 3 = 33, less one for the padding.
  // regex_match must cover the whole output, so an extra line fails too.
  EXPECT_TRUE(std::regex_match(made.out, std::regex("ed25519 [A-Za-z0-9+/]{43}= jonas\n")))
      << made.out;
  std::ifstream pub(key + ".pub");
  const std::string published{std::istreambuf_iterator<char>(pub), {}};
  EXPECT_EQ(published, made.out);
  std::ifstream secret(key);
  // Kept in full, because the refused second `key new` is checked against it further down.
  const std::string secretText{std::istreambuf_iterator<char>(secret), {}};
  // The 44 characters after the first space are the Base64 text that none of the runs may print.
  const std::string seed = secretText.substr(secretText.find(' ') + 1, 44);
  // Stops the test on a short extract: an empty `seed` would be found in any output and make the
  // last loop fail for the wrong reason.
  ASSERT_EQ(seed.size(), 44u);

  const CliRun shown = RunCli({"key", "show", key});
  EXPECT_EQ(shown.code, 0) << shown.err;
  EXPECT_EQ(shown.out, made.out);
  // Writes to a second file, since the first now exists and would be refused. --name replaces the
  // name that otherwise comes from the file.
  const CliRun named = RunCli({"--json", "key", "new", "--out", key + "2", "--name", "QA-1"});
  EXPECT_EQ(named.code, 0);
  EXPECT_TRUE(Contains(named.out, "\"name\":\"QA-1\"")) << named.out;

  // The exit code and message alone would not show that the file survived, so its contents are
  // read again and compared with the first reading.
  const CliRun again = RunCli({"key", "new", "--out", key});
  EXPECT_EQ(again.code, 1);
  EXPECT_TRUE(Contains(again.err, "exists; a key file is never overwritten")) << again.err;
  std::ifstream kept(key);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), secretText);

  // Adds read permission for others to whatever the program set. The same `key show` that
  // succeeded above must now fail, so the permission is the only difference between the two runs.
  fs::permissions(key, fs::perms::others_read, fs::perm_options::add);
  const CliRun open = RunCli({"key", "show", key});
  EXPECT_EQ(open.code, 1);
  EXPECT_TRUE(Contains(open.err, "chmod 600")) << open.err;
  // Both streams of the successful and the refused runs are searched, as a key could also leak
  // through an error message.
  for (const CliRun* run : {&made, &shown, &named, &again, &open}) {
    EXPECT_FALSE(Contains(run->out + run->err, seed)) << "the private key was printed";
  }
}

TEST(CliProgramTest, VersionNamesTheProgram) {
  const CliRun run = RunCli({"--version"});
  EXPECT_EQ(run.code, 0);
  // Only the prefix is checked, so a new version number does not break the test.
  EXPECT_TRUE(run.out.starts_with("sw40913-cli ")) << run.out;
}

TEST(CliProgramTest, PortsListsAndAnswersInJson) {
  // The ports depend on the machine, so the test expects no particular list; it compares the two
  // output forms with each other. A machine without ports passes with no lines and an empty array.
  const CliRun text = RunCli({"ports"});
  EXPECT_EQ(text.code, 0) << text.err;
  const CliRun json = RunCli({"--json", "ports"});
  EXPECT_EQ(json.code, 0) << json.err;
  const auto value = ParseJson(json.out);
  ASSERT_TRUE(value) << json.out;
  ASSERT_TRUE(value->contains("ports"));
  EXPECT_TRUE(value->at("ports").is_array());
  // The text form has one line per port.
  EXPECT_EQ(static_cast<std::size_t>(std::count(text.out.begin(), text.out.end(), '\n')),
            value->at("ports").size());
}

// `port` goes to --port as it stands, and `reason` is the complete sentence after the port in the
// error line.
struct PortErrorCase {
  const char* name;
  std::string port;
  std::string reason;
};

class PortErrorTest : public ::testing::TestWithParam<PortErrorCase> {};

TEST_P(PortErrorTest, IsOneLineNamingThePortAndTheReason) {
  const CliRun run = RunCli({"--port", GetParam().port, "boot-check"});
  EXPECT_EQ(run.code, 2);
  // Compares the whole of standard error, so any further line, such as a second message, fails the
  // test.
  EXPECT_EQ(run.err, "sw40913-cli: " + GetParam().port + ": " + GetParam().reason + "\n");
}

// /dev/null exists and can be opened but is no terminal device, which tells the second reason
// apart from a missing path.
INSTANTIATE_TEST_SUITE_P(
    Ports, PortErrorTest,
    ::testing::Values(PortErrorCase{"Missing", "/dev/ttyNoSuchPort9", "There is no such port."},
                      PortErrorCase{"NotSerial", "/dev/null", "This is not a serial port."}),
    testing_support::CaseName());

// ---- Against one simulated adapter ----

TEST_F(CliTest, BusyPortIsReported) {
  sim::SimProcess sim(ADAPTER_SIM);
  // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal. O_CLOEXEC
  // keeps the descriptor out of the started program: a flock belongs to the open file, so an
  // inherited copy would share the lock.
  const int held = ::open(sim.PtyPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // LOCK_NB makes a failed lock show at once instead of blocking the test. The lock has to last
  // until RunCli returns, so the descriptor is closed only after that.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const CliRun run = RunCli({"--port", sim.PtyPath(), "boot-check"});
  ::close(held);
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.err,
            "sw40913-cli: " + sim.PtyPath() + ": The port is in use by another program.\n");
}

// ---- The doctor ----

TEST_F(CliTest, DoctorFindsNoProblemOnTheSimulatorAndAsksTheBootLoader) {
  // The size comes back in the expected line "1000 bytes" below; change both together.
  WriteImage(1000);
  sim::SimProcess sim(ADAPTER_SIM);
  const CliRun run = RunCli({"--port", sim.PtyPath(), "doctor", "--image", ImagePath().string()});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  // The image line is matched only up to "SHA-256 ", so the digest itself is not tested here;
  // ImageIdentityTest does that with a known one.
  for (const std::string& part :
       {"ok       port: " + sim.PtyPath() + " is a serial port",
        "ok       image: " + ImagePath().string() + ": 1000 bytes, SHA-256 ",
        "ok       image-folder: " + MasterFolder().string() + " takes the read-back file",
        "ok       boot-loader: the boot loader answered on " + sim.PtyPath()}) {
    EXPECT_TRUE(Contains(run.out, part)) << part << "\n" << run.out;
  }
  EXPECT_TRUE(ReadBackFiles().empty()) << "the folder's probe is removed";
}

TEST_F(CliTest, DoctorNamesTheProcessThatHoldsThePortAndStopsThere) {
  WriteImage(1000);
  sim::SimProcess sim(ADAPTER_SIM);
  // The test process itself holds the port, so the doctor is expected to name this very process.
  // O_CLOEXEC keeps the started program from becoming a second holder.
  const int held = ::open(sim.PtyPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const CliRun run =
      RunCli({"--json", "--port", sim.PtyPath(), "doctor", "--image", ImagePath().string()});
  ::close(held);
  EXPECT_EQ(run.code, 2);
  const auto value = ParseJson(run.out);
  ASSERT_TRUE(value) << run.out;
  // Points into `value`, which must stay alive and unchanged while `holder` is used.
  const JsonValue* holder = nullptr;
  for (const JsonValue& check : value->at("checks")) {
    if (check.at("check") == "holder") holder = &check;
    EXPECT_NE(check.at("check"), "boot-loader") << "not asked while the port is held";
  }
  // Has to be an ASSERT, since the lines below dereference the pointer.
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(holder->at("ok"), false);
  // Contains the name of the test executable, cli_tests; renaming that program changes the
  // expected text. The process number is the test's own.
  const std::string expected = sim.PtyPath() + " is held by cli_tests (process " +
                               std::to_string(::getpid()) + ")";
  EXPECT_EQ(holder->at("text"), expected);
  EXPECT_NE(holder->at("fix"), "");
}

// `image` tells whether the image file is written before the run, and `code` is the exit code
// expected for the first problem.
struct DoctorCase {
  const char* name;
  std::vector<std::string> simArguments;
  bool image;
  int code;
  std::string problem;  // part of the first PROBLEM line
};

// Takes WithParamInterface rather than TestWithParam, which would bring in a second
// ::testing::Test base next to the one of CliTest. The other parameterized fixtures built on
// CliTest do the same.
class DoctorProblemTest : public CliTest, public ::testing::WithParamInterface<DoctorCase> {};

TEST_P(DoctorProblemTest, ExitsWithTheCodeOfTheFirstProblemAndItsFix) {
  const DoctorCase& c = GetParam();
  if (c.image) WriteImage(1000);
  sim::SimProcess sim(ADAPTER_SIM, c.simArguments);
  const CliRun run = RunCli({"--port", sim.PtyPath(), "doctor", "--image", ImagePath().string()});
  EXPECT_EQ(run.code, c.code) << run.out;
  // Finds the first problem; the checks below search from there on, so text in earlier "ok" lines
  // cannot satisfy them.
  const auto problem = run.out.find("PROBLEM  ");
  // Must stop the test when nothing was found, because substr throws for a start of npos.
  ASSERT_NE(problem, std::string::npos) << run.out;
  EXPECT_TRUE(Contains(run.out.substr(problem), c.problem)) << run.out;
  EXPECT_TRUE(Contains(run.out.substr(problem), "\n         fix: ")) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DoctorProblemTest,
    ::testing::Values(
        DoctorCase{"NotInBootMode", {"--not-boot"}, true, 3,
                   "boot-loader: no boot loader answered"},
        DoctorCase{"ImageMissing", {}, false, 5, "image: there is no readable image "}),
    testing_support::CaseName());

// `arguments` may hold "{port}", which the test replaces by the simulator's port; a case without
// it, such as NoPort, runs against no port at all.
struct UsageCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string message;  // part of what the parser says
};

class UsageErrorTest : public CliTest, public ::testing::WithParamInterface<UsageCase> {};

// A bad command line never reaches the adapter: nothing is sent at all.
TEST_P(UsageErrorTest, ExitsOneNamingTheProblemAndSendsNothing) {
  // The simulator runs although it should get nothing: its empty list of frames is the evidence
  // that the command line was refused before any exchange.
  sim::SimProcess sim(ADAPTER_SIM);
  const CliRun run = RunCli(WithPort(GetParam().arguments, sim.PtyPath()));
  EXPECT_EQ(run.code, 1);
  EXPECT_TRUE(Contains(run.err, GetParam().message)) << run.err;
  // Stopped before the frames are read, so the list covers the whole session.
  sim.Stop();
  EXPECT_TRUE(sim.Frames().empty());
}

// The part the baud rate cases share. Both parities are valid, so the baud rate under test is the
// only reason for a refusal.
const std::vector<std::string> kSettingsWrite{"--port",       "{port}", "settings",      "write",
                                              "--usb-parity", "NONE",   "--mbus-parity", "NONE"};

// Appends the two rates to a copy of the shared words, so SettingsWrite("12345", "9600") ends in
// "--usb-baud 12345 --mbus-baud 9600" and kSettingsWrite stays as it is.
std::vector<std::string> SettingsWrite(const std::string& usbBaud, const std::string& mbusBaud) {
  std::vector<std::string> arguments = kSettingsWrite;
  arguments.insert(arguments.end(), {"--usb-baud", usbBaud, "--mbus-baud", mbusBaud});
  return arguments;
}

// Limits worth knowing: 57600 is in the USB list but not in the M-Bus list, which ends at 38400.
// Decimal 4294967295 is refused although ServiceParameterTest stores the same bits, FFFFFFFF, by
// writing -1. 0x123456789 needs 33 bits. The form in which `mac read` prints an address, with
// spaces, is not accepted as input.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsageErrorTest,
    ::testing::Values(UsageCase{"UsbBaudOutsideList", SettingsWrite("12345", "9600"),
                                "{300,600,1200,2400,4800,9600,19200,38400,57600,115200}"},
                      UsageCase{"MBusBaudBeyondItsEight", SettingsWrite("9600", "57600"),
                                "{300,600,1200,2400,4800,9600,19200,38400}"},
                      UsageCase{
                          "ParityOutsideList",
                          {"--port", "{port}", "settings", "write", "--usb-baud", "9600",
                           "--usb-parity", "MARK", "--mbus-baud", "9600", "--mbus-parity", "NONE"},
                          "{NONE,EVEN,ODD}"},
                      UsageCase{"DecimalAbove32BitRange",
                                {"--port", "{port}", "protection", "write", "4294967295"},
                                "is not a 32-bit number"},
                      UsageCase{"NineHexDigits",
                                {"--port", "{port}", "protection", "write", "0x123456789"},
                                "is not a 32-bit number"},
                      UsageCase{"MacAsShownHasSpaces",
                                {"--port", "{port}", "mac", "write", "0x 00 11 22 33 44 55"},
                                "is not a 64-bit number"},
                      UsageCase{"WriteAllWithBadMac",
                                {"--port", "{port}", "write-all", "0x12345678", "0x0011 2233"},
                                "is not a 64-bit number"},
                      UsageCase{"SeveralPortsOutsideUpdate",
                                {"--port", "{port}", "--port", "{port}", "boot-check"},
                                "only update takes several ports"},
                      UsageCase{"NoPort", {"boot-check"}, "--port is required"}),
    testing_support::CaseName());

// `simArguments` puts the simulator into the wanted mode, and `code` is the exit code that
// `boot-check` must give for it.
struct BootCase {
  const char* name;
  std::vector<std::string> simArguments;
  int code;
};

class BootCheckTest : public CliTest, public ::testing::WithParamInterface<BootCase> {};

TEST_P(BootCheckTest, ExitsZeroOnlyWhenTheBootLoaderAnswered) {
  sim::SimProcess sim(ADAPTER_SIM, GetParam().simArguments);
  const CliRun run = RunCli({"--port", sim.PtyPath(), "boot-check"});
  EXPECT_EQ(run.code, GetParam().code) << run.err;
  // The message is required only for a failure; the successful case is judged by its exit code
  // alone.
  if (GetParam().code != 0) {
    EXPECT_TRUE(Contains(run.err, "The device isn't on Boot Mode"));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, BootCheckTest,
                         ::testing::Values(BootCase{"BootLoader", {}, 0},
                                           BootCase{"Application", {"--not-boot"}, 3}),
                         testing_support::CaseName());

// Ctrl-C in the boot exchange's pause, where no wait polls for it, still
// ends the command as cancelled, whatever the adapter answers afterwards.
TEST_F(CliTest, CtrlCDuringTheBootExchangeEndsCancelled) {
  // Only the second command needs the image; without it the update would fail with 5, as the
  // ImageMissing case shows, instead of reaching the boot exchange.
  WriteImage(1024);
  // Each pair holds the simulator's arguments and then the command. Undisturbed, the first would
  // exit with 0 and the second with 3, so 130 shows that the cancellation wins over a good answer
  // as well as over none.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases{
      {{}, {"boot-check"}},
      {{"--not-boot"}, {"update", "--image", ImagePath().string()}},
  };
  for (const auto& [simArguments, command] : cases) {
    sim::SimProcess sim(ADAPTER_SIM, simArguments);
    // --trace is needed by the callback below, which recognizes the moment for the signal by a
    // traced frame.
    std::vector<std::string> arguments{"--trace", "--port", sim.PtyPath()};
    arguments.insert(arguments.end(), command.begin(), command.end());
    // The callback gets the output so far and may run again after the text has appeared; this flag
    // keeps it to a single signal.
    bool sent = false;
    const CliRun run = RunCli(arguments, [&](pid_t pid, const CliRun& sofar) {
      if (!sent && Contains(sofar.err, " sent 00000000500000")) {
        ::kill(pid, SIGINT);
        sent = true;
      }
    });
    // Without this, a run in which the frame was never seen would be judged by an exit code that
    // says nothing about cancelling.
    ASSERT_TRUE(sent) << run.err;
    EXPECT_EQ(run.code, 130) << command[0] << "\n" << run.err;
  }
}

TEST_F(CliTest, SettingsReadShowsTheListTexts) {
  // Four bytes, each an index counted from 0 into its list: 09 is 115200 in the ten USB rates, 02
  // is ODD in {NONE,EVEN,ODD}, 07 is 38400 in the M-Bus rates and 01 is EVEN.
  sim::SimProcess sim(ADAPTER_SIM, {"--settings", "09020701"});
  const CliRun text = RunCli({"--port", sim.PtyPath(), "settings", "read"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out,
            "USB baud rate: 115200\nUSB parity: ODD\nM-Bus baud rate: 38400\nM-Bus parity: EVEN\n");

  const CliRun json = RunCli({"--json", "--port", sim.PtyPath(), "settings", "read"});
  const auto value = ParseJson(json.out);
  ASSERT_TRUE(value) << json.out;
  // Baud rates are JSON strings, equal to the texts of the list, while exitCode is a number.
  EXPECT_EQ(value->at("usbBaud"), "115200");
  EXPECT_EQ(value->at("mbusParity"), "EVEN");
  EXPECT_EQ(value->at("exitCode"), 0);
}

TEST_F(CliTest, SettingsWriteStoresTheListIndexes) {
  sim::SimProcess sim(ADAPTER_SIM);
  // Parity texts are taken in either case.
  const CliRun run =
      RunCli({"--port", sim.PtyPath(), "settings", "write", "--usb-baud", "19200", "--usb-parity",
              "odd", "--mbus-baud", "38400", "--mbus-parity", "EVEN"});
  EXPECT_EQ(run.code, 0) << run.err;
  sim.Stop();
  // The stored order is USB baud, USB parity, M-Bus baud, M-Bus parity, whatever the order of the
  // options: 19200 is index 6, ODD 2, 38400 7 and EVEN 1.
  EXPECT_EQ(Bytes(sim, devlink::kSettingsAddress, 4), (std::vector<std::uint8_t>{6, 2, 7, 1}));
}

// An adapter that words every answer its own way, behind a USB bridge: the
// commands that write are acknowledged and the update writes each block once.
TEST_F(CliTest, EveryWriteIsAcknowledgedWhateverTheAdaptersWording) {
  // Exactly 40 blocks, so the count of write frames below can be stated without rounding up.
  const std::vector<std::uint8_t> image = WriteImage(40 * devlink::kBlockSize);
  for (const char* seed : {"1", "2"}) {
    sim::SimProcess sim(ADAPTER_SIM, {"--random-forms", seed, "--usb-packets", "16"});
    // The five commands run in turn against one simulator, so each meets what the earlier ones
    // stored. The protection value must be one that the update accepts, as OtherDeviceKind would
    // otherwise end it with 4. The first list is spelled with its type because the compiler cannot
    // deduce one from nested braces alone.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"settings", "write", "--usb-baud", "19200", "--usb-parity",
                                   "ODD", "--mbus-baud", "2400", "--mbus-parity", "EVEN"},
          {"protection", "write", "0x00040913"},
          {"mac", "write", "0x001122334455"},
          {"write-all", "0x00040913", "0x001122334456"},
          {"update", "--image", ImagePath().string()}}) {
      std::vector<std::string> arguments{"--port", sim.PtyPath()};
      arguments.insert(arguments.end(), command.begin(), command.end());
      const CliRun run = RunCli(arguments);
      EXPECT_EQ(run.code, 0) << "seed " << seed << ", " << command.front() << ": " << run.err;
    }
    sim.Stop();
    const auto frames = sim.Frames();
    // Characters 8 and 9 of a frame tell the counted writes, "02"; the read frame 0003F000030080
    // in the trace test has "03" there. The total of 41 is 40 image blocks and one settings write,
    // which leaves no room for a repeated block or for the protection and MAC writes.
    EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                            [](const std::string& f) { return f.substr(8, 2) == "02"; }),
              40 + 1)
        << "seed " << seed << ": the image's blocks and the settings, each once";
    EXPECT_EQ(ImageArea(sim, image.size()), image);
    // Ends in 56 rather than 55 because `write-all` runs after `mac write` and replaces its
    // address.
    EXPECT_EQ(Bytes(sim, devlink::kMacAddress, 6),
              (std::vector<std::uint8_t>{0x00, 0x11, 0x22, 0x33, 0x44, 0x56}));
  }
}

// `text` and `how` are joined with ": " after the port, so neither may bring its own separator.
struct ReadFailureCase {
  const char* name;
  std::vector<std::string> simArguments;
  std::vector<std::string> command;
  std::string text;  // the window's failure text
  std::string how;   // how the read failed
};

class ReadFailureTest : public CliTest, public ::testing::WithParamInterface<ReadFailureCase> {};

TEST_P(ReadFailureTest, GivesTheWindowsFailureTextAndHowItFailed) {
  sim::SimProcess sim(ADAPTER_SIM, GetParam().simArguments);
  std::vector<std::string> arguments{"--port", sim.PtyPath()};
  arguments.insert(arguments.end(), GetParam().command.begin(), GetParam().command.end());
  const CliRun run = RunCli(arguments);
  EXPECT_EQ(run.code, 9);
  // Expects a single complete line, such as "sw40913-cli: PORT: Error in Read Data!: no answer for
  // 0.5 s", with the simulator's path for PORT.
  EXPECT_EQ(run.err, "sw40913-cli: " + sim.PtyPath() + ": " + GetParam().text + ": " +
                         GetParam().how + "\n");
  EXPECT_EQ(run.out, "");
}

// The interval is 1 because the cases need their very first read to fail; a larger one could let
// it through.
const std::vector<std::string> kSilent{"--silent-every", "1"};
const std::vector<std::string> kCorrupting{"--corrupt-read-every", "1"};

// Settings and MAC share one failure text, while protection has its own. The last two protection
// cases differ only in how the read fails, which proves that the ending follows the cause and not
// the command.
INSTANTIATE_TEST_SUITE_P(
    Reads, ReadFailureTest,
    ::testing::Values(
        ReadFailureCase{"Settings", kSilent, {"settings", "read"}, "Error in Read Data!",
                        "no answer for 0.5 s"},
        ReadFailureCase{"Protection", kSilent, {"protection", "read"},
                        "Error in Read Protection!", "no answer for 0.5 s"},
        ReadFailureCase{"Mac", kSilent, {"mac", "read"}, "Error in Read Data!",
                        "no answer for 0.5 s"},
        // A reply whose checksum does not match is a refusal, not silence.
        ReadFailureCase{"ProtectionCorrupted", kCorrupting, {"protection", "read"},
                        "Error in Read Protection!", "refused"}),
    testing_support::CaseName());

TEST_F(CliTest, UnacknowledgedWriteIsReportedWithHowItFailed) {
  // The simulator refuses from the first write on. The exit code is 9, the same as for a failed
  // read.
  sim::SimProcess sim(ADAPTER_SIM, {"--refuse-write-every", "1"});
  const CliRun run = RunCli({"--port", sim.PtyPath(), "protection", "write", "0x12345678"});
  EXPECT_EQ(run.code, 9);
  EXPECT_TRUE(Contains(run.err, "did not acknowledge the write: refused")) << run.err;
}

TEST_F(CliTest, BlockThatKeepsFailingEndsTheUpdateAfterTheGivenRetries) {
  WriteImage(2048);
  // No write succeeds, so the update cannot get beyond its first block, and the frames counted
  // below belong to that block.
  sim::SimProcess sim(ADAPTER_SIM, {"--refuse-write-every", "1"});
  const CliRun run = RunCli({"--trace", "--port", sim.PtyPath(), "update", "--retries", "3",
                             "--image", ImagePath().string()});
  EXPECT_EQ(run.code, 6) << run.err;
  EXPECT_TRUE(Contains(run.err, sim.PtyPath() + ": Error in Write Firmware (refused)\n")) << run.err;
  // The trace tells the verdict on each reply.
  EXPECT_TRUE(Contains(run.err, " judged refused\n")) << run.err;
  const auto frames = sim.Frames();
  // Three write frames in all for "--retries 3": the number counts every attempt, the first
  // included, not three more after it. It also shows that no later block is sent once the attempts
  // are used up.
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                          [](const std::string& f) { return f.substr(8, 2) == "02"; }),
            3);
  EXPECT_TRUE(ReadBackFiles().empty());
}

// `address` and `bytes` check the adapter's memory directly, so a mistake that the write and the
// read have in common cannot cancel itself out.
struct ServiceCase {
  const char* name;
  std::vector<std::string> write;
  std::vector<std::string> read;
  std::string shown;  // what the read prints
  std::uint32_t address;
  std::vector<std::uint8_t> bytes;  // what the adapter holds there
};

class ServiceParameterTest : public CliTest, public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(ServiceParameterTest, WriteIsAcknowledgedAndReadsBack) {
  sim::SimProcess sim(ADAPTER_SIM);
  const CliRun write = RunCli(WithPort(GetParam().write, sim.PtyPath()));
  EXPECT_EQ(write.code, 0) << write.err;
  // A separate run of the program, so the value shown has to come from the adapter and not from
  // anything the writing process remembered.
  const CliRun read = RunCli(WithPort(GetParam().read, sim.PtyPath()));
  EXPECT_EQ(read.code, 0) << read.err;
  // The colon before and the line end after the value keep a longer number that merely contains it
  // from passing.
  EXPECT_TRUE(Contains(read.out, ": " + GetParam().shown + "\n")) << read.out;
  sim.Stop();
  EXPECT_EQ(Bytes(sim, GetParam().address, GetParam().bytes.size()), GetParam().bytes);
}

// Hold "{port}" like the tables do and go through WithPort before they are run.
const std::vector<std::string> kReadProtection{"--port", "{port}", "protection", "read"};
const std::vector<std::string> kReadMac{"--port", "{port}", "mac", "read"};

// Values are stored with the high byte first: "$1a" is hexadecimal and becomes 00 00 00 1A, and -1
// becomes four bytes of FF. A MAC of 64 bits loses its upper 16, so 0x1122334455667788 leaves 33
// 44 55 66 77 88. WriteAll checks ten bytes in one go: four of protection followed directly by the
// six of the MAC.
INSTANTIATE_TEST_SUITE_P(
    Parameters, ServiceParameterTest,
    ::testing::Values(ServiceCase{"Protection",
                                  {"--port", "{port}", "protection", "write", "0x12345678"},
                                  kReadProtection,
                                  "12345678",
                                  devlink::kServiceAddress,
                                  {0x12, 0x34, 0x56, 0x78}},
                      ServiceCase{"ProtectionMinusOne",
                                  {"--port", "{port}", "protection", "write", "-1"},
                                  kReadProtection,
                                  "FFFFFFFF",
                                  devlink::kServiceAddress,
                                  {0xFF, 0xFF, 0xFF, 0xFF}},
                      ServiceCase{"ProtectionDollarHex",
                                  {"--port", "{port}", "protection", "write", "$1a"},
                                  kReadProtection,
                                  "0000001A",
                                  devlink::kServiceAddress,
                                  {0, 0, 0, 0x1A}},
                      ServiceCase{"Mac",
                                  {"--port", "{port}", "mac", "write", "0x001122334455"},
                                  kReadMac,
                                  "0x 00 11 22 33 44 55",
                                  devlink::kMacAddress,
                                  {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
                      ServiceCase{"MacKeepsLow48Bits",
                                  {"--port", "{port}", "mac", "write", "0x1122334455667788"},
                                  kReadMac,
                                  "0x 33 44 55 66 77 88",
                                  devlink::kMacAddress,
                                  {0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
                      ServiceCase{"WriteAll",
                                  {"--port", "{port}", "write-all", "0x12345678", "0x001122334455"},
                                  kReadMac,
                                  "0x 00 11 22 33 44 55",
                                  devlink::kServiceAddress,
                                  {0x12, 0x34, 0x56, 0x78, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55}}),
    testing_support::CaseName());

TEST_F(CliTest, TraceShowsEveryFrameWithTimeAndDirection) {
  sim::SimProcess sim(ADAPTER_SIM, {"--protection", "0000ABCD"});
  const CliRun run = RunCli({"--trace", "--port", sim.PtyPath(), "protection", "read"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "Protection: 0000ABCD\n");
  // Puts a backslash before each slash and dot, as the path becomes part of a pattern: /dev/pts/3
  // turns into \/dev\/pts\/3.
  const std::string port = std::regex_replace(sim.PtyPath(), std::regex("[/.]"), "\\$&");
  // The time is in whole digits, a dot and six decimals, at the start of a line. The doubled
  // escapes stand for a visible backslash and "r" before the real line end, so the trace shows the
  // carriage return as text.
  EXPECT_TRUE(std::regex_search(
      run.err, std::regex("(^|\n)[0-9]+\\.[0-9]{6} " + port + " sent 0003F000030080\\\\r\n")))
      << run.err;
  // Asks for at least 258 hexadecimal digits, which is 129 bytes; what follows them on the line is
  // left open.
  EXPECT_TRUE(std::regex_search(
      run.err, std::regex("(^|\n)[0-9]+\\.[0-9]{6} " + port + " received [0-9A-F]{258}")))
      << run.err;
}

// ---- The firmware update ----

struct UpdateCase {
  const char* name;
  std::vector<std::string> simArguments;
  std::size_t imageSize;  // 0: no image file
  int code;
  std::string text;
};

class UpdateOutcomeTest : public CliTest, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(UpdateOutcomeTest, FinalTextAndExitCode) {
  const UpdateCase& c = GetParam();
  // Size 0 writes no file at all, so the program meets a missing image and not an empty one.
  const std::vector<std::uint8_t> image = c.imageSize > 0 ? WriteImage(c.imageSize) : Pattern(0);
  sim::SimProcess sim(ADAPTER_SIM, c.simArguments);
  const CliRun run = RunCli({"--port", sim.PtyPath(), "update", "--image", ImagePath().string()});
  EXPECT_EQ(run.code, c.code) << run.err;
  // The summary line on standard output: port, text and elapsed seconds, separated by one or more
  // spaces. `text` is used as a pattern here but literally below, so a case text must not contain
  // characters special to a regular expression.
  EXPECT_TRUE(
      std::regex_search(run.out, std::regex(sim.PtyPath() + " +" + c.text + " +[0-9.]+ s\n")))
      << run.out;
  if (c.code == 0) {
    // Standard error is not empty after a success, since progress and the image's digest go there;
    // only a line with the program's error prefix would mean a failure.
    EXPECT_EQ(run.err.find("sw40913-cli:"), std::string::npos) << run.err;
  } else {
    // The missing image is named by its path, every other failure by the port.
    const std::string subject = c.imageSize == 0 ? ImagePath().string() : sim.PtyPath();
    EXPECT_TRUE(Contains(run.err, "sw40913-cli: " + subject + ": " + c.text + "\n")) << run.err;
  }
  // Holds for success and failure alike: whatever the outcome, no read-back file may stay in the
  // folder.
  EXPECT_TRUE(ReadBackFiles().empty());
  sim.Stop();
  if (c.code == 0) {
    EXPECT_EQ(ImageArea(sim, image.size()), image);
  }
}

// Each failure belongs to another stage and has its own code. LineLostWhileWriting needs an image
// that takes more than five writes, or the line would not be lost during writing. In WornFlashCell
// the writes are acknowledged and the fault shows only when the memory is read back, hence 8 and
// not 6.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, UpdateOutcomeTest,
    ::testing::Values(
        UpdateCase{"Clean", {}, 3000, 0, "Update Done"},
        UpdateCase{"CleanOnOurDeviceKind",
                   {"--protection", devlink::HexField(devlink::kDeviceKind, 8)},
                   2048,
                   0,
                   "Update Done"},
        UpdateCase{"NotInBootMode", {"--not-boot"}, 2048, 3, "The device isn't on Boot Mode"},
        UpdateCase{"OtherDeviceKind",
                   {"--protection", "12345678"},
                   2048,
                   4,
                   "You cannot use this software for this device"},
        UpdateCase{"ImageMissing", {}, 0, 5, "The Firmware file isn't in MASTER folder"},
        UpdateCase{"LineLostWhileWriting",
                   {"--unplug-after-writes", "5"},
                   4096,
                   6,
                   "Error in Write Firmware"},
        UpdateCase{"WornFlashCell", {"--bad-cell", "4321"}, 2048, 8, "Error after read"}),
    testing_support::CaseName());

struct IdentityCase {
  const char* name;
  bool expectedRight;  // --expect-sha256 names the image's own digest
  int code;
};

class ImageIdentityTest : public CliTest, public ::testing::WithParamInterface<IdentityCase> {};

// The digest is shown before anything is written; another image than the
// expected one is refused before the first frame.
TEST_P(ImageIdentityTest, DigestShownAndCheckedBeforeAnyFrame) {
  // SHA-256 of the three bytes "abc".
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // Written directly because the digest must be known beforehand; there is no line end, which
  // would change it. The temporary stream closes at the end of this statement, so the file is
  // complete before the program starts.
  std::ofstream(ImagePath()) << "abc";
  sim::SimProcess sim(ADAPTER_SIM);
  // The other digest is 64 hexadecimal digits too, so it is refused for not matching and not for
  // its form.
  const std::string expected = GetParam().expectedRight ? abc : std::string(64, 'f');
  const CliRun run = RunCli({"--port", sim.PtyPath(), "update", "--image", ImagePath().string(),
                             "--expect-sha256", expected});
  EXPECT_EQ(run.code, GetParam().code) << run.err;
  // Expected in both cases: a refused image still has its real digest shown.
  EXPECT_TRUE(Contains(run.err, "Image " + ImagePath().string() + ": 3 bytes, SHA-256 " + abc))
      << run.err;
  sim.Stop();
  // Works in both directions: a refusal must have sent nothing, and a successful update must have
  // sent something.
  EXPECT_EQ(sim.Frames().empty(), GetParam().code != 0);
}

INSTANTIATE_TEST_SUITE_P(Digests, ImageIdentityTest,
                         ::testing::Values(IdentityCase{"Expected", true, 0},
                                           IdentityCase{"Other", false, 10}),
                         testing_support::CaseName());

TEST_F(CliTest, UpdateInJsonIsOneObjectWithTheFinalText) {
  WriteImage(1000);
  sim::SimProcess sim(ADAPTER_SIM);
  const CliRun run =
      RunCli({"--json", "--port", sim.PtyPath(), "update", "--image", ImagePath().string()});
  EXPECT_EQ(run.code, 0) << run.err;
  const auto value = ParseJson(run.out);
  ASSERT_TRUE(value) << run.out;
  EXPECT_EQ(value->at("command"), "update");
  EXPECT_EQ(value->at("exitCode"), 0);
  const JsonValue& ports = value->at("ports");
  // Even a single port is reported in an array. The ASSERT guards the access to element 0 below.
  ASSERT_EQ(ports.size(), 1u) << run.out;
  EXPECT_EQ(ports[0].at("port"), sim.PtyPath());
  EXPECT_EQ(ports[0].at("status"), "Update Done");
}

TEST_F(CliTest, PlainProgressComesInStepsOfTenPercent) {
  WriteImage(16384);
  // The delay for each flash write spreads the writing over time, so that progress has a chance to
  // appear in several steps.
  sim::SimProcess sim(ADAPTER_SIM, {"--flash-ms", "5"});
  const CliRun run = RunCli({"--port", sim.PtyPath(), "update", "--image", ImagePath().string()});
  EXPECT_EQ(run.code, 0) << run.err;
  // Matches only the lines with a percentage; the status line without a number is not collected.
  const std::regex line(sim.PtyPath() + ": Write Firmware ([0-9]+)%\n");
  std::vector<int> shown;
  for (std::sregex_iterator it(run.err.begin(), run.err.end(), line), end; it != end; ++it) {
    shown.push_back(std::stoi((*it)[1]));
  }
  // Must stop the test here, as back() on an empty vector is undefined.
  ASSERT_FALSE(shown.empty()) << run.err;
  // Integer division compares the tens: 20 after 10 passes because 2 > 1, while 25 after 20 fails
  // because both give 2. A fast run may skip steps but may not show two values from the same ten.
  for (std::size_t i = 1; i < shown.size(); ++i) EXPECT_GT(shown[i] / 10, shown[i - 1] / 10);
  EXPECT_EQ(shown.back(), 100);
}

// `phase` is a status text without a percentage, and the simulator's arguments have to make that
// phase last long enough for the signal to arrive in it.
struct CancelCase {
  const char* name;
  std::vector<std::string> simArguments;
  std::size_t imageSize;
  std::string phase;  // the status text after which the signal comes
  int signal;         // Ctrl-C, or the terminal going away
};

class CancelTest : public CliTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelTest, CtrlCStopsCleanlyAndLeavesNoReadBackFile) {
  const CancelCase& c = GetParam();
  WriteImage(c.imageSize);
  sim::SimProcess sim(ADAPTER_SIM, c.simArguments);
  bool sent = false;
  std::size_t readBackFilesAtSignal = 0;
  const CliRun run = RunCli({"--port", sim.PtyPath(), "update", "--image", ImagePath().string()},
                            [&](pid_t pid, const CliRun& sofar) {
                              // The line end after the phase picks the status line itself; a
                              // progress line goes on with a percentage after the same words.
                              if (!sent && Contains(sofar.err, sim.PtyPath() + ": " + c.phase + "\n")) {
                                // Counted before the signal is sent, since the program may remove
                                // the file as soon as it gets it.
                                readBackFilesAtSignal = ReadBackFiles().size();
                                ::kill(pid, c.signal);
                                sent = true;
                              }
                            });
  // If the phase was never seen, the run simply finished, and the checks below would be about a
  // run that was not cancelled.
  ASSERT_TRUE(sent) << run.err;
  EXPECT_EQ(run.code, 130) << run.err;
  EXPECT_TRUE(Contains(run.out, "Cancelled")) << run.out;
  // Shows that there was a file to remove. Without this, the empty folder at the end could also
  // mean that reading back had not created one yet.
  if (c.phase == "Read Firmware") {
    EXPECT_EQ(readBackFilesAtSignal, 1u);
  }
  EXPECT_TRUE(ReadBackFiles().empty());
}

// Slow flash writes stretch the writing phase, and --pace is there for the reading phase. SIGHUP
// must give the same code and the same cleanup as SIGINT.
INSTANTIATE_TEST_SUITE_P(
    Phases, CancelTest,
    ::testing::Values(
        CancelCase{"WhileWriting", {"--flash-ms", "20"}, 32768, "Write Firmware", SIGINT},
        CancelCase{"WhileReadingBack", {"--pace"}, 16384, "Read Firmware", SIGINT},
        CancelCase{"TerminalGoneWhileWriting", {"--flash-ms", "20"}, 32768, "Write Firmware", SIGHUP}),
    testing_support::CaseName());

// `texts` runs parallel to `simArguments`: entry i is the final text of simulator i, so both lists
// need the same length.
struct ParallelCase {
  const char* name;
  std::vector<std::vector<std::string>> simArguments;  // one simulator each
  int code;
  std::vector<std::string> texts;
};

class ParallelUpdateTest : public CliTest, public ::testing::WithParamInterface<ParallelCase> {};

TEST_P(ParallelUpdateTest, EachAdapterEndsOnItsOwnAndTheCodeIsTheFirstFailure) {
  const ParallelCase& c = GetParam();
  const std::vector<std::uint8_t> image = WriteImage(20000);
  std::vector<std::unique_ptr<sim::SimProcess>> sims;
  std::vector<std::string> arguments;
  // Copied on purpose: the test parameter is const, and each simulator gets the delay added to its
  // own arguments.
  for (auto simArguments : c.simArguments) {
    // Writes that last make the three jobs overlap.
    simArguments.insert(simArguments.end(), {"--flash-ms", "5"});
    sims.push_back(std::make_unique<sim::SimProcess>(ADAPTER_SIM, simArguments));
    // The ports go on the command line in the order of the table. Both `texts[i]` and the expected
    // exit code depend on that order.
    arguments.insert(arguments.end(), {"--port", sims.back()->PtyPath()});
  }
  arguments.insert(arguments.end(), {"update", "--image", ImagePath().string()});
  const CliRun run = RunCli(arguments);
  EXPECT_EQ(run.code, c.code) << run.err;
  for (std::size_t i = 0; i < sims.size(); ++i) {
    const std::string& port = sims[i]->PtyPath();
    // Each port must have its own summary line, so one adapter's failure cannot hide the result of
    // another.
    EXPECT_TRUE(std::regex_search(run.out, std::regex(port + " +" + c.texts[i] + " +[0-9.]+ s\n")))
        << run.out;
    // Progress lines are told apart by their port.
    EXPECT_TRUE(Contains(run.err, port + ": " + c.texts[i] + "\n")) << run.err;
    // Stopped before its memory is compared. A simulator whose update failed is stopped too, but
    // its memory is not checked.
    sims[i]->Stop();
    if (c.texts[i] == "Update Done") {
      EXPECT_EQ(ImageArea(*sims[i], image.size()), image) << port;
    }
  }
  EXPECT_TRUE(ReadBackFiles().empty());
}

// In the second case two adapters fail, with codes 3 and 4. The result is 3 because that port
// comes first on the command line, and the first adapter must still finish its update.
INSTANTIATE_TEST_SUITE_P(
    Adapters, ParallelUpdateTest,
    ::testing::Values(ParallelCase{"AllThreeDone",
                                   {{}, {}, {}},
                                   0,
                                   {"Update Done", "Update Done", "Update Done"}},
                      ParallelCase{"FirstFailureInCommandLineOrder",
                                   {{}, {"--not-boot"}, {"--protection", "12345678"}},
                                   3,
                                   {"Update Done", "The device isn't on Boot Mode",
                                    "You cannot use this software for this device"}}),
    testing_support::CaseName());

}  // namespace
