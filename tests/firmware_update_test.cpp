// The update's pure helpers, and the whole sequence against the simulated
// adapter on a fake line.
#include "link/firmware_update.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/files.h"
#include "link/parameters.h"
#include "sim/adapter_model.h"
#include "tests/case_name.h"
#include "tests/test_files.h"
#include "tests/worker_fixture.h"

namespace devlink {
namespace {

namespace fs = std::filesystem;
using testing_support::PrintTo;
using testing_support::WorkerOnFakePort;

using testing_support::Pattern;
using testing_support::TempDir;

TEST(UpdateHelpersTest, ReadBackNameCarriesTheTimeWithoutPadding) {
  const fs::path image("/opt/tool/master/Sim40913.sim");
  EXPECT_EQ(ReadBackPath(image, {2024, 3, 5, 7, 8, 9, 45}),
            fs::path("/opt/tool/master/Sim4091320243578945.b79"));
}

TEST(UpdateHelpersTest, ProgressTruncates) {
  // A 1024-byte image: one tick per block done.
  std::vector<int> shown;
  for (std::uint32_t blocks = 1; blocks <= 8; ++blocks) {
    shown.push_back(ProgressPercent(0x4000 + 128 * blocks, 0x4000, 0x43FF));
  }
  EXPECT_EQ(shown, (std::vector<int>{12, 25, 37, 50, 62, 75, 87, 100}));
  EXPECT_EQ(ProgressPercent(0x4400, 0x4000, 0x43E7), 102);  // a 1000-byte image's last tick
  EXPECT_EQ(ProgressBarPosition(0x4400, 0x4000, 0x43E7), 100);  // shown as a full bar
  EXPECT_EQ(ProgressPercent(0x14000, 0x4000, 0x23FFF), 50);
  EXPECT_EQ(ProgressPercent(0x4000, 0x4000, 0x4000), 0);
  EXPECT_EQ(ProgressPercent(0x4000, 0x4000, 0x43FF), 0);
}

TEST(UpdateHelpersTest, FilesEqualComparesTheImageLengthAndDeletesTheReadBack) {
  TempDir dir;
  const auto image = Pattern(1000);
  auto longer = Pattern(1024);
  std::copy(image.begin(), image.end(), longer.begin());
  auto differs = longer;
  differs[449] ^= 0x01;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> readBack;
    bool equal;
  };
  for (const Case& c : {Case{"longer", longer, true}, Case{"450th byte", differs, false},
                        Case{"shorter", Pattern(999), false}, Case{"empty", {}, false}}) {
    const fs::path back = dir.Write("back.b79", c.readBack);
    EXPECT_EQ(FilesEqual(dir.Write("image.sim", image), back), c.equal) << c.name;
    EXPECT_FALSE(fs::exists(back)) << c.name;
  }
  EXPECT_FALSE(FilesEqual(dir.Path() / "missing.sim", dir.Write("back.b79", longer)));
  EXPECT_FALSE(fs::exists(dir.Path() / "back.b79"));
}

// ---- The sequence ----

class UpdateSequenceTest : public WorkerOnFakePort {
 protected:
  void Start(sim::AdapterOptions options) {
    model_ = std::make_unique<sim::AdapterModel>(std::move(options));
    StartThread();
    AnswerWith(*model_);
  }

  UpdateResult Run(const fs::path& image, bool readBack = true) {
    UpdateHooks hooks;
    hooks.status = [this](const char* text) { texts_.push_back(text); };
    hooks.keepResponsive = lookUp_;
    UpdateOptions options;
    options.readBack = readBack;
    report_ = RunFirmwareUpdate(worker_, image, options, hooks);
    worker_.Stop();
    return report_.result;
  }

  std::span<const std::uint8_t> ImageArea() const {
    return model_->Memory().subspan(kImageStart, kImageSize);
  }
  // Files left in the master folder besides the image.
  std::size_t Leftovers() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(master_)) n += e.path().extension() == ".b79";
    return n;
  }

  TempDir dir_;
  fs::path master_ = dir_.Path() / "master";
  std::unique_ptr<sim::AdapterModel> model_;
  std::vector<std::string> texts_;
  // What the front end does as the sequence's waits look up.
  std::function<void()> lookUp_;
  UpdateReport report_;
};

