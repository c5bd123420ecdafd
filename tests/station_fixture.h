// What the station's end-to-end tests share: simulated adapters plugged
// into a watched folder (adapter-sim --link), the station's --json events
// and journal read back.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "link/arm_usb.h"
#include "station/mac_pool.h"
#include "tests/cli_process.h"
#include "tests/json_reader.h"
#include "tests/sim_process.h"
#include "tests/test_files.h"

namespace station_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::CliRun;
using testing_support::JsonValue;
using testing_support::ParseJson;
using testing_support::RunCli;
using testing_support::TempDir;
using Clock = std::chrono::steady_clock;

using testing_support::kFirstMac;

inline std::vector<JsonValue> JsonLines(const std::string& text) {
  std::vector<JsonValue> values;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto value = ParseJson(line);
    EXPECT_TRUE(value) << "not JSON: " << line;
    if (value) values.push_back(std::move(*value));
  }
  return values;
}

inline std::string Text(const JsonValue& object, const char* key) {
  return object.value(key, std::string());
}

inline std::string FileText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::size_t DoneEvents(const std::string& out) {
  std::size_t count = 0;
  for (const JsonValue& event : JsonLines(out)) count += Text(event, "event") == "done";
  return count;
}

inline std::uint64_t MacIn(const sim::SimProcess& sim) {
  const std::vector<std::uint8_t> memory = sim.Memory();
  std::uint64_t mac = 0;
  for (std::uint32_t i = 0; i < 6; ++i) mac = (mac << 8) | memory.at(devlink::kMacAddress + i);
  return mac;
}

class StationTest : public ::testing::Test {
 protected:
  StationTest() {
    fs::create_directories(Watched());
    image_ = dir_.Write("Sim40913.sim", testing_support::Pattern(1000));
    std::ofstream(Pool()) << "next " << station::MacNumberText(kFirstMac)
                          << "\nlast 0x0011223300FF\n";
  }

  fs::path Watched() const { return dir_.Path() / "watched"; }
  fs::path Pool() const { return dir_.Path() / "pool"; }
  fs::path Journal() const { return dir_.Path() / "journal"; }
  std::string Link(const std::string& name) const { return (Watched() / name).string(); }

  // A small bound, so the adapter that refuses every write fails soon.
  std::vector<std::string> StationArguments(bool protection = true) const {
    std::vector<std::string> arguments{"--json",    "station", "--image", image_.string(),
                                       "--retries", "3",       "--watch", Link("*")};
    arguments.insert(arguments.end(), {"--mac-pool", Pool().string()});
    arguments.insert(arguments.end(), {"--journal", Journal().string()});
    if (protection) arguments.insert(arguments.end(), {"--protection", "0x00040913"});
    return arguments;
  }

  std::unique_ptr<sim::SimProcess> Plug(const std::string& name, std::vector<std::string> options) {
    options.insert(options.end(), {"--link", Link(name)});
    return std::make_unique<sim::SimProcess>(ADAPTER_SIM, options);
  }

  // Runs the station until it shows a MAC being written to the first
  // adapter, and kills it outright (SIGKILL) there.
  static CliRun KilledWritingMac(const std::vector<std::string>& arguments) {
    bool killed = false;
    const CliRun run = RunCli(arguments, [&](pid_t pid, const CliRun& sofar) {
      if (!killed && sofar.out.find("\"stage\":\"Write MAC ") != std::string::npos) {
        ::kill(pid, SIGKILL);
        killed = true;
      }
    });
    EXPECT_TRUE(killed) << run.err;
    return run;
  }

  std::vector<JsonValue> JournalLines() const { return JsonLines(FileText(Journal())); }

  std::uint64_t PoolNext() const {
    const auto range = station::ParseMacRange(FileText(Pool()));
    return range ? range->next : 0;
  }

  TempDir dir_;
  fs::path image_;
};

// The station's copy of the image lives under the temporary folder; a
// station killed outright leaves it, so the test points that folder into
// its own.
class TemporaryFolderIn {
 public:
  explicit TemporaryFolderIn(const fs::path& folder) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  ~TemporaryFolderIn() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace station_testing
