// The tracing line: what it reports of the worker's traffic, on a fake
// line with a virtual clock.
#include "link/tracing_port.h"

#include <gtest/gtest.h>

#include "link/arm_usb.h"
#include "tests/case_name.h"
#include "tests/fake_port.h"
#include "tests/worker_probe.h"

namespace devlink {
namespace {

using namespace std::chrono_literals;
using testing_support::FakePort;

struct TraceTextCase {
  std::string bytes;
  std::string text;
};

// GoogleTest finds this through the namespace of TraceTextCase and uses it instead of its own
// printing of the value.
void PrintTo(const TraceTextCase& testCase, std::ostream* out) {
  testing_support::PrintCaseName(testCase.bytes, out);
}

class TraceTextTest : public ::testing::TestWithParam<TraceTextCase> {};

TEST_P(TraceTextTest, ShowsEveryByteReadably) {
  EXPECT_EQ(TraceText(GetParam().bytes), GetParam().text);
}

// The last case states its length of 4, because a string made from the literal alone would end at
// the leading NUL.
INSTANTIATE_TEST_SUITE_P(Bytes, TraceTextTest,
                         ::testing::Values(TraceTextCase{"0003F000030080\r", "0003F000030080\\r"},
                                           TraceTextCase{"O.K.\n", "O.K.\\n"},
                                           TraceTextCase{"MBUS BOOT VER 1.0", "MBUS BOOT VER 1.0"},
                                           // A backslash of the line must not pass for an escape.
                                           TraceTextCase{"a\\r", "a\\\\r"},
                                           TraceTextCase{std::string("\0\x7F\x80\xFF", 4),
                                                         "\\x00\\x7F\\x80\\xFF"}));

// A worker whose line is a tracing line around a fake one.
class TracingWorkerTest : public ::testing::Test {
 protected:
  TracingWorkerTest() {
    auto fake = std::make_unique<FakePort>();
    // The plain pointer is taken before ownership moves into the tracing port, and is good only as
    // long as that port lives.
    fake_ = fake.get();
    probe_.Comm() = std::make_unique<TracingPort>(
        std::move(fake), "ttyT", [this](const std::string& line) { lines_.push_back(line); });
    probe_.Comm()->Open("ttyT");
  }

  // Declared before probe_, which is built on it.
  Tarm_SER worker_;
  WorkerProbe probe_{worker_};
  FakePort* fake_ = nullptr;
  std::vector<std::string> lines_;
};

TEST_F(TracingWorkerTest, ReadRequestSentCharacterByCharacterIsOneLine) {
  // The separate writes are gathered into one report, stamped with the virtual clock, which still
  // stands at 0.
  probe_.SendReadRequest(0, kServiceAddress, cmdRead, kBlockSize);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "0.000000 ttyT sent 0003F000030080\\r");
}

TEST_F(TracingWorkerTest, ReplyIsReportedWhenReadWithTheLinesTime) {
  probe_.SendReadRequest(0, kServiceAddress, cmdRead, kBlockSize);
  // The reply comes 25 ms later on the virtual clock, hence the stamp 0.025000 in seconds. The
  // first line is the request.
  fake_->Deliver(std::string(kDataReplyLength, '0'), 25ms);
  ASSERT_EQ(probe_.ReceiveDataReply(), Reply::good);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[1], "0.025000 ttyT received " + std::string(kDataReplyLength, '0'));
}

TEST_F(TracingWorkerTest, UnfinishedFrameIsReportedBeforeTheNextUseAndAtTheEnd) {
  // Two characters are no whole frame, so they are held until another use of the line brings them
  // out. InQueue itself adds no line to the trace.
  probe_.Comm()->Write("00", 2);
  EXPECT_TRUE(lines_.empty());
  probe_.Comm()->InQueue();
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "0.000000 ttyT sent 00");

  probe_.Comm()->Write("12", 2);
  // The destructor has to report what is still held, or the last characters before the end would
  // be missing from the trace. The fake port goes with it, so fake_ must not be used after this.
  probe_.Comm().reset();
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[1], "0.000000 ttyT sent 12");
}

// A worker that polls a quiet line would otherwise fill the trace with empty entries.
TEST_F(TracingWorkerTest, NothingIsReportedOfEmptyReads) {
  char buffer[8];
  EXPECT_EQ(probe_.Comm()->Read(buffer, sizeof buffer), 0);
  EXPECT_TRUE(lines_.empty());
}

}  // namespace
}  // namespace devlink
