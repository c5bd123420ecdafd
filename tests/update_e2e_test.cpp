// Whole firmware updates through the real worker and serial layer against
// adapter-sim over a pseudo-terminal, with the simulator's faults.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "link/firmware_update.h"
#include "tests/case_name.h"
#include "tests/sim_process.h"
#include "tests/test_files.h"

namespace devlink {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::PrintTo;

using testing_support::Pattern;

// The default result is also a real one, so when the port does not open only the text in `texts`
// tells the two apart.
struct Outcome {
  UpdateResult result = UpdateResult::notInBootMode;
  std::vector<std::string> texts;
};

// Connects a worker to `port` and runs the update with hooks that follow the
// job the way a front end does. `duringWrite` runs once the write has begun.
Outcome Update(const std::string& port, const fs::path& image,
               const std::function<void(Tarm_SER&)>& duringWrite = {}) {
  Tarm_SER worker;
  worker.FPortName = port;
  worker.Resume();
  // Opening happens on the worker's side after Resume(), so it gets a fixed time before PortOpen()
  // is asked.
  std::this_thread::sleep_for(700ms);
  Outcome out;
  if (!worker.PortOpen()) {
    out.texts.push_back("the port did not open");
    worker.Stop();
    return out;
  }
  UpdateHooks hooks;
  hooks.status = [&](const char* text) { out.texts.push_back(text); };
  // Keeps `duringWrite` to a single call, although progress is reported again and again.
  bool interfered = false;
  hooks.progress = [&](std::uint32_t address, std::uint32_t, std::uint32_t) {
    // The job is checked because progress can also come from other stages. The address must be at
    // least four blocks past the start of the image, so the interference lands in the middle of
    // the write and not at its edge.
    if (duringWrite && !interfered && worker.Job() == jobWriteImage &&
        address >= kImageStart + 4 * kBlockSize) {
      interfered = true;
      duringWrite(worker);
    }
  };
  out.result = RunFirmwareUpdate(worker, image, {}, hooks).result;
  // After a `duringWrite` that stops the worker, this is a second Stop() on it, so Stop() has to
  // bear being repeated.
  worker.Stop();
  return out;
}

// Gives each test a folder of its own with a master folder in it, and keeps the bytes of the image
// so that ExpectSafe can compare them with the adapter's memory.
class UpdateEndToEndTest : public ::testing::Test {
 protected:
  UpdateEndToEndTest() {
    // The process id keeps parallel runs apart. In a TEST_P the test name contains a slash, as in
    // "…/FullImage", so dir_ is then two levels deep and create_directories makes both.
    dir_ = fs::temp_directory_path() /
           ("update-e2e-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "master");
  }
  ~UpdateEndToEndTest() override {
    std::error_code ignored;
    // A test may have taken the write permission from master, and without it an ordinary user
    // could not delete the files inside. Errors are dropped because a destructor must not throw,
    // and because master may be a link loop by now, on which this call fails.
    fs::permissions(dir_ / "master", fs::perms::owner_all, ignored);
    fs::remove_all(dir_, ignored);
  }

  // Writes the image file and remembers its bytes in image_. Size 0 makes an empty file. The
  // temporary stream closes at the end of its statement, so the file is complete before the path
  // is returned.
  fs::path Image(std::size_t size) {
    image_ = Pattern(size);
    const fs::path path = dir_ / "master" / "Sim40913.sim";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image_.data()), static_cast<std::streamsize>(image_.size()));
    return path;
  }

  // What every outcome must hold on the adapter and beside the image.
  void ExpectSafe(sim::SimProcess& adapter, const Outcome& outcome) {
    // The simulator has to end with 0 before its memory is judged; otherwise the ASSERT leaves
    // this method and the checks below do not run.
    ASSERT_EQ(adapter.Stop(), 0);
    const auto memory = adapter.Memory();
    // Guards the iterator arithmetic below, which would run past the end of a shorter dump.
    ASSERT_EQ(memory.size(), 0x40000u);
    // Only a claimed success needs the whole image on the adapter. A write that broke off may
    // leave part of it there, which is allowed as long as the result says so.
    if (outcome.result == UpdateResult::done) {
      EXPECT_TRUE(std::equal(image_.begin(), image_.end(), memory.begin() + kImageStart))
          << "Update Done without the image on the adapter";
    }
    // The settings and service blocks are never written by an update.
    EXPECT_EQ(std::vector<std::uint8_t>(memory.begin() + kSettingsAddress,
                                        memory.begin() + kSettingsAddress + 4),
              (std::vector<std::uint8_t>{0x05, 0x00, 0x05, 0x00}));
    // Starts behind the four bytes compared above and stops just before kServiceAddress.
    EXPECT_TRUE(std::all_of(memory.begin() + kSettingsAddress + 4, memory.begin() + kServiceAddress,
                            [](std::uint8_t b) { return b == 0xFF; }));
    // Recursive, so that it also looks into master.real, where the link-loop case moves the
    // folder's contents.
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      EXPECT_NE(entry.path().extension(), ".b79") << "read-back file left behind";
    }
  }

  fs::path dir_;
  std::vector<std::uint8_t> image_;
};

