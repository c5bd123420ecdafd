// What a station's login may do in the line's database, asked of the
// database itself: the functions that are its part, and the refusal of
// everything else, under its own name and under another station's; and
// the upgrade of a database that an older program filled.
#include "line/db_ledger.h"
#include "line/db_schema.h"
#include "tests/db_fixture.h"

namespace {

using namespace station_testing;
using testing_support::PgServer;

class StationDbRightsTest : public DbTest {
 protected:
  // Two stations' logins and a viewer's, once the groups are there.
  void MakeLogins() {
    carol_ = Person("carol", "sw40913_station");
    erin_ = Person("erin", "sw40913_station");
    viewer_ = Person("frank", "sw40913_viewer");
  }
  // A record as a station sends it, from host-c.
  static std::string Record(const std::string& id, const std::string& macs) {
    return "'{\"id\": \"" + id + "\", \"station\": \"host-c\", \"status\": \"Update Done\", " +
           macs + "}'";
  }
  static std::string Mac(std::uint64_t offset) {
    return station::MacNumberText(kFirstMac + offset);
  }

  std::string carol_, erin_, viewer_;
};

constexpr char kCarolsRecord[] = "6f1c1b8e-3c4e-4d6a-9a7e-0c1d2e3f4a5b";

// Carol's station took two MACs, wrote and verified the first, and is at
// work on a second adapter; nobody else's login, nor hers outside her
// functions, changes any of it.
TEST_F(StationDbRightsTest, EachLoginDoesOnlyItsPartThroughTheFunctions) {
  MakePool();
  MakeLogins();
  for (const std::string& sql :
       {std::string("SELECT mac FROM take_mac('line', 'host-c', '/dev/ttyUSB0')"),
        std::string("SELECT mac FROM take_mac('line', 'host-c', '/dev/ttyUSB1')"),
        "SELECT keep_record(" +
            Record(kCarolsRecord, "\"macWritten\": \"" + Mac(0) + "\", \"macRead\": \"" + Mac(0) +
                                      "\"") +
            ")",
        std::string("SELECT report_station('host-c', NULL, NULL, 1, 0, false, false, true)"),
        std::string("SELECT report_adapter('host-c', '/dev/ttyUSB1', 'S1', 'Write MAC', NULL)")}) {
    const std::string answer = PgServer::Query(carol_, sql);
    ASSERT_EQ(answer.rfind("ERROR", 0), std::string::npos) << sql << ": " << answer;
  }
  // Whose each row is: the login, whatever the station called itself.
  EXPECT_EQ(Query("SELECT string_agg(login || ' ' || state, ',' ORDER BY mac) FROM mac_given"),
            "carol verified,carol taken");
  EXPECT_EQ(Query("SELECT login || ' ' || station FROM adapter_record"), "carol host-c");
  EXPECT_EQ(Query("SELECT login || ' ' || station FROM station_state"), "carol host-c");
  EXPECT_EQ(Query("SELECT login || ' ' || station FROM adapter_in_work"), "carol host-c");

  const std::string carols =
      "SELECT concat_ws(' | ', (SELECT string_agg(t::text, ',' ORDER BY mac) FROM mac_given t),"
      " (SELECT string_agg(t::text, ',') FROM mac_pool t),"
      " (SELECT string_agg(t::text, ',') FROM adapter_record t WHERE login = 'carol'),"
      " (SELECT string_agg(t::text, ',') FROM station_state t WHERE login = 'carol'),"
      " (SELECT string_agg(t::text, ',') FROM adapter_in_work t WHERE login = 'carol'))";
  const std::string before = Query(carols);

  struct Attempt {
    const std::string& as;
    std::string sql;
    const char* refusal;  // empty: it runs, and touches only the caller's own rows
  };
  const std::string& owner = db_;
  constexpr char kDenied[] = "permission denied";
  const std::vector<Attempt> attempts{
      // A station's login writes no table itself.
      {carol_, "UPDATE mac_pool SET next_mac = next_mac - 2", kDenied},
      {carol_, "UPDATE mac_given SET state = 'taken'", kDenied},
      {carol_, "DELETE FROM mac_given", kDenied},
      {carol_,
       "INSERT INTO mac_given (mac, pool, station, port) VALUES (" +
           std::to_string(kFirstMac + 9) + ", 'line', 'host-c', 'p')",
       kDenied},
      {carol_, "UPDATE adapter_record SET record = record || '{\"status\": \"forged\"}'", kDenied},
      {carol_, "DELETE FROM adapter_record", kDenied},
      {carol_, "INSERT INTO adapter_record (id, record) VALUES (gen_random_uuid(), '{}')", kDenied},
      {carol_, "UPDATE station_state SET passed = 99", kDenied},
      {carol_, "INSERT INTO station_state (station, started_at, heartbeat_at) VALUES "
               "('host-x', now(), now())", kDenied},
      {carol_, "DELETE FROM adapter_in_work", kDenied},
      // Another station's login, through the functions, with carol's host
      // name: its rows are its own.
      {erin_, "SELECT report_station('host-c', NULL, NULL, 99, 99, true, true, false)", ""},
      {erin_, "SELECT report_station('host-c', NULL, NULL, 99, 99, false, false, true)", ""},
      {erin_, "SELECT report_adapter_gone('host-c', '/dev/ttyUSB1')", ""},
      {erin_, "SELECT report_adapter('host-c', '/dev/ttyUSB1', 'S1', 'forged', 1)", ""},
      // Her record is kept as hers, and marks neither of carol's MACs.
      {erin_,
       "SELECT keep_record(" +
           Record("0b7e5a52-9d1f-4c43-8f3e-5d2a1c0b9e8f", "\"macUnused\": \"" + Mac(1) + "\"") +
           ")",
       ""},
      {erin_,
       "SELECT keep_record(" +
           Record("2d9c4f11-7a3b-4e5c-b6d8-1f0e2a3b4c5d", "\"macUnused\": \"" + Mac(0) + "\"") +
           ")",
       ""},
      // A record delivered again is kept once, as it first came.
      {erin_, "SELECT keep_record(" + Record(kCarolsRecord, "\"macUnused\": \"" + Mac(1) + "\"") + ")",
       ""},
      // A login that is no station's runs none of the functions.
      {viewer_, "SELECT mac FROM take_mac('line', 'host-c', 'p')", kDenied},
      {viewer_, "SELECT keep_record(" + Record(kCarolsRecord, "\"macUnused\": \"x\"") + ")",
       kDenied},
      {viewer_, "SELECT report_station('host-c', NULL, NULL, 0, 0, false, false, true)", kDenied},
      {viewer_, "SELECT report_adapter_gone('host-c', '/dev/ttyUSB1')", kDenied},
      // Nor does the tables' owner rewind a pool, move a MAC back or change
      // a record.
      {owner, "UPDATE mac_pool SET next_mac = next_mac - 2", "only moves on"},
      {owner, "UPDATE mac_given SET state = 'taken' WHERE state = 'verified'", "only moves on"},
      {owner, "UPDATE mac_given SET state = 'written' WHERE state = 'verified'", "only moves on"},
      {owner, "UPDATE mac_given SET port = 'elsewhere'", "only moves on"},
      {owner, "UPDATE adapter_record SET record = '{}'", "are never changed or deleted"},
      {owner, "DELETE FROM adapter_record", "are never changed or deleted"},
      {owner, "TRUNCATE adapter_record", "are never changed or deleted"},
  };
  for (const Attempt& attempt : attempts) {
    const std::string answer = PgServer::Query(attempt.as, attempt.sql);
    if (*attempt.refusal) {
      EXPECT_NE(answer.find(attempt.refusal), std::string::npos) << attempt.sql << ": " << answer;
    } else {
      EXPECT_EQ(answer.rfind("ERROR", 0), std::string::npos) << attempt.sql << ": " << answer;
    }
  }
  EXPECT_EQ(Query(carols), before);
  EXPECT_EQ(Query("SELECT string_agg(login || ' ' || station || ' ' || passed, ',' ORDER BY login)"
                  " FROM station_state"),
            "carol host-c 1,erin host-c 99");
  EXPECT_EQ(Query("SELECT string_agg(login, ',' ORDER BY login) FROM adapter_record"),
            "carol,erin,erin");

  // A table of the caller's own, put first in its search path, never
  // stands in for the pool: the function takes the line's next MAC.
  line::pg::Connection session(carol_ + " options='-c search_path=pg_temp,public'");
  for (const char* sql :
       {"CREATE TEMP TABLE mac_pool (name text, first_mac bigint, last_mac bigint, next_mac bigint)",
        "INSERT INTO mac_pool VALUES ('line', 0, 1000, 0)"}) {
    ASSERT_TRUE(session.Exec(sql).Ok()) << sql << ": " << session.Problem();
  }
  const line::pg::Result taken = session.Exec("SELECT mac FROM take_mac('line', 'host-c', 'p')");
  ASSERT_TRUE(taken.Ok()) << taken.Problem();
  EXPECT_EQ(taken.Integer<std::uint64_t>(0, 0), kFirstMac + 2);
}

// A login in no station's group is told the group it lacks rather than
// only that it may not.
TEST_F(StationDbRightsTest, ALoginOfNoStationIsToldTheGroupItLacks) {
  MakePool();
  MakeLogins();
  line::DbLedger ledger(viewer_, kPool, Spool(), "host-v");
  const auto taken = ledger.TakeMac(kPool, "p0", [](const std::string&) {});
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().error.text.find("permission denied for function take_mac; the login "
                                          "role needs to be a member of sw40913_station"),
            std::string::npos)
      << taken.error().error.text;
  EXPECT_EQ(Query("SELECT count(*) FROM mac_given"), "0");
}

