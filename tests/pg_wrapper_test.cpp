// The libpq wrapper against a PostgreSQL server of the tests' own: values
// read as checked types, transactions that roll back unless committed, and
// the pool's connections.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include "line/db_schema.h"
#include "line/pg.h"
#include "tests/case_name.h"
#include "tests/pg_server.h"

namespace {

using line::pg::Connection;
using line::pg::Pool;
using line::pg::Result;
using line::pg::Server;
using line::pg::Transaction;
using Kind = base::ErrorKind;

class PgWrapperTest : public testing_support::WithPgDatabase<> {
 protected:
  static std::string BackendOf(Connection& db) {
    return db.Exec("SELECT pg_backend_pid()").Text(0, 0);
  }
};

// The path to the server decides whether a connection without TLS is
// warned of: only one that leaves this PC is.
TEST(TransportPathTest, OnlyAnAddressBeyondThisPcIsTheNetwork) {
  using Path = line::pg::Transport::Path;
  const std::pair<const char*, Path> cases[] = {
      {"", Path::localSocket},
      {"127.0.0.1", Path::loopback},
      {"127.10.20.30", Path::loopback},
      {"::1", Path::loopback},
      {"::ffff:127.0.0.1", Path::loopback},
      {"10.0.0.5", Path::network},
      {"192.168.1.127", Path::network},
      {"1.127.0.0", Path::network},
      {"::ffff:10.0.0.1", Path::network},
      {"::10", Path::network},
      {"2001:db8::127", Path::network},
  };
  for (const auto& [address, path] : cases) {
    EXPECT_EQ(line::pg::PathTo(address), path) << address;
  }
}

TEST_F(PgWrapperTest, IntegersAreReadOnlyFromWholeNumbersInRange) {
  Connection db(db_);
  ASSERT_TRUE(db.Ok()) << db.Problem();
  struct Case {
    const char* value;  // SQL
    std::optional<long long> expected;
  };
  const Case cases[] = {
      {"42", 42},
      {"-7", -7},
      {"0", 0},
      {"9223372036854775807::bigint", std::numeric_limits<long long>::max()},
      {"'-9223372036854775808'::bigint", std::numeric_limits<long long>::min()},
      {"NULL::bigint", std::nullopt},
      {"'abc'", std::nullopt},
      {"''", std::nullopt},
      {"'12abc'", std::nullopt},
      {"' 7'", std::nullopt},
      {"'+7'", std::nullopt},
      {"'-'", std::nullopt},
      {"1.5", std::nullopt},
      {"'99999999999999999999'", std::nullopt},
      {"true", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Result result = db.Exec(std::string("SELECT ") + c.value + " AS value");
    ASSERT_TRUE(result.Ok()) << result.Problem();
    EXPECT_EQ(result.Integer(0, 0), c.expected);
    EXPECT_EQ(result.Integer(0, "value"), c.expected);
  }

  // A narrower type takes only what fits it.
  const Result ranges = db.Exec(
      "SELECT 4294967295::bigint AS word, 4294967296::bigint AS over, -1 AS negative, "
      "-2147483648 AS least");
  ASSERT_TRUE(ranges.Ok()) << ranges.Problem();
  EXPECT_EQ(ranges.Integer<std::uint32_t>(0, "word"), 4294967295u);
  EXPECT_EQ(ranges.Integer<std::uint32_t>(0, "over"), std::nullopt);
  EXPECT_EQ(ranges.Integer<int>(0, "word"), std::nullopt);
  EXPECT_EQ(ranges.Integer<std::uint64_t>(0, "negative"), std::nullopt);
  EXPECT_EQ(ranges.Integer<int>(0, "least"), std::numeric_limits<int>::min());
}

TEST_F(PgWrapperTest, AFailureIsAnErrorOfTheKindItsStateSays) {
  ASSERT_EQ(Query("CREATE TABLE t (n integer PRIMARY KEY)"), "");
  ASSERT_EQ(Query("INSERT INTO t VALUES (1)"), "");
  struct Case {
    const char* before;  // run first on the same connection; may be empty
    const char* sql;
    base::ErrorKind kind;
  };
  const Case cases[] = {
      {"", "INSERT INTO t VALUES (1)", base::ErrorKind::rules},
      {"", "SELECT n FROM absent", base::ErrorKind::rules},
      {"", "SELECT pg_read_file('postgresql.conf')", base::ErrorKind::rights},
      {"", "SELECT 1 / 0", base::ErrorKind::bad_value},
      {"SET statement_timeout = 10", "SELECT pg_sleep(5)", base::ErrorKind::resources},
      // The server gone: no answer, no state.
      {"SELECT pg_terminate_backend(pg_backend_pid())", "SELECT 1", base::ErrorKind::unreachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Connection db(db_);
    ASSERT_TRUE(db.Ok()) << db.Problem();
    if (*c.before != '\0') db.Exec(c.before);
    const Result failed = db.Exec(c.sql);
    ASSERT_FALSE(failed.Ok());
    const base::Error error = failed.Failure();
    EXPECT_EQ(base::KindName(error.kind), base::KindName(c.kind)) << failed.Problem();
    EXPECT_EQ(error.text, failed.Problem());
  }
}

TEST_F(PgWrapperTest, ValuesThatAreNotThereAreNoneOrEmpty) {
  Connection db(db_);
  ASSERT_TRUE(db.Ok()) << db.Problem();
  const Result result = db.Exec(
      "SELECT 5 AS remaining, 'x' AS name, '\\x4142'::bytea AS image, NULL::bytea AS nothing");
  ASSERT_TRUE(result.Ok()) << result.Problem();
  EXPECT_EQ(result.Text(0, "name"), "x");
  EXPECT_EQ(result.Bytes(0, "image"), "AB");
  EXPECT_EQ(result.Bytes(0, "nothing"), std::nullopt);
  // A name the query has not, or a row past the last: nothing to read.
  EXPECT_EQ(result.Column("missing"), -1);
  EXPECT_EQ(result.Integer(0, "missing"), std::nullopt);
  EXPECT_EQ(result.Text(0, "missing"), "");
  EXPECT_EQ(result.Integer(1, "remaining"), std::nullopt);
  EXPECT_EQ(result.Text(1, "name"), "");
  // A failed statement has no rows to misread.
  const Result failed = db.Exec("SELECT no_such_column");
  EXPECT_FALSE(failed.Ok());
  EXPECT_EQ(failed.Integer(0, 0), std::nullopt);
}

TEST_F(PgWrapperTest, TransactionKeepsItsRowsOnlyWhenCommitted) {
  Connection db(db_);
  ASSERT_TRUE(db.Ok()) << db.Problem();
  ASSERT_TRUE(db.Exec("CREATE TABLE t (n integer PRIMARY KEY)").Ok());
  struct Case {
    const char* name;
    bool failAfterInsert;  // a statement that fails follows the insert
    bool commit;
    bool committed;  // Commit() says it committed
    const char* rows;
  };
  const Case cases[] = {
      {"Dropped", false, false, false, "0"},
      {"Committed", false, true, true, "1"},
      {"CommittedAfterAFailedStatement", true, true, false, "0"},
      {"DroppedAfterAFailedStatement", true, false, false, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Transaction work(db);
      ASSERT_TRUE(work.Begun().Ok()) << work.Begun().Problem();
      ASSERT_TRUE(work.Exec("INSERT INTO t VALUES (1)").Ok());
      if (c.failAfterInsert) {
        EXPECT_FALSE(work.Exec("INSERT INTO t VALUES (1)").Ok());
      }
      if (c.commit) {
        const Result committed = work.Commit();
        EXPECT_EQ(committed.Ok(), c.committed) << committed.Problem();
        // Once ended, nothing runs on its behalf outside it.
        EXPECT_FALSE(work.Exec("INSERT INTO t VALUES (2)").Ok());
      }
    }
    EXPECT_TRUE(db.Idle());
    EXPECT_EQ(Query("SELECT count(*) FROM t"), c.rows);
    Query("DELETE FROM t");
  }
}

TEST_F(PgWrapperTest, ScriptRunsInOrderUntilAStatementFailsAndCommitsOnlyWhole) {
  Connection db(db_);
  ASSERT_TRUE(db.Ok()) << db.Problem();
  {
    Transaction work(db);
    const Result ran = work.Run(line::pg::Script(
        "CREATE TABLE a (n integer); INSERT INTO a VALUES (1); INSERT INTO a VALUES (1 / 0);"
        " CREATE TABLE b (n integer)"));
    EXPECT_FALSE(ran.Ok());
    EXPECT_EQ(ran.State(), "22012") << ran.Problem();
    EXPECT_FALSE(work.Commit().Ok());
  }
  EXPECT_EQ(Query("SELECT to_regclass('a') IS NULL AND to_regclass('b') IS NULL"), "t");
  {
    // A body quoted with $$ holds semicolons of its own.
    Transaction work(db);
    const Result ran = work.Run(line::pg::Script(
        "CREATE TABLE a (n integer); CREATE FUNCTION two() RETURNS integer LANGUAGE plpgsql AS "
        "$$BEGIN INSERT INTO a VALUES (2); RETURN 2; END$$; SELECT two()"));
    EXPECT_TRUE(ran.Ok()) << ran.Problem();
    EXPECT_EQ(ran.Text(0, 0), "2");
    EXPECT_TRUE(work.Commit().Ok());
    EXPECT_FALSE(work.Run(line::pg::Script("DROP TABLE a")).Ok());
  }
  EXPECT_EQ(Query("SELECT string_agg(n::text, ',') FROM a"), "2");
}

TEST_F(PgWrapperTest, ReadOnlySnapshotSeesOneMomentAndChangesNothing) {
  Connection db(db_);
  ASSERT_TRUE(db.Ok()) << db.Problem();
  ASSERT_TRUE(db.Exec("CREATE TABLE t (n integer)").Ok());
  Transaction snapshot(db, Transaction::Mode::readOnlySnapshot);
  ASSERT_TRUE(snapshot.Begun().Ok()) << snapshot.Begun().Problem();
  EXPECT_EQ(snapshot.Exec("SELECT count(*) FROM t").Integer(0, 0), 0);
  Query("INSERT INTO t VALUES (1)");
  EXPECT_EQ(snapshot.Exec("SELECT count(*) FROM t").Integer(0, 0), 0);
  EXPECT_FALSE(snapshot.Exec("INSERT INTO t VALUES (2)").Ok());
}

TEST_F(PgWrapperTest, TransactionOnALostConnectionRunsNothing) {
  Connection db(db_);
  ASSERT_TRUE(db.Ok()) << db.Problem();
  Query("SELECT pg_terminate_backend(" + BackendOf(db) + ")");
  EXPECT_FALSE(db.Exec("SELECT 1").Ok());
  Transaction work(db);
  EXPECT_FALSE(work.Begun().Ok());
  const Result refused = work.Exec("SELECT 1");
  EXPECT_FALSE(refused.Ok());
  EXPECT_NE(refused.Problem().find("no transaction"), std::string::npos) << refused.Problem();
}

TEST_F(PgWrapperTest, PoolLendsEachConnectionToOneAtATimeAndDropsUnfitOnes) {
  Pool pool(db_, {"SET application_name = 'pooled'"});
  std::string first, second;
  {
    Pool::Lease a = pool.Borrow(), b = pool.Borrow();
    ASSERT_TRUE(a.Ok()) << a.Problem();
    ASSERT_TRUE(b.Ok()) << b.Problem();
    first = BackendOf(*a);
    second = BackendOf(*b);
    EXPECT_NE(first, second);
    EXPECT_EQ(b->Exec("SHOW application_name").Text(0, 0), "pooled");
  }
  std::string lost;
  {
    Pool::Lease again = pool.Borrow();
    ASSERT_TRUE(again.Ok()) << again.Problem();
    lost = BackendOf(*again);
    EXPECT_TRUE(lost == first || lost == second) << lost;
    Query("SELECT pg_terminate_backend(" + lost + ")");
    EXPECT_FALSE(again->Exec("SELECT 1").Ok());
  }
  std::string open;
  {
    // The lost one is not lent again.
    Pool::Lease a = pool.Borrow(), b = pool.Borrow();
    ASSERT_TRUE(a.Ok()) << a.Problem();
    ASSERT_TRUE(b.Ok()) << b.Problem();
    EXPECT_TRUE(a->Exec("SELECT 1").Ok());
    EXPECT_TRUE(b->Exec("SELECT 1").Ok());
    const std::set<std::string> lent{BackendOf(*a), BackendOf(*b)};
    EXPECT_FALSE(lent.contains(lost));
    EXPECT_EQ(lent.size(), 2u);
    // Given back inside a transaction, a connection is not lent again.
    ASSERT_TRUE(a->Exec("BEGIN").Ok());
    open = BackendOf(*a);
  }
  for (int i = 0; i < 2; ++i) {
    Pool::Lease a = pool.Borrow();
    ASSERT_TRUE(a.Ok()) << a.Problem();
    EXPECT_NE(BackendOf(*a), open);
  }
}

TEST_F(PgWrapperTest, PoolSaysWhyASetupStatementFailed) {
  Pool pool(db_, {"SET ROLE no_such_role"});
  const Pool::Lease lease = pool.Borrow();
  EXPECT_FALSE(lease.Ok());
  EXPECT_NE(lease.Problem().find("no_such_role"), std::string::npos) << lease.Problem();
  Pool away("host=/nonexistent dbname=x");
  const Pool::Lease none = away.Borrow();
  EXPECT_FALSE(none.Ok());
  EXPECT_NE(none.Problem(), "");
}

// A write refused as read-only (a standby, reached through a proxy say)
// loses a primary's connection, which says why, so that its user looks
// for the primary again; a lease lost takes the idle ones with it, whose
// server is likely gone too. A connection to any server keeps going.
TEST_F(PgWrapperTest, ReadOnlyRefusalLosesAPrimarysConnectionAndThePoolsIdleOnes) {
  Pool pool(db_, {}, Server::primary);
  std::string idle;
  {
    Pool::Lease lost = pool.Borrow(), other = pool.Borrow();
    ASSERT_TRUE(lost.Ok()) << lost.Problem();
    ASSERT_TRUE(other.Ok()) << other.Problem();
    idle = BackendOf(*other);
    // How a standby answers a write.
    ASSERT_TRUE(lost->Exec("SET default_transaction_read_only = on").Ok());
    EXPECT_FALSE(lost->Exec("CREATE TABLE written (x integer)").Ok());
    EXPECT_FALSE(lost->Ok());
    EXPECT_NE(lost->Problem().find("takes no writes"), std::string::npos) << lost->Problem();
  }  // `other` goes back first, then `lost` takes it along
  const Pool::Lease next = pool.Borrow();
  ASSERT_TRUE(next.Ok()) << next.Problem();
  EXPECT_NE(BackendOf(*next), idle);

  Connection any(db_);
  ASSERT_TRUE(any.Exec("SET default_transaction_read_only = on").Ok());
  EXPECT_FALSE(any.Exec("CREATE TABLE written (x integer)").Ok());
  EXPECT_TRUE(any.Ok()) << any.Problem();
}

struct SqlstateCase {
  const char* sqlstate;
  Kind kind;
};

std::string SqlstateName(const ::testing::TestParamInfo<SqlstateCase>& param) {
  const std::string state = param.param.sqlstate;
  return state.empty() ? std::string("None") : "State" + state;
}

class SqlstateKindTest : public ::testing::TestWithParam<SqlstateCase> {};

TEST_P(SqlstateKindTest, ClassDecidesAndTheExceptionsStandApart) {
  EXPECT_EQ(line::pg::KindOf(GetParam().sqlstate), GetParam().kind) << GetParam().sqlstate;
}

INSTANTIATE_TEST_SUITE_P(
    Pg, SqlstateKindTest,
    ::testing::Values(SqlstateCase{"08006", Kind::unreachable},  // connection failure
                      SqlstateCase{"08P01", Kind::unreachable},  // protocol violation
                      SqlstateCase{"57P01", Kind::unreachable},  // admin shutdown
                      SqlstateCase{"57P03", Kind::unreachable},  // cannot connect now
                      SqlstateCase{"42501", Kind::rights},       // insufficient privilege
                      SqlstateCase{"42P01", Kind::rules},        // undefined table
                      SqlstateCase{"42883", Kind::rules},        // undefined function
                      SqlstateCase{"23505", Kind::rules},        // unique violation
                      SqlstateCase{"23502", Kind::rules},        // not null violation
                      SqlstateCase{"22P02", Kind::bad_value},    // invalid text representation
                      SqlstateCase{"22003", Kind::bad_value},    // numeric value out of range
                      SqlstateCase{"53300", Kind::resources},    // too many connections
                      SqlstateCase{"57014", Kind::resources},    // statement timeout
                      SqlstateCase{"57000", Kind::resources},    // operator intervention
                      SqlstateCase{"40P01", Kind::resources},    // deadlock
                      SqlstateCase{"55P03", Kind::resources},    // lock not available
                      SqlstateCase{"55000", Kind::io},           // not in prerequisite state
                      SqlstateCase{"25006", Kind::io},           // read-only transaction
                      SqlstateCase{"XX000", Kind::io},           // internal error
                      SqlstateCase{"", Kind::io}),               // none
    SqlstateName);

struct RefusalCase {
  const char* name;
  std::vector<std::string> before;  // run first, each expected to succeed
  std::string refused;
  Kind kind;
};

class PgRefusalTest : public PgWrapperTest, public ::testing::WithParamInterface<RefusalCase> {};

// The server's refusals keep its SQLSTATE's kind, on a connection that
// stays up, and in a transaction's commit after them.
TEST_P(PgRefusalTest, RefusalHasItsKindAndTheConnectionStaysUp) {
  const RefusalCase& c = GetParam();
  Connection db(db_);
  ASSERT_TRUE(db.Ok()) << db.Problem();
  for (const std::string& sql : c.before) ASSERT_TRUE(db.Exec(sql).Ok()) << sql;
  const Result refused = db.Exec(c.refused);
  ASSERT_FALSE(refused.Ok());
  EXPECT_EQ(refused.Failure().kind, c.kind) << refused.Problem();
  EXPECT_EQ(refused.Failure().text, refused.Problem());
  EXPECT_TRUE(db.Ok()) << db.Problem();

  Transaction work(db);
  EXPECT_FALSE(work.Exec(c.refused).Ok());
  // What the aborted transaction refuses after it (25P02) is not what
  // its commit reports.
  EXPECT_FALSE(work.Exec("SELECT 1").Ok());
  EXPECT_EQ(work.Commit().Failure().kind, c.kind);
}

INSTANTIATE_TEST_SUITE_P(
    Pg, PgRefusalTest,
    ::testing::Values(
        RefusalCase{"BadValue", {}, "SELECT 'x'::integer", Kind::bad_value},
        RefusalCase{"UnknownTable", {}, "SELECT * FROM nowhere", Kind::rules},
        RefusalCase{"Constraint",
                    {"CREATE TABLE IF NOT EXISTS needed (x integer NOT NULL)"},
                    "INSERT INTO needed VALUES (NULL)",
                    Kind::rules},
        RefusalCase{"Right",
                    {"CREATE TABLE IF NOT EXISTS guarded (x integer)",
                     "DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'outsider') "
                     "THEN CREATE ROLE outsider; END IF; END$$",
                     // The database's owner, who made the role, but not a
                     // member of it.
                     "GRANT outsider TO CURRENT_USER", "SET ROLE outsider"},
                    "SELECT * FROM guarded",
                    Kind::rights},
        RefusalCase{"StatementTimeout",
                    {"SET statement_timeout = 50"},
                    "SELECT pg_sleep(5)",
                    Kind::resources}),
    testing_support::CaseName());

// A connection the server dropped has no SQLSTATE to tell: it is
// unreachable, and so is what a transaction on it did not run.
TEST_F(PgWrapperTest, LostConnectionIsUnreachable) {
  Connection db(db_);
  ASSERT_TRUE(db.Ok()) << db.Problem();
  Query("SELECT pg_terminate_backend(" + BackendOf(db) + ")");
  const Result lost = db.Exec("SELECT 1");
  ASSERT_FALSE(lost.Ok());
  EXPECT_EQ(lost.Failure().kind, Kind::unreachable) << lost.Problem();
  EXPECT_EQ(db.Failure().kind, Kind::unreachable);
  Transaction work(db);
  EXPECT_EQ(work.Exec("SELECT 1").Failure().kind, Kind::unreachable);
  EXPECT_EQ(Connection("host=/nonexistent dbname=x").Failure().kind, Kind::unreachable);
}

// A schema the program cannot serve is the line's rule; a server that
// goes away during the check is unreachable, not a schema problem (a
// station starting then waits for it rather than calling it refused).
TEST_F(PgWrapperTest, SchemaCheckTellsARuleFromAServerGone) {
  Connection db(db_);
  ASSERT_TRUE(db.Ok()) << db.Problem();
  const base::Status none = line::CheckSchema(db);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, Kind::rules) << none.error().text;
  Query("SELECT pg_terminate_backend(" + BackendOf(db) + ")");
  const base::Status gone = line::CheckSchema(db);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, Kind::unreachable) << gone.error().text;
}

}  // namespace