// `texts` is the exact sequence of status texts, so an extra, missing or reordered one fails the
// case.
struct MatrixCase {
  const char* name;
  std::vector<std::string> simOptions;
  long imageSize;  // -1: no image file
  UpdateResult result;
  std::vector<std::string> texts;
};

class UpdateMatrixTest : public UpdateEndToEndTest,
                         public ::testing::WithParamInterface<MatrixCase> {};

TEST_P(UpdateMatrixTest, EndsWithTheRightTextAndNeverClaimsAFailedImage) {
  const MatrixCase& c = GetParam();
  sim::SimProcess adapter(ADAPTER_SIM, c.simOptions);
  // With -1 only the path is formed: no file is written and image_ stays empty.
  const fs::path image = c.imageSize < 0 ? dir_ / "master" / "Sim40913.sim" : Image(c.imageSize);
  const Outcome outcome = Update(adapter.PtyPath(), image);
  EXPECT_EQ(outcome.result, c.result);
  EXPECT_EQ(outcome.texts, c.texts);
  ExpectSafe(adapter, outcome);
}

// Also the expected texts where single requests fail and are repeated: a retry that succeeds adds
// no text.
const std::vector<std::string> kClean{kWriting, kReading, kUpdateDone};

// The cases fall into three kinds. Faults that retries overcome end like a clean run. Causes found
// before the first block give one text and no kWriting. Faults later on keep the text of each
// stage reached, then the error. FullImage and ImageOversized differ by one byte and so pin the
// size limit from both sides.
INSTANTIATE_TEST_SUITE_P(
    Faults, UpdateMatrixTest,
    ::testing::Values(
        MatrixCase{"FullImage", {}, kImageSize, UpdateResult::done, kClean},
        MatrixCase{"ThousandBytes", {}, 1000, UpdateResult::done, kClean},
        MatrixCase{"RefusedWrites", {"--refuse-write-every", "7"}, 6000, UpdateResult::done, kClean},
        MatrixCase{"CorruptedReads", {"--corrupt-read-every", "9"}, 6000, UpdateResult::done, kClean},
        // Request 50 is a read of the read-back: half a second of silence.
        MatrixCase{"SilentRead", {"--silent-every", "50"}, 4000, UpdateResult::done, kClean},
        MatrixCase{"NotInBootMode", {"--not-boot"}, 1000, UpdateResult::notInBootMode,
                   {kNotInBootMode}},
        MatrixCase{"OtherDeviceKind", {"--protection", "0BADC0DE"}, 1000, UpdateResult::otherDevice,
                   {kOtherDevice}},
        MatrixCase{"ImageMissing", {}, -1, UpdateResult::imageMissing, {kImageMissing}},
        MatrixCase{"ImageEmpty", {}, 0, UpdateResult::writeError, {kWriteError}},
        MatrixCase{"ImageOversized", {}, kImageSize + 1, UpdateResult::writeError,
                   {kWriteError}},
        MatrixCase{"UnpluggedDuringWrite", {"--unplug-after-writes", "10"}, 4000,
                   UpdateResult::writeError, {kWriting, kWriteError}},
        // A block that keeps failing ends its stage within the bound.
        MatrixCase{"EveryWriteRefused", {"--refuse-write-every", "1"}, 4000,
                   UpdateResult::writeError, {kWriting, kWriteError}},
        MatrixCase{"ReadBackNeverAnswered", {"--silent-reads-after", "1"}, 4000,
                   UpdateResult::readError, {kWriting, kReading, kReadError}},
        // Acknowledged, but not what was written: only the comparison sees it.
        MatrixCase{"WornFlashCell", {"--bad-cell", "4123"}, 1000, UpdateResult::errorAfterRead,
                   {kWriting, kReading, kErrorAfterRead}}),
    testing_support::CaseName());

// Stop() is called from inside the progress hook, on the thread that runs the update. The
// full-size image leaves plenty to write after the fourth block, so the job cannot finish first.
// No kReading may follow: a stopped write must not go on to the read-back.
TEST_F(UpdateEndToEndTest, DisconnectDuringTheWriteEndsTheUpdateAtOnce) {
  sim::SimProcess adapter(ADAPTER_SIM, {"--flash-ms", "5"});
  const Outcome outcome = Update(adapter.PtyPath(), Image(kImageSize), [](Tarm_SER& w) { w.Stop(); });
  EXPECT_EQ(outcome.result, UpdateResult::writeError);
  EXPECT_EQ(outcome.texts, (std::vector<std::string>{kWriting, kWriteError}));
  ExpectSafe(adapter, outcome);
}