// A database that the previous program filled keeps every record and MAC
// through db init, and its stations go on where they were.
TEST_F(StationDbRightsTest, UpgradeKeepsEveryRecordAndTheStationsGoOn) {
  {
    line::pg::Connection owner(db_);
    const base::Result<line::Migrated> older = line::MigrateSchema(owner, 3);
    ASSERT_TRUE(older) << older.error().text;
    ASSERT_EQ(older->version, 3);
  }
  MakeLogins();
  // As the previous program left it: a MAC verified with its record, one
  // taken and not yet accounted for, records without MACs, a live row.
  const std::string first = std::to_string(kFirstMac);
  for (const std::string& sql : std::vector<std::string>{
           "INSERT INTO mac_pool (name, first_mac, last_mac, next_mac) VALUES ('line', " + first +
            ", " + first + " + 255, " + first + " + 2)",
        "INSERT INTO adapter_record (id, record) SELECT gen_random_uuid(), jsonb_build_object("
        "'id', gen_random_uuid(), 'station', 'host-c', 'status', 'Update Done') FROM "
        "generate_series(1, 50)",
        "INSERT INTO adapter_record (id, record) VALUES ('" + std::string(kCarolsRecord) +
            "', " + Record(kCarolsRecord, "\"macWritten\": \"" + Mac(0) + "\"") + ")",
        "INSERT INTO mac_given (mac, pool, station, port, state, record_id) VALUES (" + first +
            ", 'line', 'host-c', 'p0', 'written', '" + kCarolsRecord + "'), (" + first +
            " + 1, 'line', 'host-c', 'p1', 'taken', NULL)",
        "INSERT INTO station_state (station, started_at, heartbeat_at) VALUES "
        "('host-c', now(), now())",
        "INSERT INTO adapter_in_work (station, port, stage) VALUES ('host-c', 'p1', 'Write MAC')"}) {
    ASSERT_EQ(Query(sql).rfind("ERROR", 0), std::string::npos) << sql;
  }
  const std::string kept =
      "SELECT concat_ws(' | ', (SELECT string_agg(concat_ws(',', id, record, station, "
      "usb_serial, delivered_at), ';' ORDER BY id) FROM adapter_record), "
      "(SELECT string_agg(concat_ws(',', mac, pool, station, port, taken_at, state, record_id), "
      "';' ORDER BY mac) FROM mac_given), (SELECT string_agg(t::text, ',') FROM mac_pool t))";
  const std::string before = Query(kept);

  const CliRun upgraded = Db({"db", "init"});
  ASSERT_EQ(upgraded.code, 0) << upgraded.err;
  const int version = line::KnownSchemaVersion();
  EXPECT_NE(upgraded.out.find("schema version " + std::to_string(version) + ": " +
                              std::to_string(version - 3) + " step(s) applied"),
            std::string::npos)
      << upgraded.out;
  EXPECT_EQ(Query(kept), before);
  EXPECT_EQ(Query("SELECT count(*) FROM adapter_record WHERE login IS NULL"), "51");
  // The live rows are written again by each station as it runs.
  EXPECT_EQ(Query("SELECT count(*) FROM station_state"), "0");
  EXPECT_EQ(Query("SELECT count(*) FROM adapter_in_work"), "0");

  // The MAC that was in flight is accounted for when its record comes from
  // the spool; the next one taken follows the pool.
  for (const std::string& sql :
       {"SELECT keep_record(" +
            Record("0b7e5a52-9d1f-4c43-8f3e-5d2a1c0b9e8f", "\"macUnused\": \"" + Mac(1) + "\"") +
            ")",
        std::string("SELECT report_station('host-c', NULL, NULL, 1, 0, false, false, true)")}) {
    const std::string answer = PgServer::Query(carol_, sql);
    ASSERT_EQ(answer.rfind("ERROR", 0), std::string::npos) << sql << ": " << answer;
  }
  EXPECT_EQ(PgServer::Query(carol_, "SELECT mac FROM take_mac('line', 'host-c', 'p2')"),
            std::to_string(kFirstMac + 2));
  EXPECT_EQ(Query("SELECT string_agg(coalesce(login, '-') || ' ' || state, ',' ORDER BY mac) "
                  "FROM mac_given"),
            "- written,- unused,carol taken");
  EXPECT_NE(PgServer::Query(carol_, "UPDATE mac_pool SET next_mac = next_mac - 2").find(
                "permission denied"),
            std::string::npos);

  const std::string schema = Query("SELECT count(*) FROM information_schema.columns") +
                             Query("SELECT string_agg(version::text, ',') FROM schema_step");
  const CliRun again = Db({"db", "init"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.out.find("nothing changed"), std::string::npos) << again.out;
  EXPECT_EQ(Query("SELECT count(*) FROM information_schema.columns") +
                Query("SELECT string_agg(version::text, ',') FROM schema_step"),
            schema);
}

}  // namespace
