// The Windows sw40913-cli.exe under Wine against the Linux adapter-sim: the
// simulator's pseudo-terminal is COM8 of a Wine prefix, through the fixed
// path that the prefix's registry gives COM8 (tools/wine-prefix.sh). Skipped
// when the Windows build or the prefix is absent.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "link/arm_usb.h"
#include "signing/crypto.h"
#include "station/mac_pool.h"
#include "tests/case_name.h"
#include "tests/cli_process.h"
#include "tests/db_fixture.h"
#include "tests/json_reader.h"
#include "tests/release_attacks.h"
#include "tests/sim_process.h"
#include "tests/test_files.h"
#include "tests/tls_cases.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using signing::Sha256;
using station_testing::DoneEvents;
using station_testing::FileText;
using station_testing::JsonLines;
using testing_support::CliRun;
using testing_support::kFirstMac;
using testing_support::PrintTo;

constexpr char kComPort[] = "COM8";

const fs::path& Prefix() {
  static const fs::path prefix = SW40913_WINEPREFIX;
  return prefix;
}

// The fixed path of COM8 in the prefix's registry.
fs::path ComLink() { return Prefix() / "com8-line"; }

bool WindowsBuildPresent() {
  std::error_code error;
  return fs::exists(SW40913_CLI_EXE, error) && fs::exists(Prefix() / "system.reg", error) &&
         fs::exists(WINE_PROGRAM, error);
}

std::string NoWindowsBuild() {
  return "no Windows build (" + std::string(SW40913_CLI_EXE) + ") or Wine prefix (" +
         Prefix().string() + "): run tools/test.sh, which makes both";
}

// One quiet Wine session for all cases: a server that stays a while after
// its last program, and a first run whose output goes nowhere (a cold
// start can hold a pipe open until Wine's own processes end).
class WineSession : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!WindowsBuildPresent()) return;
    ::setenv("WINEPREFIX", Prefix().c_str(), 1);
    ::setenv("WINEDEBUG", "-all", 1);
    ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    ::unsetenv("DISPLAY");
    // Wine passes these of the host on to the program, which Windows
    // would not have: a certificate found or a configuration read through
    // them would pass a test that fails on Windows.
    for (const char* variable : {"SSL_CERT_FILE", "SSL_CERT_DIR", "OPENSSL_CONF"}) {
      ::unsetenv(variable);
    }
    const std::string quiet = " >/dev/null 2>&1 </dev/null";
    std::system((std::string(WINESERVER_PROGRAM) + " -p30" + quiet).c_str());
    std::system((std::string(WINE_PROGRAM) + " " + SW40913_CLI_EXE + " --version" + quiet).c_str());
  }
};

[[maybe_unused]] const auto* const session = ::testing::AddGlobalTestEnvironment(new WineSession);

CliRun RunExe(const std::vector<std::string>& arguments,
                  const testing_support::Watcher& watch = {}) {
  std::vector<std::string> words{WINE_PROGRAM, SW40913_CLI_EXE};
  words.insert(words.end(), arguments.begin(), arguments.end());
  CliRun run = testing_support::RunProgram(std::move(words), watch, 120s);
  // Windows ends its text lines with \r\n.
  for (std::string* text : {&run.out, &run.err}) {
    *text = std::regex_replace(*text, std::regex("\r\n"), "\n");
  }
  return run;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A Linux path as a Windows program under Wine reaches it.
std::string WindowsPath(const fs::path& path) {
  std::string text = "Z:" + path.string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

// Each case: a simulator on COM8 and a folder with a `master` folder,
// reached from Windows as Z:\ followed by its Linux path.
class WineCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!WindowsBuildPresent()) GTEST_SKIP() << NoWindowsBuild();
    fs::create_directories(dir_.Path() / "master");
  }

  void StartSim(const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> words{"--link", ComLink().string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    sim_ = std::make_unique<sim::SimProcess>(ADAPTER_SIM, words);
  }

  std::vector<std::uint8_t> WriteImage(std::size_t size) {
    const std::vector<std::uint8_t> image = testing_support::Pattern(size);
    dir_.Write("master/Sim40913.sim", image);
    return image;
  }

  std::string WindowsImagePath() const {
    return WindowsPath(dir_.Path() / "master" / "Sim40913.sim");
  }

  std::vector<std::uint8_t> ImageArea(std::size_t size) {
    sim_->Stop();
    const std::vector<std::uint8_t> memory = sim_->Memory();
    if (memory.size() < devlink::kImageStart + size) return {};
    return {memory.begin() + devlink::kImageStart, memory.begin() + devlink::kImageStart + size};
  }

  std::size_t ReadBackFiles() const {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(dir_.Path() / "master")) {
      count += entry.path().extension() == ".b79";
    }
    return count;
  }

  testing_support::TempDir dir_;
  std::unique_ptr<sim::SimProcess> sim_;
};

