#include "line/db_schema.h"

#include <array>
#include <optional>
#include <string>

#include "line/schema.h"
#include "link/arm_usb.h"

namespace cli {
namespace {

struct Step {
  int version;
  std::vector<std::string> statements;
};

// Rows that are history: kept as they were added, whoever asks (grants
// alone would not hold the tables' owner back). A change is a new row.
std::string KeptAsAdded(const std::string& table) {
  return "CREATE TRIGGER " + table + "_kept BEFORE UPDATE OR DELETE OR TRUNCATE ON " + table +
         " FOR EACH STATEMENT EXECUTE FUNCTION refuse_change()";
}

// Each step appends; a step that shipped is never changed.
const std::array<Step, 3> kSteps{{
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
    {2,
     {
         // Group roles, none of which can log in, own a table or is a
         // superuser: a plant makes its people's login roles members.
         // Roles belong to the whole server, so they are made only where
         // missing; the grants below are this database's.
         "DO $$BEGIN"
         " IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'sw40913_viewer') THEN"
         "  CREATE ROLE sw40913_viewer NOLOGIN; END IF;"
         " IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'sw40913_station') THEN"
         "  CREATE ROLE sw40913_station NOLOGIN IN ROLE sw40913_viewer; END IF;"
         " IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'sw40913_engineer') THEN"
         "  CREATE ROLE sw40913_engineer NOLOGIN IN ROLE sw40913_viewer; END IF;"
         " IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'sw40913_approver') THEN"
         "  CREATE ROLE sw40913_approver NOLOGIN IN ROLE sw40913_viewer; END IF;"
         " END$$",
         "CREATE FUNCTION refuse_change() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN"
         " RAISE EXCEPTION 'the rows of % are never changed or deleted', TG_TABLE_NAME"
         "  USING ERRCODE = 'restrict_violation'; END$$",
         "CREATE TABLE project ("
         " name text PRIMARY KEY CHECK (name <> ''),"
         " created_at timestamptz NOT NULL DEFAULT now())",
         // A version's number, digest, size, author and time are the
         // database's, whatever the client sends; the advisory lock numbers
         // the versions of one project one after the other.
         "CREATE TABLE project_version ("
         " project text NOT NULL REFERENCES project (name),"
         " version integer NOT NULL,"
         " image bytea NOT NULL CHECK (length(image) BETWEEN 1 AND " +
             std::to_string(devlink::kImageSize) +
             "),"
             " image_size integer NOT NULL,"
             " image_sha256 text NOT NULL,"
             " protection bigint NOT NULL CHECK (protection BETWEEN 0 AND 4294967295),"
             " mac_pool text NOT NULL REFERENCES mac_pool (name),"
             " note text NOT NULL DEFAULT '',"
             " added_by text NOT NULL,"
             " added_at timestamptz NOT NULL,"
             " PRIMARY KEY (project, version))",
         "CREATE FUNCTION project_version_added() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN"
         " PERFORM pg_advisory_xact_lock(40913, hashtext(NEW.project));"
         " NEW.version := (SELECT coalesce(max(version), 0) + 1 FROM project_version"
         "  WHERE project = NEW.project);"
         " NEW.image_size := length(NEW.image);"
         " NEW.image_sha256 := encode(sha256(NEW.image), 'hex');"
         " NEW.added_by := session_user; NEW.added_at := now();"
         " RETURN NEW; END$$",
         "CREATE TRIGGER project_version_added BEFORE INSERT ON project_version"
         " FOR EACH ROW EXECUTE FUNCTION project_version_added()",
         // The second person: session_user is the login, which SET ROLE
         // does not change.
         "CREATE TABLE version_approval ("
         " project text NOT NULL,"
         " version integer NOT NULL,"
         " approved_by text NOT NULL,"
         " approved_at timestamptz NOT NULL,"
         " PRIMARY KEY (project, version),"
         " FOREIGN KEY (project, version) REFERENCES project_version)",
         "CREATE FUNCTION version_approved() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN"
         " NEW.approved_by := session_user; NEW.approved_at := now();"
         " IF NEW.approved_by = (SELECT added_by FROM project_version"
         "  WHERE project = NEW.project AND version = NEW.version) THEN"
         "  RAISE EXCEPTION 'version % of % was added by %, who cannot approve it: another "
         "person must', NEW.version, NEW.project, NEW.approved_by"
         "  USING ERRCODE = 'check_violation'; END IF;"
         " RETURN NEW; END$$",
         "CREATE TRIGGER version_approved BEFORE INSERT ON version_approval"
         " FOR EACH ROW EXECUTE FUNCTION version_approved()",
         // Only an approved version can be released; the project's current
         // version is its last release, announced to the stations.
         "CREATE TABLE release_event ("
         " id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
         " project text NOT NULL,"
         " version integer NOT NULL,"
         " why text NOT NULL CHECK (btrim(why) <> ''),"
         " released_by text NOT NULL,"
         " released_at timestamptz NOT NULL,"
         " FOREIGN KEY (project, version) REFERENCES version_approval)",
         "CREATE INDEX release_event_project ON release_event (project, id)",
         "CREATE FUNCTION current_version(project text) RETURNS integer LANGUAGE sql STABLE AS"
         " $$SELECT version FROM release_event r WHERE r.project = $1 ORDER BY id DESC LIMIT 1$$",
         "CREATE FUNCTION version_released() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN"
         " NEW.released_by := session_user; NEW.released_at := now(); RETURN NEW; END$$",
         "CREATE TRIGGER version_released BEFORE INSERT ON release_event"
         " FOR EACH ROW EXECUTE FUNCTION version_released()",
         "CREATE FUNCTION release_announced() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN"
         " PERFORM pg_notify('" +
             std::string(kReleaseChannel) + "', NEW.project); RETURN NULL; END$$",
         "CREATE TRIGGER release_announced AFTER INSERT ON release_event"
         " FOR EACH ROW EXECUTE FUNCTION release_announced()",
         KeptAsAdded("project"),
         KeptAsAdded("project_version"),
         KeptAsAdded("version_approval"),
         KeptAsAdded("release_event"),
         // The least each needs.
         "GRANT SELECT ON schema_step, mac_pool, mac_given, adapter_record, project,"
         " project_version, version_approval, release_event TO sw40913_viewer",
         "GRANT UPDATE (next_mac) ON mac_pool TO sw40913_station",
         "GRANT INSERT, UPDATE (state, record_id) ON mac_given TO sw40913_station",
         "GRANT INSERT ON adapter_record TO sw40913_station",
         "GRANT INSERT ON project, project_version TO sw40913_engineer",
         "GRANT INSERT ON version_approval, release_event TO sw40913_approver",
     }},
    {3,
     {
         // The line as it is now: each station's own row, kept current by
         // it, and the adapters it has in work.
         "CREATE TABLE station_state ("
         " station text PRIMARY KEY,"
         " started_at timestamptz NOT NULL,"
         " heartbeat_at timestamptz NOT NULL,"
         " stopped_at timestamptz,"
         " project text,"
         " project_version integer,"
         " passed integer NOT NULL DEFAULT 0,"
         " failed integer NOT NULL DEFAULT 0)",
         "CREATE TABLE adapter_in_work ("
         " station text NOT NULL REFERENCES station_state ON DELETE CASCADE,"
         " port text NOT NULL,"
         " usb_serial text,"
         " stage text NOT NULL,"
         " percent integer CHECK (percent BETWEEN 0 AND 100),"
         " since timestamptz NOT NULL DEFAULT now(),"
         " PRIMARY KEY (station, port))",
         // One notification per transaction that changed what the line
         // shows (equal payloads fold into one); a heartbeat alone is none.
         "CREATE FUNCTION line_changed() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN"
         " PERFORM pg_notify('" +
             std::string(kLineChannel) +
             "', ''); RETURN NULL; END$$",
         "CREATE TRIGGER line_changed AFTER INSERT OR UPDATE OR DELETE ON adapter_in_work"
         " FOR EACH STATEMENT EXECUTE FUNCTION line_changed()",
         "CREATE TRIGGER line_changed AFTER INSERT OR DELETE ON station_state"
         " FOR EACH STATEMENT EXECUTE FUNCTION line_changed()",
         "CREATE TRIGGER line_changed_row AFTER UPDATE ON station_state FOR EACH ROW WHEN"
         " ((OLD.started_at, OLD.stopped_at, OLD.project, OLD.project_version, OLD.passed,"
         " OLD.failed) IS DISTINCT FROM (NEW.started_at, NEW.stopped_at, NEW.project,"
         " NEW.project_version, NEW.passed, NEW.failed)) EXECUTE FUNCTION line_changed()",
         "CREATE TRIGGER line_changed AFTER INSERT ON adapter_record"
         " FOR EACH STATEMENT EXECUTE FUNCTION line_changed()",
         // The records' own time ("2026-12-16T18:00:00Z", always UTC), so
         // that it can be indexed.
         "CREATE FUNCTION record_time(jsonb) RETURNS timestamptz LANGUAGE sql IMMUTABLE STRICT AS"
         " $$SELECT ($1->>'time')::timestamp AT TIME ZONE 'UTC'$$",
         "CREATE FUNCTION record_mac(jsonb) RETURNS text LANGUAGE sql IMMUTABLE STRICT AS"
         " $$SELECT coalesce($1->>'macWritten', $1->>'macUnused')$$",
         "CREATE INDEX adapter_record_time ON adapter_record (record_time(record))",
         "CREATE INDEX adapter_record_mac ON adapter_record (record_mac(record))",
         // For the dashboards of a plant as for the line's own page.
         "CREATE VIEW unit_record AS SELECT id, record_time(record) AS time, station,"
         " record->>'port' AS port, usb_serial, record->>'project' AS project,"
         " (record->>'projectVersion')::integer AS project_version, record->>'image' AS image,"
         " record->>'imageSha256' AS image_sha256, record->>'status' AS result,"
         " record->>'exitCode' = '0' AS passed, record_mac(record) AS mac,"
         " (record->>'seconds')::float8 AS seconds FROM adapter_record",
         "CREATE VIEW hourly_yield AS SELECT date_trunc('hour', time) AS hour, station,"
         " count(*) FILTER (WHERE passed) AS passed, count(*) FILTER (WHERE NOT passed) AS failed"
         " FROM unit_record GROUP BY 1, 2",
         "CREATE VIEW failures_by_text AS SELECT result, count(*) AS units, max(time) AS last_time"
         " FROM unit_record WHERE NOT passed GROUP BY 1",
         "CREATE VIEW station_live AS SELECT *, CASE WHEN stopped_at IS NOT NULL THEN 'stopped'"
         " WHEN heartbeat_at < now() - interval '" +
             std::to_string(kStaleHeartbeat.count()) +
             " seconds' THEN 'not responding' ELSE 'running' END AS state FROM station_state",
         "GRANT SELECT ON station_state, adapter_in_work, unit_record, hourly_yield,"
         " failures_by_text, station_live TO sw40913_viewer",
         "GRANT INSERT, UPDATE, DELETE ON station_state, adapter_in_work TO sw40913_station",
     }},
}};

// Serialises `db init` runs on one database.
constexpr char kLock[] = "SELECT pg_advisory_xact_lock(40913)";
constexpr char kVersion[] = "SELECT coalesce(max(version), 0) FROM schema_step";

std::string NewerProblem(long long version) {
  return "the database's schema is version " + std::to_string(version) + ", newer than the " +
         std::to_string(KnownSchemaVersion()) + " this program knows: use a newer program";
}

// Runs one step unless it is there; false with `problem` set on a
// failure, which leaves the database as it was.
bool RunStep(pg::Connection& connection, const Step& step, Migrated& migrated) {
  const auto failed = [&](std::string problem) {
    migrated.problem = std::move(problem);
    return false;
  };
  pg::Transaction work(connection);
  if (!work.Begun().Ok()) return failed(work.Begun().Problem());
  for (const char* sql :
       {kLock,
        "CREATE TABLE IF NOT EXISTS schema_step ("
        " version integer PRIMARY KEY, applied_at timestamptz NOT NULL DEFAULT now())"}) {
    const pg::Result result = work.Exec(sql);
    if (!result.Ok()) return failed(result.Problem());
  }
  const pg::Result version = work.Exec(kVersion);
  if (!version.Ok()) return failed(version.Problem());
  const std::optional<int> found = version.Integer<int>(0, 0);
  if (!found) return failed(pg::UnexpectedValue("the schema's version"));
  migrated.version = *found;
  if (*found > KnownSchemaVersion()) return failed(NewerProblem(*found));
  if (*found >= step.version) return true;
  for (const std::string& sql : step.statements) {
    const pg::Result result = work.Exec(sql);
    if (!result.Ok()) return failed(result.Problem());
  }
  const pg::Result recorded =
      work.Exec("INSERT INTO schema_step (version) VALUES ($1)", {std::to_string(step.version)});
  if (!recorded.Ok()) return failed(recorded.Problem());
  const pg::Result committed = work.Commit();
  if (!committed.Ok()) return failed(committed.Problem());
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
  const std::optional<int> found = version.Integer<int>(0, 0);
  if (!found) return pg::UnexpectedValue("the schema's version");
  if (*found > KnownSchemaVersion()) return NewerProblem(*found);
  if (*found < KnownSchemaVersion()) {
    return "the database's schema is version " + std::to_string(*found) + ": run db init";
  }
  return {};
}

}  // namespace cli
