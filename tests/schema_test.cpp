// The schema's steps: the bytes each shipped with, what they spell out
// that the program names too, the schema they make against the one the
// program made before they were files, and utc_text.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "line/db_access.h"
#include "line/db_schema.h"
#include "line/pg.h"
#include "line/schema.h"
#include "line/schema_steps.h"
#include "link/arm_usb.h"
#include "signing/crypto.h"
#include "tests/pg_server.h"

namespace line {

// A step as a test's parameter is named by its file.
void PrintTo(const SchemaStep& step, std::ostream* out) { *out << step.file; }

}  // namespace line

namespace {

namespace fs = std::filesystem;
using line::SchemaStep;

std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// SHA256SUMS beside the steps, as sha256sum writes it: each step's file
// name and its digest.
std::map<std::string, std::string> ShippedDigests() {
  std::map<std::string, std::string> digests;
  std::istringstream lines(FileText(fs::path(SW40913_SCHEMA_DIR) / "SHA256SUMS"));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t gap = line.find("  ");
    if (gap == std::string::npos) {
      ADD_FAILURE() << "a line of SHA256SUMS that is no digest and file: " << line;
      continue;
    }
    digests[line.substr(gap + 2)] = line.substr(0, gap);
  }
  return digests;
}

class ShippedStep : public ::testing::TestWithParam<SchemaStep> {};

// The reissue of a step, where it has one: what the program runs for it.
std::string ReissueFile(const SchemaStep& step) { return "reissued/" + std::string(step.file); }

bool Reissued(const SchemaStep& step) { return step.script.Sql() != step.shipped.Sql(); }

TEST_P(ShippedStep, IsTheBytesItShippedWith) {
  const SchemaStep& step = GetParam();
  const std::map<std::string, std::string> digests = ShippedDigests();
  const auto listed = digests.find(std::string(step.file));
  ASSERT_NE(listed, digests.end())
      << step.file << " has no digest in SHA256SUMS: a step gets its line as it ships";
  EXPECT_EQ(signing::Sha256Hex(step.shipped.Sql()), listed->second)
      << step.file << " is not the step that shipped: a change is a new step";
  if (!Reissued(step)) return;
  // A reissue ships too: once run, it never changes either.
  const auto reissue = digests.find(ReissueFile(step));
  ASSERT_NE(reissue, digests.end()) << ReissueFile(step) << " has no digest in SHA256SUMS";
  EXPECT_EQ(signing::Sha256Hex(step.script.Sql()), reissue->second)
      << ReissueFile(step) << " is not the reissue that shipped";
}

