// The result type where rooms meet: a value or an error of a kind, and the
// kinds' names as logs and JSON give them.
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace base {
namespace {

TEST(ResultTest, EachKindHasItsOwnName) {
  const struct {
    ErrorKind kind;
    const char* name;
  } cases[] = {
      {ErrorKind::unreachable, "unreachable"},
      {ErrorKind::rights, "rights"},
      {ErrorKind::rules, "rules"},
      {ErrorKind::bad_value, "bad_value"},
      {ErrorKind::resources, "resources"},
      {ErrorKind::io, "io"},
  };
  for (const auto& c : cases) EXPECT_EQ(KindName(c.kind), c.name);
}

// A value, an error and nothing at all each come back as they went in; a
// value that can only be moved is handed on, not copied.
TEST(ResultTest, HoldsTheValueOrTheError) {
  const Result<std::string> value = std::string("next 0x1");
  ASSERT_TRUE(value.ok());
  EXPECT_TRUE(static_cast<bool>(value));
  EXPECT_EQ(*value, "next 0x1");
  EXPECT_EQ(value->size(), 8u);

  const Result<std::string> failed = Error{ErrorKind::bad_value, "a torn record"};
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(static_cast<bool>(failed));
  EXPECT_EQ(failed.error().kind, ErrorKind::bad_value);
  EXPECT_EQ(failed.error().text, "a torn record");

  Result<std::unique_ptr<int>> owned = std::make_unique<int>(7);
  const std::unique_ptr<int> taken = std::move(owned).value();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 7);

  const Status done;
  EXPECT_TRUE(done.ok());
  const Status refused = Error{ErrorKind::rights, "permission denied"};
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::rights);
  EXPECT_EQ(refused.error().text, "permission denied");
}

}  // namespace
}  // namespace base
