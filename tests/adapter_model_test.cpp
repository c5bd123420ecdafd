// The simulated adapter: the model's answers and faults, the server on a
// real pseudo-terminal, and the adapter-sim program.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <numeric>
#include <set>
#include <thread>

#include "sim/adapter_model.h"
#include "sim/pty_server.h"
#include "tests/case_name.h"
#include "tests/sim_process.h"

namespace sim {
namespace {

using namespace std::chrono_literals;
using devlink::kImageStart;
using devlink::kMacAddress;
using devlink::kServiceAddress;
using devlink::kSettingsAddress;
using testing_support::PrintTo;

// A request line is two digits of unit, six of address, two of command and four of length, all in
// upper-case hex. Here that is unit 00, address 0x004000, command 03 and length 0x0080, so 128
// bytes. A read carries no data and no checksum.
const std::string kReadImageStart = "00004000030080";
// Command 50 with address and length both zero. The refusal cases below show that a nonzero
// address or length turns the same command into an error.
const std::string kBootQuery = "00000000500000";

// Pads with zeros to `width` but never cuts: a value with more digits than `width` makes the field
// longer and shifts everything after it. Callers keep values in range, as in Hex(0x4000, 6), which
// gives "004000". The buffer has room for the eight digits of a full 32-bit value.
std::string Hex(std::uint32_t value, int width) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", width, value);
  return text;
}

// A write request line without its carriage return; `checksumError` is
// XORed into the right checksum.
std::string WriteLine(std::uint32_t address, std::uint8_t command,
                      const std::vector<std::uint8_t>& data, std::uint8_t checksumError = 0) {
  // The length field counts bytes, not hex digits. It comes from the data itself, so a line built
  // here always agrees with its own length, and cases with a wrong length are either spelled out
  // by hand or pass too much data.
  std::string line = "00" + Hex(address, 6) + Hex(command, 2) + Hex(data.size(), 4);
  // Starting from the error gives the same result as XORing it in at the end, because XOR does not
  // depend on order. With 0 the checksum is right: 09, 02, 05, 01 gives 09^02=0B, 0B^05=0E,
  // 0E^01=0F. The header digits are not part of it.
  std::uint8_t checksum = checksumError;
  for (std::uint8_t byte : data) {
    line += Hex(byte, 2);
    checksum ^= byte;
  }
  return line + Hex(checksum, 2);
}

// Asks for a full block of 128 bytes at `address`; ReadLine(0x4000) equals kReadImageStart.
std::string ReadLine(std::uint32_t address) { return "00" + Hex(address, 6) + "030080"; }

// Since 7 is odd, the values repeat only after 256 bytes, so a block stored or read at a wrong
// offset does not compare equal. Pattern(256, 3) begins with Pattern(128, 3), which lets a test
// store a long image and compare just its first block.
std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return bytes;
}

// Decodes a data reply on its own terms: 128 byte pairs, then the checksum.
struct Decoded {
  std::vector<std::uint8_t> bytes;
  std::uint8_t checksum = 0;
  bool checksumMatches = false;
};
// A reply of any length but 258 characters comes back with no bytes and checksumMatches false, so
// an empty answer fails a test's comparison rather than throwing. Characters that are not hex at
// the start of a pair make std::stoul throw.
Decoded Decode(const std::string& reply) {
  Decoded decoded;
  if (reply.size() != 258) return decoded;
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < 256; i += 2) {
    decoded.bytes.push_back(static_cast<std::uint8_t>(std::stoul(reply.substr(i, 2), nullptr, 16)));
    // The sum is built from the decoded bytes and not taken from the reply, so a corrupted
    // checksum shows up while the data can still be compared on its own.
    sum ^= decoded.bytes.back();
  }
  decoded.checksum = static_cast<std::uint8_t>(std::stoul(reply.substr(256, 2), nullptr, 16));
  decoded.checksumMatches = decoded.checksum == sum;
  return decoded;
}

// Does no range check: address + count must lie within the memory.
std::vector<std::uint8_t> Bytes(std::span<const std::uint8_t> memory, std::uint32_t address,
                                std::size_t count) {
  return {memory.begin() + address, memory.begin() + address + count};
}

// Copies the whole memory, so a snapshot taken before a request stays as it was while Handle
// changes the model. Comparing two of them also finds a stray write anywhere else.
std::vector<std::uint8_t> Snapshot(const AdapterModel& model) {
  return {model.Memory().begin(), model.Memory().end()};
}

// --- The model -----------------------------------------------------------

TEST(AdapterModelTest, DefaultMemoryIsErasedWithDefaultParameters) {
  const AdapterModel model;
  const auto memory = model.Memory();
  ASSERT_EQ(memory.size(), 0x40000u);
  EXPECT_EQ(Bytes(memory, kSettingsAddress, 4), (std::vector<std::uint8_t>{5, 0, 5, 0}));
  EXPECT_EQ(Bytes(memory, kServiceAddress, 4), (std::vector<std::uint8_t>{0x00, 0x04, 0x09, 0x13}));
  EXPECT_EQ(Bytes(memory, kMacAddress, 6),
            (std::vector<std::uint8_t>{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}));
  // Nothing else is written: the parameter bytes above are all not 0xFF.
  EXPECT_EQ(static_cast<std::size_t>(std::count(memory.begin(), memory.end(), kErased)),
            memory.size() - 4 - 4 - 6);
}

