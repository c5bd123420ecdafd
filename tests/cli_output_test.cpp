// The command line's own texts: its JSON strings, and the reason it gives
// for a port that did not open.
#include <gtest/gtest.h>

#include <filesystem>
#include <new>

#include "cli/connection.h"
#include "cli/exit_codes.h"
#include "cli/json.h"
#include "tests/case_name.h"
#include "tests/json_reader.h"

namespace cli {
namespace {

using testing_support::JsonReader;
using testing_support::JsonValue;

struct JsonCase {
  std::string text;  // as the program holds it (8-bit)
  std::string read;  // what a JSON reader gets back (UTF-8)
};

void PrintTo(const JsonCase& testCase, std::ostream* out) {
  testing_support::PrintCaseName(testCase.text, out);
}

class JsonStringTest : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonStringTest, ReadsBackAsTheText) {
  const std::string json = JsonString(GetParam().text);
  const auto value = JsonReader::Parse(json);
  ASSERT_TRUE(value) << json;
  ASSERT_EQ(value->kind, JsonValue::Kind::string);
  EXPECT_EQ(value->text, GetParam().read) << json;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, JsonStringTest,
    ::testing::Values(JsonCase{"Update Done", "Update Done"},
                      JsonCase{"The device isn't on Boot Mode", "The device isn't on Boot Mode"},
                      JsonCase{"say \"O.K.\"\\", "say \"O.K.\"\\"},
                      JsonCase{"a\r\n\t\x01\x1F\x7F", "a\r\n\t\x01\x1F\x7F"},
                      // Valid UTF-8 (a maker's name from the system) passes.
                      JsonCase{"M\xC3\xBCller \xE2\x82\xAC", "M\xC3\xBCller \xE2\x82\xAC"},
                      // Other high bytes are taken as Latin-1, never left invalid.
                      JsonCase{"M\xFCller \xC3", "M\xC3\xBCller \xC3\x83"},
                      JsonCase{"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"}));

TEST(JsonObjectTest, IsOneObjectWithItsMembersInOrder) {
  JsonObject object;
  object.AddText("status", "Update Done")
      .AddInteger("exitCode", 130)
      .AddBool("bootMode", false)
      .AddNumber("seconds", 1.5)
      .AddJson("ports", JsonArray({JsonObject().AddText("name", "ttyUSB0").Text(), "{}"}));
  const auto value = JsonReader::Parse(object.Text());
  ASSERT_TRUE(value) << object.Text();
  ASSERT_EQ(value->members.size(), 5u);
  EXPECT_EQ(value->members[0].first, "status");
  EXPECT_EQ(value->Get("status")->text, "Update Done");
  EXPECT_EQ(value->Get("exitCode")->number, 130);
  EXPECT_FALSE(value->Get("bootMode")->flag);
  EXPECT_EQ(value->Get("seconds")->number, 1.5);
  ASSERT_EQ(value->Get("ports")->items.size(), 2u);
  EXPECT_EQ(value->Get("ports")->items[0].Get("name")->text, "ttyUSB0");
}

TEST(OpenFailureReasonTest, PermissionDeniedNamesTheGroupThatOwnsTheDevice) {
  // /dev/null belongs to root's group everywhere.
  const std::string reason = OpenFailureReason("/dev/null", devlink::OpenStatus::accessDenied);
  EXPECT_NE(reason.find("group"), std::string::npos) << reason;
  EXPECT_NE(reason.find("\"root\""), std::string::npos) << reason;
}

TEST(FailureOfTest, OnlyALostLineIsTheAdaptersFailure) {
  const Failure lost = FailureOf(devlink::SerialError("serial line hung up"));
  EXPECT_EQ(lost.code, kExitNoAnswer);
  EXPECT_EQ(lost.reason, "serial line hung up");

  // Faults of the program itself never pass for a silent adapter.
  const std::filesystem::filesystem_error file("cannot list", std::filesystem::path("master"),
                                               std::make_error_code(std::errc::io_error));
  const std::bad_alloc memory;
  for (const std::exception* error : {static_cast<const std::exception*>(&file),
                                      static_cast<const std::exception*>(&memory)}) {
    const Failure failure = FailureOf(*error);
    EXPECT_EQ(failure.code, kExitInternalError) << error->what();
    EXPECT_EQ(failure.reason, std::string("internal error: ") + error->what());
  }
}

}  // namespace
}  // namespace cli