INSTANTIATE_TEST_SUITE_P(Steps, ShippedStep,
                         ::testing::ValuesIn(line::SchemaSteps().begin(),
                                             line::SchemaSteps().end()),
                         [](const ::testing::TestParamInfo<SchemaStep>& step) {
                           std::string name(step.param.file);
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST(ShippedSteps, EveryOneListedIsRun) {
  for (const auto& [file, digest] : ShippedDigests()) {
    bool run = false;
    for (const SchemaStep& step : line::SchemaSteps()) {
      run = run || step.file == file || (Reissued(step) && ReissueFile(step) == file);
    }
    EXPECT_TRUE(run) << file << " shipped, and a database may have run it: it stays a step";
  }
}

// The steps spell as literals what the program names as constants: a
// constant changed alone would no longer be what the database does.
TEST(ShippedSteps, SpellWhatTheProgramNames) {
  const std::string lockKey = std::to_string(line::kLineLockKey);
  const std::string stale =
      "interval '" + std::to_string(line::kStaleHeartbeat.count()) + " seconds'";
  const std::string viewer = line::kViewerRole;
  struct Case {
    const char* what;
    int step;
    std::string text;
  };
  const Case cases[] = {
      {"the viewers' role", 2, "CREATE ROLE " + viewer + " NOLOGIN;"},
      {"the stations' role", 2,
       std::string("CREATE ROLE ") + line::kStationRole + " NOLOGIN IN ROLE " + viewer + ";"},
      {"the engineers' role", 2,
       std::string("CREATE ROLE ") + line::kEngineerRole + " NOLOGIN IN ROLE " + viewer + ";"},
      {"the approvers' role", 2,
       std::string("CREATE ROLE ") + line::kApproverRole + " NOLOGIN IN ROLE " + viewer + ";"},
      {"the releases' channel", 2,
       std::string("pg_notify('") + line::kReleaseChannel + "', NEW.project)"},
      {"the line's channel", 3, std::string("pg_notify('") + line::kLineChannel + "', '')"},
      {"the lock of a project's versions", 2,
       "pg_advisory_xact_lock(" + lockKey + ", hashtext(NEW.project))"},
      {"the lock of a project's releases", 6,
       "pg_advisory_xact_lock(" + lockKey + ", hashtext('release ' || NEW.project))"},
      {"a station not responding", 3, stale},
      {"a station not responding, the view made again", 6, stale},
      {"an image's size", 2, "BETWEEN 1 AND " + std::to_string(devlink::kImageSize) + ")"},
      {"the timestamp keys' role", 9,
       std::string("CREATE ROLE ") + line::kTimestampRole + " NOLOGIN IN ROLE " + viewer + ";"},
      {"the lock of a project's renewals", 9,
       "pg_advisory_xact_lock(" + lockKey + ", hashtext('renewal ' || NEW.project))"},
      {"the pages' key", 5, "((" + line::NewestFirstKey("record_time(record)") + ") DESC, id)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LE(c.step, line::KnownSchemaVersion());
    const std::string_view sql = line::SchemaSteps()[c.step - 1].script.Sql();
    EXPECT_NE(sql.find(c.text), std::string_view::npos) << "step " << c.step << ": " << c.text;
  }
}

// tests/schema_v6.sql is `pg_dump --schema-only` of a new database after
// db init of the program whose steps were statements in its code (commit
// 61f906f), run as the server's superuser. tests/schema_v6_beyond_dump.txt
// is kBeyondTheDump's answer there (`psql -Atq`): what the dump leaves
// out, the group roles (the server's, not the database's) and the
// functions the steps left in pg_catalog, when a superuser runs them.
constexpr char kBeyondTheDump[] = R"(SELECT string_agg(line, E'\n' ORDER BY kind, name) FROM (
 SELECT 1 AS kind, r.rolname AS name, format('role %s: login %s, superuser %s, inherit %s, createrole %s, createdb %s, in (%s)', r.rolname, r.rolcanlogin, r.rolsuper, r.rolinherit, r.rolcreaterole, r.rolcreatedb, (SELECT string_agg(g.rolname, ', ' ORDER BY g.rolname) FROM pg_auth_members m JOIN pg_roles g ON g.oid = m.roleid WHERE m.member = r.oid)) AS line
 FROM pg_roles r WHERE r.rolname LIKE 'sw40913\_%'
 UNION ALL
 SELECT 2, p.oid::regprocedure::text, pg_get_functiondef(p.oid) || 'rights: ' || coalesce(p.proacl::text, 'default')
 FROM pg_proc p WHERE p.pronamespace = 'pg_catalog'::regnamespace AND p.oid >= 16384) o
)";

// A dump without what differs between two dumps of the same schema: the
// versions of the server and of pg_dump, and the random key of
// \restrict (newer pg_dump versions).
std::string Comparable(const std::string& dump) {
  std::istringstream lines(dump);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("-- Dumped from database version ") ||
        line.starts_with("-- Dumped by pg_dump version ") || line.starts_with("\\restrict ") ||
        line.starts_with("\\unrestrict ")) {
      continue;
    }
    kept += line + "\n";
  }
  return kept;
}