TEST(AdapterModelTest, OptionsSetTheInitialMemory) {
  AdapterOptions options;
  options.protectionWord = 0x12345678;
  options.mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  options.settings = {0x09, 0x02, 0x07, 0x01};
  options.image = Pattern(300);
  const AdapterModel model(options);
  const auto memory = model.Memory();
  // The protection word is laid out with its most significant byte first: 0x12345678 becomes 12 34
  // 56 78 at rising addresses, whatever the byte order of the host.
  EXPECT_EQ(Bytes(memory, kServiceAddress, 4), (std::vector<std::uint8_t>{0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(Bytes(memory, kMacAddress, 6), (std::vector<std::uint8_t>(options.mac.begin(), options.mac.end())));
  EXPECT_EQ(Bytes(memory, kSettingsAddress, 4), (std::vector<std::uint8_t>{9, 2, 7, 1}));
  EXPECT_EQ(Bytes(memory, kImageStart, 300), options.image);
  // The bytes on either side of the image must stay erased. The 300 bytes fill 0x4000 to 0x412B,
  // so 0x3FFF and 0x412C are checked, which catches an image placed one byte off or padded.
  EXPECT_EQ(memory[kImageStart - 1], kErased);
  EXPECT_EQ(memory[kImageStart + 300], kErased);
}

TEST(AdapterModelTest, RefusesAnImageLargerThanItsArea) {
  AdapterOptions options;
  // One byte over the area is the smallest image that must be refused.
  options.image.assign(devlink::kImageSize + 1, 0);
  // The braces matter: with parentheses, the statement would declare a new default-built model
  // named `options`, and nothing would be thrown.
  EXPECT_THROW(AdapterModel{options}, std::invalid_argument);
}

TEST(AdapterModelTest, ReadAnswersTheWholeBlockWithItsChecksum) {
  AdapterOptions options;
  // Twice the block size, so that the data goes on after the 128 bytes a reply may carry.
  options.image = Pattern(256, 3);
  AdapterModel model(options);
  // The block is whole whatever length was asked for.
  for (const std::string& line : {kReadImageStart, std::string("00004000030004")}) {
    const Answer answer = model.Handle(line);
    ASSERT_EQ(answer.text.size(), 258u) << line;
    EXPECT_EQ(answer.text.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    const Decoded decoded = Decode(answer.text);
    EXPECT_TRUE(decoded.checksumMatches) << line;
    EXPECT_EQ(decoded.bytes, Pattern(128, 3)) << line;
    EXPECT_FALSE(answer.unplug);
  }
}

TEST(AdapterModelTest, ReadNearTheEndOfMemoryReadsErasedBeyondIt) {
  AdapterModel model;
  // The request asks for 0x40 bytes from 0x3FFC0 and so ends exactly at 0x40000, which is allowed.
  // The reply is still 128 bytes, so its second half lies beyond the memory and reads as erased.
  // The ReadPastMemory case below asks for 0x80 bytes from 0x3FFF0, runs to 0x40070 and is
  // refused.
  const Decoded decoded = Decode(model.Handle("0003FFC0030040").text);
  ASSERT_EQ(decoded.bytes.size(), 128u);
  EXPECT_TRUE(decoded.checksumMatches);
  EXPECT_TRUE(std::all_of(decoded.bytes.begin(), decoded.bytes.end(),
                          [](std::uint8_t b) { return b == kErased; }));
}

TEST(AdapterModelTest, BootQueryAnswersTheBanner) {
  AdapterModel model;
  EXPECT_EQ(model.Handle(kBootQuery).text, "MBUS BOOT VER 1.00\r\n");
}

// One write request, with the bytes it must leave in memory and where. The expectation is written
// out separately from the line, so it does not depend on how the model parses the request.
struct StoredCase {
  const char* name;
  std::string line;
  std::uint32_t address;
  std::vector<std::uint8_t> bytes;
};

class AdapterModelStoreTest : public testing::TestWithParam<StoredCase> {};

TEST_P(AdapterModelStoreTest, AcknowledgesAndStoresOnlyTheBytes) {
  const StoredCase& c = GetParam();
  AdapterModel model;
  std::vector<std::uint8_t> expected = Snapshot(model);
  // The expected memory is the old one with just these bytes laid over it. Comparing all of it
  // afterwards proves both that the write landed and that nothing else moved.
  std::copy(c.bytes.begin(), c.bytes.end(), expected.begin() + c.address);

  const Answer answer = model.Handle(c.line);
  EXPECT_EQ(answer.text, "00 O.K.\r");
  // A station may look for "O.K." at this fixed place, after the two unit digits and a space, so
  // its position is pinned apart from the full text.
  EXPECT_EQ(answer.text.substr(3, 4), "O.K.");
  EXPECT_EQ(Snapshot(model), expected);
}

// Command 02 writes below 0x03F000 and command 0B from there to the end of memory. The single-byte
// cases sit on the last address each command may reach, 0x03EFFF and 0x03FFFF; OutOfReach below
// holds the other side of these borders.
INSTANTIATE_TEST_SUITE_P(
    Writes, AdapterModelStoreTest,
    testing::Values(
        StoredCase{"SettingsExample", "00024000020004" "09020501" "0F", 0x024000, {9, 2, 5, 1}},
        StoredCase{"ImageBlock", WriteLine(0x004000, 0x02, Pattern(128)), 0x004000, Pattern(128)},
        StoredCase{"LastByteBelowService", WriteLine(0x03EFFF, 0x02, {0xAA}), 0x03EFFF, {0xAA}},
        StoredCase{"ProtectionWord", WriteLine(0x03F000, 0x0B, {0x12, 0x34, 0x56, 0x78}),
                   0x03F000, {0x12, 0x34, 0x56, 0x78}},
        StoredCase{"Mac", WriteLine(0x03F004, 0x0B, {1, 2, 3, 4, 5, 6}), 0x03F004, {1, 2, 3, 4, 5, 6}},
        StoredCase{"LastByteOfMemory", WriteLine(0x03FFFF, 0x0B, {0x42}), 0x03FFFF, {0x42}}),
    testing_support::CaseName());

struct RefusedCase {
  const char* name;
  std::string line;
};

class AdapterModelRefusalTest : public testing::TestWithParam<RefusedCase> {};

// Every refusal has the same text, comes without delay and leaves the whole memory as it was, so a
// request that fails late in its checks must not have stored its first bytes.
TEST_P(AdapterModelRefusalTest, RefusesAndStoresNothing) {
  AdapterModel model;
  const std::vector<std::uint8_t> before = Snapshot(model);
  const Answer answer = model.Handle(GetParam().line);
  EXPECT_EQ(answer.text, "00 ERR.\r");
  EXPECT_FALSE(answer.unplug);
  EXPECT_EQ(answer.delay, 0ms);
  EXPECT_EQ(Snapshot(model), before);
}

// Many lines are right but for one thing, so another check cannot refuse them in its place.
// DataBeyondLength adds a zero byte, which leaves the XOR at 0F, so just the length is wrong.
// LengthZero has the right checksum for no data, and LowerCaseData has the right value in the
// wrong case. GarbageAtTheLimit has the greatest length that still gets an answer.
INSTANTIATE_TEST_SUITE_P(
    Malformed, AdapterModelRefusalTest,
    testing::Values(
        RefusedCase{"WrongChecksum", "00024000020004" "09020501" "0E"},
        RefusedCase{"DataShortOfLength", "00024000020004" "090205" "0F"},
        RefusedCase{"OddDigitCount", "00024000020004" "0902050" "0F"},
        RefusedCase{"DataBeyondLength", "00024000020004" "0902050100" "0F"},
        RefusedCase{"ChecksumMissing", "00024000020004" "09020501"},
        RefusedCase{"LowerCaseData", "00024000020001" "0a" "0A"},
        RefusedCase{"NonHexData", "00024000020001" "G0" "G0"},
        RefusedCase{"LengthZero", "00024000020000" "00"},
        RefusedCase{"LengthAboveBlock", WriteLine(0x004000, 0x02, Pattern(129))},
        RefusedCase{"OtherUnit", "01024000020004" "09020501" "0F"},
        RefusedCase{"EmptyLine", ""},
        RefusedCase{"ShortLine", "0000400003"},
        RefusedCase{"UnknownCommand", "00004000070080"},
        RefusedCase{"GarbageAtTheLimit", std::string(kMaxLineLength, 'Z')},
        RefusedCase{"ReadLengthZero", "00004000030000"},
        RefusedCase{"ReadLengthAboveBlock", "00004000030081"},
        RefusedCase{"ReadPastMemory", "0003FFF0030080"},
        RefusedCase{"ReadOutsideMemory", "00040000030080"},
        RefusedCase{"ReadWithTrailer", "00004000030080X"},
        RefusedCase{"ReadLowerCase", "0003f000030080"},
        RefusedCase{"ReadOtherUnit", "01004000030080"},
        RefusedCase{"BootQueryWithAddress", "00000001500000"},
        RefusedCase{"BootQueryWithLength", "00000000500001"}),
    testing_support::CaseName());

// WriteLine gives each of these a correct length and checksum, so the refusal must come from the
// address range and the command. A write is judged by its whole range and not by its start: four
// bytes from 0x03EFFE end at 0x03F001 and cross into the service area, and four from 0x03FFFE
// would end at 0x040001, past the memory.
INSTANTIATE_TEST_SUITE_P(
    OutOfReach, AdapterModelRefusalTest,
    testing::Values(
        RefusedCase{"WriteIntoService", WriteLine(0x03F000, 0x02, {1, 2, 3, 4})},
        RefusedCase{"WriteAcrossServiceStart", WriteLine(0x03EFFE, 0x02, {1, 2, 3, 4})},
        RefusedCase{"ServiceWriteOutsideService", WriteLine(0x024000, 0x0B, {9, 2, 5, 1})},
        RefusedCase{"ServiceWriteJustBelowService", WriteLine(0x03EFFF, 0x0B, {1})},
        RefusedCase{"ServiceWritePastMemory", WriteLine(0x03FFFE, 0x0B, {1, 2, 3, 4})},
        RefusedCase{"WriteOutsideMemory", WriteLine(0x040000, 0x02, {1})},
        RefusedCase{"WriteAtTopAddress", WriteLine(0xFFFFFF, 0x02, {1})}),
    testing_support::CaseName());

TEST(AdapterModelTest, OverLongLineIsDroppedWithoutAnswerOrLog) {
  AdapterModel model;
  // One character more than GarbageAtTheLimit, which is still answered with a refusal. Beyond the
  // limit the line is neither answered nor logged, so the frame log stays bounded per line.
  const Answer answer = model.Handle(std::string(kMaxLineLength + 1, '0'));
  EXPECT_TRUE(answer.text.empty());
  EXPECT_FALSE(answer.unplug);
  EXPECT_TRUE(model.Frames().empty());
}

TEST(AdapterModelTest, LogsEveryFrameAsReceivedAndPassesItToTheSink) {
  AdapterModel model;
  std::vector<std::string> sunk;
  // The sink receives a view, so the text is copied into a string here before the call returns.
  // `sunk` is captured by reference and must live as long as requests are handled.
  model.SetFrameSink([&](std::string_view frame) { sunk.emplace_back(frame); });
  const std::vector<std::string> lines{kBootQuery, "nonsense", kReadImageStart,
                                       WriteLine(0x024000, 0x02, {1, 2, 3, 4})};
  for (const std::string& line : lines) model.Handle(line);
  EXPECT_EQ(model.Frames(), lines);
  EXPECT_EQ(sunk, lines);
}

// --- Faults ----------------------------------------------------------------

// Requests one after another, and what became of each.
class AdapterModelFaultTest : public testing::Test {
 protected:
  // Each call builds a new model, so counters of writes, reads and requests, and the random forms,
  // start from the beginning. The model stays in `model_` afterwards for At and Frames; calling At
  // before Run would use a null pointer.
  std::vector<Answer> Run(const AdapterOptions& options, const std::vector<std::string>& lines) {
    model_ = std::make_unique<AdapterModel>(options);
    std::vector<Answer> answers;
    for (const std::string& line : lines) answers.push_back(model_->Handle(line));
    return answers;
  }
  std::uint8_t At(std::uint32_t address) const { return model_->Memory()[address]; }

  std::unique_ptr<AdapterModel> model_;
};

TEST_F(AdapterModelFaultTest, RefusesEveryNthWriteAndStoresNothingForIt) {
  AdapterOptions options;
  options.refuseWriteEvery = 2;
  // Counting writes alone, 0x4000 is the first, 0x4001 the second, 0x4002 the third and 0x3F000
  // the fourth, so the second and fourth are refused. The count runs across both write commands.
  const auto answers = Run(options, {WriteLine(0x4000, 2, {0x11}), kReadImageStart,
                                     WriteLine(0x4001, 2, {0x22}), WriteLine(0x4002, 2, {0x33}),
                                     WriteLine(0x3F000, 0x0B, {0x44})});
  EXPECT_EQ(answers[0].text, kAcknowledgement);
  EXPECT_EQ(answers[1].text.size(), 258u);  // reads do not count
  EXPECT_EQ(answers[2].text, kRefusal);
  EXPECT_EQ(answers[3].text, kAcknowledgement);
  EXPECT_EQ(answers[4].text, kRefusal);
  EXPECT_EQ(At(0x4000), 0x11);
  EXPECT_EQ(At(0x4001), kErased);
  EXPECT_EQ(At(0x4002), 0x33);
  // The first byte of the default protection word, 00 04 09 13, still stands because the service
  // write was refused.
  EXPECT_EQ(At(0x3F000), 0x00);
}

// Each answer in one of several forms, all within the protocol: positive
// acknowledgements, refusals without "O.K." in its place, data replies that
// decode to the memory, banners. The same seed gives the same answers.
TEST_F(AdapterModelFaultTest, RandomFormsVaryWithinTheProtocol) {
  AdapterOptions options;
  options.refuseWriteEvery = 2;
  options.image = Pattern(128);
  options.wording.randomSeed = 42;
  std::vector<std::string> requests;
  for (int i = 0; i < 60; ++i) {
    // The write goes to 0x4080, just after the 128 bytes of image, so accepted writes never change
    // what the read of 0x4000 must return.
    requests.insert(requests.end(), {WriteLine(0x4080, 2, {0x11}), kReadImageStart, kBootQuery});
  }
  const auto answers = Run(options, requests);
  std::set<std::string> acknowledgements, refusals, replies, banners;
  for (std::size_t i = 0; i < answers.size(); i += 3) {
    const std::string& write = answers[i].text;
    // Answers come in threes, so i / 3 numbers the writes from 0. With every second write refused,
    // writes 0, 2, 4 and so on are acknowledged and the odd ones refused: 30 of each.
    if ((i / 3) % 2 == 0) {
      EXPECT_TRUE(devlink::IsAcknowledgement(write)) << testing::PrintToString(write);
      acknowledgements.insert(write);
    } else {
      EXPECT_FALSE(devlink::IsAcknowledgement(write)) << testing::PrintToString(write);
      // Not even behind the late line end of the acknowledgement before.
      EXPECT_FALSE(devlink::IsAcknowledgement("\r\n" + write)) << testing::PrintToString(write);
      refusals.insert(write);
    }
    const devlink::DataReply reply = devlink::DecodeDataReply(answers[i + 1].text);
    EXPECT_TRUE(reply.good) << answers[i + 1].text;
    EXPECT_EQ(std::vector<std::uint8_t>(reply.bytes.begin(), reply.bytes.end()), Pattern(128));
    replies.insert(answers[i + 1].text);
    EXPECT_TRUE(devlink::IsBootBanner(answers[i + 2].text)) << answers[i + 2].text;
    banners.insert(answers[i + 2].text);
  }
  // Sets keep each distinct wording once, so these sizes count how many forms turned up in 30 or
  // 60 answers. A fixed seed makes the counts the same on every run.
  EXPECT_GE(acknowledgements.size(), 5u);
  EXPECT_GE(refusals.size(), 5u);
  // Four forms; a checksum of numerals looks the same in either case.
  EXPECT_GE(replies.size(), 3u);
  EXPECT_GE(banners.size(), 3u);
  // Run makes a fresh model from the same options, so the random sequence starts again and each
  // answer must match character for character.
  const auto again = Run(options, requests);
  for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(again[i].text, answers[i].text);
}

TEST_F(AdapterModelFaultTest, CorruptsTheChecksumOfEveryNthReadOnly) {
  AdapterOptions options;
  options.corruptReadEvery = 2;
  options.image = Pattern(128);
  const auto answers = Run(options, {kReadImageStart, WriteLine(0x24000, 2, {1}), kReadImageStart,
                                     kReadImageStart, kReadImageStart});
  // Reads 2 and 4 are corrupted. The write between the first two reads is left out of `reads`, and
  // it must not advance the count either, or the pattern would shift. The data bytes stay right in
  // every reply; the checksum alone differs.
  const std::vector<bool> corrupt{false, true, false, true};
  const std::vector<Answer> reads{answers[0], answers[2], answers[3], answers[4]};
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const Decoded decoded = Decode(reads[i].text);
    EXPECT_EQ(decoded.bytes, Pattern(128)) << "read " << i + 1;
    EXPECT_EQ(decoded.checksumMatches, !corrupt[i]) << "read " << i + 1;
  }
  EXPECT_EQ(answers[1].text, kAcknowledgement);
}

TEST_F(AdapterModelFaultTest, StaysSilentOnEveryNthRequestOfAnyKind) {
  AdapterOptions options;
  options.silentEvery = 2;
  // All requests count here, even one that is nonsense: the second and fourth get no answer, and
  // the third is refused as usual.
  const auto answers = Run(options, {kBootQuery, WriteLine(0x4000, 2, {0x11}), "nonsense",
                                     kReadImageStart, WriteLine(0x4001, 2, {0x22})});
  EXPECT_EQ(answers[0].text, kBootVersionReply);
  EXPECT_TRUE(answers[1].text.empty());
  EXPECT_EQ(answers[2].text, kRefusal);
  EXPECT_TRUE(answers[3].text.empty());
  EXPECT_EQ(answers[4].text, kAcknowledgement);
  EXPECT_EQ(At(0x4000), kErased);  // a request not heard is not carried out
  EXPECT_EQ(At(0x4001), 0x22);
}

TEST_F(AdapterModelFaultTest, LeavesEveryReadAfterTheNthUnanswered) {
  AdapterOptions options;
  options.silentReadsAfter = 1;
  // Unlike the faults that recur every Nth time, this one is a threshold: the first read is
  // answered and no later one is, while writes and boot queries go on as normal.
  const auto answers = Run(options, {kReadImageStart, WriteLine(0x4000, 2, {0x11}),
                                     kReadImageStart, kBootQuery, kReadImageStart});
  EXPECT_EQ(answers[0].text.size(), 258u);
  EXPECT_EQ(answers[1].text, kAcknowledgement);
  EXPECT_TRUE(answers[2].text.empty());
  EXPECT_EQ(answers[3].text, kBootVersionReply);
  EXPECT_TRUE(answers[4].text.empty());
}

TEST_F(AdapterModelFaultTest, OutOfBootModeNothingIsAnsweredOrStored) {
  AdapterOptions options;
  options.bootMode = false;
  const std::vector<std::string> lines{kBootQuery, kReadImageStart, WriteLine(0x4000, 2, {0x11}),
                                       "nonsense"};
  const auto answers = Run(options, lines);
  for (const Answer& answer : answers) {
    EXPECT_TRUE(answer.text.empty());
    EXPECT_FALSE(answer.unplug);
  }
  EXPECT_EQ(At(0x4000), kErased);
  // Frames are logged even when they are not answered. ExpectUnanswered below relies on this to
  // know that a silent program has received a line.
  EXPECT_EQ(model_->Frames(), lines);
}

TEST_F(AdapterModelFaultTest, UnplugsOnTheNthWriteWithoutStoringIt) {
  AdapterOptions options;
  options.unplugAfterWrites = 2;
  // The read in between does not count, so the third request is the second write. It must not be
  // stored, which stands for an adapter pulled out before the block was written.
  const auto answers = Run(options, {WriteLine(0x4000, 2, {0x11}), kReadImageStart,
                                     WriteLine(0x4001, 2, {0x22})});
  EXPECT_EQ(answers[0].text, kAcknowledgement);
  EXPECT_FALSE(answers[1].unplug);
  EXPECT_TRUE(answers[2].unplug);
  EXPECT_TRUE(answers[2].text.empty());
  EXPECT_EQ(At(0x4001), kErased);
}

// Pulled out during the read-back: the reads before are answered, the
// Nth is not, and writes do not count towards it.
TEST_F(AdapterModelFaultTest, UnplugsOnTheNthReadWithoutAnswering) {
  AdapterOptions options;
  options.unplugAfterReads = 2;
  const auto answers = Run(options, {kReadImageStart, WriteLine(0x4000, 2, {0x11}),
                                     kReadImageStart});
  EXPECT_FALSE(answers[0].text.empty());
  EXPECT_FALSE(answers[0].unplug);
  EXPECT_EQ(answers[1].text, kAcknowledgement);
  EXPECT_TRUE(answers[2].unplug);
  EXPECT_TRUE(answers[2].text.empty());
}

TEST_F(AdapterModelFaultTest, FlashTimeDelaysOnlyTheAcknowledgementOfAStoredBlock) {
  AdapterOptions options;
  options.flashTime = 35ms;
  // The second request is the same block with its checksum off by one bit, so it is refused and
  // nothing is flashed, hence no delay. The model only reports the delay; waiting it out is the
  // server's work.
  const auto answers = Run(options, {WriteLine(0x4000, 2, Pattern(128)),
                                     WriteLine(0x4000, 2, Pattern(128), 1), kReadImageStart,
                                     kBootQuery});
  EXPECT_EQ(answers[0].delay, 35ms);
  EXPECT_EQ(answers[1].text, kRefusal);
  EXPECT_EQ(answers[1].delay, 0ms);
  EXPECT_EQ(answers[2].delay, 0ms);
  EXPECT_EQ(answers[3].delay, 0ms);
}

// --- Line timing -------------------------------------------------------------

TEST(PtyServerTimingTest, FramesTakeTheirTimeAt115200Baud) {
  // 10 bits a character: a full write request about 24 ms, a reply 22 ms.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(LineTime(273)).count(), 23697);
  // 258 characters are 2580 bits, which take 22395.8 us at 115200 baud; duration_cast cuts this to
  // 22395. The 273 above are 14 header digits, 256 data digits, 2 of checksum and the carriage
  // return.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(LineTime(258)).count(), 22395);
}

TEST(PtyServerTimingTest, PacedSlicesCoverTheAnswerAndEndWithIt) {
  const Clock::time_point start{};
  const std::vector<Slice> slices = AnswerSlices(std::string(258, '0'), start, true, {});
  // 258 characters in slices of 16 make 16 full slices and a last one of 2.
  ASSERT_EQ(slices.size(), 17u);
  std::size_t next = 0;
  for (const Slice& slice : slices) {
    EXPECT_EQ(slice.offset, next);
    EXPECT_LE(slice.size, kSliceSize);
    next += slice.size;
    // Due times follow from the running total and not from adding up rounded slice times, so
    // rounding errors cannot pile up over a long answer.
    EXPECT_EQ(slice.due, start + LineTime(next));  // written once its last character is out
  }
  EXPECT_EQ(next, 258u);
}

// One piece of a delivered answer: its text, and when it is written,
// counted from the answer's start.
struct Piece {
  std::string text;
  Clock::duration due;
  bool operator==(const Piece&) const = default;
};

// GoogleTest finds this overload through the argument's namespace and uses it to show pieces
// readably when a comparison fails.
void PrintTo(const Piece& piece, std::ostream* out) {
  testing_support::PrintCaseName(piece.text, out);
  *out << " at " << std::chrono::duration_cast<std::chrono::microseconds>(piece.due).count()
       << " us";
}

// `pieces` lists the expected cuts in order, with times counted from the start of the answer. With
// `pace` false, the characters count as ready at once and the delays of `delivery` alone set the
// times.
struct DeliveryCase {
  const char* name;
  std::string answer;
  bool pace;
  Delivery delivery;
  std::vector<Piece> pieces;
};

class AnswerSlicesTest : public testing::TestWithParam<DeliveryCase> {};

TEST_P(AnswerSlicesTest, CutsTheAnswerIntoTimedPiecesInOrder) {
  const DeliveryCase& c = GetParam();
  // A start well away from the clock's zero shows up a due time that forgot to add it: it would be
  // an hour out.
  const Clock::time_point start = Clock::time_point{} + 1h;
  std::vector<Piece> pieces;
  for (const Slice& slice : AnswerSlices(c.answer, start, c.pace, c.delivery)) {
    pieces.push_back({c.answer.substr(slice.offset, slice.size), slice.due - start});
  }
  EXPECT_EQ(pieces, c.pieces);
}

// A length of 0 lets the server choose the tail: the whole line end, "\r" or "\r\n", or the last
// character if there is none. The cases below show each of these.
Delivery WithTailDelay(std::chrono::milliseconds delay, std::size_t length = 0) {
  Delivery delivery;
  delivery.tailDelay = delay;
  delivery.tailLength = length;
  return delivery;
}
// Takes a Delivery by value and adds one field, so the helpers nest: WithDribble(gap,
// WithUsbPackets(latency, WithTailDelay(delay))) sets all three. WithTailDelay goes innermost, as
// it starts from an empty Delivery.
Delivery WithUsbPackets(std::chrono::milliseconds latency, Delivery delivery = {}) {
  delivery.usbLatency = latency;
  return delivery;
}
Delivery WithDribble(std::chrono::microseconds gap, Delivery delivery = {}) {
  delivery.dribble = gap;
  return delivery;
}

const std::string kAck = kAcknowledgement;
// 62 + 62 + 6 characters: two full packets and a short one. Different letters make a cut in the
// wrong place visible.
const std::string k130 = std::string(62, 'A') + std::string(62, 'B') + "CCCCC\r";
const std::string k70 = std::string(62, 'A') + std::string(8, 'B');

// A full packet of 62 characters goes at once; a shorter one waits out the latency, counted from
// its first character. In DribbledIntoPackets, A and B are ready at 0 and 3 ms and leave at 5 ms;
// C and D follow at 6 and 9 ms and leave at 11 ms. Delays add up: DribbledTail sends its third
// character at 2 x 500 us + 10 ms = 11 ms. In PacedPackets the 62nd character is in the fourth
// slice of 16, so the full packet leaves at LineTime(64).
INSTANTIATE_TEST_SUITE_P(
    Deliveries, AnswerSlicesTest,
    testing::Values(
        DeliveryCase{"AtOnce", kAck, false, {}, {{kAck, 0ms}}},
        DeliveryCase{"TailIsTheLineEnd", kAck, false, WithTailDelay(15ms),
                     {{"00 O.K.", 0ms}, {"\r", 15ms}}},
        DeliveryCase{"TailIsTheWholeLineEnd", kBootVersionReply, false, WithTailDelay(5ms),
                     {{"MBUS BOOT VER 1.00", 0ms}, {"\r\n", 5ms}}},
        DeliveryCase{"TailWithoutLineEndIsTheLastCharacter", "0123AB", false, WithTailDelay(5ms),
                     {{"0123A", 0ms}, {"B", 5ms}}},
        DeliveryCase{"TailOfAGivenLength", kAck, false, WithTailDelay(30ms, 4),
                     {{"00 O", 0ms}, {".K.\r", 30ms}}},
        DeliveryCase{"TailLongerThanTheAnswer", "AB\r", false, WithTailDelay(10ms, 9),
                     {{"AB\r", 10ms}}},
        DeliveryCase{"ShortPacketHeldBack", kAck, false, WithUsbPackets(16ms), {{kAck, 16ms}}},
        DeliveryCase{"FullPacketsAtOnce", k130, false, WithUsbPackets(4ms),
                     {{k130.substr(0, 62), 0ms}, {k130.substr(62, 62), 0ms}, {"CCCCC\r", 4ms}}},
        DeliveryCase{"ExactlyOnePacket", k130.substr(0, 62), false, WithUsbPackets(4ms),
                     {{k130.substr(0, 62), 0ms}}},
        DeliveryCase{"TailAfterTheLatencyInAPacketOfItsOwn", kAck, false,
                     WithUsbPackets(4ms, WithTailDelay(30ms)),
                     {{"00 O.K.", 4ms}, {"\r", 34ms}}},
        DeliveryCase{"TailWithinTheLatencyJoinsThePacket", kAck, false,
                     WithUsbPackets(4ms, WithTailDelay(2ms)),
                     {{kAck, 4ms}}},
        DeliveryCase{"Dribbled", "AB\r", false, WithDribble(500us),
                     {{"A", 0ms}, {"B", 500us}, {"\r", 1000us}}},
        DeliveryCase{"DribbledTail", "AB\r", false, WithDribble(500us, WithTailDelay(10ms)),
                     {{"A", 0ms}, {"B", 500us}, {"\r", 11ms}}},
        DeliveryCase{"DribbledIntoPackets", "ABCD", false, WithDribble(3ms, WithUsbPackets(5ms)),
                     {{"AB", 5ms}, {"CD", 11ms}}},
        DeliveryCase{"Paced", k70.substr(0, 40), true, {},
                     {{std::string(16, 'A'), LineTime(16)}, {std::string(16, 'A'), LineTime(32)},
                      {std::string(8, 'A'), LineTime(40)}}},
        DeliveryCase{"PacedTail", kAck, true, WithTailDelay(15ms),
                     {{"00 O.K.", LineTime(7)}, {"\r", LineTime(8) + 15ms}}},
        DeliveryCase{"PacedDribble", "AB", true, WithDribble(100us),
                     {{"A", LineTime(1)}, {"B", LineTime(2) + 100us}}},
        DeliveryCase{"PacedPackets", k70, true, WithUsbPackets(16ms),
                     {{k70.substr(0, 62), LineTime(64)}, {k70.substr(62), LineTime(64) + 16ms}}}),
    testing_support::CaseName());

TEST(PtyServerTimingTest, CharactersQueueBehindThoseStillOnTheLine) {
  // Receive returns when the last of the given characters has ended on the line. Ten characters
  // take about 868 us, so five more read after 1 us must wait behind them, while those read after
  // a second find the line idle.
  ReceiveClock clock;
  const Clock::time_point t0{};
  EXPECT_EQ(clock.Receive(t0, 10), t0 + LineTime(10));
  // Read before the first ten have ended: they follow on.
  EXPECT_EQ(clock.Receive(t0 + 1us, 5), t0 + LineTime(10) + LineTime(5));
  // After a pause the line is idle: timing starts at the arrival.
  EXPECT_EQ(clock.Receive(t0 + 1s, 1), t0 + 1s + LineTime(1));
}

// --- The server on a pseudo-terminal ----------------------------------------

constexpr auto kBound = 5s;  // against hangs only; nothing here is timed

// A test's end of the line, opened raw as a serial port would be.
class LineClient {
 public:
  // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal, where a
  // hang-up could send it a signal.
  explicit LineClient(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + path);
    // Without raw mode the terminal would turn carriage returns into line feeds, hold input back
    // until a line is complete and echo answers to the server as if they were requests.
    termios mode{};
    ::tcgetattr(fd_, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(fd_, TCSANOW, &mode);
  }
  ~LineClient() { ::close(fd_); }
  // The object owns the descriptor; a copy would close it a second time, perhaps after the number
  // had been given to another file.
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  // A failed ASSERT_EQ leaves Send but not the calling test, which then goes on and most likely
  // fails at its next Receive.
  void Send(std::string_view text) {
    ASSERT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Up to `count` characters, fewer when the line hangs up or the bound passes.
  std::string Receive(std::size_t count) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (received.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd entry{fd_, POLLIN, 0};
      // Waits in steps of 100 ms so that the deadline is looked at again even when nothing
      // arrives.
      if (::poll(&entry, 1, 100) <= 0) continue;
      char buffer[512];
      // Reads no more than is still missing. What follows stays on the line for the next Receive
      // or for Waiting, which lets a test take an answer in parts.
      const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, count - received.size()));
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
  }

  // True once the line has hung up (its other end closed) within the bound.
  bool HungUp() {
    // Poll also returns for waiting characters, and then without POLLHUP the result is false. So
    // call this only when no unread answer is expected on the line.
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) <= 0) {
      return false;
    }
    char c;
    return (entry.revents & POLLHUP) != 0 && ::read(fd_, &c, 1) <= 0;
  }

  // Characters already waiting, without waiting for more.
  int Waiting() const {
    // If the ioctl fails, the count stays -1, which cannot be mistaken for an empty line.
    int count = -1;
    ::ioctl(fd_, FIONREAD, &count);
    return count;
  }

 private:
  int fd_;
};

