// The command line's own texts: its JSON strings, and the reason it gives
// for a port that did not open.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <new>

#include "base/json.h"
#include "commands/connection.h"
#include "commands/exit_codes.h"
#include "tests/case_name.h"
#include "tests/json_reader.h"

namespace cli {
namespace {

using testing_support::JsonValue;
using testing_support::ParseJson;

struct JsonCase {
  std::string text;  // as the program holds it (8-bit)
  std::string read;  // what a JSON reader gets back (UTF-8)
};

void PrintTo(const JsonCase& testCase, std::ostream* out) {
  testing_support::PrintCaseName(testCase.text, out);
}

class JsonTextTest : public ::testing::TestWithParam<JsonCase> {};

// As a member's name and as its value.
TEST_P(JsonTextTest, ReadsBackAsTheText) {
  const std::string json = base::JsonText({{GetParam().text, GetParam().text}});
  const auto value = ParseJson(json);
  ASSERT_TRUE(value) << json;
  ASSERT_TRUE(value->is_object()) << json;
  ASSERT_EQ(value->size(), 1u) << json;
  EXPECT_EQ(value->begin().key(), GetParam().read) << json;
  EXPECT_EQ(value->begin().value(), GetParam().read) << json;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, JsonTextTest,
    ::testing::Values(JsonCase{"Update Done", "Update Done"},
                      JsonCase{"The device isn't on Boot Mode", "The device isn't on Boot Mode"},
                      JsonCase{"say \"O.K.\"\\", "say \"O.K.\"\\"},
                      JsonCase{"a\r\n\t\b\f\x01\x1F\x7F", "a\r\n\t\b\f\x01\x1F\x7F"},
                      // Valid UTF-8 (a maker's name from the system) passes.
                      JsonCase{"M\xC3\xBCller \xE2\x82\xAC \xF0\x9F\x98\x80",
                               "M\xC3\xBCller \xE2\x82\xAC \xF0\x9F\x98\x80"},
                      // Other high bytes are taken as Latin-1, never left invalid:
                      // a lone byte, a cut sequence, an overlong one, a surrogate.
                      JsonCase{"M\xFCller \xC3", "M\xC3\xBCller \xC3\x83"},
                      JsonCase{"\xE2\x82", "\xC3\xA2\xC2\x82"},
                      JsonCase{"\xC0\xAF", "\xC3\x80\xC2\xAF"},
                      JsonCase{"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"}));

// The texts scripts, journals and the database take: compact, one line,
// members in the order they were added.
TEST(JsonObjectTest, IsCompactWithItsMembersInOrder) {
  base::Json object = {
      {"status", "Update Done"}, {"exitCode", commands::kExitCancelled}, {"bootMode", false}};
  object["seconds"] = base::JsonSeconds(1.5004);
  object["unknown"] = base::JsonSeconds(std::numeric_limits<double>::infinity());
  object["imageSize"] = std::uintmax_t{131072};
  object["ports"] = base::Json::array({base::Json{{"name", "ttyUSB0"}}, base::Json::object()});
  object["port"] = "M\xFC";
  EXPECT_EQ(base::JsonText(object),
            "{\"status\":\"Update Done\",\"exitCode\":130,\"bootMode\":false,\"seconds\":1.5,"
            "\"unknown\":null,\"imageSize\":131072,\"ports\":[{\"name\":\"ttyUSB0\"},{}],"
            "\"port\":\"M\xC3\xBC\"}");
}

// The tests' reader takes JSON and nothing else, so output that is not
// JSON fails them.
TEST(JsonReaderTest, RefusesWhatJsonDoesNot) {
  for (const char* text : {"0x10", "-inf", "-", "01", "1 2", "{\"a\":}", "[1,]", "/* note */ 1",
                           "\"\\uD800\"", "\"\xFF\"", "\"a\nb\"", "'a'"}) {
    EXPECT_FALSE(ParseJson(text)) << text;
  }
  const auto pair = ParseJson("\"\\uD83D\\uDE00\"");  // one character, not two
  ASSERT_TRUE(pair);
  EXPECT_EQ(*pair, "\xF0\x9F\x98\x80");
}

TEST(OpenFailureReasonTest, PermissionDeniedNamesTheGroupThatOwnsTheDevice) {
  // /dev/null belongs to root's group everywhere.
  const std::string reason =
      commands::OpenFailureReason("/dev/null", devlink::OpenStatus::accessDenied);
  EXPECT_NE(reason.find("group"), std::string::npos) << reason;
  EXPECT_NE(reason.find("\"root\""), std::string::npos) << reason;
}

TEST(FailureOfTest, OnlyALostLineIsTheAdaptersFailure) {
  const commands::Failure lost = commands::FailureOf(devlink::SerialError("serial line hung up"));
  EXPECT_EQ(lost.code, commands::kExitNoAnswer);
  EXPECT_EQ(lost.reason, "serial line hung up");

  // Faults of the program itself never pass for a silent adapter.
  const std::filesystem::filesystem_error file("cannot list", std::filesystem::path("master"),
                                               std::make_error_code(std::errc::io_error));
  const std::bad_alloc memory;
  for (const std::exception* error : {static_cast<const std::exception*>(&file),
                                      static_cast<const std::exception*>(&memory)}) {
    const commands::Failure failure = commands::FailureOf(*error);
    EXPECT_EQ(failure.code, commands::kExitInternalError) << error->what();
    EXPECT_EQ(failure.reason, std::string("internal error: ") + error->what());
  }
}

}  // namespace
}  // namespace cli