class SchemaTest : public testing_support::WithPgDatabase<> {
 protected:
  void Migrate(const std::string& conninfo, int upTo,
               line::StepForm form = line::StepForm::current) {
    line::pg::Connection owner(conninfo);
    const base::Result<line::Migrated> migrated = line::MigrateSchema(owner, upTo, form);
    ASSERT_TRUE(migrated) << migrated.error().text;
    ASSERT_EQ(migrated->version, upTo);
  }
};

// The steps as they shipped, run as that program ran them: by the
// superuser.
TEST_F(SchemaTest, StepsUpToSixMakeTheSchemaTheProgramMadeBefore) {
  const std::string superuser = server_->SuperuserConninfo(db_);
  ASSERT_NO_FATAL_FAILURE(Migrate(superuser, 6, line::StepForm::shipped));
  const std::string dump = testing_support::PgServer::SchemaDump(superuser);
  ASSERT_EQ(dump.rfind("ERROR", 0), std::string::npos) << dump;
  EXPECT_EQ(Comparable(dump), Comparable(FileText(fs::path(SW40913_TESTS_DIR) / "schema_v6.sql")));
  EXPECT_EQ(testing_support::PgServer::Query(superuser, kBeyondTheDump) + "\n",
            FileText(fs::path(SW40913_TESTS_DIR) / "schema_v6_beyond_dump.txt"));
}

TEST_F(SchemaTest, UtcTextIsTheRecordsTimeWhateverTheSession) {
  ASSERT_NO_FATAL_FAILURE(Migrate(db_, line::KnownSchemaVersion()));
  // In the line's schema.
  EXPECT_EQ(Query("SELECT pronamespace::regnamespace FROM pg_proc WHERE proname = 'utc_text'"),
            "public");
  // A caller's own to_char ahead of the system's must not stand in for it.
  ASSERT_EQ(Query("CREATE SCHEMA shadow"), "");
  ASSERT_EQ(Query("CREATE FUNCTION shadow.to_char(timestamp, text) RETURNS text LANGUAGE sql AS "
                  "$$SELECT 'shadowed'$$"),
            "");
  struct Session {
    const char* name;
    std::vector<std::string> settings;
  };
  const Session sessions[] = {
      {"UTC, ISO", {"SET TimeZone = 'UTC'", "SET DateStyle = 'ISO, MDY'"}},
      {"Chatham, German, a to_char of its own",
       {"SET TimeZone = 'Pacific/Chatham'", "SET DateStyle = 'German, DMY'",
        "SET search_path = shadow, pg_catalog, public"}},
  };
  struct Time {
    const char* value;  // a timestamptz's text, with its offset
    const char* text;   // utc_text's; (none) for NULL
  };
  const Time times[] = {
      {"2026-12-16 18:00:00+00", "2026-12-16T18:00:00Z"},
      // Seconds are cut, never rounded up into the next one.
      {"2026-12-16 18:00:00.999999+00", "2026-12-16T18:00:00Z"},
      // Another day, month and year in UTC than at the offset.
      {"2026-12-31 23:59:59-07", "2027-01-01T06:59:59Z"},
      {"2028-02-29 08:15:00+13:45", "2028-02-28T18:30:00Z"},
      {"0999-01-01 00:00:00+00", "0999-01-01T00:00:00Z"},
      {"12000-01-01 00:00:00+00", "12000-01-01T00:00:00Z"},
      {"NULL", "(none)"},
  };
  for (const Session& session : sessions) {
    SCOPED_TRACE(session.name);
    line::pg::Connection db(db_);
    ASSERT_TRUE(db.Ok()) << db.Problem();
    for (const std::string& setting : session.settings) ASSERT_TRUE(db.Exec(setting).Ok());
    for (const Time& time : times) {
      SCOPED_TRACE(time.value);
      const line::pg::Result shown =
          db.Exec("SELECT coalesce(utc_text($1::timestamptz), '(none)')",
                  {std::string(time.value) == "NULL" ? line::pg::Param() : time.value});
      ASSERT_TRUE(shown.Ok()) << shown.Problem();
      EXPECT_EQ(shown.Text(0, 0), time.text);
    }
  }
}

}  // namespace