// A server on its own thread, serving a model built from `options`.
class PtyServerTest : public testing::Test {
 protected:
  // Model and server are members because the thread uses both until it ends. The server exists
  // before the thread starts, so SlavePath can be asked for as soon as this returns. From here
  // until StopServing the model belongs to the server's thread, and a test must not read it.
  void Serve(AdapterOptions options) {
    model_ = std::make_unique<AdapterModel>(std::move(options));
    server_ = std::make_unique<PtyServer>();
    end_ = std::async(std::launch::async, [this] { return server_->Serve(*model_); });
  }
  PtyServer::End StopServing() {
    server_->RequestStop();
    // Waits for the thread to end, after which the model may be read. The future is used up by
    // this, so StopServing works once per Serve.
    return end_.get();
  }
  void TearDown() override {
    // The future is no longer valid when the test has already taken the result, through
    // StopServing or by itself, or never served. Otherwise the thread must be stopped here, before
    // the members it uses are destroyed.
    if (end_.valid()) StopServing();
  }
  // What a fresh adapter answers to `line`.
  static std::string Expected(const AdapterOptions& options, const std::string& line) {
    // Uses a model of its own, so it neither touches the one being served nor advances its fault
    // counters.
    return AdapterModel(options).Handle(line).text;
  }

  std::unique_ptr<AdapterModel> model_;
  std::unique_ptr<PtyServer> server_;
  std::future<PtyServer::End> end_;
};