TEST_F(WineCliTest, PortsListsTheComPortOfTheRegistry) {
  StartSim();
  const CliRun run = RunExe({"ports"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(std::regex_search(run.out, std::regex("(^|\n)COM8\\b"))) << run.out;
}

TEST_F(WineCliTest, ParametersAreWrittenAndReadBack) {
  StartSim({"--protection", "0000ABCD"});
  const CliRun check = RunExe({"--port", kComPort, "boot-check"});
  EXPECT_EQ(check.code, 0) << check.err;

  const CliRun settings = RunExe({"--port", kComPort, "settings", "write", "--usb-baud",
                                      "9600", "--usb-parity", "Even", "--mbus-baud", "2400",
                                      "--mbus-parity", "None"});
  EXPECT_EQ(settings.code, 0) << settings.err;
  const CliRun read = RunExe({"--port", kComPort, "settings", "read"});
  EXPECT_EQ(read.code, 0) << read.err;
  EXPECT_TRUE(Contains(read.out, "USB baud rate: 9600\nUSB parity: EVEN\nM-Bus baud rate: 2400\n")) << read.out;

  struct Write {
    std::vector<std::string> write, read;
    std::string shown;
  };
  const Write writes[] = {
      {{"protection", "write", "0x12345678"}, {"protection", "read"}, "Protection: 12345678"},
      {{"mac", "write", "0x001122334455"}, {"mac", "read"}, "0x 00 11 22 33 44 55"},
  };
  for (const Write& w : writes) {
    std::vector<std::string> words{"--port", kComPort};
    words.insert(words.end(), w.write.begin(), w.write.end());
    const CliRun written = RunExe(words);
    EXPECT_EQ(written.code, 0) << written.err;
    words.resize(2);
    words.insert(words.end(), w.read.begin(), w.read.end());
    const CliRun back = RunExe(words);
    EXPECT_EQ(back.code, 0) << back.err;
    EXPECT_TRUE(Contains(back.out, w.shown)) << back.out;
  }
}

// What --expect-sha256 names, if anything.
enum class Expected { nothing, imageDigest, otherDigest };

struct UpdateCase {
  const char* name;
  std::vector<std::string> simArguments;
  int code;
  std::string text;  // the port's end in the summary; empty when nothing was sent
  Expected expected = Expected::nothing;
};

class WineUpdateTest : public WineCliTest, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(WineUpdateTest, EndsWithItsTextAndCode) {
  const UpdateCase& c = GetParam();
  const std::vector<std::uint8_t> image = WriteImage(4096);
  StartSim(c.simArguments);
  Sha256 sha256;
  sha256.Add(image);
  const std::string digest = sha256.HexDigest();
  std::vector<std::string> words{"--port", kComPort, "update", "--image", WindowsImagePath()};
  if (c.expected != Expected::nothing) {
    words.push_back("--expect-sha256");
    words.push_back(c.expected == Expected::imageDigest ? digest : std::string(64, '0'));
  }
  const CliRun run = RunExe(words);
  EXPECT_EQ(run.code, c.code) << run.err;
  // The image as the Windows program read it, before anything is sent.
  EXPECT_TRUE(Contains(run.err, "Image " + WindowsImagePath() + ": 4096 bytes, SHA-256 " + digest))
      << run.err;
  if (c.text.empty()) {
    EXPECT_TRUE(Contains(run.err, "SHA-256 " + digest + " is not the expected " +
                                      std::string(64, '0') + "; nothing was sent"))
        << run.err;
    sim_->Stop();
    EXPECT_TRUE(sim_->Frames().empty());
  } else {
    EXPECT_TRUE(std::regex_search(run.out, std::regex("COM8 +" + c.text + " +[0-9.]+ s")))
        << run.out;
  }
  EXPECT_EQ(ReadBackFiles(), 0u);
  if (c.code == 0) {
    EXPECT_EQ(ImageArea(image.size()), image);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, WineUpdateTest,
    ::testing::Values(UpdateCase{"Clean", {}, 0, "Update Done"},
                      UpdateCase{"WriteRefusedNowAndThen",
                                 {"--refuse-write-every", "3"},
                                 0,
                                 "Update Done"},
                      UpdateCase{"ReplyCorruptedNowAndThen",
                                 {"--corrupt-read-every", "4"},
                                 0,
                                 "Update Done"},
                      UpdateCase{"WriteAlwaysRefused",
                                 {"--refuse-write-every", "1"},
                                 6,
                                 "Error in Write Firmware"},
                      UpdateCase{"UnpluggedWhileWriting",
                                 {"--unplug-after-writes", "5"},
                                 6,
                                 "Error in Write Firmware"},
                      UpdateCase{"ExpectedDigest", {}, 0, "Update Done", Expected::imageDigest},
                      UpdateCase{"OtherDigest", {}, 10, "", Expected::otherDigest}),
    testing_support::CaseName());

TEST_F(WineCliTest, MissingPortExitsTwo) {
  const CliRun run = RunExe({"--port", "COM77", "boot-check"});
  EXPECT_EQ(run.code, 2) << run.err;
  EXPECT_TRUE(Contains(run.err, "There is no such port.")) << run.err;
}

TEST_F(WineCliTest, CtrlCWhileWritingEndsCancelledWithoutReadBackFile) {
  WriteImage(32768);
  StartSim({"--flash-ms", "20"});
  bool sent = false;
  const CliRun run =
      RunExe({"--port", kComPort, "update", "--image", WindowsImagePath()},
             [&](pid_t pid, const CliRun& sofar) {
               // A progress line past 0 %: 10 %, or more on a busy machine.
               const std::size_t line = sofar.err.rfind("COM8: Write Firmware ");
               const std::size_t digit = line + std::string_view("COM8: Write Firmware ").size();
               if (!sent && line != std::string::npos && digit < sofar.err.size() &&
                   sofar.err[digit] >= '1' && sofar.err[digit] <= '9') {
                 ::kill(pid, SIGINT);
                 sent = true;
               }
             });
  ASSERT_TRUE(sent) << run.err;
  EXPECT_EQ(run.code, 130) << run.err;
  EXPECT_TRUE(Contains(run.out, "Cancelled")) << run.out;
  EXPECT_EQ(ReadBackFiles(), 0u);
}

// The serial map's value of each port, as Wine names its devices.
const std::map<std::string, std::string> kDevices = {{"COM8", "\\Device\\Serial7"},
                                                     {"COM9", "\\Device\\Serial8"}};

void SerialMap(const std::string& verb, const std::string& port, const std::string& data) {
  const std::string command = std::string(WINE_PROGRAM) + " reg " + verb +
                              " 'HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM' /v '" + kDevices.at(port) +
                              "'" + data + " /f >/dev/null 2>&1 </dev/null";
  std::system(command.c_str());
}

// The port enters or leaves the serial map, as a USB adapter's driver
// makes it do.
void Enter(const std::string& port) { SerialMap("add", port, " /d " + port); }
void Leave(const std::string& port) { SerialMap("delete", port, ""); }

// Plugs a simulated adapter into `port`.
std::unique_ptr<sim::SimProcess> PlugCom(const std::string& port,
                                         std::vector<std::string> options) {
  std::string line = port;
  std::transform(line.begin(), line.end(), line.begin(), ::tolower);
  options.insert(options.end(), {"--link", (Prefix() / (line + "-line")).string()});
  auto sim = std::make_unique<sim::SimProcess>(ADAPTER_SIM, options);
  Enter(port);
  return sim;
}

// Adapters plugged in as Windows shows it: a COM port entering the
// registry's serial map (and leaving it when unplugged). COM8 is the
// prefix's; COM9 a link of the test's own in the prefix's devices.
class WinePortsTest : public WineCliTest {
 protected:
  void SetUp() override {
    WineCliTest::SetUp();
    if (IsSkipped()) return;
    LinkCom9(Prefix() / "com9-line");
    // No adapter plugged in yet.
    for (const auto& [port, device] : kDevices) Leave(port);
  }

  static void LinkCom9(const fs::path& target) {
    fs::remove(Prefix() / "dosdevices" / "com9");
    fs::create_symlink(target, Prefix() / "dosdevices" / "com9");
  }

  void TearDown() override {
    if (IsSkipped()) return;
    Leave("COM9");
    fs::remove(Prefix() / "dosdevices" / "com9");
    // COM8 as the prefix has it, for the other cases.
    Enter("COM8");
  }
};

// The Windows station, with a pool file and a journal.
class WineStationTest : public WinePortsTest {
 protected:

  void SetUp() override {
    WinePortsTest::SetUp();
    if (IsSkipped()) return;
    std::ofstream(Pool()) << "next " << station::MacNumberText(kFirstMac)
                          << "\nlast 0x0011223300FF\n";
  }

  std::vector<std::string> StationArguments() const {
    // Wine lists the machine's own COM1 as well: not one of the adapters.
    return {"--json",       "station",
            "--image",      WindowsImagePath(),
            "--retries",    "3",
            "--watch",      "COM8",
            "--watch",      "COM9",
            "--mac-pool",   WindowsPath(Pool()),
            "--journal",    WindowsPath(Journal()),
            "--protection", "0x00040913"};
  }

  fs::path Pool() const { return dir_.Path() / "pool"; }
  fs::path Journal() const { return dir_.Path() / "journal.jsonl"; }
};

// Adapters plugged in while it runs: each updated and provisioned once, a
// MAC from the pool in order; one unplugged mid-write fails with its
// stage's text; Ctrl-C mid-update ends it with every journal line whole.
TEST_F(WineStationTest, AdaptersThatAppearAreProvisionedAndCtrlCLeavesTheJournalWhole) {
  WriteImage(4096);
  std::map<std::string, std::unique_ptr<sim::SimProcess>> sims;
  int step = 0;
  std::size_t seen = 0;  // output before the last adapter appeared
  auto stepBegan = std::chrono::steady_clock::now();
  const CliRun run = RunExe(StationArguments(), [&](pid_t pid, const CliRun& sofar) {
    const std::size_t done = DoneEvents(sofar.out);
    const auto now = std::chrono::steady_clock::now();
    if (step == 0 && Contains(sofar.err, "Station ready")) {
      sims["COM8"] = PlugCom("COM8", {});
      step = 1;
    } else if (step == 1 && done == 1) {
      sims["COM8"]->Stop();
      Leave("COM8");
      stepBegan = now;
      step = 2;
    } else if (step == 2 && now - stepBegan >= 1s) {
      // Seen gone by the station; now a new adapter there, and another.
      sims["COM8"] = PlugCom("COM8", {"--unplug-after-writes", "4"});
      sims["COM9"] = PlugCom("COM9", {});
      step = 3;
    } else if (step == 3 && done == 3) {
      Leave("COM8");
      sims["COM9"]->Stop();
      Leave("COM9");
      stepBegan = now;
      step = 4;
    } else if (step == 4 && now - stepBegan >= 1s) {
      seen = sofar.out.size();
      sims["COM9"] = PlugCom("COM9", {"--flash-ms", "50"});
      step = 5;
    } else if (step == 5 && Contains(sofar.out.substr(seen), "\"stage\":\"Write Firmware\"")) {
      ::kill(pid, SIGINT);
      step = 6;
    }
  });
  ASSERT_EQ(step, 6) << run.err;
  EXPECT_EQ(run.code, 130) << run.err;

  const auto journal = JsonLines(FileText(Journal()));
  ASSERT_EQ(journal.size(), 4u) << FileText(Journal());
  std::map<std::string, std::vector<std::string>> texts;
  std::vector<std::string> macs;
  for (const auto& line : journal) {
    texts[line.value("port", "")].push_back(line.value("status", ""));
    if (line.value("status", "") == "Update Done") {
      EXPECT_EQ(line.value("protectionRead", ""), "00040913");
      EXPECT_EQ(line.value("macRead", ""), line.value("macWritten", ""));
      macs.push_back(line.value("macWritten", ""));
    } else {
      EXPECT_FALSE(line.contains("macWritten")) << line.dump();
    }
  }
  using Texts = std::vector<std::string>;
  EXPECT_EQ(texts["COM8"], (Texts{"Update Done", "Error in Write Firmware"}));
  EXPECT_EQ(texts["COM9"], (Texts{"Update Done", "Cancelled"}));
  EXPECT_EQ(macs,
            (Texts{station::MacNumberText(kFirstMac), station::MacNumberText(kFirstMac + 1)}));
  EXPECT_EQ(station::ParseMacRange(FileText(Pool()))->next, kFirstMac + 2);
}

// A line of two stations on one database over TCP on 127.0.0.1, logging in
// with a password (scram-sha-256, read from a password file): the Windows
// one under Wine, its adapters on COM8 one after the other, and the Linux
// one with three adapters at once. Each adapter gets a MAC of its own from
// the one pool, and its record.
class WineDbTest : public station_testing::DbTest {
 protected:
  // No server where the cases skip.
  static void SetUpTestSuite() {
    if (WindowsBuildPresent()) {
      server_ = new testing_support::PgServer(testing_support::PgListen::loopback);
    }
  }

  void SetUp() override {
    if (!WindowsBuildPresent()) GTEST_SKIP() << NoWindowsBuild();
    DbTest::SetUp();
    Leave("COM8");
  }
  void TearDown() override {
    if (!IsSkipped()) Enter("COM8");
  }

  // The station's login over TCP, its password in a password file that
  // `passfile` names as the station's system sees it.
  std::string StationLogin(const std::string& passfile) const {
    return LoginAs(kStationRole, passfile);
  }
  // `user`'s login over TCP, its password in `passfile`.
  std::string LoginAs(const std::string& user, const std::string& passfile) const {
    return server_->LoopbackConninfo(db_) + " user=" + user +
           " passfile=" + testing_support::ConninfoValue(passfile);
  }
  void WritePassfile() const {
    std::ofstream(Passfile()) << "127.0.0.1:*:*:" << kStationRole << ":" << kStationPassword
                              << "\n";
    // libpq on Linux reads no password file that others may read.
    fs::permissions(Passfile(), fs::perms::owner_read | fs::perms::owner_write);
  }
  fs::path Passfile() const { return dir_.Path() / "pgpass"; }

  static constexpr char kStationRole[] = "line_station";
  static constexpr char kStationPassword[] = "line-station-secret";
};

TEST_F(WineDbTest, WindowsAndLinuxStationsShareOnePoolOverTcp) {
  MakePool();
  Person(kStationRole, "sw40913_station", kStationPassword);
  WritePassfile();
  image_ = dir_.Write("Sim40913.sim", testing_support::Pattern(512));
  constexpr std::size_t kWindows = 2, kLinux = 3;

  std::atomic<int> ready{0};
  std::vector<std::unique_ptr<sim::SimProcess>> linuxSims;
  CliRun linuxRun;
  std::thread linuxStation([&] {
    bool counted = false;
    linuxRun = testing_support::RunCli(
        DbStationArguments(Link("*"), StationLogin(Passfile().string())),
        [&](pid_t pid, const CliRun& sofar) {
          if (!counted && Contains(sofar.err, "Station ready")) {
            counted = true;
            ++ready;
          }
          if (DoneEvents(sofar.out) == kLinux) ::kill(pid, SIGINT);
        },
        120s);
  });

  const std::vector<std::string> windowsArguments{
      "--json",     "station",
      "--image",    WindowsPath(image_),
      "--retries",  "3",
      "--watch",    "COM8",
      "--db",       StationLogin(WindowsPath(Passfile())),
      "--mac-pool", station_testing::kPool,
      "--spool",    WindowsPath(dir_.Path() / "spool-windows")};
  std::vector<std::unique_ptr<sim::SimProcess>> windowsSims;
  bool linuxPlugged = false;
  bool interrupted = false;  // once: repeated, it hung Wine now and then
  bool unplugging = false;  // the last Windows adapter is done: seen gone before the next
  auto unplugged = std::chrono::steady_clock::now();
  const CliRun windowsRun = RunExe(windowsArguments, [&](pid_t pid, const CliRun& sofar) {
    const std::size_t done = DoneEvents(sofar.out);
    if (windowsSims.empty() && Contains(sofar.err, "Station ready")) {
      ++ready;
      windowsSims.push_back(PlugCom("COM8", {}));
    }
    // Both stations take MACs at the same time.
    if (!linuxPlugged && ready == 2) {
      for (std::size_t n = 0; n < kLinux; ++n) {
        linuxSims.push_back(Plug("adapter" + std::to_string(n), {}));
      }
      linuxPlugged = true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (done == kWindows) {
      if (!interrupted) interrupted = ::kill(pid, SIGINT) == 0;
    } else if (!windowsSims.empty() && done == windowsSims.size() && !unplugging) {
      // One adapter after the other on COM8.
      windowsSims.back()->Stop();
      Leave("COM8");
      unplugged = now;
      unplugging = true;
    } else if (unplugging && now - unplugged >= 1s) {
      windowsSims.push_back(PlugCom("COM8", {}));
      unplugging = false;
    }
  });
  linuxStation.join();
  EXPECT_EQ(windowsRun.code, 0) << windowsRun.err;
  EXPECT_EQ(linuxRun.code, 0) << linuxRun.err;

  constexpr std::size_t kAll = kWindows + kLinux;
  EXPECT_EQ(Query("SELECT count(DISTINCT id) FROM adapter_record"), std::to_string(kAll));
  EXPECT_EQ(Query("SELECT count(*) FROM adapter_record WHERE record->>'port' = 'COM8' AND "
                  "record->>'status' = 'Update Done'"),
            std::to_string(kWindows));
  EXPECT_EQ(VerifiedMacs(), FirstMacs(kAll));
  EXPECT_EQ(Query("SELECT count(*) FROM mac_given"), std::to_string(kAll));
  std::vector<std::uint64_t> inAdapters;
  for (auto* sims : {&windowsSims, &linuxSims}) {
    for (auto& sim : *sims) {
      sim->Stop();
      inAdapters.push_back(station_testing::MacIn(*sim));
    }
  }
  std::sort(inAdapters.begin(), inAdapters.end());
  EXPECT_EQ(inAdapters, FirstMacs(kAll));
}

// Approvers and engineers sit at Windows PCs: each makes a key there,
// signs there as their own login (the version added by one, approved and
// released by another), and a Linux station that trusts those keys takes
// the release and writes it.
TEST_F(WineDbTest, ReleaseSignedOnWindowsReachesALinuxStation) {
  MakePool();
  Person("erika", "sw40913_engineer", "erika-secret");
  Person("jonas", "sw40913_approver", "jonas-secret");
  const std::string station = Person("carol", "sw40913_station");
  const fs::path passfile = dir_.Path() / "people-pgpass";
  std::ofstream(passfile) << "127.0.0.1:*:*:erika:erika-secret\n127.0.0.1:*:*:jonas:jonas-secret\n";
  fs::permissions(passfile, fs::perms::owner_read | fs::perms::owner_write);
  const auto signedAs = [&](const std::string& person, std::vector<std::string> words) {
    words.insert(words.end(), {"--db", LoginAs(person, WindowsPath(passfile)), "--key",
                               WindowsPath(dir_.Path() / (person + ".key"))});
    const CliRun run = RunExe(words);
    EXPECT_EQ(run.code, 0) << words[2] << ": " << run.err;
    return run;
  };
  std::string trust;
  for (const char* person : {"erika", "jonas"}) {
    const CliRun made =
        RunExe({"key", "new", "--out", WindowsPath(dir_.Path() / (std::string(person) + ".key"))});
    ASSERT_EQ(made.code, 0) << made.err;
    trust += (person == std::string("erika") ? "author " : "approver ") + made.out;
  }
  std::ofstream(dir_.Path() / "trust") << trust;
  image_ = dir_.Write("Sim40913.sim", testing_support::Pattern(700));
  signedAs("erika", {"db", "project", "add", "meter", "--image", WindowsPath(image_),
                     "--protection", "0x00040913", "--mac-pool", station_testing::kPool});
  signedAs("jonas", {"db", "project", "approve", "meter", "1", "--yes"});
  signedAs("jonas", {"db", "project", "release", "meter", "1", "--why", "from Windows", "--yes"});
  const CliRun shown =
      RunExe({"db", "project", "show", "meter", "--db", LoginAs("jonas", WindowsPath(passfile))});
  EXPECT_TRUE(Contains(shown.out, "signed by author erika (ed25519 ")) << shown.out;
  EXPECT_TRUE(Contains(shown.out, "release 1, signed by jonas (ed25519 ")) << shown.out;

  std::unique_ptr<sim::SimProcess> adapter;
  const CliRun run = testing_support::RunCli(
      {"--json", "station", "--retries", "3", "--watch", Link("*"), "--db", station, "--project",
       "meter", "--trust", (dir_.Path() / "trust").string(), "--spool",
       (dir_.Path() / "spool").string()},
      [&](pid_t pid, const CliRun& sofar) {
        if (!adapter && Contains(sofar.err, "Station ready: project meter version 1")) {
          adapter = Plug("adapter", {});
        }
        if (DoneEvents(sofar.out) == 1) ::kill(pid, SIGINT);
      },
      120s);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "\"status\":\"Update Done\"")) << run.out;
  ASSERT_TRUE(adapter);
  adapter->Stop();
  const std::vector<std::uint8_t> memory = adapter->Memory();
  const std::vector<std::uint8_t> image = testing_support::Pattern(700);
  ASSERT_GE(memory.size(), devlink::kImageStart + image.size());
  EXPECT_TRUE(std::equal(image.begin(), image.end(), memory.begin() + devlink::kImageStart));
}

// The Windows station on a project, as the Linux one in project_e2e_test:
// version 1 added by alice and approved and released by bob, whose keys
// its trust file names. It takes a release signed so and writes it, and
// refuses each of the attacks' table before it looks at COM8.
class WineReleaseTest : public release_testing::ReleaseLineOf<WineDbTest> {
 public:
  void StationTakesTheRelease() override {
    bool interrupted = false;  // once: repeated, it hung Wine now and then
    const CliRun run = RunStation([&](pid_t pid, const CliRun& sofar) {
      if (!interrupted && Contains(sofar.err, "Station ready")) {
        interrupted = ::kill(pid, SIGINT) == 0;
      }
    });
    EXPECT_EQ(run.code, 0) << run.err;
  }

 protected:
  void SetUp() override {
    WineDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    MakePool();
    Person(kStationRole, "sw40913_station", kStationPassword);
    WritePassfile();
    alice_ = Person("alice", "sw40913_engineer");
    bob_ = Person("bob", "sw40913_approver");
    std::ofstream(TrustFile()) << release_testing::TrustText(dir_.Path(), alice_, bob_);
    release_testing::ReleaseFirstVersion(*this);
  }

  // The Windows station on the project, logged in over TCP.
  CliRun RunStation(const testing_support::Watcher& watch) {
    return RunExe(
        {"--json", "station", "--retries", "3", "--watch", "COM8", "--db",
         StationLogin(WindowsPath(Passfile())), "--project", release_testing::kProject, "--trust",
         WindowsPath(TrustFile()), "--spool", WindowsPath(dir_.Path() / "spool")},
        watch);
  }
};

TEST_F(WineReleaseTest, SignedReleaseIsWritten) {
  std::unique_ptr<sim::SimProcess> sim;
  const CliRun run = RunStation([&](pid_t pid, const CliRun& sofar) {
    if (!sim && Contains(sofar.err, "Station ready")) sim = PlugCom("COM8", {});
    if (DoneEvents(sofar.out) == 1) ::kill(pid, SIGINT);
  });
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "\"status\":\"Update Done\"")) << run.out;
  ASSERT_TRUE(sim);
  sim->Stop();
  const std::vector<std::uint8_t> memory = sim->Memory();
  const std::vector<std::uint8_t> image = testing_support::Slurp(image_);
  ASSERT_GE(memory.size(), devlink::kImageStart + image.size());
  EXPECT_TRUE(std::equal(image.begin(), image.end(), memory.begin() + devlink::kImageStart));
}

