#include "line/db_schema.h"

#include <optional>
#include <string>

#include "line/schema.h"
#include "line/schema_steps.h"

namespace line {
namespace {

// Serialises `db init` runs on one database.
constexpr char kLock[] = "SELECT pg_advisory_xact_lock($1)";
// Where the steps are recorded; the first run of a step makes it.
constexpr char kStepTable[] =
    "CREATE TABLE IF NOT EXISTS schema_step ("
    " version integer PRIMARY KEY, applied_at timestamptz NOT NULL DEFAULT now())";
constexpr char kVersion[] = "SELECT coalesce(max(version), 0) FROM schema_step";
constexpr char kRecord[] = "INSERT INTO schema_step (version) VALUES ($1)";
constexpr char kSuperuser[] = "SELECT current_setting('is_superuser')";
constexpr char kStepTableExists[] = "SELECT to_regclass('schema_step') IS NOT NULL";

std::string NewerProblem(long long version) {
  return "the database's schema is version " + std::to_string(version) + ", newer than the " +
         std::to_string(KnownSchemaVersion()) + " this program knows: use a newer program";
}

// Runs one step unless it is there, and notes it in `migrated`; an error
// leaves the database as it was before the step.
base::Status RunStep(pg::Connection& connection, const SchemaStep& step, StepForm form,
                     Migrated& migrated) {
  pg::Transaction work(connection);
  if (!work.Begun().Ok()) return work.Begun().Failure();
  const pg::Result locked = work.Exec(kLock, {std::to_string(kLineLockKey)});
  if (!locked.Ok()) return locked.Failure();
  const pg::Result made = work.Exec(kStepTable);
  if (!made.Ok()) return made.Failure();
  const pg::Result version = work.Exec(kVersion);
  if (!version.Ok()) return version.Failure();
  const std::optional<int> found = version.Integer<int>(0, 0);
  if (!found)
    return base::Error{base::ErrorKind::bad_value, pg::UnexpectedValue("the schema's version")};
  migrated.version = *found;
  if (*found > KnownSchemaVersion())
    return base::Error{base::ErrorKind::rules, NewerProblem(*found)};
  if (*found >= step.version) return {};
  const pg::Result ran = work.Run(form == StepForm::shipped ? step.shipped : step.script);
  if (!ran.Ok()) {
    base::Error failed = ran.Failure();
    failed.text = std::string(step.file) + ": " + failed.text;
    return failed;
  }
  const pg::Result recorded = work.Exec(kRecord, {std::to_string(step.version)});
  if (!recorded.Ok()) return recorded.Failure();
  const pg::Result committed = work.Commit();
  if (!committed.Ok()) return committed.Failure();
  migrated.applied.push_back(step.version);
  migrated.version = step.version;
  return {};
}

}  // namespace

int KnownSchemaVersion() { return SchemaSteps().back().version; }

base::Result<Migrated> MigrateSchema(pg::Connection& connection, int upTo, StepForm form) {
  Migrated migrated;
  for (const SchemaStep& step : SchemaSteps()) {
    if (step.version > upTo) break;
    if (const base::Status ran = RunStep(connection, step, form, migrated); !ran)
      return ran.error();
  }
  return migrated;
}

base::Status NotSuperuser(pg::Connection& connection) {
  const pg::Result superuser = connection.Exec(kSuperuser);
  if (!superuser.Ok()) return superuser.Failure();
  if (superuser.Text(0, 0) != "on") return {};
  return base::Error{
      base::ErrorKind::rights,
      "the login is a superuser: the functions a station runs would be the superuser's "
      "(SECURITY DEFINER), and its objects none but a superuser's to change; run db init as "
      "the database's owner (a login with CREATEROLE that owns the database), or pass "
      "--as-superuser to move an older program's database once"};
}

base::Status CheckSchema(pg::Connection& connection) {
  const auto refused = [](std::string why) { return base::Error{base::ErrorKind::rules, why}; };
  const pg::Result exists = connection.Exec(kStepTableExists);
  if (!exists.Ok()) return exists.Failure();
  if (exists.Text(0, 0) != "t") return refused("the database has no schema yet: run db init");
  const pg::Result version = connection.Exec(kVersion);
  if (!version.Ok()) return version.Failure();
  const std::optional<int> found = version.Integer<int>(0, 0);
  if (!found) {
    return base::Error{base::ErrorKind::bad_value, pg::UnexpectedValue("the schema's version")};
  }
  if (*found > KnownSchemaVersion()) return refused(NewerProblem(*found));
  if (*found < KnownSchemaVersion()) {
    return refused("the database's schema is version " + std::to_string(*found) + ": run db init");
  }
  return {};
}

}  // namespace line