TEST_F(PtyServerTest, AnswersAReadOnTheSlave) {
  AdapterOptions options;
  options.image = Pattern(128, 9);
  Serve(options);
  LineClient client(server_->SlavePath());
  client.Send(kReadImageStart + "\r");
  EXPECT_EQ(client.Receive(258), Expected(options, kReadImageStart));
  EXPECT_EQ(StopServing(), PtyServer::End::stopped);
}

TEST_F(PtyServerTest, SplitsLinesOnCarriageReturnsAndIgnoresLineFeeds) {
  Serve({});
  LineClient client(server_->SlavePath());
  // The line feed before the request and the one after its carriage return must both vanish, or
  // they would become part of a line and have it refused. The request is also split over two
  // writes, so the server must keep a partial line between reads.
  client.Send("\n000040");
  client.Send("00030080\r\n" + kBootQuery + "\r");
  const std::string expected = Expected({}, kReadImageStart) + kBootVersionReply;
  EXPECT_EQ(client.Receive(expected.size()), expected);
  StopServing();  // the model is the server thread's until then
  EXPECT_EQ(model_->Frames(), (std::vector<std::string>{kReadImageStart, kBootQuery}));
}

TEST_F(PtyServerTest, DropsAFloodWithoutLineEndAndServesTheNextLine) {
  Serve({});
  LineClient client(server_->SlavePath());
  // The flood gets no answer at all, so the first 258 characters received must already be the
  // reply to the read after it. A refusal in front would shift them.
  client.Send(std::string(5000, 'A') + "\r" + kReadImageStart + "\r");
  EXPECT_EQ(client.Receive(258), Expected({}, kReadImageStart));
  StopServing();
  EXPECT_EQ(model_->Frames(), std::vector<std::string>{kReadImageStart});
}