class WineAttackTest : public WineReleaseTest,
                       public ::testing::WithParamInterface<release_testing::AttackCase> {};

TEST_P(WineAttackTest, RefusedBeforeAnyFrame) {
  GetParam().attack(*this);
  if (HasFatalFailure()) return;
  const std::unique_ptr<sim::SimProcess> sim = PlugCom("COM8", {});
  const CliRun run = RunStation({});
  EXPECT_EQ(run.code, GetParam().code) << run.err;
  EXPECT_TRUE(Contains(run.err, GetParam().reason)) << run.err;
  EXPECT_FALSE(Contains(run.err, "Station ready")) << run.err;
  EXPECT_FALSE(Contains(run.out, "Update Done")) << run.out;
  sim->Stop();
  EXPECT_TRUE(sim->Frames().empty());
}

INSTANTIATE_TEST_SUITE_P(Release, WineAttackTest, ::testing::ValuesIn(release_testing::Attacks()),
                         testing_support::CaseName());

// The Windows station, db init and the doctor on a server that takes
// logins over TLS only: the table that the Linux ones go through too
// (station_db_e2e_test), the host's OpenSSL variables unset (WineSession).
class WineTlsTest : public tls_testing::TlsLineOf<WineDbTest> {
 public:
  static void SetUpTestSuite() {
    if (WindowsBuildPresent()) {
      server_ = new testing_support::PgServer(testing_support::PgListen::tls);
    }
  }