TEST_F(UpdateSequenceTest, CleanUpdateWritesReadsBackAndCompares) {
  Start({});
  const auto image = Pattern(1000);
  const fs::path path = dir_.Write("master/Sim40913.sim", image);
  EXPECT_EQ(Run(path), UpdateResult::done);
  EXPECT_EQ(texts_, (std::vector<std::string>{kWriting, kReading, kUpdateDone}));
  EXPECT_TRUE(std::equal(image.begin(), image.end(), ImageArea().begin()));
  EXPECT_EQ(Leftovers(), 0u);
}

TEST_F(UpdateSequenceTest, FaultyLineStillEndsWithTheImageOnTheAdapter) {
  sim::AdapterOptions options;
  options.refuseWriteEvery = 5;
  options.corruptReadEvery = 4;
  options.silentEvery = 7;
  Start(options);
  const auto image = Pattern(4000);
  EXPECT_EQ(Run(dir_.Write("master/Sim40913.sim", image)), UpdateResult::done);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), ImageArea().begin()));
}

struct StopCase {
  const char* name;
  std::function<void(sim::AdapterOptions&)> adapter;
  long imageSize;  // -1: no image file
  std::vector<std::string> texts;
};

class UpdateStopTest : public UpdateSequenceTest, public ::testing::WithParamInterface<StopCase> {};

// Outcomes that must leave the adapter's image area as it was (or, after an
// unplug, never report success) and no read-back file behind.
TEST_P(UpdateStopTest, EndsWithItsTextAndNoSuccess) {
  const StopCase& c = GetParam();
  sim::AdapterOptions options;
  c.adapter(options);
  Start(options);
  fs::create_directories(master_);
  const fs::path path = c.imageSize < 0 ? master_ / "Sim40913.sim"
                                        : dir_.Write("master/Sim40913.sim", Pattern(c.imageSize));
  EXPECT_NE(Run(path), UpdateResult::done);
  EXPECT_EQ(texts_, c.texts);
  EXPECT_EQ(Leftovers(), 0u);
  if (c.texts.front() != kWriting) {
    EXPECT_TRUE(std::all_of(ImageArea().begin(), ImageArea().end(),
                            [](std::uint8_t b) { return b == sim::kErased; }));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateStopTest,
    ::testing::Values(
        StopCase{"NotInBootMode", [](auto& o) { o.bootMode = false; }, 1000, {kNotInBootMode}},
        StopCase{"OtherDeviceKind", [](auto& o) { o.protectionWord = 0x12345678; }, 1000, {kOtherDevice}},
        // Every protection read fails: its zeros must not pass the check, and
        // the adapter's kind is not blamed for a failed read.
        StopCase{"IdentityUnreadable", [](auto& o) { o.corruptReadEvery = 1; }, 1000,
                 {kReadProtectionError}},
        StopCase{"ImageMissing", [](auto& o) { o.protectionWord = 0; }, -1, {kImageMissing}},
        StopCase{"ImageEmpty", [](auto&) {}, 0, {kWriteError}},
        StopCase{"ImageOversized", [](auto&) {}, kImageSize + 1, {kWriteError}},
        StopCase{"UnpluggedDuringWrite", [](auto& o) { o.unplugAfterWrites = 4; }, 4000,
                 {kWriting, kWriteError}}),
    testing_support::CaseName());

TEST_F(UpdateSequenceTest, AProtectionReadThatFailsOnceIsTriedAgain) {
  // Every second request goes unanswered: the first protection read among them.
  sim::AdapterOptions options;
  options.silentEvery = 2;
  Start(options);
  EXPECT_EQ(Run(dir_.Write("master/Sim40913.sim", Pattern(300)), false), UpdateResult::done);
  EXPECT_EQ(texts_, (std::vector<std::string>{kWriting, kUpdateDone}));
}

TEST_F(UpdateSequenceTest, WithoutReadBackTheWriteEndsIt) {
  Start({});
  const auto image = Pattern(300);
  EXPECT_EQ(Run(dir_.Write("master/Sim40913.sim", image), false), UpdateResult::done);
  EXPECT_EQ(texts_, (std::vector<std::string>{kWriting, kUpdateDone}));
  EXPECT_TRUE(std::equal(image.begin(), image.end(), ImageArea().begin()));
}

// The worker is busy when the write is to start: the operator started a
// settings read in the window (whose commands stay usable while it waits)
// just as the device check ended. Nothing was written, so the update ends
// with the write error, whether or not it would read back.
class UpdateWriteNotStartedTest : public UpdateSequenceTest,
                                  public ::testing::WithParamInterface<bool> {};

TEST_P(UpdateWriteNotStartedTest, EndsWithTheWriteError) {
  using namespace std::chrono_literals;
  StartThread();
  // The reads take real time, so the sequence's wait looks up meanwhile.
  port_->SetRealTime(true);
  const std::string zeros = std::string(2 * kBlockSize, '0') + "00";
  port_->SetResponder([zeros](testing_support::FakePort& port, const std::string& line) {
    if (line == *RequestFrame(0, 0, cmdBootVersion, 0)) port.Deliver("MBUS BOOT VER 1.00\r\n", 1ms);
    if (line == *RequestFrame(0, kServiceAddress, cmdRead, kBlockSize)) port.Deliver(zeros, 150ms);
    if (line == *RequestFrame(0, kSettingsAddress, cmdRead, kBlockSize)) port.Deliver(zeros, 300ms);
  });
  bool settingsRead = false;
  lookUp_ = [&] {
    if (!settingsRead && worker_.Job() == jobIdle) {
      settingsRead = worker_.StartReadSettings() == StartResult::started;
    }
  };
  EXPECT_EQ(Run(dir_.Write("master/Sim40913.sim", Pattern(300)), GetParam()),
            UpdateResult::writeError);
  EXPECT_TRUE(settingsRead);
  EXPECT_EQ(texts_, std::vector<std::string>{kWriteError});
  EXPECT_EQ(Leftovers(), 0u);
}

INSTANTIATE_TEST_SUITE_P(ReadBack, UpdateWriteNotStartedTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& readBack) {
                           return readBack.param ? "WithReadBack" : "WithoutReadBack";
                         });