TEST_F(PtyServerTest, KeepsServingWhenAClientClosesAndAnotherOpens) {
  Serve({});
  for (int client = 0; client < 2; ++client) {
    // The client closes at the end of each pass, leaving the line without a user for a moment. The
    // server must outlast that and answer on the same path again.
    LineClient line(server_->SlavePath());
    line.Send(kBootQuery + "\r");
    EXPECT_EQ(line.Receive(20), kBootVersionReply) << "client " << client;
  }
}

TEST_F(PtyServerTest, PacedAnswersArriveWhole) {
  AdapterOptions options;
  options.pace = true;
  options.flashTime = 5ms;
  Serve(options);
  LineClient client(server_->SlavePath());
  const std::string write = WriteLine(0x4000, 2, Pattern(128));
  // Both requests go out in one write, so the second is waiting while the first is still being
  // flashed and answered. The answers must come in order, and the read must see the block just
  // written.
  client.Send(write + "\r" + kReadImageStart + "\r");
  // A model that starts with the block as its image gives the same read reply as one that had it
  // written, which saves replaying the write.
  AdapterOptions written;
  written.image = Pattern(128);
  EXPECT_EQ(client.Receive(8 + 258), kAcknowledgement + Expected(written, kReadImageStart));
}

TEST_F(PtyServerTest, DeliveredAnswersArriveWholeAndInOrder) {
  AdapterOptions options;
  options.pace = true;
  options.flashTime = 5ms;
  // All the delivery delays at once, on top of pacing and flash time. The exact times are checked
  // in AnswerSlicesTest; here the text must simply arrive complete and in order.
  options.delivery = WithDribble(100us, WithUsbPackets(3ms, WithTailDelay(12ms)));
  Serve(options);
  LineClient client(server_->SlavePath());
  client.Send(WriteLine(0x4000, 2, Pattern(128)) + "\r" + kReadImageStart + "\r" + kBootQuery +
              "\r");
  AdapterOptions written;
  written.image = Pattern(128);
  const std::string expected =
      kAcknowledgement + Expected(written, kReadImageStart) + kBootVersionReply;
  EXPECT_EQ(client.Receive(expected.size()), expected);
}

