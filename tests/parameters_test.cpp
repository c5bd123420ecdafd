/*
 * Pins down how typed text becomes numbers and MAC addresses, how these become bytes for the
 * device, and how bytes are shown as text again. Two tables drive the parameterised tests, each
 * row pairing a text with its value, or with an empty optional when the text must be refused. The
 * plain tests after them cover display formats, byte order and the names of settings. The
 * functions are called directly with values, so no worker or port is set up and no state passes
 * from one test to the next.
 */
#include "link/parameters.h"

#include <gtest/gtest.h>

#include "tests/case_name.h"

namespace devlink {
namespace {

// A negative number is expected as two's complement in the given width and not extended to 64
// bits: -1 in 32 bits is 0xFFFFFFFF.
struct NumberCase {
  const char* text;
  int bits;
  std::optional<std::uint64_t> value;
};

void PrintTo(const NumberCase& testCase, std::ostream* out) {
  *out << testCase.bits << "bit";
  testing_support::PrintCaseName(testCase.text, out);
}

class NumberTextTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberTextTest, Converts) {
  const NumberCase& c = GetParam();
  EXPECT_EQ(ParseNumberText(c.text, c.bits), c.value) << '"' << c.text << "\" in " << c.bits;
}

// Empty, which differs from a text that converts to 0.
constexpr std::optional<std::uint64_t> kError;

// Decimal is held to the signed range and hex to the full width, so 4294967295 is refused in 32
// bits while 0xFFFFFFFF passes. A minus also works on hex: -0x10 is 2^32 - 16, or 0xFFFFFFF0.
// Blanks may lead but not follow, and a tab is not taken for a blank.
INSTANTIATE_TEST_SUITE_P(
    Table, NumberTextTest,
    ::testing::Values(
        NumberCase{"0x12345678", 32, 0x12345678}, NumberCase{"-1", 32, 0xFFFFFFFF},
        NumberCase{"0xFFFFFFFF", 32, 0xFFFFFFFF}, NumberCase{"4294967295", 32, kError},
        NumberCase{"$1a", 32, 0x1A}, NumberCase{"0x123456789", 32, kError},
        NumberCase{"0X00000000012345678", 32, 0x12345678},  // leading zeros do not count
        NumberCase{"x1F", 32, 0x1F}, NumberCase{"X1f", 32, 0x1F},
        NumberCase{"2147483647", 32, 0x7FFFFFFF}, NumberCase{"2147483648", 32, kError},
        NumberCase{"-2147483648", 32, 0x80000000}, NumberCase{"-2147483649", 32, kError},
        NumberCase{"   +42", 32, 42}, NumberCase{"-0x10", 32, 0xFFFFFFF0},
        NumberCase{"42 ", 32, kError}, NumberCase{"4 2", 32, kError},
        NumberCase{"", 32, kError}, NumberCase{"   ", 32, kError}, NumberCase{"-", 32, kError},
        NumberCase{"0x", 32, kError}, NumberCase{"$", 32, kError}, NumberCase{"+-1", 32, kError},
        NumberCase{"\t1", 32, kError}, NumberCase{"0x1G", 32, kError}, NumberCase{"1a", 32, kError},
        NumberCase{"0x001122334455", 64, 0x001122334455},
        NumberCase{"0x1122334455667788", 64, 0x1122334455667788},
        NumberCase{"0x11223344556677889", 64, kError},
        NumberCase{"9223372036854775807", 64, 0x7FFFFFFFFFFFFFFF},
        NumberCase{"9223372036854775808", 64, kError},
        NumberCase{"-9223372036854775808", 64, 0x8000000000000000},
        NumberCase{"99999999999999999999999", 64, kError},
        NumberCase{"0x 00 11 22 33 44 55", 64, kError}));

struct MacCase {
  const char* text;
  std::optional<std::uint64_t> value;
};

void PrintTo(const MacCase& testCase, std::ostream* out) {
  testing_support::PrintCaseName(testCase.text, out);
}

class MacTextTest : public ::testing::TestWithParam<MacCase> {};

TEST_P(MacTextTest, ReadsTheFormsPeopleWrite) {
  EXPECT_EQ(ParseMacText(GetParam().text), GetParam().value) << '"' << GetParam().text << '"';
}

// Bare digits must number exactly twelve, but after 0x fewer will do, so 1000 is refused and
// 0x1000 accepted. A group may drop its leading zero: 2:ab:0:0:10:0 reads as 02 AB 00 00 10 00.
// Unlike number texts, blanks at the end are allowed.
INSTANTIATE_TEST_SUITE_P(
    Table, MacTextTest,
    ::testing::Values(
        MacCase{"02:AB:00:00:10:00", 0x02AB00001000}, MacCase{"02-ab-00-00-10-00", 0x02AB00001000},
        MacCase{"02AB00001000", 0x02AB00001000}, MacCase{"0x02AB00001000", 0x02AB00001000},
        MacCase{"0X2ab00001000", 0x02AB00001000}, MacCase{"0x 02 AB 00 00 10 00", 0x02AB00001000},
        MacCase{"2:ab:0:0:10:0", 0x02AB00001000}, MacCase{" 02:AB:00:00:10:00 ", 0x02AB00001000},
        MacCase{"FF:FF:FF:FF:FF:FF", 0xFFFFFFFFFFFF}, MacCase{"0x1000", 0x1000},
        // A serial number's digits, a seventh group, mixed or doubled
        // separators, 49 bits, no digits: not a MAC.
        MacCase{"1000", kError}, MacCase{"02AB0000100", kError}, MacCase{"02AB000010000", kError},
        MacCase{"02:AB:00:00:10:00:01", kError}, MacCase{"02:AB:00:00:10", kError},
        MacCase{"02:AB-00:00:10:00", kError}, MacCase{"02::AB:00:00:10", kError},
        MacCase{"02:AB:00:00:10:000", kError}, MacCase{"0x1000000000000", kError},
        MacCase{"G2AB00001000", kError}, MacCase{"02:AB:00:00:10:0G", kError},
        MacCase{"", kError}, MacCase{"0x", kError}, MacCase{"' OR 1=1 --", kError}));

// The MAC text shown after a read has blanks between its bytes, which the number parser refuses,
// while the MAC table above accepts that same form.
TEST(ParametersTest, DisplayFormats) {
  EXPECT_EQ(ProtectionText(0), "00000000");
  EXPECT_EQ(ProtectionText(0x12345678), "12345678");
  const std::array<std::uint8_t, 6> mac{0x00, 0x11, 0x22, 0x33, 0x44, 0xAB};
  EXPECT_EQ(MacText(mac), "0x 00 11 22 33 44 AB");
  // Two characters for 0x, then a blank and two digits for each of six bytes: 2 + 6 * 3 = 20.
  EXPECT_EQ(MacText(mac).size(), 20u);
  // What a read shows does not convert back.
  EXPECT_FALSE(ParseNumberText(MacText(mac), 64));
}

TEST(ParametersTest, BytesMostSignificantFirst) {
  EXPECT_EQ(ProtectionBytes(0x12345678), (std::array<std::uint8_t, 4>{0x12, 0x34, 0x56, 0x78}));
  // Only the low 48 bits are kept, so the leading 11 22 is dropped.
  EXPECT_EQ(MacBytes(0x1122334455667788),
            (std::array<std::uint8_t, 6>{0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
  // Read back, the bytes give the MAC that was written.
  for (std::uint64_t mac : {0x0ull, 0x001122334455ull, 0xFFFFFFFFFFFFull}) {
    // Zero and all 48 bits set are the two ends of the range.
    EXPECT_EQ(MacNumber(MacBytes(mac)), mac) << std::hex << mac;
  }
  // The word fills bytes 0 to 3 and the MAC 4 to 9, matching the addresses F000 and F004 that the
  // read jobs ask for.
  EXPECT_EQ(ServiceBytes(0x00040913, 0x001122334455),
            (std::array<std::uint8_t, 10>{0x00, 0x04, 0x09, 0x13,  // protection word
                                          0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
}

TEST(ParametersTest, SettingsTexts) {
  using Texts = std::array<std::string, 4>;
  // The values are indexes in the order speed, parity, speed, parity. Speed 9 is 115200 and 7 is
  // 38400; parity 1 is EVEN and 2 is ODD.
  EXPECT_EQ(SettingsTexts({9, 2, 7, 1}), (Texts{"115200", "ODD", "38400", "EVEN"}));
  // The M-Bus side stops at 38400.
  EXPECT_EQ(SettingsTexts({8, 0, 8, 3}), (Texts{"57600", "NONE", "Error", "Error"}));
  // 10 is one past the last speed. An index out of range spoils only its own text: the other two
  // are still named.
  EXPECT_EQ(SettingsTexts({10, 0xFF, 0, 0}), (Texts{"Error", "Error", "300", "NONE"}));
}

}  // namespace
}  // namespace devlink