// Side-by-side updates start their read-backs in the same millisecond; each
// must still get a read-back file of its own.
TEST(UpdateSideBySideTest, ReadBacksOfTheSameMillisecondDoNotCollide) {
  TempDir dir;
  const auto image = Pattern(2000);
  const fs::path path = dir.Write("master/Sim40913.sim", image);
  constexpr int kAdapters = 3;
  std::vector<std::unique_ptr<sim::AdapterModel>> models;
  std::vector<std::unique_ptr<Tarm_SER>> workers;
  for (int i = 0; i < kAdapters; ++i) {
    models.push_back(std::make_unique<sim::AdapterModel>());
    sim::AdapterModel& model = *models.back();
    workers.push_back(std::make_unique<Tarm_SER>(Tarm_SER::Setup{[&model] {
      auto port = std::make_unique<testing_support::FakePort>();
      port->SetResponder([&model](testing_support::FakePort& p, const std::string& line) {
        const sim::Answer answer = model.Handle(std::string_view(line).substr(0, line.size() - 1));
        p.Deliver(answer.text, std::chrono::milliseconds(1));
      });
      return port;
    }, std::chrono::milliseconds(0), {}, {}}));
    workers.back()->Resume();
  }
  std::vector<UpdateResult> results(kAdapters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kAdapters; ++i) {
    threads.emplace_back([&, i] {
      Tarm_SER& w = *workers[i];
      while (!w.PortOpen()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      UpdateHooks hooks;
      hooks.status = [](const char*) {};
      results[i] = RunFirmwareUpdate(w, path, {}, hooks).result;
      w.Stop();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kAdapters; ++i) {
    EXPECT_EQ(results[i], UpdateResult::done) << "adapter " << i;
    EXPECT_TRUE(std::equal(image.begin(), image.end(), models[i]->Memory().begin() + kImageStart));
  }
}

}  // namespace
}  // namespace devlink