TEST_F(PtyServerTest, UnplugHangsUpTheClientAndEndsServing) {
  AdapterOptions options;
  options.unplugAfterWrites = 1;
  Serve(options);
  LineClient client(server_->SlavePath());
  client.Send(WriteLine(0x4000, 2, {1}) + "\r");
  EXPECT_TRUE(client.HungUp());
  // Serving ended by itself, so the result is taken directly without a stop request. This also
  // ends the thread's use of the model, which makes the next line's read of its memory possible.
  EXPECT_EQ(end_.get(), PtyServer::End::unplugged);
  EXPECT_EQ(model_->Memory()[0x4000], kErased);
}

// --- The adapter-sim program ---------------------------------------------------

class PtyServerProgramTest : public testing::Test {
 protected:
  // Waits (bounded) until the program has logged `count` frames.
  static bool FramesLogged(const SimProcess& adapter, std::size_t count) {
    // Looks at the program's log every 5 ms, since a separate process has no other way to tell the
    // test that a line has arrived.
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (adapter.Frames().size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // The server writes what is due before it reads on, so once a second
  // line has been logged, an answer to the first would be waiting.
  static void ExpectUnanswered(const SimProcess& adapter, LineClient& client,
                               const std::string& line) {
    // Needs a freshly started program, as it expects the log to hold exactly one and then two
    // frames. The program must also stay silent on "next", or the answer to that line could be the
    // one found waiting.
    client.Send(line + "\r");
    ASSERT_TRUE(FramesLogged(adapter, 1));
    client.Send("next\r");
    ASSERT_TRUE(FramesLogged(adapter, 2));
    EXPECT_EQ(client.Waiting(), 0) << line;
  }
};

TEST_F(PtyServerProgramTest, AnswersOnItsPtyAndDumpsAndLogsAtExit) {
  SimProcess adapter(ADAPTER_SIM);
  const std::string write = WriteLine(0x4080, 2, Pattern(128, 5));
  {
    LineClient client(adapter.PtyPath());
    client.Send(kBootQuery + "\r");
    EXPECT_EQ(client.Receive(20), kBootVersionReply);
    client.Send(write + "\r");
    EXPECT_EQ(client.Receive(8), kAcknowledgement);
  }
  // The memory dump is read after Stop because the program writes it as it exits.
  EXPECT_EQ(adapter.Stop(), 0);
  const std::vector<std::uint8_t> memory = adapter.Memory();
  ASSERT_EQ(memory.size(), kMemorySize);
  EXPECT_EQ(Bytes(memory, 0x4080, 128), Pattern(128, 5));
  EXPECT_EQ(memory[0x4000], kErased);
  EXPECT_EQ(adapter.Frames(), (std::vector<std::string>{kBootQuery, write}));
}

TEST_F(PtyServerProgramTest, ParameterOptionsAreReadBack) {
  const std::vector<std::uint8_t> image = Pattern(200, 1);
  // The process number in the name keeps test programs running at the same time from using each
  // other's file.
  const std::string imagePath =
      (std::filesystem::temp_directory_path() / ("adapter-sim-image-" + std::to_string(::getpid())))
          .string();
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the program starts.
  std::ofstream(imagePath, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  SimProcess adapter(ADAPTER_SIM, {"--settings", "09020701", "--protection", "cafe0001", "--mac",
                                   "001122334455", "--image", imagePath});
  // The file may go once the program is up: the read below still returns its bytes, so they must
  // have been loaded at the start.
  std::filesystem::remove(imagePath);
  LineClient client(adapter.PtyPath());

  client.Send(ReadLine(kSettingsAddress) + "\r");
  EXPECT_EQ(client.Receive(258).substr(0, 8), "09020701");
  client.Send(ReadLine(kServiceAddress) + "\r");
  // Protection word and MAC lie next to each other, so one read returns both: 4 + 6 bytes are 20
  // digits. The option was given in lower case; replies are in upper case.
  EXPECT_EQ(client.Receive(258).substr(0, 20), "CAFE0001" "001122334455");
  client.Send(kReadImageStart + "\r");
  EXPECT_EQ(Decode(client.Receive(258)).bytes, std::vector<std::uint8_t>(image.begin(), image.begin() + 128));
}

TEST_F(PtyServerProgramTest, LinkPointsToThePtyReplacingAStaleOneAndGoesAtExit) {
  const std::filesystem::path link =
      std::filesystem::temp_directory_path() / ("ttySIM-" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process number may have left, since create_symlink
  // throws when the name is taken.
  std::filesystem::remove(link);
  std::filesystem::create_symlink("/dev/no-such-adapter", link);
  SimProcess adapter(ADAPTER_SIM, {"--link", link.string()});
  EXPECT_EQ(std::filesystem::read_symlink(link), adapter.PtyPath());
  {
    LineClient client(link.string());
    client.Send(kBootQuery + "\r");
    EXPECT_EQ(client.Receive(20), kBootVersionReply);
  }
  EXPECT_EQ(adapter.Stop(), 0);
  // symlink_status looks at the link itself. Plain exists() would follow it and report false for a
  // link left dangling, which would hide that it was never removed.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

TEST_F(PtyServerProgramTest, NotInBootModeAnswersNothing) {
  SimProcess adapter(ADAPTER_SIM, {"--not-boot"});
  LineClient client(adapter.PtyPath());
  ExpectUnanswered(adapter, client, kBootQuery);
}

TEST_F(PtyServerProgramTest, UnplugHangsUpAndEndsTheProgramWithItsDump) {
  SimProcess adapter(ADAPTER_SIM, {"--unplug-after-writes", "2"});
  LineClient client(adapter.PtyPath());
  client.Send(WriteLine(0x4000, 2, {0x11}) + "\r");
  EXPECT_EQ(client.Receive(8), kAcknowledgement);
  client.Send(WriteLine(0x4001, 2, {0x22}) + "\r");
  EXPECT_TRUE(client.HungUp());
  // Waits for the program to end on its own before Stop is called, so the exit is due to the
  // unplug and not to the test.
  EXPECT_TRUE(adapter.WaitForExit(kBound));
  EXPECT_EQ(adapter.Stop(), 0);
  const std::vector<std::uint8_t> memory = adapter.Memory();
  ASSERT_EQ(memory.size(), kMemorySize);
  EXPECT_EQ(memory[0x4000], 0x11);
  EXPECT_EQ(memory[0x4001], kErased);
}

TEST_F(PtyServerProgramTest, UnplugDuringTheReadBackHangsUp) {
  SimProcess adapter(ADAPTER_SIM, {"--unplug-after-reads", "1"});
  LineClient client(adapter.PtyPath());
  client.Send(kReadImageStart + "\r");
  EXPECT_TRUE(client.HungUp());
  EXPECT_TRUE(adapter.WaitForExit(kBound));
  EXPECT_EQ(adapter.Stop(), 0);
}

// The dump is a FIFO that nobody reads yet, so the program stays at it,
// after the hang-up: its link must be gone by then, or a station watching
// links would follow it to the next program given that terminal's number.
TEST_F(PtyServerProgramTest, UnplugRemovesTheLinkBeforeTheLineHangsUp) {
  const std::filesystem::path link =
      std::filesystem::temp_directory_path() / ("ttySIM-unplug-" + std::to_string(::getpid()));
  std::filesystem::remove(link);
  SimProcess adapter(ADAPTER_SIM, {"--link", link.string(), "--unplug-after-reads", "1"});
  // The FIFO must be in place before the read request that triggers the unplug. Opening a FIFO for
  // writing blocks until someone opens it for reading, and that holds the program at its dump.
  ASSERT_EQ(::mkfifo(adapter.DumpPath().c_str(), 0600), 0);
  LineClient client(link.string());
  client.Send(kReadImageStart + "\r");
  EXPECT_TRUE(client.HungUp());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
  // Opening the reading end lets the program go on; reading to the end of the stream then drains
  // the whole dump, so it can finish and exit.
  std::ifstream dump(adapter.DumpPath(), std::ios::binary);
  const std::string memory{std::istreambuf_iterator<char>(dump), {}};
  EXPECT_EQ(memory.size(), kMemorySize);
  EXPECT_TRUE(adapter.WaitForExit(kBound));
  EXPECT_EQ(adapter.Stop(), 0);
}

TEST_F(PtyServerProgramTest, FaultOptionsReachTheAdapter) {
  // With 1 for both counts the very first write and the very first read show the fault, so one
  // request of each kind is enough.
  SimProcess adapter(ADAPTER_SIM, {"--refuse-write-every", "1", "--corrupt-read-every", "1",
                                   "--flash-ms", "1", "--pace"});
  LineClient client(adapter.PtyPath());
  client.Send(WriteLine(0x4000, 2, {0x11}) + "\r");
  EXPECT_EQ(client.Receive(8), kRefusal);
  client.Send(kReadImageStart + "\r");
  const Decoded decoded = Decode(client.Receive(258));
  EXPECT_EQ(decoded.bytes.size(), 128u);
  EXPECT_FALSE(decoded.checksumMatches);
}

TEST_F(PtyServerProgramTest, TailDelayOptionHoldsBackTheLineEnd) {
  // A full second leaves time to see that the line is empty between the banner's 18 characters and
  // its line end.
  SimProcess adapter(ADAPTER_SIM, {"--tail-delay", "1000"});
  LineClient client(adapter.PtyPath());
  client.Send(kBootQuery + "\r");
  EXPECT_EQ(client.Receive(18), "MBUS BOOT VER 1.00");
  EXPECT_EQ(client.Waiting(), 0);
  EXPECT_EQ(client.Receive(2), "\r\n");
}

TEST_F(PtyServerProgramTest, SilentEveryOptionLeavesRequestsUnanswered) {
  SimProcess adapter(ADAPTER_SIM, {"--silent-every", "1"});
  LineClient client(adapter.PtyPath());
  ExpectUnanswered(adapter, client, kReadImageStart);
}

class PtyServerProgramOptionTest : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(PtyServerProgramOptionTest, BadOptionEndsTheProgramWithStatus2) {
  try {
    SimProcess adapter(ADAPTER_SIM, GetParam());
    // Reached when the constructor did not throw. FAIL records the failure and returns; it throws
    // nothing by default, so the handler below is not involved.
    FAIL() << "the program started";
  } catch (const std::runtime_error& error) {
    // The status in the message tells a refused option from other reasons for not starting, such
    // as a program that cannot be run.
    EXPECT_NE(std::string(error.what()).find("status 2"), std::string::npos) << error.what();
  }
}

// Covers values too short, too long, not hex, zero, negative or with trailing characters, as well
// as an option whose value is missing. "--tail-length" is given without "--tail-delay". In
// "\\r\\n" the program receives backslashes and letters, not control characters, and decodes them
// itself; "ab\\q" has an escape that is refused, and "\\" one that is cut short.
INSTANTIATE_TEST_SUITE_P(
    Refused, PtyServerProgramOptionTest,
    testing::Values(std::vector<std::string>{"--no-such-option"},
                    std::vector<std::string>{"--mac", "0A1B2C3D4E"},
                    std::vector<std::string>{"--mac", "0A1B2C3D4E5G"},
                    std::vector<std::string>{"--settings", "090207011"},
                    std::vector<std::string>{"--protection", "123456789"},
                    std::vector<std::string>{"--protection", "0x40913"},
                    std::vector<std::string>{"--refuse-write-every", "0"},
                    std::vector<std::string>{"--silent-every", "3x"},
                    std::vector<std::string>{"--flash-ms", "-1"},
                    std::vector<std::string>{"--image", "/no/such/image"},
                    std::vector<std::string>{"--link", "/"},
                    std::vector<std::string>{"--unplug-after-writes"},
                    std::vector<std::string>{"--tail-delay", "0"},
                    std::vector<std::string>{"--tail-length", "1"},
                    std::vector<std::string>{"--usb-packets", "0"},
                    std::vector<std::string>{"--usb-packets", "17"},
                    std::vector<std::string>{"--dribble", "0"},
                    std::vector<std::string>{"--ack-lead", "\\r\\n"},
                    std::vector<std::string>{"--ack-lead", "ab\\q"},
                    std::vector<std::string>{"--ack-end", "\\"},
                    std::vector<std::string>{"--random-forms", "-1"}));

}  // namespace
}  // namespace sim
