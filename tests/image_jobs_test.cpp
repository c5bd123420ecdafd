// Image transfer jobs against the simulated adapter on a fake line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>

#include "base/files.h"
#include "link/arm_usb.h"
#include "sim/adapter_model.h"
#include "tests/case_name.h"
#include "tests/test_files.h"
#include "tests/worker_fixture.h"

namespace devlink {
namespace {

namespace fs = std::filesystem;
using testing_support::FakePort;
using testing_support::PrintTo;
using testing_support::WorkerOnFakePort;

using testing_support::Pattern;
using testing_support::Slurp;

class ImageJobTest : public WorkerOnFakePort {
 protected:
  void SetUp() override { OpenHere(); }

  fs::path WriteFile(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    return files_.Write(name, bytes);
  }

  // Addresses of the requests the adapter received, in order.
  std::vector<std::uint32_t> Addresses(const sim::AdapterModel& model) {
    std::vector<std::uint32_t> out;
    for (const auto& f : model.Frames()) out.push_back(std::stoul(f.substr(2, 6), nullptr, 16));
    return out;
  }

  testing_support::TempDir files_;
  const fs::path& dir_ = files_.Path();
};

struct SizeCase {
  std::size_t size;
  int blocks;
  std::uint32_t endAddress;
  std::uint32_t finalAddress;
};

void PrintTo(const SizeCase& testCase, std::ostream* out) { *out << testCase.size << "bytes"; }

class ImageSizeTest : public ImageJobTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(ImageSizeTest, WriteCoversExactlyTheFileInWholeBlocks) {
  const SizeCase c = GetParam();
  sim::AdapterModel model;
  AnswerWith(model);
  const auto image = Pattern(c.size);
  worker_.FFileName = WriteFile("image.sim", image).string();
  std::int32_t size = -5;
  ASSERT_EQ(worker_.StartWriteImage(size), StartResult::started);
  EXPECT_EQ(size, static_cast<std::int32_t>(c.size));
  EXPECT_EQ(worker_.Progress().end, c.endAddress);
  RunJob();
  EXPECT_EQ(worker_.Progress().address, c.finalAddress);
  EXPECT_EQ(Ended().reply, Reply::good);
  EXPECT_EQ(Ended().failures, 0u);
  EXPECT_EQ(Ended().blocks, static_cast<std::uint32_t>(c.blocks));
  EXPECT_EQ(Ended().address, c.finalAddress);
  ASSERT_EQ(model.Frames().size(), static_cast<std::size_t>(c.blocks));
  EXPECT_EQ(Addresses(model).back(), kImageStart + 128u * (c.blocks - 1));
  const auto memory = model.Memory();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), memory.begin() + kImageStart));
  // The last block is padded with zeros; nothing beyond it is touched.
  const std::size_t padded = 128u * c.blocks;
  EXPECT_TRUE(std::all_of(memory.begin() + kImageStart + c.size, memory.begin() + kImageStart + padded,
                          [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(memory.begin() + kImageStart + padded, memory.begin() + kSettingsAddress,
                          [](std::uint8_t b) { return b == sim::kErased; }));
  EXPECT_EQ(memory[kSettingsAddress], 0x05);
}

TEST_P(ImageSizeTest, ReadProducesWholeBlocks) {
  const SizeCase c = GetParam();
  sim::AdapterOptions options;
  options.image = Pattern(kImageSize);
  sim::AdapterModel model(options);
  AnswerWith(model);
  const fs::path out = dir_ / "back.b79";
  worker_.FFileName = out.string();
  ASSERT_EQ(worker_.StartReadImage(static_cast<std::int32_t>(c.size)), StartResult::started);
  RunJob();
  const auto bytes = Slurp(out);
  ASSERT_EQ(bytes.size(), 128u * c.blocks);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), options.image.begin()));
}

INSTANTIATE_TEST_SUITE_P(Sizes, ImageSizeTest,
                         ::testing::Values(SizeCase{1000, 8, 0x43E7, 0x4400},
                                           SizeCase{1024, 8, 0x43FF, 0x4400},
                                           SizeCase{0x20000, 1024, 0x23FFF, 0x24000}));

TEST_F(ImageJobTest, ReadOfSizeZeroCoversTheWholeImageArea) {
  sim::AdapterModel model;
  AnswerWith(model);
  worker_.FFileName = (dir_ / "all.b79").string();
  ASSERT_EQ(worker_.StartReadImage(0), StartResult::started);
  EXPECT_EQ(worker_.Progress().end, kImageEnd);
  RunJob();
  EXPECT_EQ(fs::file_size(dir_ / "all.b79"), kImageSize);
  EXPECT_EQ(Addresses(model).back(), 0x23F80u);
}

