// sw40913-cli station against simulated adapters that plug into a watched
// folder (adapter-sim --link) and leave it, at different moments.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "tests/case_name.h"
#include "tests/station_fixture.h"

namespace {

using namespace station_testing;
using testing_support::PrintTo;

// Healthy, refusing every write, unplugged in the middle of its write, left
// plugged in (processed once) and plugged in again later (processed again).
TEST_F(StationTest, EachAdapterOnceWithItsOwnResultAndAMacFromThePoolInOrder) {
  std::map<std::string, std::unique_ptr<sim::SimProcess>> sims;
  std::vector<std::string> replugged;  // journal order of the ports
  int step = 0;
  Clock::time_point stepBegan;
  const CliRun run = RunCli(
      StationArguments(),
      [&](pid_t pid, const CliRun& sofar) {
        const std::size_t done = DoneEvents(sofar.out);
        const auto now = Clock::now();
        if (step == 0 && sofar.err.find("Station ready") != std::string::npos) {
          // Healthy, in whatever words: every block once, every write
          // acknowledged.
          sims["healthy"] = Plug("healthy", {"--random-forms", "11", "--usb-packets", "16"});
          sims["refusing"] = Plug("refusing", {"--refuse-write-every", "1"});
          step = 1;
        } else if (step == 1 && done == 2) {
          sims["unplugged"] = Plug("unplugged", {"--unplug-after-writes", "4"});
          sims["again"] = Plug("again", {});
          step = 2;
        } else if (step == 2 && done == 4) {
          sims["again"]->Stop();
          stepBegan = now;
          step = 3;
        } else if (step == 3 && now - stepBegan >= 1s) {
          // Seen gone by the station's scans; now back with a new adapter.
          sims["again"] = Plug("again", {});
          step = 4;
        } else if (step == 4 && done == 5) {
          stepBegan = now;
          step = 5;
        } else if (step == 5 && now - stepBegan >= 1500ms) {
          // Time for the adapter left plugged in to come round again.
          ::kill(pid, SIGINT);
          step = 6;
        }
      },
      90s);
  ASSERT_EQ(step, 6) << run.err;
  EXPECT_EQ(run.code, 0) << run.err;

  const std::vector<JsonValue> journal = JournalLines();
  ASSERT_EQ(journal.size(), 5u);
  std::map<std::string, std::vector<std::string>> texts;
  std::map<std::string, std::vector<double>> retries;
  std::vector<std::uint64_t> macs;
  for (const JsonValue& line : journal) {
    const std::string port = fs::path(Text(line, "port")).filename();
    texts[port].push_back(Text(line, "status"));
    retries[port].push_back(line.at("retries").get<double>());
    EXPECT_EQ(Text(line, "imageSha256").size(), 64u);
    EXPECT_EQ(line.at("imageSize"), 1000);
    const std::string written = Text(line, "macWritten");
    if (Text(line, "status") == "Update Done") {
      EXPECT_EQ(line.at("exitCode"), 0);
      EXPECT_EQ(Text(line, "protectionRead"), "00040913");
      EXPECT_EQ(Text(line, "macRead"), written);
      macs.push_back(std::stoull(written, nullptr, 16));
    } else {
      EXPECT_EQ(written, "") << port;
      EXPECT_EQ(line.at("exitCode"), 6) << port;
    }
  }
  using Texts = std::vector<std::string>;
  EXPECT_EQ(texts["healthy"], Texts{"Update Done"});
  EXPECT_EQ(texts["refusing"], Texts{"Error in Write Firmware"});
  EXPECT_EQ(texts["unplugged"], Texts{"Error in Write Firmware"});
  EXPECT_EQ(texts["again"], (Texts{"Update Done", "Update Done"}));
  // The refused block within its bound of 3.
  EXPECT_EQ(retries["refusing"], std::vector<double>{3});
  EXPECT_EQ(retries["healthy"], std::vector<double>{0});
  // Unique and in the pool's order: the first three of the range.
  std::sort(macs.begin(), macs.end());
  EXPECT_EQ(macs, (std::vector<std::uint64_t>{kFirstMac, kFirstMac + 1, kFirstMac + 2}));
  EXPECT_EQ(PoolNext(), kFirstMac + 3);

  sims["healthy"]->Stop();
  sims["again"]->Stop();
  EXPECT_NE(std::find(macs.begin(), macs.end(), MacIn(*sims["healthy"])), macs.end());
  EXPECT_NE(std::find(macs.begin(), macs.end(), MacIn(*sims["again"])), macs.end());
}

// A MAC refused by the adapter is journaled as unused and never given
// again; a pool used up stops the next adapter before anything is sent.
TEST_F(StationTest, RefusedMacStaysUnusedAndAUsedUpPoolStopsNewAdapters) {
  std::ofstream(Pool()) << "next " << station::MacNumberText(kFirstMac) << "\nlast "
                        << station::MacNumberText(kFirstMac + 1) << "\n";
  // One block: the image is the first write, the MAC the second.
  image_ = dir_.Write("Sim40913.sim", testing_support::Pattern(128));
  const std::vector<std::string> arguments = StationArguments(false);
  const std::vector<std::vector<std::string>> plugged{{"--refuse-write-every", "2"}, {}, {}};
  std::vector<std::unique_ptr<sim::SimProcess>> sims;
  const CliRun run = RunCli(
      arguments,
      [&](pid_t pid, const CliRun& sofar) {
        const std::size_t done = DoneEvents(sofar.out);
        if (sofar.err.find("Station ready") == std::string::npos || done < sims.size()) return;
        if (sims.size() == plugged.size()) {
          ::kill(pid, SIGINT);
        } else {
          // One after the other, so the pool is taken in a known order.
          sims.push_back(Plug("adapter" + std::to_string(sims.size()), plugged[sims.size()]));
        }
      },
      60s);
  EXPECT_EQ(run.code, 0) << run.err;
  const std::vector<JsonValue> journal = JournalLines();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(Text(journal[0], "status"),
            "Write MAC: the adapter did not acknowledge the write: refused");
  EXPECT_EQ(journal[0].at("exitCode"), 9);
  EXPECT_EQ(Text(journal[0], "macUnused"), station::MacNumberText(kFirstMac));
  EXPECT_EQ(Text(journal[0], "macWritten"), "");
  EXPECT_EQ(Text(journal[1], "status"), "Update Done");
  EXPECT_EQ(Text(journal[1], "macWritten"), station::MacNumberText(kFirstMac + 1));
  EXPECT_NE(Text(journal[2], "status").find("the MAC pool is used up"), std::string::npos);
  EXPECT_EQ(journal[2].at("exitCode"), 11);
  sims[2]->Stop();
  EXPECT_TRUE(sims[2]->Frames().empty());
}

TEST_F(StationTest, MacTakenByAKilledStationIsNotGivenAgain) {
  const TemporaryFolderIn temporary(dir_.Path());
  // One block, slowly flashed: the MAC's write takes long enough to be
  // killed in.
  image_ = dir_.Write("Sim40913.sim", testing_support::Pattern(128));
  auto sim = Plug("adapter", {"--flash-ms", "1000"});
  const std::vector<std::string> arguments = StationArguments(false);
  const CliRun first = KilledWritingMac(arguments);
  ASSERT_EQ(first.code, 128 + SIGKILL);
  EXPECT_TRUE(JournalLines().empty());
  EXPECT_EQ(PoolNext(), kFirstMac + 1);

  // The adapter may still be busy with the write cut off: the operator
  // plugs it in again, and the restarted station handles it.
  sim->Stop();
  sim = Plug("adapter", {});
  const CliRun second = RunCli(arguments, [&](pid_t pid, const CliRun& sofar) {
    if (DoneEvents(sofar.out) == 1) ::kill(pid, SIGINT);
  });
  EXPECT_EQ(second.code, 0) << second.err;
  const std::vector<JsonValue> journal = JournalLines();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(Text(journal[0], "status"), "Update Done");
  EXPECT_EQ(Text(journal[0], "macWritten"), station::MacNumberText(kFirstMac + 1));
  sim->Stop();
  EXPECT_EQ(MacIn(*sim), kFirstMac + 1);
}

struct RefusalCase {
  const char* name;
  std::vector<std::string> extra;  // station options
  std::function<void(const fs::path& dir)> prepare;
  int code;
  std::string reason;
};

class StationRefusalTest : public StationTest, public ::testing::WithParamInterface<RefusalCase> {};

// What the station cannot use stops it before any adapter is touched.
TEST_P(StationRefusalTest, ExitsWithItsCodeAndSendsNothing) {
  const auto sim = Plug("adapter", {});
  GetParam().prepare(dir_.Path());
  std::vector<std::string> arguments = StationArguments();
  arguments.insert(arguments.end(), GetParam().extra.begin(), GetParam().extra.end());
  const CliRun run = RunCli(arguments, {}, 20s);
  EXPECT_EQ(run.code, GetParam().code) << run.err;
  EXPECT_NE(run.err.find(GetParam().reason), std::string::npos) << run.err;
  sim->Stop();
  EXPECT_TRUE(sim->Frames().empty());
}

INSTANTIATE_TEST_SUITE_P(Files, StationRefusalTest,
                         ::testing::Values(RefusalCase{"OtherImage",
                                                       {"--expect-sha256", std::string(64, '0')},
                                                       [](const fs::path&) {},
                                                       10,
                                                       "is not the expected 0000"},
                                           RefusalCase{"PoolUsedUp",
                                                       {},
                                                       [](const fs::path& dir) {
                                                         std::ofstream(dir / "pool")
                                                             << "next 0x10\nlast 0x0F\n";
                                                       },
                                                       11,
                                                       "the MAC pool is used up"},
                                           RefusalCase{"JournalIsAFolder",
                                                       {},
                                                       [](const fs::path& dir) {
                                                         fs::create_directories(dir / "journal");
                                                       },
                                                       11,
                                                       "the journal cannot be opened"}),
                         testing_support::CaseName());

// What another program that holds the port does with it once the station
// has met it held.
enum class Holder { releases, keeps, keepsTillCtrlC };

struct HeldPortCase {
  const char* name;
  Holder holder;
  std::string status;  // the held adapter's, as journaled
  int exitCode;        // the held adapter's
  int stationCode;
};

class StationHeldPortTest : public StationTest,
                            public ::testing::WithParamInterface<HeldPortCase> {};

// A port that another program holds as it appears (ModemManager probing
// it, say), held as such a program does: an exclusive flock, taken before
// the port shows in the watched folder. Its adapter waits for it on its own
// thread while a healthy adapter plugged meanwhile is served; Ctrl-C ends
// the wait.
TEST_P(StationHeldPortTest, NewPortHeldByAnotherProgramIsWaitedForABoundedTime) {
  constexpr char kWaiting[] = "Waiting for the port (in use by another program)";
  const HeldPortCase& c = GetParam();
  sim::SimProcess held(ADAPTER_SIM);
  int lock = ::open(held.PtyPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  fs::create_symlink(held.PtyPath(), Link("held"));
  const auto release = [&lock] {
    if (lock >= 0) ::close(lock);
    lock = -1;
  };
  std::unique_ptr<sim::SimProcess> healthy;
  bool interrupted = false;
  const CliRun run = RunCli(
      StationArguments(),
      [&](pid_t pid, const CliRun& sofar) {
        if (!healthy && sofar.out.find(kWaiting) != std::string::npos) {
          healthy = Plug("healthy", {});
          if (c.holder == Holder::releases) release();
          if (c.holder == Holder::keepsTillCtrlC) {
            ::kill(pid, SIGINT);
            interrupted = true;
          }
        }
        // Both done; or the held one, done without waiting.
        if (!interrupted && DoneEvents(sofar.out) == (healthy ? 2u : 1u)) {
          ::kill(pid, SIGINT);
          interrupted = true;
        }
      },
      60s);
  release();
  ASSERT_TRUE(healthy) << "never waited for the held port\n" << run.out << run.err;
  EXPECT_EQ(run.code, c.stationCode) << run.err;

  std::map<std::string, JsonValue> records;
  for (const JsonValue& line : JournalLines()) {
    records[fs::path(Text(line, "port")).filename()] = line;
  }
  ASSERT_EQ(records.count("held"), 1u) << run.out;
  EXPECT_EQ(Text(records["held"], "status"), c.status);
  EXPECT_EQ(records["held"].at("exitCode"), c.exitCode);
  if (c.holder == Holder::keeps) {
    // Given up only after the bound, and meanwhile the other port served.
    EXPECT_GE(records["held"].at("seconds").get<double>(), 5.0);
    ASSERT_EQ(records.count("healthy"), 1u) << run.out;
    EXPECT_EQ(Text(records["healthy"], "status"), "Update Done");
    EXPECT_LT(run.out.find("\"event\":\"appeared\",\"port\":\"" + Link("healthy")),
              run.out.find("\"event\":\"done\""))
        << run.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ports, StationHeldPortTest,
    ::testing::Values(HeldPortCase{"Released", Holder::releases, "Update Done", 0, 0},
                      HeldPortCase{"KeptPastTheBound", Holder::keeps,
                                   "The port is in use by another program.", 2, 0},
                      HeldPortCase{"KeptTillCtrlC", Holder::keepsTillCtrlC, "Cancelled", 130, 130}),
    testing_support::CaseName());

}  // namespace

namespace {

using namespace station_testing;

// The operator's command gets the record on its standard input; its
// failure or its time-out is recorded with the adapter, which stays OK.
TEST_F(StationTest, OnDoneCommandGetsTheRecordAndItsFailureIsRecorded) {
  image_ = dir_.Write("Sim40913.sim", testing_support::Pattern(128));
  const fs::path got = dir_.Path() / "got";
  struct Case {
    std::string command;
    int adapters;
    std::string result;
  };
  const Case cases[] = {
      {"sh -c 'cat > \"$0\"; exit 3' " + got.string(), 1, "exit 3"},
      {"sleep 30", 2, "timed out after 1 s"},
  };
  for (const Case& c : cases) {
    fs::remove(Journal());
    std::vector<std::string> arguments = StationArguments(false);
    arguments.insert(arguments.end(), {"--on-done", c.command, "--on-done-timeout", "1"});
    std::vector<std::unique_ptr<sim::SimProcess>> sims;
    const CliRun run = RunCli(arguments, [&](pid_t pid, const CliRun& sofar) {
      if (sims.empty() && sofar.err.find("Station ready") != std::string::npos) {
        for (int i = 0; i < c.adapters; ++i) sims.push_back(Plug("a" + std::to_string(i), {}));
      }
      if (DoneEvents(sofar.out) == static_cast<std::size_t>(c.adapters)) ::kill(pid, SIGINT);
    });
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("--on-done: "), std::string::npos) << run.err;
    const std::vector<JsonValue> journal = JournalLines();
    ASSERT_EQ(journal.size(), static_cast<std::size_t>(c.adapters)) << c.command;
    for (const JsonValue& line : journal) {
      EXPECT_EQ(Text(line, "status"), "Update Done");
      EXPECT_EQ(Text(line, "onDone"), c.result) << c.command;
    }
  }
  // The first command's input: the record as journaled, but for its own
  // result.
  const std::vector<JsonValue> given = JsonLines(FileText(got));
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(Text(given[0], "id").size(), 36u);
  EXPECT_EQ(Text(given[0], "macWritten"), station::MacNumberText(kFirstMac));
  EXPECT_FALSE(given[0].contains("onDone"));
}

}  // namespace
