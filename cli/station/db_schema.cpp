#include "cli/station/db_schema.h"

#include <array>
#include <string>

namespace cli {
namespace {

struct Step {
  int version;
  std::vector<const char*> statements;
};

// Each step appends; a step that shipped is never changed.
const std::array<Step, 1> kSteps{{
    {1,
     {
         // MAC texts as the station writes them ("0x001122330000").
         "CREATE FUNCTION mac_number(text) RETURNS bigint LANGUAGE sql IMMUTABLE STRICT AS "
         "$$SELECT ('x' || lpad(substring($1 from 3), 16, '0'))::bit(64)::bigint$$",
         "CREATE FUNCTION mac_text(bigint) RETURNS text LANGUAGE sql IMMUTABLE STRICT AS "
         "$$SELECT '0x' || upper(lpad(to_hex($1), 12, '0'))$$",
         // No two pools share an address: the database refuses the overlap.
         "CREATE TABLE mac_pool ("
         " name text PRIMARY KEY CHECK (name <> ''),"
         " first_mac bigint NOT NULL CHECK (first_mac >= 0),"
         " last_mac bigint NOT NULL CHECK (last_mac < 281474976710656),"
         " next_mac bigint NOT NULL,"
         " created_at timestamptz NOT NULL DEFAULT now(),"
         " CHECK (first_mac <= last_mac),"
         " CHECK (next_mac BETWEEN first_mac AND last_mac + 1),"
         " EXCLUDE USING gist (int8range(first_mac, last_mac, '[]') WITH &&))",
         // Each MAC given once, by its key; its state says what became of it:
         // taken (sent, or about to be, and not yet accounted for), written,
         // verified (read back as written) or unused.
         "CREATE TABLE mac_given ("
         " mac bigint PRIMARY KEY,"
         " pool text NOT NULL REFERENCES mac_pool (name),"
         " station text NOT NULL,"
         " port text NOT NULL,"
         " taken_at timestamptz NOT NULL DEFAULT now(),"
         " state text NOT NULL DEFAULT 'taken'"
         "  CHECK (state IN ('taken', 'written', 'verified', 'unused')),"
         " record_id uuid)",
         // One row per adapter handled, its id made by the station, so a
         // record delivered twice is kept once.
         "CREATE TABLE adapter_record ("
         " id uuid PRIMARY KEY,"
         " record jsonb NOT NULL,"
         " station text GENERATED ALWAYS AS (record->>'station') STORED,"
         " usb_serial text GENERATED ALWAYS AS (record->>'usbSerial') STORED,"
         " delivered_at timestamptz NOT NULL DEFAULT now())",
         "CREATE INDEX adapter_record_usb_serial ON adapter_record (usb_serial)",
         "CREATE INDEX adapter_record_station ON adapter_record (station)",
     }},
}};

// Serialises `db init` runs on one database.
constexpr char kLock[] = "SELECT pg_advisory_xact_lock(40913)";
constexpr char kVersion[] = "SELECT coalesce(max(version), 0) FROM schema_step";

std::string NewerProblem(long long version) {
  return "the database's schema is version " + std::to_string(version) + ", newer than the " +
         std::to_string(KnownSchemaVersion()) + " this program knows: use a newer program";
}

// Runs one step unless it is there; false with `problem` set on a failure.
bool RunStep(pg::Connection& connection, const Step& step, Migrated& migrated) {
  const auto failed = [&](const pg::Result& result) {
    migrated.problem = result.Problem();
    connection.Exec("ROLLBACK");
    return false;
  };
  for (const char* sql :
       {"BEGIN", kLock,
        "CREATE TABLE IF NOT EXISTS schema_step ("
        " version integer PRIMARY KEY, applied_at timestamptz NOT NULL DEFAULT now())"}) {
    const pg::Result result = connection.Exec(sql);
    if (!result.Ok()) return failed(result);
  }
  const pg::Result version = connection.Exec(kVersion);
  if (!version.Ok()) return failed(version);
  migrated.version = static_cast<int>(version.Integer(0, 0));
  if (version.Integer(0, 0) > KnownSchemaVersion()) {
    connection.Exec("ROLLBACK");
    migrated.problem = NewerProblem(version.Integer(0, 0));
    return false;
  }
  if (migrated.version >= step.version) {
    connection.Exec("ROLLBACK");
    return true;
  }
  for (const char* sql : step.statements) {
    const pg::Result result = connection.Exec(sql);
    if (!result.Ok()) return failed(result);
  }
  const pg::Result recorded = connection.Exec("INSERT INTO schema_step (version) VALUES ($1)",
                                              {std::to_string(step.version)});
  if (!recorded.Ok()) return failed(recorded);
  const pg::Result committed = connection.Exec("COMMIT");
  if (!committed.Ok()) return failed(committed);
  migrated.applied.push_back(step.version);
  migrated.version = step.version;
  return true;
}

}  // namespace

int KnownSchemaVersion() { return kSteps.back().version; }

Migrated MigrateSchema(pg::Connection& connection) {
  Migrated migrated;
  for (const Step& step : kSteps) {
    if (!RunStep(connection, step, migrated)) break;
  }
  return migrated;
}

std::string SchemaProblem(pg::Connection& connection) {
  const pg::Result exists = connection.Exec("SELECT to_regclass('schema_step') IS NOT NULL");
  if (!exists.Ok()) return exists.Problem();
  if (exists.Text(0, 0) != "t") return "the database has no schema yet: run db init";
  const pg::Result version = connection.Exec(kVersion);
  if (!version.Ok()) return version.Problem();
  const long long found = version.Integer(0, 0);
  if (found > KnownSchemaVersion()) return NewerProblem(found);
  if (found < KnownSchemaVersion()) {
    return "the database's schema is version " + std::to_string(found) + ": run db init";
  }
  return {};
}

}  // namespace cli