TEST_F(ImageJobTest, RefusedBlockIsSentAgainUnchangedToTheSameAddress) {
  sim::AdapterOptions options;
  options.refuseWriteEvery = 3;
  sim::AdapterModel model(options);
  AnswerWith(model);
  const auto image = Pattern(1024);
  worker_.FFileName = WriteFile("image.sim", image).string();
  std::int32_t size = 0;
  ASSERT_EQ(worker_.StartWriteImage(size), StartResult::started);
  RunJob();
  const auto addresses = Addresses(model);
  // Requests 3, 6, 9 are refused; each is repeated at once.
  const std::vector<std::uint32_t> expected{0x4000, 0x4080, 0x4100, 0x4100, 0x4180, 0x4200,
                                            0x4200, 0x4280, 0x4300, 0x4300, 0x4380};
  EXPECT_EQ(addresses, expected);
  EXPECT_EQ(model.Frames()[2], model.Frames()[3]);
  EXPECT_EQ(Ended().reply, Reply::good);
  EXPECT_EQ(Ended().failures, 3u);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), model.Memory().begin() + kImageStart));
}

TEST_F(ImageJobTest, BadReplyIsRequestedAgainAfterAPause) {
  sim::AdapterOptions options;
  options.corruptReadEvery = 2;
  options.image = Pattern(1024);
  sim::AdapterModel model(options);
  AnswerWith(model);
  const fs::path out = dir_ / "back.b79";
  worker_.FFileName = out.string();
  ASSERT_EQ(worker_.StartReadImage(256), StartResult::started);
  probe_.RunPass();
  probe_.RunPass();  // the corrupted reply: nothing appended
  EXPECT_EQ(worker_.Progress().address, 0x4080u);
  RunJob();
  EXPECT_EQ(Ended().failures, 1u);
  EXPECT_EQ(Addresses(model), (std::vector<std::uint32_t>{0x4000, 0x4080, 0x4080}));
  const auto bytes = Slurp(out);
  EXPECT_TRUE(bytes.size() == 256 && std::equal(bytes.begin(), bytes.end(), options.image.begin()));
}

// Limits on the failures of one block in a row: a refusal now and then
// never adds up, a block that keeps failing ends the job short of its range.
struct LimitCase {
  const char* name;
  int refuseWriteEvery;
  std::uint32_t limit;
  std::size_t writes;          // frames the adapter received
  std::uint32_t finalAddress;  // where the job stopped
};

class BlockLimitTest : public ImageJobTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(BlockLimitTest, EndsTheWriteOnlyWhenOneBlockFailsTooOften) {
  const LimitCase& c = GetParam();
  sim::AdapterOptions options;
  options.refuseWriteEvery = c.refuseWriteEvery;
  sim::AdapterModel model(options);
  AnswerWith(model);
  worker_.FFileName = WriteFile("image.sim", Pattern(1024)).string();
  worker_.LimitBlockFailures(c.limit);
  std::int32_t size = 0;
  ASSERT_EQ(worker_.StartWriteImage(size), StartResult::started);
  RunJob();
  EXPECT_EQ(model.Frames().size(), c.writes);
  EXPECT_EQ(worker_.Progress().address, c.finalAddress);
  EXPECT_EQ(Ended().reply, c.finalAddress == 0x4400 ? Reply::good : Reply::refused);
  EXPECT_EQ(Ended().address, c.finalAddress);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, BlockLimitTest,
    ::testing::Values(
        // Every second write refused: each block fails once, then goes over.
        LimitCase{"RefusalNowAndThen", 2, 2, 15, 0x4400},
        LimitCase{"EveryWriteRefused", 1, 3, 3, 0x4000},
        LimitCase{"NoLimit", 3, 0, 11, 0x4400}),
    testing_support::CaseName());

// The line end of an acknowledgement that comes after the worker judged it
// must not spoil the next block's acknowledgement.
TEST_F(ImageJobTest, LateLineEndsDoNotMakeBlocksGoOverTwice) {
  sim::AdapterModel model;
  port_->SetResponder([&model](FakePort& port, const std::string& line) {
    const sim::Answer answer = model.Handle(std::string_view(line).substr(0, line.size() - 1));
    // Programmed in 20 ms; the line end follows 15 ms after the rest.
    port.Deliver(answer.text.substr(0, answer.text.size() - 1), std::chrono::milliseconds(20));
    port.Deliver("\r", std::chrono::milliseconds(35));
  });
  worker_.FFileName = WriteFile("image.sim", Pattern(1024)).string();
  worker_.LimitBlockFailures(10);
  std::int32_t size = 0;
  ASSERT_EQ(worker_.StartWriteImage(size), StartResult::started);
  RunJob();
  EXPECT_EQ(model.Frames().size(), 8u);
  EXPECT_EQ(Ended().failures, 0u);
  EXPECT_EQ(worker_.Progress().address, 0x4400u);
}

// An adapter that words every answer in a form of its own choosing, picked
// at random, delivered as USB bridges and slow firmware deliver it: every
// block goes over exactly once and reads back intact.
struct WordingCase {
  const char* name;
  sim::Delivery delivery;
};

class RandomWordingTest : public ImageJobTest, public ::testing::WithParamInterface<WordingCase> {};

