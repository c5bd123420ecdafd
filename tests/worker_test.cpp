// The worker's exchanges, loop and stop on a fake port with a virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <numeric>
#include <thread>
#include <tuple>

#include "link/arm_usb.h"
#include "tests/case_name.h"
#include "tests/fake_port.h"
#include "tests/worker_fixture.h"

namespace devlink {
namespace {

using namespace std::chrono_literals;
using testing_support::FakePort;
using testing_support::WorkerOnFakePort;
using testing_support::PrintTo;

std::string FullReply(std::uint8_t first) {
  std::string digits;
  std::uint8_t x = 0;
  for (int i = 0; i < kBlockSize; ++i) {
    const auto b = static_cast<std::uint8_t>(first + i);
    digits += HexField(b, 2);
    x ^= b;
  }
  return digits + HexField(x, 2);
}

class ExchangeTest : public WorkerOnFakePort {
 protected:
  void SetUp() override { OpenHere(); }
};

TEST_F(ExchangeTest, ReadRequestIsFifteenSingleCharacterWritesAfterBothPurges) {
  probe_.SendReadRequest(0, 0x004000, cmdRead, 128);
  const auto events = port_->Events();
  ASSERT_EQ(events.size(), 17u);
  EXPECT_EQ(events[0].op, FakePort::Op::purgeOutput);
  EXPECT_EQ(events[1].op, FakePort::Op::purgeInput);
  std::string sent;
  for (std::size_t i = 2; i < events.size(); ++i) {
    EXPECT_EQ(events[i].op, FakePort::Op::write);
    EXPECT_EQ(events[i].data.size(), 1u);
    sent += events[i].data;
  }
  EXPECT_EQ(sent, "00004000030080\r");
}

TEST_F(ExchangeTest, WriteRequestIsOneWriteOfTheWholeFrame) {
  std::iota(probe_.Block().begin(), probe_.Block().begin() + 128, 0);
  probe_.SendWriteRequest(0, 0x004000, cmdWrite, 128);
  const auto events = port_->Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].op, FakePort::Op::purgeOutput);
  EXPECT_EQ(events[1].op, FakePort::Op::purgeInput);
  EXPECT_EQ(events[2].data, *WriteFrame(0, 0x4000, cmdWrite, std::span(probe_.Block().data(), 128)));
  EXPECT_EQ(events[2].data.size(), 273u);
}

TEST_F(ExchangeTest, FullReplyIsTakenUpTheMomentItIsComplete) {
  const std::string reply = FullReply(0x10);
  port_->Deliver(reply.substr(0, 100), 5ms);
  port_->Deliver(reply.substr(100), 37ms);
  port_->Deliver("trailing", 38ms);
  EXPECT_EQ(probe_.ReceiveDataReply(), Reply::good);
  EXPECT_EQ(probe_.Block()[129], 128);
  EXPECT_EQ(probe_.Block()[0], 0x10);
  EXPECT_EQ(probe_.Block()[127], 0x8F);
  EXPECT_EQ(port_->Elapsed(), 37ms);
  // Whatever arrives behind the reply is discarded.
  EXPECT_EQ(port_->InQueue(), 0);
}