  std::string PathOf(const fs::path& path) const override { return WindowsPath(path); }
  CliRun Program(const std::vector<std::string>& arguments) override { return RunExe(arguments); }
  CliRun StationWithOneAdapter(const std::string& conninfo) override {
    std::unique_ptr<sim::SimProcess> sim;
    bool interrupted = false;  // once: repeated, it hung Wine now and then
    return RunExe({"--json", "station", "--image", WindowsPath(image_), "--retries", "3", "--watch",
                   "COM8", "--db", conninfo, "--mac-pool", station_testing::kPool, "--spool",
                   WindowsPath(dir_.Path() / "spool-windows")},
                  [&](pid_t pid, const CliRun& sofar) {
                    if (!sim && Contains(sofar.err, "Station ready")) sim = PlugCom("COM8", {});
                    if (!interrupted && DoneEvents(sofar.out) == 1) {
                      interrupted = ::kill(pid, SIGINT) == 0;
                    }
                  });
  }

 protected:
  void SetUp() override {
    WineDbTest::SetUp();
    if (!IsSkipped() && !HasFatalFailure()) SetUpLine();
  }
};

class WineTlsCaseTest : public WineTlsTest,
                        public ::testing::WithParamInterface<tls_testing::TlsCase> {};

TEST_P(WineTlsCaseTest, ConnectsOnlyToTheVerifiedServer) {
  tls_testing::RunTlsCase(*this, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Tls, WineTlsCaseTest, ::testing::ValuesIn(tls_testing::TlsCases()),
                         testing_support::CaseName());

// The folder compiled into the program's OpenSSL for its configuration
// (OPENSSLDIR), as the program holds it: its default certificate file is
// OPENSSLDIR/cert.pem. Empty when not found.
std::string CompiledOpensslDir() {
  const std::vector<std::uint8_t> bytes = testing_support::Slurp(SW40913_CLI_EXE);
  const std::string text(bytes.begin(), bytes.end());
  const std::string file = "/cert.pem";
  const std::size_t end = text.find(file + '\0');
  if (end == std::string::npos) return {};
  const std::size_t start = text.rfind('\0', end) + 1;
  return text.substr(start, end - start);
}

// An openssl.cnf planted in that folder, which a user of a Windows PC may
// be able to make, caps TLS at 1.2: the program reads none, so its
// connections still use TLS 1.3.
TEST_F(WineTlsTest, ConfigurationPlantedWhereOpensslLooksIsNotRead) {
  const std::string compiled = CompiledOpensslDir();
  ASSERT_EQ(compiled.rfind("C:/", 0), 0u) << "OPENSSLDIR not found in " << SW40913_CLI_EXE;
  const fs::path planted = Prefix() / "drive_c" / compiled.substr(3);
  fs::create_directories(planted);
  std::ofstream(planted / "openssl.cnf")
      << "openssl_conf = planted\n[planted]\nssl_conf = planted_ssl\n[planted_ssl]\n"
         "system_default = planted_tls\n[planted_tls]\nMaxProtocol = TLSv1.2\n";
  tls_testing::RunTlsCase(*this, tls_testing::TlsCases().front());
  // The program's folder goes too when nothing else is in it.
  std::error_code error;
  fs::remove_all(planted.parent_path(), error);
  fs::remove(planted.parent_path().parent_path(), error);
}

// --on-done on Windows: started without a shell, its words quoted by
// Windows' rules (a word with a blank arrives whole), killed with its
// children at the bound (a station of its own that would run on). The
// command is the Windows program itself: Wine does not put a Linux
// program into a job object.
TEST_F(WineStationTest, OnDoneCommandGetsItsWordsWholeAndIsKilledAtItsBound) {
  WriteImage(1024);
  const std::string exe = WindowsPath(SW40913_CLI_EXE);
  struct Case {
    std::string command, result, said;
  };
  const Case cases[] = {
      {exe + " --port 'COM 77' boot-check", "exit 2", "COM 77"},
      {exe + " station --image " + WindowsImagePath() + " --watch COM99", "timed out after 1 s",
       "Station ready"},
  };
  for (const Case& c : cases) {
    fs::remove(Journal());
    std::vector<std::string> arguments = StationArguments();
    arguments.insert(arguments.end(), {"--on-done", c.command, "--on-done-timeout", "1"});
    std::unique_ptr<sim::SimProcess> sim;
    bool interrupted = false;  // once: repeated, it hung Wine now and then
    const CliRun run = RunExe(arguments, [&](pid_t pid, const CliRun& sofar) {
      if (!sim && Contains(sofar.err, "Station ready")) sim = PlugCom("COM8", {});
      if (!interrupted && DoneEvents(sofar.out) == 1) interrupted = ::kill(pid, SIGINT) == 0;
    });
    Leave("COM8");
    EXPECT_EQ(run.code, 0) << run.err;
    // Its output goes to the station's standard error.
    EXPECT_TRUE(Contains(run.err, c.said)) << run.err;
    const auto journal = JsonLines(FileText(Journal()));
    ASSERT_EQ(journal.size(), 1u) << c.command;
    EXPECT_EQ(journal[0].value("status", ""), "Update Done");
    EXPECT_EQ(journal[0].value("onDone", ""), c.result) << c.command;
  }
}

// The doctor on Windows: a missing port, a port another program holds, and
// a healthy adapter whose boot loader it asks. Wine does not refuse a
// second open of a port, so the held port is COM9 linked to a folder,
// which refuses the open as Windows refuses a held port ("access denied").
struct WineDoctorCase {
  const char* name;
  std::string port;
  int code;
  std::string check;  // the check that fails; empty when none does
  std::string text;   // that check's text, or the boot loader's
};

class WineDoctorTest : public WinePortsTest,
                       public ::testing::WithParamInterface<WineDoctorCase> {};

TEST_P(WineDoctorTest, FindsWhatStandsBetweenAndExitsWithItsCode) {
  const WineDoctorCase& c = GetParam();
  WriteImage(1024);
  const std::unique_ptr<sim::SimProcess> sim = PlugCom("COM8", {});
  LinkCom9(dir_.Path());
  Enter("COM9");
  const CliRun run = RunExe({"--json", "--port", c.port, "doctor", "--image", WindowsImagePath()});
  EXPECT_EQ(run.code, c.code) << run.err;
  const auto result = testing_support::ParseJson(run.out);
  ASSERT_TRUE(result) << run.out;
  std::map<std::string, testing_support::JsonValue> checks;
  for (const auto& check : result->at("checks")) checks[check.value("check", "")] = check;
  for (const auto& [name, check] : checks) {
    EXPECT_EQ(check.value("ok", false), name != c.check) << check.dump();
  }
  const std::string asked = c.check.empty() ? "boot-loader" : c.check;
  ASSERT_TRUE(checks.count(asked)) << run.out;
  EXPECT_TRUE(Contains(checks[asked].value("text", ""), c.text)) << checks[asked].dump();
  // The boot loader is asked only of a port with no problem.
  EXPECT_EQ(checks.count("boot-loader"), c.check.empty() ? 1u : 0u) << run.out;
  EXPECT_EQ(checks.count("image"), 1u) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Ports, WineDoctorTest,
    ::testing::Values(WineDoctorCase{"Missing", "COM77", 2, "port", "there is no port COM77"},
                      WineDoctorCase{"HeldByAnother", "COM9", 2, "holder",
                                     "COM9 is held open by another program"},
                      WineDoctorCase{"Healthy", "COM8", 0, "",
                                     "the boot loader answered on \\\\.\\COM8"}),
    testing_support::CaseName());

}  // namespace
