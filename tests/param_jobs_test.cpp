// Parameter block jobs against the simulated adapter on a fake line.
#include <gtest/gtest.h>

#include <algorithm>

#include "link/arm_usb.h"
#include "link/parameters.h"
#include "sim/adapter_model.h"
#include "tests/worker_fixture.h"

namespace devlink {
namespace {

using testing_support::WorkerOnFakePort;

// GoogleTest calls SetUp before each test, those of ParamWriteTest included, so each starts with
// OpenHere done. A test then sets a job up with a Start method, carries it out with RunJob and
// looks at Ended or at the worker's fields.
class ParamJobTest : public WorkerOnFakePort {
 protected:
  void SetUp() override { OpenHere(); }
};

TEST_F(ParamJobTest, ReadsStoreTheirParameter) {
  sim::AdapterOptions options;
  options.protectionWord = 0x12345678;
  options.mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  options.settings = {0x09, 0x02, 0x07, 0x01};
  sim::AdapterModel model(options);
  AnswerWith(model);

  EXPECT_EQ(worker_.Outcome(), std::nullopt) << "before the first job";
  ASSERT_EQ(worker_.StartReadProtection(), StartResult::started);
  // An empty outcome means either no job yet or one not finished, so it cannot tell the two apart.
  EXPECT_EQ(worker_.Outcome(), std::nullopt) << "while it runs";
  RunJob();
  EXPECT_EQ(worker_.FProtectionWord, 0x12345678u);
  ASSERT_EQ(worker_.StartReadMac(), StartResult::started);
  RunJob();
  EXPECT_EQ(worker_.FMacAddress, options.mac);
  ASSERT_EQ(worker_.StartReadSettings(), StartResult::started);
  RunJob();
  EXPECT_EQ(worker_.FSettings, (SettingsBlock{0x09, 0x02, 0x07, 0x01}));
  EXPECT_EQ(Ended().reply, Reply::good);
  // The MAC is read from four bytes past the protection word, F004 against F000. Each request
  // carries 0080 where a write has its length, however few bytes the parameter takes.
  EXPECT_EQ(model.Frames(), (std::vector<std::string>{"0003F000030080", "0003F004030080",
                                                      "00024000030080"}));
}

TEST_F(ParamJobTest, ReadWithoutReplyLeavesZeros) {
  // Filled with something other than zero, so the zeros found later must come from the read
  // itself. No model is attached, hence no reply.
  worker_.FSettings = {0x77, 0x77, 0x77, 0x77};
  ASSERT_EQ(worker_.StartReadSettings(), StartResult::started);
  RunJob();
  EXPECT_EQ(Ended().reply, Reply::silent);
  EXPECT_EQ(worker_.FSettings, (SettingsBlock{0, 0, 0, 0}));
}

// A refused read still stores what it decoded, while a silent one leaves zeros. The field alone
// therefore does not show whether a read worked; the outcome must be checked.
TEST_F(ParamJobTest, ChecksumOnlyFailureKeepsTheDecodedWord) {
  sim::AdapterOptions options;
  options.protectionWord = 0xCAFE0001;
  options.corruptReadEvery = 1;
  sim::AdapterModel model(options);
  AnswerWith(model);
  ASSERT_EQ(worker_.StartReadProtection(), StartResult::started);
  RunJob();
  EXPECT_EQ(Ended().reply, Reply::refused);
  EXPECT_EQ(worker_.FProtectionWord, 0xCAFE0001u);
}

struct WriteCase {
  std::int32_t length, offset;
  WriteTarget target;
  const char* frameStart;  // address and command fields
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// WriteCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const WriteCase& testCase, std::ostream* out) {
  *out << "length" << testCase.length << "offset" << testCase.offset << "target"
       << static_cast<int>(testCase.target);
}

class ParamWriteTest : public ParamJobTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(ParamWriteTest, SendsOneFrameWithTheRightCommandAndAddress) {
  const WriteCase c = GetParam();
  sim::AdapterModel model;
  AnswerWith(model);
  // The longest case sends 128 bytes, fewer than the 256 values before the pattern repeats, so
  // data taken from a wrong start cannot match.
  for (int i = 0; i < 4096; ++i) worker_.FDataBuffer[i] = static_cast<std::uint8_t>(i);
  // Whatever count an image job left, a write sends from the buffer's start.
  probe_.BlockCount() = 9;
  ASSERT_EQ(worker_.StartWriteParams(c.length, c.offset, c.target), StartResult::started);
  RunJob();
  ASSERT_EQ(model.Frames().size(), 1u);
  const std::string& frame = model.Frames()[0];
  // After two leading digits come eight for address and command, four for the length and two for
  // each data byte.
  EXPECT_EQ(frame.substr(2, 8), c.frameStart);
  EXPECT_EQ(frame.substr(10, 4), HexField(c.length, 4));
  std::string data;
  // The offset moves the address, not the start in the buffer: length 6 at offset 4 gives
  // 03F0040B, 0006 and then 000102030405.
  for (int i = 0; i < c.length; ++i) data += HexField(i, 2);
  EXPECT_EQ(frame.substr(14, 2 * c.length), data);
  EXPECT_EQ(Ended().reply, Reply::good);
}

// The last row fills the block exactly, at 128 bytes from offset 0.
INSTANTIATE_TEST_SUITE_P(ArgumentSets, ParamWriteTest,
                         ::testing::Values(WriteCase{4, 0, WriteTarget::settings, "02400002"},
                                           WriteCase{4, 0, WriteTarget::service, "03F0000B"},
                                           WriteCase{6, 4, WriteTarget::service, "03F0040B"},
                                           WriteCase{10, 0, WriteTarget::service, "03F0000B"},
                                           WriteCase{128, 0, WriteTarget::service, "03F0000B"}));

// A write that does not lie within its block cannot go in one frame: it is
// refused at its start, before anything goes over the line.
TEST_F(ParamJobTest, WriteOutsideItsBlockIsRefusedAtItsStart) {
  // One byte too long, a negative length, a block overrun at 124 + 6 = 130, and a negative offset.
  for (const auto& [length, offset] : {std::pair{129, 0}, std::pair{-1, 0}, std::pair{6, 124},
                                       std::pair{4, -1}}) {
    EXPECT_EQ(worker_.StartWriteParams(length, offset, WriteTarget::service),
              StartResult::outOfBlock)
        << length << " at " << offset;
    // A refused start leaves no job behind, so the worker can take the next one.
    EXPECT_EQ(worker_.Job(), jobIdle);
  }
  EXPECT_TRUE(port_->Events().empty());
}

TEST_F(ParamJobTest, UnacknowledgedWriteEndsFailed) {
  sim::AdapterOptions options;
  options.refuseWriteEvery = 1;
  sim::AdapterModel model(options);
  AnswerWith(model);
  worker_.FDataBuffer.fill(0xA5);
  ASSERT_EQ(worker_.StartWriteParams(10, 0, WriteTarget::service), StartResult::started);
  RunJob();
  EXPECT_EQ(Ended().reply, Reply::refused);
  // A model that received no frame supplies the starting memory, so the test need not know what
  // that holds.
  const sim::AdapterModel untouched;
  const auto before = untouched.Memory().subspan(kServiceAddress, 10);
  EXPECT_TRUE(std::ranges::equal(model.Memory().subspan(kServiceAddress, 10), before));
}

TEST_F(ParamJobTest, SecondSetUpIsAcceptedOnlyOnceTheFirstEnded) {
  sim::AdapterModel model;
  AnswerWith(model);
  ASSERT_EQ(worker_.StartWriteParams(4, 0, WriteTarget::settings), StartResult::started);
  // The first job is set up but not yet run, and that is enough to turn away another kind of job
  // as well as the same kind.
  EXPECT_EQ(worker_.StartReadProtection(), StartResult::busy);
  EXPECT_EQ(worker_.StartWriteParams(4, 0, WriteTarget::settings), StartResult::busy);
  RunJob();
  EXPECT_EQ(worker_.StartReadProtection(), StartResult::started);
}

// A job's outcome is its own: a failure before it does not stay behind.
TEST_F(ParamJobTest, EveryJobStartsFromACleanOutcome) {
  sim::AdapterOptions options;
  // Of the three requests below only the second is dropped, so a failed job lies between two good
  // ones.
  options.silentEvery = 2;
  sim::AdapterModel model(options);
  AnswerWith(model);
  ASSERT_EQ(worker_.StartReadProtection(), StartResult::started);
  RunJob();
  ASSERT_EQ(worker_.StartReadProtection(), StartResult::started);
  RunJob();
  ASSERT_EQ(Ended().reply, Reply::silent) << "the second request goes unanswered";
  ASSERT_EQ(worker_.StartWriteParams(4, 0, WriteTarget::settings), StartResult::started);
  RunJob();
  EXPECT_EQ(Ended().reply, Reply::good);
  // The failure count belongs to the one job too: the silent read before it must not be added in.
  EXPECT_EQ(worker_.Outcome()->failures, 0u);
}

}  // namespace
}  // namespace devlink
