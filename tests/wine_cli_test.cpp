// The Windows sw40913-cli.exe under Wine against the Linux adapter-sim: the
// simulator's pseudo-terminal is COM8 of a Wine prefix, through the fixed
// path that the prefix's registry gives COM8 (tools/wine-prefix.sh). Skipped
// when the Windows build or the prefix is absent.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>

#include "cli/sha256.h"
#include "link/arm_usb.h"
#include "tests/case_name.h"
#include "tests/cli_process.h"
#include "tests/sim_process.h"
#include "tests/test_files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cli::Sha256;
using testing_support::CliRun;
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

// Each case: a simulator on COM8 and a folder with a `master` folder,
// reached from Windows as Z:\ followed by its Linux path.
class WineCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!WindowsBuildPresent()) {
      GTEST_SKIP() << "no Windows build (" << SW40913_CLI_EXE << ") or Wine prefix ("
                   << Prefix() << "): run tools/test.sh, which makes both";
    }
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
    std::string path = "Z:" + (dir_.Path() / "master" / "Sim40913.sim").string();
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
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

}  // namespace
