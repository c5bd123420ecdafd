#include "link/frames.h"

#include <gtest/gtest.h>

#include <cctype>
#include <numeric>
#include <optional>
#include <vector>

#include "tests/case_name.h"

namespace devlink {
namespace {

using testing_support::PrintTo;

std::string Digits(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  for (auto b : bytes) s += HexField(b, 2);
  return s;
}

std::vector<std::uint8_t> Ramp(int n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), 0x30);
  return v;
}

TEST(FramesTest, RequestFramesMatchTheProtocolExamples) {
  EXPECT_EQ(*RequestFrame(0, 0x004000, cmdRead, 128), "00004000030080\r");
  EXPECT_EQ(*RequestFrame(0, 0, cmdBootVersion, 0), "00000000500000\r");
  const std::vector<std::uint8_t> settings{0x09, 0x02, 0x05, 0x01};
  EXPECT_EQ(*WriteFrame(0, 0x024000, cmdWrite, settings), "00024000020004" "09020501" "0F\r");
  // Digits are upper case.
  EXPECT_EQ(*RequestFrame(0, 0x03F004, cmdWriteService, 0), "0003F0040B0000\r");
}

TEST(FramesTest, WriteFrameLengths) {
  EXPECT_EQ(*WriteFrame(0, 0x3F000, cmdWriteService, {}), "0003F0000B0000" "00\r");
  const auto full = *WriteFrame(0, 0x4000, cmdWrite, Ramp(128));
  EXPECT_EQ(full.size(), 273u);
  EXPECT_EQ(full.back(), '\r');
}

TEST(FramesTest, ValuesOutsideTheirFieldsAreNeverFramed) {
  EXPECT_FALSE(RequestFrame(0, 0x1000000, cmdRead, 128));
  EXPECT_FALSE(RequestFrame(0, 0x4000, cmdRead, 129));
  EXPECT_FALSE(WriteFrame(0, 0x1000000, cmdWrite, Ramp(4)));
  EXPECT_FALSE(WriteFrame(0, 0x4000, cmdWrite, Ramp(129)));
  EXPECT_TRUE(RequestFrame(0, 0xFFFFFF, cmdRead, 128));
}

TEST(FramesTest, FullDataReplyDecodes) {
  const auto bytes = Ramp(128);
  const DataReply r = DecodeDataReply(Digits(bytes) + HexField(Checksum(bytes), 2));
  EXPECT_TRUE(r.good);
  EXPECT_EQ(r.count, 128);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), r.bytes.begin()));
}

struct ReplyCase {
  const char* name;
  std::string text;
  bool good;
  int count;
  std::vector<std::uint8_t> first;  // leading decoded bytes to check
};

class DataReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(DataReplyTest, Decodes) {
  const ReplyCase& c = GetParam();
  const DataReply r = DecodeDataReply(c.text);
  EXPECT_EQ(r.good, c.good);
  EXPECT_EQ(r.count, c.count);
  for (std::size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(r.bytes[i], c.first[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataReplyTest,
    ::testing::Values(
        // Separators between digits, even inside a pair, are skipped.
        ReplyCase{"Separators", "1 2\r\n3-4" "26", true, 2, {0x12, 0x34}},
        // Lower-case data digits are skipped; the checksum may be lower case.
        ReplyCase{"LowerData", "ab12" "12", true, 1, {0x12}},
        ReplyCase{"LowerChecksum", "ABCD" "66", true, 2, {0xAB, 0xCD}},
        ReplyCase{"LowerChecksumDigits", "AB2A" "81", true, 2, {0xAB, 0x2A}},
        ReplyCase{"LowerChecksumAccepted", "AB1F" "b4", true, 2, {0xAB, 0x1F}},
        // A mismatch keeps the decoded bytes.
        ReplyCase{"BadChecksum", "1234" "00", false, 2, {0x12, 0x34}},
        // A trailing line end is taken as the checksum.
        ReplyCase{"TrailingCarriageReturn", "1234" "26\r", false, 2, {0x12, 0x34}},
        ReplyCase{"TooShort", "1", false, 0, {}},
        ReplyCase{"OnlyChecksum", "00", true, 0, {}},
        // A half byte at the end stays as its high digit, uncounted.
        ReplyCase{"HalfByte", "123" "12", true, 1, {0x12, 0x30}}),
    testing_support::CaseName());

TEST(FramesTest, SurplusDigitsBeyondOneBlockAreIgnored) {
  const auto bytes = Ramp(128);
  const std::string text = Digits(bytes) + "FFFF" + HexField(Checksum(bytes), 2);
  const DataReply r = DecodeDataReply(text);
  EXPECT_TRUE(r.good);
  EXPECT_EQ(r.count, 128);
}

// An acknowledgement as received, whether it is positive, and whether it
// is whole (may be judged before the line goes quiet).
struct AckText {
  std::string_view text;
  bool positive;
  bool whole;
};

TEST(FramesTest, Acknowledgement) {
  const AckText cases[] = {
      // Any three characters, then "O.K.".
      {"00 O.K.\r", true, true},
      {"xyzO.K.", true, true},
      {"\r\n>O.K.\r\n", true, true},
      {"#\r\nO.K.", true, true},
      {"\n\n\nO.K.", true, true},
      {"   O.K.", true, true},
      // Behind the late line end of the reply before.
      {"\r00 O.K.", true, true},
      {"\r\n\r\n>O.K.", true, true},
      // "O.K." at the start, also behind late line ends; six characters.
      {"O.K.\r\n\r\n", false, true},
      {"\r\nO.K.\r\n", false, false},
      {"00 O.K", false, false},
      {"00 O.K\r", false, false},
      // Refusals, whole once a line end passes the place of "O.K.".
      {"00 ERR.\r", false, true},
      {"\r\n>ERR.\r\n", false, false},
      {"#\r\nNAK.\r", false, true},
      {"ERR\r", false, false},
      // Still on its way.
      {"00 O", false, false},
      {"\r\n", false, false},
      {"", false, false},
  };
  for (const AckText& c : cases) {
    EXPECT_EQ(IsAcknowledgement(c.text), c.positive) << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(AcknowledgementComplete(c.text), c.whole) << testing::PrintToString(std::string(c.text));
  }
}

TEST(FramesTest, AcknowledgementEndsBehindOK) {
  EXPECT_EQ(AcknowledgementEnd("00 O.K.\r"), 7u);
  EXPECT_EQ(AcknowledgementEnd("\r\n00 O.K."), 9u);
  EXPECT_EQ(AcknowledgementEnd("00 ERR.\r"), std::nullopt);
}

TEST(FramesTest, DataReplyIsWholeOnceItsChecksumHasCome) {
  const auto bytes = Ramp(128);
  const std::string reply = Digits(bytes) + HexField(Checksum(bytes), 2);
  EXPECT_TRUE(DataReplyComplete(reply));
  EXPECT_FALSE(DataReplyComplete(reply.substr(0, 257)));
  // Line ends and separators among the digits are skipped, not counted.
  EXPECT_FALSE(DataReplyComplete("\r\n" + reply.substr(0, 257)));
  EXPECT_TRUE(DataReplyComplete("\r\n" + reply));
  EXPECT_FALSE(DataReplyComplete(reply.substr(0, 100) + "\r\n" + reply.substr(100, 157)));
  EXPECT_TRUE(DataReplyComplete(reply.substr(0, 100) + " " + reply.substr(100)));
  // Lower-case data digits never make 256 digits: only a quiet line ends it.
  std::string lower = reply;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_FALSE(DataReplyComplete(lower + "\r"));
}

TEST(FramesTest, BootBanner) {
  EXPECT_TRUE(IsBootBanner("MBUS BOOT VER 1.00\r\n"));
  EXPECT_TRUE(IsBootBanner("MBUS BOOT VERSION whatever"));
  EXPECT_FALSE(IsBootBanner("\rMBUS BOOT VER"));
  EXPECT_FALSE(IsBootBanner("\nMBUS BOOT VER"));
  EXPECT_FALSE(IsBootBanner("mbus boot ver 1.00"));
  EXPECT_FALSE(IsBootBanner("MBUS BOOT\r VER"));
  EXPECT_FALSE(IsBootBanner(""));
}

TEST(FramesTest, HexDigits) {
  EXPECT_EQ(HexDigitValue('a', true), 10);
  EXPECT_EQ(HexDigitValue('a', false), -1);
  EXPECT_EQ(HexDigitValue('F', false), 15);
  EXPECT_EQ(HexDigitValue('G', true), -1);
  EXPECT_EQ(HexField(0x3F004, 6), "03F004");
}

}  // namespace
}  // namespace devlink
