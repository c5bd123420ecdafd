// Short texts: the line's times, the durations of a trust file, texts as
// a terminal shows them.
#include <gtest/gtest.h>

#include "base/text.h"
#include "base/utc_time.h"

namespace base {
namespace {

TEST(UtcTimeTest, TextsRoundTripAndOthersAreNone) {
  for (const char* text : {"2026-12-17T08:30:00Z", "2024-02-29T23:59:59Z", "1970-01-01T00:00:00Z",
                           "2099-12-31T00:00:01Z"}) {
    const std::optional<SystemTime> time = ParseUtcText(text);
    ASSERT_TRUE(time.has_value()) << text;
    EXPECT_EQ(UtcText(*time), text);
  }
  EXPECT_EQ(UtcText(*ParseUtcText("2027-01-03T12:00:00Z") + std::chrono::milliseconds(999)),
            "2027-01-03T12:00:00Z");
  for (const char* text :
       {"2026-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-12-17T24:00:00Z",
        "2026-12-17T08:60:00Z", "2026-12-17 08:30:00Z", "2026-12-17T08:30:00", "2026-12-17T8:30:00Z",
        "2026-12-17T08:30:00+01", "+026-12-17T08:30:00Z", "2427-09-03T12:00:00Z",
        "1969-12-31T23:59:59Z", ""}) {
    EXPECT_FALSE(ParseUtcText(text).has_value()) << text;
  }
}

TEST(UtcTimeTest, Durations) {
  EXPECT_EQ(ParseDuration("90s"), std::chrono::seconds(90));
  EXPECT_EQ(ParseDuration("15m"), std::chrono::minutes(15));
  EXPECT_EQ(ParseDuration("12h"), std::chrono::hours(12));
  EXPECT_EQ(ParseDuration("7d"), std::chrono::hours(168));
  for (const char* text : {"0d", "10000s", "7", "d", "7w", "-1h", "+1h", " 1h", "1.5h", ""}) {
    EXPECT_FALSE(ParseDuration(text).has_value()) << text;
  }
}

TEST(ShownTextTest, ControlCharactersShownNotObeyed) {
  EXPECT_EQ(ShownText("Prüfung ✓ a=b"), "Prüfung ✓ a=b");
  EXPECT_EQ(ShownText(std::string("a\r\x1b[2Kb\n\x7f\0", 10)), "a\\x0D\\x1B[2Kb\\x0A\\x7F\\x00");
  // C1 controls in UTF-8 (U+009B is a CSI to some terminals), and a lone
  // lead byte at the end.
  EXPECT_EQ(ShownText("x\xC2\x9B" "2Ky\xC2\xA0\xC2"), "x\\x9B2Ky\xC2\xA0\xC2");
}

}  // namespace
}  // namespace base