TEST_P(RandomWordingTest, EveryBlockGoesOverOnce) {
  constexpr int kBlocks = 64;
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    sim::AdapterOptions options;
    options.delivery = GetParam().delivery;
    options.wording.randomSeed = seed;
    sim::AdapterModel model(options);
    AnswerWith(model);
    const std::vector<std::uint8_t> image = Pattern(kBlocks * kBlockSize);
    worker_.FFileName = WriteFile("image.sim", image).string();
    worker_.LimitBlockFailures(10);
    std::int32_t size = 0;
    ASSERT_EQ(worker_.StartWriteImage(size), StartResult::started);
    RunJob();
    EXPECT_EQ(Ended().failures, 0u) << "seed " << seed;
    const std::vector<std::uint32_t> addresses = Addresses(model);
    ASSERT_EQ(addresses.size(), std::size_t{kBlocks}) << "seed " << seed;
    for (int block = 0; block < kBlocks; ++block) {
      EXPECT_EQ(addresses[block], kImageStart + block * kBlockSize) << "seed " << seed;
    }

    worker_.FFileName = (dir_ / "back.b79").string();
    ASSERT_EQ(worker_.StartReadImage(size), StartResult::started);
    RunJob();
    EXPECT_EQ(Ended().failures, 0u) << "seed " << seed;
    EXPECT_EQ(Slurp(dir_ / "back.b79"), image) << "seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Deliveries, RandomWordingTest,
    ::testing::Values(WordingCase{"Whole", {}},
                      WordingCase{"UsbPackets16ms", {.usbLatency = std::chrono::milliseconds(16)}},
                      WordingCase{"LateLineEndBehindUsbPackets",
                                  {.tailDelay = std::chrono::milliseconds(30),
                                   .usbLatency = std::chrono::milliseconds(4)}},
                      WordingCase{"Dribbled", {.dribble = std::chrono::microseconds(200)}}),
    testing_support::CaseName());

TEST_F(ImageJobTest, ReadEmptiesAnExistingFileFirst) {
  sim::AdapterModel model;
  AnswerWith(model);
  worker_.FFileName = WriteFile("back.b79", Pattern(5000)).string();
  ASSERT_EQ(worker_.StartReadImage(128), StartResult::started);
  RunJob();
  EXPECT_EQ(fs::file_size(worker_.FFileName), 128u);
}

TEST_F(ImageJobTest, RefusedStartsTouchNeitherFileNorLine) {
  sim::AdapterModel model;
  AnswerWith(model);
  std::int32_t size = 77;
  // No file, an empty one, one larger than the image area.
  for (const fs::path& path : {dir_ / "missing.sim", WriteFile("empty.sim", {}),
                               WriteFile("huge.sim", Pattern(kImageSize + 1))}) {
    worker_.FFileName = path.string();
    EXPECT_EQ(worker_.StartWriteImage(size), StartResult::fileError) << path;
    EXPECT_EQ(worker_.Job(), jobIdle);
    EXPECT_EQ(worker_.Outcome(), std::nullopt) << "no job ended";
  }
  worker_.FFileName = (dir_ / "no-such-folder" / "x.b79").string();
  EXPECT_EQ(worker_.StartReadImage(0), StartResult::fileError);
  EXPECT_EQ(size, 77);
  EXPECT_TRUE(port_->Events().empty());

  // Busy: the new job's file is neither opened nor created.
  probe_.SetJob(jobReadBlock);
  worker_.FFileName = (dir_ / "new.b79").string();
  EXPECT_EQ(worker_.StartReadImage(0), StartResult::busy);
  EXPECT_FALSE(fs::exists(dir_ / "new.b79"));
}

TEST_F(ImageJobTest, FileHeldByAnotherProgramIsRefused) {
  const fs::path path = WriteFile("image.sim", Pattern(256));
  // Held as the update holds its read-back file: by nobody else.
  std::FILE* held = base::OpenJobFileForReading(path, base::FileShare::none);
  ASSERT_NE(held, nullptr);
  worker_.FFileName = path.string();
  std::int32_t size = 0;
  EXPECT_EQ(worker_.StartWriteImage(size), StartResult::fileError);
  std::fclose(held);
  EXPECT_EQ(worker_.StartWriteImage(size), StartResult::started);
  worker_.CancelJob();
}

TEST_F(ImageJobTest, CancelledJobClosesItsFile) {
  sim::AdapterModel model;
  AnswerWith(model);
  const fs::path out = dir_ / "back.b79";
  worker_.FFileName = out.string();
  ASSERT_EQ(worker_.StartReadImage(0), StartResult::started);
  probe_.RunPass();
  worker_.CancelJob();
  EXPECT_EQ(worker_.Job(), jobIdle);
  EXPECT_EQ(Ended().reply, Reply::interrupted);
  EXPECT_EQ(Ended().blocks, 1u);
  EXPECT_FALSE(probe_.FileOpen());
  // Closed and flushed: what was read is in the file, which nobody holds.
  EXPECT_EQ(fs::file_size(out), 128u);
  std::FILE* file = base::OpenJobFileForReading(out, base::FileShare::none);
  EXPECT_NE(file, nullptr);
  if (file) std::fclose(file);
}

}  // namespace
}  // namespace devlink
