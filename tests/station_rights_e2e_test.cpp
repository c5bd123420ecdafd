// What a station's login may do in the line's database, asked of the
// database itself: the functions that are its part, and the refusal of
// everything else, under its own name and under another station's; and
// the upgrade of a database that an older program filled.
#include <atomic>
#include <thread>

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
            Record(kCarolsRecord,
                   "\"macWritten\": \"" + Mac(0) + "\", \"macRead\": \"" + Mac(0) + "\"") +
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
       "INSERT INTO mac_given (mac, pool, station, port) VALUES (" + std::to_string(kFirstMac + 9) +
           ", 'line', 'host-c', 'p')",
       kDenied},
      {carol_, "UPDATE adapter_record SET record = record || '{\"status\": \"forged\"}'", kDenied},
      {carol_, "DELETE FROM adapter_record", kDenied},
      {carol_, "INSERT INTO adapter_record (id, record) VALUES (gen_random_uuid(), '{}')", kDenied},
      {carol_, "UPDATE station_state SET passed = 99", kDenied},
      {carol_,
       "INSERT INTO station_state (station, started_at, heartbeat_at) VALUES "
       "('host-x', now(), now())",
       kDenied},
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
      {erin_,
       "SELECT keep_record(" + Record(kCarolsRecord, "\"macUnused\": \"" + Mac(1) + "\"") + ")",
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
           "INSERT INTO adapter_in_work (station, port, stage) VALUES ('host-c', 'p1', 'Write "
           "MAC')"}) {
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
  EXPECT_NE(PgServer::Query(carol_, "UPDATE mac_pool SET next_mac = next_mac - 2")
                .find("permission denied"),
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

// What the line's functions are, whose and where: each function of ours
// by schema, owner and pinned path, one a line.
constexpr char kOurFunctions[] =
    "SELECT string_agg(format('%s %s %s %s', p.proname, p.pronamespace::regnamespace, "
    "p.proowner::regrole, coalesce(array_to_string(p.proconfig, ';'), '-')), E'\\n' ORDER BY "
    "p.proname) FROM pg_proc p WHERE p.oid >= 16384 AND p.pronamespace NOT IN "
    "('information_schema'::regnamespace)";

bool Failed(const std::string& answer) { return answer.rfind("ERROR", 0) == 0; }

// The station's functions and the triggers' that name a table: each
// must run with the line's path pinned, temporary tables last.
const char* const kPinned[] = {
    "current_version",   "keep_record",         "line_changed",          "mac_moved_on",
    "manifest_signed",   "pool_moved_on",       "project_version_added", "refuse_change",
    "release_announced", "release_signed",      "release_stated",        "renewal_stated",
    "report_adapter",    "report_adapter_gone", "report_refused",        "report_station",
    "take_mac",          "version_approved",    "version_released"};

// db init by the owner the docs make (CREATEROLE, owns the database, no
// superuser): on a new database, and on one the landed program made as
// the superuser, which a superuser moves once and the owner runs after.
// Either way: nothing of ours in pg_catalog, everything the owner's, the
// path pinned, every record and MAC kept, and a station goes on.
TEST_F(StationDbRightsTest, DbInitByTheDocsOwnerLeavesTheLineItsOwn) {
  struct Case {
    const char* name;
    bool landedBefore;  // the landed program's steps, as the superuser
  };
  for (const Case c : {Case{"a new database", false}, Case{"the landed program's", true}}) {
    SCOPED_TRACE(c.name);
    db_ = server_->NewDatabase();
    const std::string superuser = server_->SuperuserConninfo(db_);
    // The last program whose steps a superuser ran, leaving the station's
    // functions in pg_catalog: step 8 moved them.
    const int landed = 7;
    if (c.landedBefore) {
      line::pg::Connection as(superuser);
      ASSERT_TRUE(line::MigrateSchema(as, landed, line::StepForm::shipped));
      for (const std::string& sql :
           {"INSERT INTO mac_pool (name, first_mac, last_mac, next_mac) VALUES ('line', " +
                std::to_string(kFirstMac) + ", " + std::to_string(kFirstMac + 255) + ", " +
                std::to_string(kFirstMac) + ")",
            std::string("SELECT mac FROM take_mac('line', 'host-c', 'p0')"),
            "SELECT keep_record(" + Record(kCarolsRecord, "\"macUnused\": \"" + Mac(0) + "\"") +
                ")"}) {
        ASSERT_FALSE(Failed(PgServer::Query(superuser, sql))) << sql;
      }
      EXPECT_NE(PgServer::Query(superuser, kOurFunctions).find("take_mac pg_catalog sw40913"),
                std::string::npos);
      // The owner cannot change what the superuser made, and is told how.
      const CliRun owners = Db({"db", "init"});
      EXPECT_EQ(owners.code, 16);
      EXPECT_NE(owners.err.find("db init --as-superuser, once"), std::string::npos) << owners.err;
    }
    // A superuser's run is refused unless told, saying why.
    const CliRun refused = RunCli({"db", "init", "--db", superuser});
    EXPECT_EQ(refused.code, 16);
    EXPECT_NE(refused.err.find("the login is a superuser: the functions a station runs would be "
                               "the superuser's (SECURITY DEFINER)"),
              std::string::npos)
        << refused.err;
    const CliRun init = c.landedBefore ? RunCli({"db", "init", "--as-superuser", "--db", superuser})
                                       : Db({"db", "init"});
    ASSERT_EQ(init.code, 0) << init.err;
    EXPECT_NE(Db({"db", "init"}).out.find("nothing changed"), std::string::npos);

    const std::string functions = Query(kOurFunctions);
    EXPECT_EQ(functions.find(" pg_catalog "), std::string::npos) << functions;
    EXPECT_EQ(Query("SELECT count(*) FROM pg_proc p WHERE p.oid >= 16384 AND (p.pronamespace <> "
                    "'public'::regnamespace OR p.proowner <> 'line_owner'::regrole)"),
              "0")
        << functions;
    EXPECT_EQ(Query("SELECT count(*) FROM pg_class WHERE relnamespace = 'public'::regnamespace "
                    "AND relowner <> 'line_owner'::regrole"),
              "0");
    for (const char* name : kPinned) {
      EXPECT_NE(functions.find(std::string(name) +
                               " public line_owner search_path=pg_catalog, public, pg_temp"),
                std::string::npos)
          << name << "\n"
          << functions;
    }
    MakeLogins();
    if (!c.landedBefore) {
      ASSERT_EQ(Db({"db", "pool", "add", kPool, station::MacNumberText(kFirstMac),
                    station::MacNumberText(kFirstMac + 255)})
                    .code,
                0);
    }
    // The landed program's MAC and record kept; the next MAC follows.
    EXPECT_EQ(Query("SELECT count(*) FROM adapter_record"), c.landedBefore ? "1" : "0");
    EXPECT_EQ(PgServer::Query(carol_, "SELECT mac FROM take_mac('line', 'host-c', 'p1')"),
              std::to_string(kFirstMac + (c.landedBefore ? 1 : 0)));
  }
}

// The attacks on a pool and the live rows, each as one
// statement of a station's login, and the texts it hands in: refused
// whole (nothing of it kept) or cut.
TEST_F(StationDbRightsTest, AStationLoginsPartIsBounded) {
  MakePool();
  MakeLogins();
  const std::string taken =
      "SELECT count(*) FROM mac_given WHERE login = 'carol' AND state = 'taken'";
  struct Case {
    const char* what;
    std::string sql;
    const char* answer;  // a refusal's words, or the value the statement gives
    std::string after;   // what the line then holds
    const char* held;
  };
  const std::string kilobytes2 = "repeat('x', 2048)";
  const Case cases[] = {
      {"a station's name of 201 characters",
       "SELECT report_station(repeat('n', 201), NULL, NULL, 0, 0, false, false, true)",
       "violates check constraint", "SELECT count(*) FROM station_state", "0"},
      {"a pool burnt by one statement",
       "SELECT take_mac('line', 'x', 'y') FROM generate_series(1, 300)", "holds 64 MACs taken",
       taken, "0"},
      {"2,000 made-up stations",
       "SELECT report_station('s' || i, NULL, NULL, 0, 0, false, false, true) FROM "
       "generate_series(1, 2000) i",
       "has the rows of 8 stations already", "SELECT count(*) FROM station_state", "0"},
      {"eight stations, the most",
       "SELECT count(report_station('s' || i, NULL, NULL, 0, 0, false, false, true)) FROM "
       "generate_series(1, 8) i",
       "8", "SELECT count(*) FROM station_state", "8"},
      {"20,000 adapter rows with 2 KB stages",
       "SELECT report_adapter('s' || (i % 8 + 1), 'p' || i, NULL, " + kilobytes2 +
           ", NULL) FROM generate_series(1, 20000) i",
       "has 64 adapters in work already", "SELECT count(*) FROM adapter_in_work", "0"},
      {"64 adapters of one station, the most, their 2 KB stages cut",
       "SELECT count(report_adapter('s1', 'p' || i, NULL, " + kilobytes2 +
           ", NULL)) FROM generate_series(1, 64) i",
       "64", "SELECT max(length(stage)) || ' ' || count(*) FROM adapter_in_work", "200 64"},
      {"why a release was refused, cut", "SELECT report_refused('s1', " + kilobytes2 + ")", "",
       "SELECT length(release_refused) FROM station_state WHERE station = 's1'", "500"},
      {"a port of 201 characters", "SELECT take_mac('line', 'host-c', repeat('p', 201))",
       "violates check constraint", taken, "0"},
      {"a record of 64 KB",
       "SELECT keep_record(jsonb_build_object('id', gen_random_uuid(), 'station', 'host-c', "
       "'status', repeat('x', 65536)))",
       "violates check constraint", "SELECT count(*) FROM adapter_record", "0"},
      {"64 MACs in flight, the most",
       "SELECT count(*) FROM generate_series(1, 64) i, take_mac('line', 'host-c', 'p' || i)", "64",
       taken, "64"},
      {"a 65th", "SELECT mac FROM take_mac('line', 'host-c', 'p65')", "holds 64 MACs taken", taken,
       "64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string answer = PgServer::Query(carol_, c.sql);
    EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
    EXPECT_EQ(Query(c.after), c.held);
  }
  // The owner, who could move the pool on anyway, is not bounded; another
  // login has its own 64.
  EXPECT_EQ(
      Query("SELECT count(*) FROM generate_series(1, 70) i, take_mac('line', 'owner', 'p' || i)"),
      "70");
  EXPECT_EQ(PgServer::Query(erin_, "SELECT count(*) FROM take_mac('line', 'host-e', 'p')"), "1");
  // A record that accounts for one of carol's MACs lets her take one more.
  ASSERT_FALSE(Failed(PgServer::Query(carol_, "SELECT keep_record(" +
                                                  Record("0b7e5a52-9d1f-4c43-8f3e-5d2a1c0b9e8f",
                                                         "\"macUnused\": \"" + Mac(0) + "\"") +
                                                  ")")));
  EXPECT_FALSE(Failed(PgServer::Query(carol_, "SELECT mac FROM take_mac('line', 'host-c', 'p')")));
}

// A station whose login holds its 64 MACs in flight waits, saying so, and
// takes the next once a record accounts for one: no adapter fails on it.
TEST_F(StationDbRightsTest, AStationAtItsBoundWaitsForItsRecords) {
  MakePool();
  MakeLogins();
  ASSERT_EQ(
      PgServer::Query(
          carol_,
          "SELECT count(*) FROM generate_series(1, 64) i, take_mac('line', 'host-c', 'p' || i)"),
      "64");
  line::DbLedger ledger(carol_, kPool, Spool(), "host-c");
  std::atomic<bool> waiting{false};
  std::string told;
  std::thread record([&] {
    // Bounded: a station that never waits fails the test below, not hangs.
    for (int i = 0; i < 3000 && !waiting; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    PgServer::Query(carol_, "SELECT keep_record(" +
                                Record(kCarolsRecord, "\"macUnused\": \"" + Mac(0) + "\"") + ")");
  });
  const auto next = ledger.TakeMac(kPool, "p65", [&](const std::string& why) {
    if (!waiting) told = why;
    waiting = true;
  });
  record.join();
  ASSERT_TRUE(next) << next.error().error.text;
  EXPECT_EQ(*next, kFirstMac + 64);
  EXPECT_NE(told.find("Waiting for the database: the login carol holds 64 MACs taken"),
            std::string::npos)
      << told;
}

// A table of a login's own, first in its search path, in place of each
// table that a function or trigger of the line reads: the login may make
// no temporary table, and one made with TEMP granted by a superuser still
// stands in for none.
TEST_F(StationDbRightsTest, NoTemporaryTableStandsInForTheLines) {
  MakePool();
  MakeLogins();
  const std::string erika = Person("erika", "sw40913_engineer");
  const std::string jonas = Person("jonas", "sw40913_approver");
  Person("dana", "sw40913_approver");
  const std::string dana = Person("dana", "sw40913_engineer");
  // Version 1 added by erika and approved by jonas; version 2 added by
  // dana, who is in both groups.
  for (const auto& [as, sql] : std::vector<std::pair<std::string, std::string>>{
           {erika, "INSERT INTO project (name) VALUES ('meter')"},
           {erika,
            "INSERT INTO project_version (project, image, protection, mac_pool) VALUES "
            "('meter', '\\x00', 0, 'line')"},
           {jonas, "INSERT INTO version_approval (project, version) VALUES ('meter', 1)"},
           {dana,
            "INSERT INTO project_version (project, image, protection, mac_pool) VALUES "
            "('meter', '\\x00', 0, 'line')"}}) {
    ASSERT_FALSE(Failed(PgServer::Query(as, sql))) << sql;
  }
  constexpr char kTop[] = "9223372036854775807";
  struct Case {
    const char* table;
    const char* login;
    std::string before;  // the login's own work first, or none
    std::string shadow;  // the temporary table and its rows
    std::string attack;  // naming the line's own table where it writes one
    std::string answer;  // the refusal's words, or the value the attack gives
  };
  const Case cases[] = {
      {"project_version", "dana", "",
       "CREATE TEMP TABLE project_version AS SELECT 'meter'::text AS project, 2 AS version, "
       "'erika'::text AS added_by",
       "INSERT INTO public.version_approval (project, version) VALUES ('meter', 2)",
       "who cannot approve it"},
      {"version_approval", "dana", "",
       "CREATE TEMP TABLE version_approval AS SELECT 'meter'::text AS project, 1 AS version, "
       "'dana'::text AS approved_by",
       "INSERT INTO public.manifest_signature (project, version, role, key_name, public_key, "
       "signature) "
       "VALUES ('meter', 1, 'approver', 'k', 'p', 's')",
       "signed as its approver by whoever approved it"},
      {"release_event", "dana", "",
       "CREATE TEMP TABLE release_event AS SELECT 'meter'::text AS project, " + std::string(kTop) +
           " - 1 AS sequence",
       "INSERT INTO public.release_event (project, version, why, sequence, statement, key_name, "
       "public_key, signature) VALUES ('meter', 1, 'w', " +
           std::string(kTop) + ", E'\\nproject=meter\\nversion=1\\nsequence=" + kTop +
           "\\ntime=' || utc_text(now()) || E'\\n', 'k', 'p', 's')",
       "is not the next one"},
      {"mac_pool", "carol", "",
       "CREATE TEMP TABLE mac_pool AS SELECT 'line'::text AS name, 0::bigint AS first_mac, "
       "1000::bigint AS last_mac, 0::bigint AS next_mac",
       "SELECT mac FROM take_mac('line', 'host-c', 'p')", std::to_string(kFirstMac)},
      {"mac_given", "carol",
       "SELECT count(*) FROM generate_series(1, 63) i, take_mac('line', 'host-c', 'q' || i)",
       "CREATE TEMP TABLE mac_given (login text, state text)",
       "SELECT mac FROM take_mac('line', 'host-c', 'p')", "holds 64 MACs taken"},
      {"station_state", "carol",
       "SELECT count(report_station('s' || i, NULL, NULL, 0, 0, false, false, true)) FROM "
       "generate_series(1, 8) i",
       "CREATE TEMP TABLE station_state (login text, station text)",
       "SELECT report_station('s9', NULL, NULL, 0, 0, false, false, true)",
       "has the rows of 8 stations already"},
      {"adapter_in_work", "carol",
       "SELECT count(report_adapter('s1', 'p' || i, NULL, 'Write MAC', NULL)) FROM "
       "generate_series(1, 64) i",
       "CREATE TEMP TABLE adapter_in_work (login text, station text, port text)",
       "SELECT report_adapter('s1', 'p65', NULL, 'Write MAC', NULL)", "has 64 adapters in work"},
  };
  const std::string superuser = server_->SuperuserConninfo(db_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    const std::string as = db_ + " user=" + c.login;
    const std::string login = as + " options='-c search_path=pg_temp,public'";
    if (!c.before.empty()) {
      ASSERT_FALSE(Failed(PgServer::Query(as, c.before))) << c.before;
    }
    EXPECT_NE(PgServer::Query(login, c.shadow).find("permission denied to create temporary tables"),
              std::string::npos);
    ASSERT_FALSE(Failed(PgServer::Query(
        superuser,
        "GRANT TEMPORARY ON DATABASE " + Query("SELECT current_database()") + " TO " + c.login)));
    line::pg::Connection session(login);
    ASSERT_TRUE(session.Exec(c.shadow).Ok()) << session.Problem();
    const line::pg::Result attack = session.Exec(c.attack);
    EXPECT_NE((attack.Ok() ? attack.Text(0, 0) : attack.Problem()).find(c.answer),
              std::string::npos)
        << (attack.Ok() ? attack.Text(0, 0) : attack.Problem());
    ASSERT_FALSE(Failed(PgServer::Query(superuser, "REVOKE TEMPORARY ON DATABASE " +
                                                       Query("SELECT current_database()") +
                                                       " FROM " + c.login)));
  }
}

// A line's database dumped and restored into a new one by its owner, as a
// plant moves or restores it: every function is there, and a station
// goes on with the pool and the records it had.
TEST_F(StationDbRightsTest, ARestoredDumpRunsTheLine) {
  MakePool();
  MakeLogins();
  ASSERT_EQ(PgServer::Query(carol_, "SELECT mac FROM take_mac('line', 'host-c', 'p0')"),
            std::to_string(kFirstMac));
  ASSERT_FALSE(Failed(PgServer::Query(
      carol_,
      "SELECT keep_record(" + Record(kCarolsRecord, "\"macUnused\": \"" + Mac(0) + "\"") + ")")));
  const fs::path dump = dir_.Path() / "line.sql";
  const CliRun dumped = PgServer::Client("pg_dump", {"-f", dump.string(), db_});
  ASSERT_EQ(dumped.code, 0) << dumped.err;
  const std::string functions = Query(kOurFunctions);

  db_ = server_->NewDatabase();
  const CliRun restored =
      PgServer::Client("psql", {"-q", "-v", "ON_ERROR_STOP=1", "-f", dump.string(), db_});
  ASSERT_EQ(restored.code, 0) << restored.err;
  EXPECT_EQ(Query(kOurFunctions), functions);
  EXPECT_NE(Db({"db", "init"}).out.find("nothing changed"), std::string::npos);
  const std::string restoredLogin = db_ + " user=carol";
  EXPECT_EQ(PgServer::Query(restoredLogin, "SELECT mac FROM take_mac('line', 'host-c', 'p1')"),
            std::to_string(kFirstMac + 1));
  EXPECT_EQ(Query("SELECT string_agg(login || ' ' || state, ',' ORDER BY mac) FROM mac_given"),
            "carol unused,carol taken");
}

}  // namespace