TEST_F(UpdateEndToEndTest, ReadOnlyMasterFolderMakesNoReadBack) {
  sim::SimProcess adapter(ADAPTER_SIM);
  const fs::path image = Image(2000);
  // Read and enter for everyone, write for no one (0555). The child, under another user, can thus
  // still open the image but cannot create the read-back file beside it.
  fs::permissions(dir_ / "master", fs::perms::owner_read | fs::perms::owner_exec |
                                       fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
  // Root writes into read-only folders, so the update runs in a child that
  // has given up root.
  ::chmod(adapter.PtyPath().c_str(), 0666);
  ::chmod(dir_.c_str(), 0755);
  // The child gets a copy of this process, including the fixture and the adapter object, while the
  // parent keeps the ones that clean up.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, since after setuid the process no longer has the right to change it.
    // The child leaves through _exit, here and below, so that it does not run the destructors that
    // would remove the folder or go on with the remaining tests.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    const Outcome outcome = Update(adapter.PtyPath(), image);
    // Nothing was read back, so nothing was compared: no claim of a
    // difference.
    const bool expected = outcome.result == UpdateResult::readError &&
                          outcome.texts == std::vector<std::string>{kWriting, kReadError};
    ::_exit(expected ? 0 : 1);
  }
  // Expectations failing in the child would not reach this process, so its verdict travels in the
  // exit status. WIFEXITED comes first because WEXITSTATUS means nothing for a child killed by a
  // signal.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "100: could not give up root; 1: wrong outcome";
  // The child's Outcome stayed in its own memory, so the expected one is built here. With
  // readError, ExpectSafe skips the image comparison and checks the rest.
  ExpectSafe(adapter, {UpdateResult::readError, {}});
}

TEST_F(UpdateEndToEndTest, BlockRefusedEveryTimeIsWrittenNoMoreThanTheBound) {
  sim::SimProcess adapter(ADAPTER_SIM, {"--refuse-write-every", "1"});
  const Outcome outcome = Update(adapter.PtyPath(), Image(4000));
  EXPECT_EQ(outcome.result, UpdateResult::writeError);
  const auto frames = adapter.Frames();
  // A write is known by "02" at characters 8 and 9 of the frame's text. substr throws on a frame
  // shorter than eight characters.
  const long writes = std::count_if(frames.begin(), frames.end(),
                                    [](const std::string& f) { return f.substr(8, 2) == "02"; });
  // With every write refused the first block is never accepted, so all attempts belong to it. An
  // exact match shows both that the bound is used up and that no second block is tried.
  EXPECT_EQ(writes, kDefaultRetryBound);
  ExpectSafe(adapter, outcome);
}

// Images that cannot be used, made so that root cannot use them either.
struct UnusableImageCase {
  const char* name;
  // Runs after the image has been written and locked, and is given the path of the master folder.
  std::function<void(const fs::path& master)> make;
  UpdateResult result;
  std::vector<std::string> texts;
};

class UnusableImageTest : public UpdateEndToEndTest,
                          public ::testing::WithParamInterface<UnusableImageCase> {};

TEST_P(UnusableImageTest, EndsWithItsTextBeforeAnythingIsWritten) {
  const UnusableImageCase& c = GetParam();
  sim::SimProcess adapter(ADAPTER_SIM);
  const fs::path image = Image(2000);
  // Another program holds the image for writing: it is not ours to read.
  const int holder = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // The lock belongs to this open file and not to the process, so another open of the image
  // conflicts with it even within this test program.
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  // Has to follow the open above: the link loop makes the image's path unusable, while the
  // descriptor and its lock live on.
  c.make(dir_ / "master");
  const Outcome outcome = Update(adapter.PtyPath(), image);
  ::close(holder);
  EXPECT_EQ(outcome.result, c.result);
  EXPECT_EQ(outcome.texts, c.texts);
  const auto frames = adapter.Frames();
  // The result and texts alone would not show a stray write, so the requests the adapter received
  // are searched too.
  EXPECT_TRUE(std::none_of(frames.begin(), frames.end(),
                           [](const std::string& f) { return f.substr(8, 2) == "02"; }));
  ExpectSafe(adapter, outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Images, UnusableImageTest,
    ::testing::Values(
        UnusableImageCase{"LockedByAnotherProgram", [](const fs::path&) {},
                          UpdateResult::writeError, {kWriteError}},
        // A folder that cannot be entered: the path cannot be examined.
        UnusableImageCase{"MasterIsALinkLoop",
                          [](const fs::path& master) {
                            // The folder moves aside and a link called master takes its place,
                            // pointing to itself. Resolving it fails for root as well, which
                            // taking away permissions would not achieve.
                            fs::rename(master, master.string() + ".real");
                            fs::create_symlink("master", master);
                          },
                          UpdateResult::imageMissing, {kImageMissing}}),
    testing_support::CaseName());

}  // namespace
}  // namespace devlink
