// Typed rows against the tests' PostgreSQL: columns read by their names
// wherever the select list puts them, and values that are not of their
// member's kind refused with the column named, never read as 0 or empty.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "line/pg.h"
#include "line/rows.h"
#include "tests/pg_server.h"

namespace {

using line::Column;
using line::Decimal;

struct Sample {
  std::string name;
  int count = 0;
  std::optional<long long> total;
  std::optional<bool> flag;
  std::optional<Decimal> seconds;
};
const std::vector<Column<Sample>> kSampleColumns{{"name", &Sample::name, "name"},
                                                 {"count", &Sample::count, "count"},
                                                 {"total", &Sample::total, "total"},
                                                 {"flag", &Sample::flag, "flag"},
                                                 {"seconds", &Sample::seconds, "seconds"}};

class RowsTest : public testing_support::WithPgDatabase<> {
 protected:
  // What `sql` gives, on a connection of its own.
  line::pg::Result Rows(const std::string& sql) const {
    line::pg::Connection db(db_);
    line::pg::Result rows = db.Exec(sql);
    EXPECT_TRUE(rows.Ok()) << rows.Problem();
    return rows;
  }
};

// The same row whatever the select list's order, and NULL where a member
// takes none.
TEST_F(RowsTest, ColumnsAreReadByName) {
  for (const char* sql :
       {"SELECT 'a' AS name, 7 AS count, 9000000000 AS total, true AS flag, 38.50 AS seconds",
        "SELECT 38.50 AS seconds, true AS flag, 9000000000 AS total, 7 AS count, 'a' AS name"}) {
    const auto rows = line::ReadRows<Sample>(Rows(sql), kSampleColumns);
    ASSERT_TRUE(rows.ok()) << rows.error().text;
    ASSERT_EQ(rows->size(), 1u) << sql;
    const Sample& row = rows->front();
    EXPECT_EQ(row.name, "a");
    EXPECT_EQ(row.count, 7);
    EXPECT_EQ(row.total, 9000000000);
    EXPECT_EQ(row.flag, true);
    // 38.50 shown as the JSON reads it.
    EXPECT_EQ(base::JsonText(line::RowJson<Sample>(row, kSampleColumns)),
              R"({"name":"a","count":7,"total":9000000000,"flag":true,"seconds":38.5})");
  }
  const auto nulls = line::ReadRows<Sample>(
      Rows("SELECT NULL AS name, 0 AS count, NULL::int AS total, NULL::bool AS flag, "
           "NULL::numeric AS seconds"),
      kSampleColumns);
  ASSERT_TRUE(nulls.ok()) << nulls.error().text;
  EXPECT_EQ(base::JsonText(line::RowJson<Sample>(nulls->front(), kSampleColumns)),
            R"({"name":"","count":0,"total":null,"flag":null,"seconds":null})");
}

TEST_F(RowsTest, AValueNotOfItsKindOrAColumnMissingRefusesTheReading) {
  const struct {
    const char* sql;
    const char* column;
  } cases[] = {
      {"SELECT 'a' AS name, 'seven' AS count, 1 AS total, true AS flag, 1 AS seconds", "count"},
      {"SELECT 'a' AS name, NULL::int AS count, 1 AS total, true AS flag, 1 AS seconds", "count"},
      {"SELECT 'a' AS name, 2147483648 AS count, 1 AS total, true AS flag, 1 AS seconds", "count"},
      {"SELECT 'a' AS name, 1 AS count, 1.5 AS total, true AS flag, 1 AS seconds", "total"},
      {"SELECT 'a' AS name, 1 AS count, 1 AS total, 'yes' AS flag, 1 AS seconds", "flag"},
      {"SELECT 'a' AS name, 1 AS count, 1 AS total, true AS flag, 'soon' AS seconds", "seconds"},
      {"SELECT 'a' AS name, 1 AS count, 1 AS total, true AS flag", "seconds"},
  };
  for (const auto& c : cases) {
    const auto rows = line::ReadRows<Sample>(Rows(c.sql), kSampleColumns);
    ASSERT_FALSE(rows.ok()) << c.sql;
    EXPECT_EQ(rows.error().kind, base::ErrorKind::bad_value) << c.sql;
    EXPECT_EQ(rows.error().text, std::string("the database gave no valid value for ") + c.column)
        << c.sql;
  }
  // A caller may say what the row is about from what was read of it.
  const auto named = line::ReadRows<Sample>(
      Rows("SELECT 'meter' AS name, 'x' AS count, 1 AS total, true AS flag, 1 AS seconds"),
      kSampleColumns, [](const Sample& read) { return "the counts of " + read.name; });
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error().text, "the database gave no valid value for the counts of meter");
}

}  // namespace