TEST_F(ExchangeTest, IncompleteReplyFailsAfterHalfASecondWithAZeroBlock) {
  probe_.Block().fill(0xEE);
  port_->Deliver(FullReply(1).substr(0, 257));
  EXPECT_EQ(probe_.ReceiveDataReply(), Reply::silent);
  EXPECT_GE(port_->Elapsed(), 490ms);
  EXPECT_LE(port_->Elapsed(), 510ms);
  EXPECT_TRUE(std::all_of(probe_.Block().begin(), probe_.Block().begin() + 128,
                          [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(probe_.Block()[129], 0);
  EXPECT_EQ(port_->InQueue(), 0);
}

TEST_F(ExchangeTest, ChecksumMismatchKeepsTheDecodedBytes) {
  std::string reply = FullReply(0x20);
  reply[reply.size() - 1] = reply.back() == '0' ? '1' : '0';
  port_->Deliver(reply);
  EXPECT_EQ(probe_.ReceiveDataReply(), Reply::refused);
  EXPECT_EQ(probe_.Block()[0], 0x20);
  EXPECT_EQ(probe_.Block()[129], 128);
}

// A reply in pieces, as USB bridges and slow firmware deliver it: each piece
// and the virtual time it arrives at.
using Pieces = std::vector<std::pair<std::string, std::chrono::milliseconds>>;

struct AckCase {
  const char* name;
  Pieces pieces;
  Reply reply;
};

class AcknowledgeTest : public ExchangeTest,
                        public ::testing::WithParamInterface<AckCase> {};

TEST_P(AcknowledgeTest, Judges) {
  for (const auto& [text, at] : GetParam().pieces) port_->Deliver(text, at);
  EXPECT_EQ(probe_.WaitAcknowledge(), GetParam().reply);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AcknowledgeTest,
    ::testing::Values(
        AckCase{"AnyThreeCharactersThenOK", {{"00 O.K.\r", 3ms}}, Reply::good},
        AckCase{"OKAtTheStart", {{"O.K.\r\n\r\n", 3ms}}, Reply::refused},
        AckCase{"SixCharacters", {{"00 O.K", 3ms}}, Reply::refused},
        AckCase{"Refusal", {{"00 ERR.\r", 3ms}}, Reply::refused},
        // A part held back by a USB bridge's latency timer is waited for...
        AckCase{"SecondPartBehindALatencyTimer", {{"00 ", 3ms}, {"O.K.\r", 20ms}}, Reply::good},
        AckCase{"RefusalsLineEndLate", {{"00 NAK", 3ms}, {"\r", 33ms}}, Reply::refused},
        // ... but not one that comes after the line stayed quiet for longer.
        AckCase{"SecondPartTooLate", {{"00 ", 3ms}, {"O.K.\r", 80ms}}, Reply::refused},
        AckCase{"ShortRefusal", {{"ERR\r", 3ms}}, Reply::refused},
        // Parts that keep coming within a poll interval are waited for.
        AckCase{"GrowingReply", {{"0", 3ms}, {"0 O", 9ms}, {".K.", 15ms}}, Reply::good},
        AckCase{"Dribbled",
                {{"0", 1ms}, {"0", 3ms}, {" ", 5ms}, {"O", 7ms}, {".", 9ms}, {"K", 11ms},
                 {".", 13ms}, {"\r", 15ms}},
                Reply::good},
        // The line end of the reply before, come after this request's purge.
        AckCase{"LateLineEndOfTheReplyBefore", {{"\r", 2ms}, {"00 O.K.\r", 30ms}}, Reply::good},
        AckCase{"LateCrLfOfTheReplyBefore", {{"\r\n", 2ms}, {"00 O.K.\r", 3ms}}, Reply::good},
        AckCase{"LateLineEndThenLineEndsInTheLead", {{"\r\n", 2ms}, {"\r\n>O.K.\r\n", 9ms}},
                Reply::good},
        // A slow flash behind the late line end of the reply before.
        AckCase{"LateLineEndThenSlowFlash", {{"\r", 2ms}, {"00 O.K.\r", 400ms}}, Reply::good},
        AckCase{"OnlyLineEnds", {{"\r\n", 2ms}}, Reply::silent}),
    testing_support::CaseName());

TEST_F(ExchangeTest, AcknowledgementIsJudgedTheMomentOKStandsInItsPlace) {
  port_->Deliver("00 O.K.", 4ms);
  port_->Deliver("\r", 30ms);
  EXPECT_EQ(probe_.WaitAcknowledge(), Reply::good);
  EXPECT_EQ(port_->Elapsed(), 4ms);
}

TEST_F(ExchangeTest, RefusalIsJudgedOnceItsLineEndPassesThePlaceOfOK) {
  port_->Deliver("#\r\nNO.", 4ms);
  port_->Deliver("\r\n", 6ms);
  EXPECT_EQ(probe_.WaitAcknowledge(), Reply::refused);
  EXPECT_EQ(port_->Elapsed(), 6ms);
}

// Acknowledgements and refusals in the forms a real adapter may use, each
// delivered as the simulator's server delivers it, twice in a row: the
// second begins 40 ms after the purge of its request, as the next block's
// reply, so what comes late of the first arrives in between and must not
// count in the second.
struct FormCase {
  const char* form;
  Reply reply;
};

struct FormDelivery {
  const char* name;
  sim::Delivery delivery;
};

const FormCase kForms[] = {
    {"00 O.K.\r", Reply::good},           {"\r\n>O.K.\r\n", Reply::good},
    {"#\r\nO.K.\r\n", Reply::good},       {"ACKO.K.\r\n", Reply::good},
    {"   O.K.", Reply::good},             {"\n\n\nO.K.\r", Reply::good},
    {"xyzO.K.", Reply::good},             {"00 ERR.\r", Reply::refused},
    {"O.K.\r\n", Reply::refused},         {"00 O.K", Reply::refused},
    {"\r\n>ERR\r\n", Reply::refused},     {"NAK\r\n", Reply::refused},
    {"#\r\nNO\r\n", Reply::refused},
};

const FormDelivery kFormDeliveries[] = {
    {"Whole", {}},
    {"LineEnd15msLate", {.tailDelay = 15ms}},
    {"LineEnd30msLate", {.tailDelay = 30ms}},
    {"UsbPackets1ms", {.usbLatency = 1ms}},
    {"UsbPackets16ms", {.usbLatency = 16ms}},
    {"Dribbled", {.dribble = 300us}},
    {"LateLineEndBehindUsbPackets", {.tailDelay = 30ms, .usbLatency = 16ms}},
};

class AcknowledgementFormTest
    : public ExchangeTest,
      public ::testing::WithParamInterface<std::tuple<FormCase, FormDelivery>> {};

TEST_P(AcknowledgementFormTest, IsJudgedAsTheProtocolDefinesIt) {
  const auto& [form, delivery] = GetParam();
  for (int reply = 0; reply < 2; ++reply) {
    port_->PurgeInput();
    DeliverInPieces(*port_, form.form, port_->Now() + (reply == 0 ? 1ms : 40ms), delivery.delivery);
    EXPECT_EQ(probe_.WaitAcknowledge(), form.reply) << "reply " << reply + 1;
  }
}

// The form with its line ends spelled out, and the delivery.
std::string FormCaseName(const ::testing::TestParamInfo<std::tuple<FormCase, FormDelivery>>& info) {
  const auto& [form, delivery] = info.param;
  std::string name;
  for (char c : std::string_view(form.form)) {
    name += std::isalnum(static_cast<unsigned char>(c)) ? std::string(1, c)
            : c == '\r'                                ? "Cr"
            : c == '\n'                                ? "Lf"
                                                       : "_";
  }
  return name + "_" + delivery.name;
}

INSTANTIATE_TEST_SUITE_P(FormsAndDeliveries, AcknowledgementFormTest,
                         ::testing::Combine(::testing::ValuesIn(kForms),
                                            ::testing::ValuesIn(kFormDeliveries)),
                         FormCaseName);

TEST_F(ExchangeTest, SilenceAfterAWriteGivesUpAfterElevenSeconds) {
  EXPECT_EQ(probe_.WaitAcknowledge(), Reply::silent);
  EXPECT_GE(port_->Elapsed(), 11000ms);
  EXPECT_LE(port_->Elapsed(), 11020ms);
}

struct DataReplyCase {
  const char* name;
  std::function<Pieces(const std::string& reply)> pieces;  // of a whole data reply
  Reply reply;
  std::chrono::milliseconds judgedAt;
};

class DeliveredReplyTest : public ExchangeTest, public ::testing::WithParamInterface<DataReplyCase> {};

TEST_P(DeliveredReplyTest, IsTakenWhole) {
  for (const auto& [text, at] : GetParam().pieces(FullReply(0x40))) port_->Deliver(text, at);
  EXPECT_EQ(probe_.ReceiveDataReply(), GetParam().reply);
  EXPECT_EQ(port_->Elapsed(), GetParam().judgedAt);
  if (GetParam().reply == Reply::good) {
    EXPECT_EQ(probe_.Block()[129], 128);
    EXPECT_EQ(probe_.Block()[0], 0x40);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Deliveries, DeliveredReplyTest,
    ::testing::Values(
        DataReplyCase{"OnePiece", [](const std::string& r) { return Pieces{{r, 3ms}}; },
                      Reply::good, 3ms},
        DataReplyCase{"UsbPacketsWithTheLastHeldBack",
                      [](const std::string& r) {
                        return Pieces{{r.substr(0, 248), 1ms}, {r.substr(248), 17ms}};
                      },
                      Reply::good, 17ms},
        DataReplyCase{"LateLineEndOfTheReplyBefore",
                      [](const std::string& r) { return Pieces{{"\r\n", 1ms}, {r, 3ms}}; },
                      Reply::good, 3ms},
        // With separators, 258 characters are only part of the reply.
        DataReplyCase{"SeparatorsAndALateTail",
                      [](const std::string& r) {
                        return Pieces{{"          " + r.substr(0, 250), 1ms}, {r.substr(250), 6ms}};
                      },
                      Reply::good, 6ms},
        // In one piece with its line end, the reply's last two characters
        // are no checksum.
        DataReplyCase{"LineEndInTheSamePiece",
                      [](const std::string& r) { return Pieces{{r + "\r", 3ms}}; },
                      Reply::refused, 3ms}),
    testing_support::CaseName());

TEST_F(ExchangeTest, WaitsOnAClosedPortEndWithinTheirLimits) {
  Tarm_SER worker(Tarm_SER::Setup{[this] {
                                    auto p = std::make_unique<FakePort>();
                                    p->SetOpenStatus(OpenStatus::busy);
                                    return p;
                                  },
                                  0ms, {}, {}});
  WorkerProbe probe{worker};
  EXPECT_FALSE(probe.OpenPort());
  EXPECT_EQ(worker.LastOpenStatus(), OpenStatus::busy);
  EXPECT_EQ(probe.ReceiveDataReply(), Reply::silent);
  EXPECT_EQ(probe.WaitAcknowledge(), Reply::silent);
}

// The boot query is sent in one write after both purges, and judged on
// what has come 250 ms later on the line's clock.
struct BootAnswerCase {
  const char* name;
  Pieces pieces;
  Reply verdict;
};

class BootQueryTest : public ExchangeTest, public ::testing::WithParamInterface<BootAnswerCase> {};

TEST_P(BootQueryTest, IsJudgedOnWhatCameWithin250ms) {
  port_->SetResponder([](FakePort& p, const std::string&) {
    for (const auto& [text, at] : GetParam().pieces) p.Deliver(text, at);
  });
  ASSERT_EQ(worker_.StartBootQuery(), StartResult::started);
  RunJob();
  const auto events = port_->Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].op, FakePort::Op::purgeOutput);
  EXPECT_EQ(events[1].op, FakePort::Op::purgeInput);
  EXPECT_EQ(events[2].data, "00000000500000\r");
  EXPECT_EQ(port_->Elapsed(), 250ms);
  EXPECT_EQ(Ended().reply, GetParam().verdict);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, BootQueryTest,
    ::testing::Values(
        BootAnswerCase{"Banner", {{"MBUS BOOT VER 1.00\r\n", 5ms}}, Reply::good},
        BootAnswerCase{"BannerInPieces", {{"MBUS BO", 5ms}, {"OT VER 2", 40ms}}, Reply::good},
        BootAnswerCase{"LowerCase", {{"mbus boot ver 1.00\r\n", 5ms}}, Reply::refused},
        BootAnswerCase{"LineEndFirst", {{"\rMBUS BOOT VER 1.00\r\n", 5ms}}, Reply::refused},
        BootAnswerCase{"Nothing", {}, Reply::silent},
        BootAnswerCase{"TooLate", {{"MBUS BOOT VER 1.00\r\n", 260ms}}, Reply::silent}),
    testing_support::CaseName());

TEST_F(ExchangeTest, JobOutsideTheTableLeavesTheWorkerIdle) {
  probe_.SetJob(7);
  probe_.RunPass();
  EXPECT_EQ(worker_.Job(), 7);
  EXPECT_TRUE(port_->Events().empty());
}

TEST(OpenPortTest, FailsOnlyWhenDtrCannotBeRaisedOnALineThatHasIt) {
  // A pseudo-terminal has no modem lines: DTR is unsupported there, not failed.
  for (const auto& [dtr, open] : {std::pair{DtrStatus::raised, true},
                                  std::pair{DtrStatus::unsupported, true},
                                  std::pair{DtrStatus::failed, false}}) {
    Tarm_SER worker(Tarm_SER::Setup{[dtr] {
                                      auto p = std::make_unique<FakePort>();
                                      p->SetDtrStatus(dtr);
                                      return p;
                                    },
                                    0ms, {}, {}});
    EXPECT_EQ(WorkerProbe{worker}.OpenPort(), open) << static_cast<int>(dtr);
    EXPECT_EQ(worker.PortOpen(), open) << static_cast<int>(dtr);
  }
}

// ---- The worker's own thread ----

using WorkerThreadTest = WorkerOnFakePort;

TEST_F(WorkerThreadTest, StopDuringAnAcknowledgementWaitDoesNotWaitItOut) {
  StartThread();
  port_->SetRealTime(true);
  worker_.FDataBuffer.fill(0x11);
  ASSERT_EQ(worker_.StartWriteParams(4, 0, WriteTarget::settings), StartResult::started);
  // The silent adapter leaves the step waiting for its acknowledgement.
  WaitUntil([&] { return !port_->Written().empty(); });
  const auto begin = std::chrono::steady_clock::now();
  worker_.Stop();
  // Well below the 11 s limit of the wait; the three pauses take 300 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_TRUE(worker_.ThreadEnded());
  EXPECT_EQ(Ended().reply, Reply::interrupted);
  EXPECT_EQ(probe_.Comm(), nullptr);
  EXPECT_EQ(worker_.LastOpenStatus(), OpenStatus::released);
}

// The adapter is unplugged once the request went out: the wait for its
// reply finds the line refused, and the job ends on it.
TEST_F(WorkerThreadTest, StopAfterTheThreadEndedIsSafe) {
  StartThread();
  port_->SetResponder([](FakePort& p, const std::string&) { p.Unplug(); });
  worker_.FDataBuffer.fill(0);
  ASSERT_EQ(worker_.StartWriteParams(4, 0, WriteTarget::settings), StartResult::started);
  WaitUntil([&] { return worker_.ThreadEnded(); });
  EXPECT_TRUE(lineLost_.load());
  EXPECT_EQ(Ended().reply, Reply::lineLost);
  worker_.Stop();
  EXPECT_EQ(Ended().reply, Reply::lineLost);
}

// The system refuses the request's write: the line is gone, though its
// reads still look quiet. The job ends on it at once, not after the reply's
// time limit.
struct LostRequestCase {
  const char* name;
  std::function<StartResult(Tarm_SER&)> start;
};

class LineLostDuringARequestTest : public WorkerOnFakePort,
                                   public ::testing::WithParamInterface<LostRequestCase> {};

TEST_P(LineLostDuringARequestTest, EndsTheJobAtOnce) {
  StartThread();
  port_->RefuseWrites();
  ASSERT_EQ(GetParam().start(worker_), StartResult::started);
  const auto outcome = worker_.AwaitOutcome(kWriteJobLimit);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->reply, Reply::lineLost);
  EXPECT_EQ(port_->Elapsed(), 0ms);
  WaitUntil([&] { return worker_.ThreadEnded(); });
  EXPECT_TRUE(lineLost_.load());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, LineLostDuringARequestTest,
    ::testing::Values(
        LostRequestCase{"Write",
                        [](Tarm_SER& w) { return w.StartWriteParams(4, 0, WriteTarget::settings); }},
        LostRequestCase{"Read", [](Tarm_SER& w) { return w.StartReadSettings(); }}),
    testing_support::CaseName());

TEST_F(WorkerThreadTest, JobStartedWhileAnotherRunsIsRefusedAndLeavesItUntouched) {
  StartThread();
  port_->SetRealTime(true);
  ASSERT_EQ(worker_.StartWriteParams(6, 4, WriteTarget::service), StartResult::started);
  WaitUntil([&] { return !port_->Written().empty(); });
  EXPECT_EQ(worker_.StartReadSettings(), StartResult::busy);
  EXPECT_EQ(worker_.Progress().address, kMacAddress);
  EXPECT_EQ(worker_.Job(), jobWriteBlock);
  worker_.Stop();
}

TEST_F(WorkerThreadTest, IdleWorkerTakesUpANewJobAtOnce) {
  StartThread();
  port_->SetResponder([](FakePort& p, const std::string&) { p.Deliver("00 O.K.\r", 2ms); });
  for (int i = 0; i < 3; ++i) {
    worker_.FDataBuffer.fill(static_cast<std::uint8_t>(i));
    ASSERT_EQ(worker_.StartWriteParams(4, 0, WriteTarget::settings), StartResult::started);
    WaitUntil([&] { return worker_.Outcome().has_value(); });
    EXPECT_EQ(Ended().reply, Reply::good);
  }
  EXPECT_EQ(port_->Written().substr(2 * 25 + 14, 8), "02020202");  // third 25-character frame
  worker_.Stop();
}

// The banner must be the first thing the adapter sends after the query; a
// line end in front of it counts as the late end of the reply before only
// when the acknowledgement before was judged without it.
TEST_F(WorkerThreadTest, BootBannerBehindALateLineEnd) {
  StartThread();
  port_->SetResponder([](FakePort& p, const std::string&) { p.Deliver("\rMBUS BOOT VER 1.00\r\n", 5ms); });
  EXPECT_FALSE(QueryBootVersion(worker_)) << "a reply that begins with a line end";

  port_->SetResponder([](FakePort& p, const std::string& line) {
    if (line == "00000000500000\r") {
      p.Deliver("MBUS BOOT VER 1.00\r\n", 40ms);
    } else {
      p.Deliver("00 O.K.", 2ms);
      p.Deliver("\r", 30ms);
    }
  });
  worker_.FDataBuffer.fill(0);
  ASSERT_EQ(worker_.StartWriteParams(4, 0, WriteTarget::settings), StartResult::started);
  WaitUntil([&] { return worker_.Outcome().has_value(); });
  ASSERT_EQ(Ended().reply, Reply::good);
  EXPECT_TRUE(QueryBootVersion(worker_)) << "behind the acknowledgement's late line end";
  worker_.Stop();
}

}  // namespace
}  // namespace devlink
