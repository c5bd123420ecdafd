#include "line/db_schema.h"

#include <array>
#include <optional>
#include <string>

#include "line/db_access.h"
#include "line/schema.h"
#include "link/arm_usb.h"

namespace line {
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

// What a station may run: as the database's owner, with a search path
// of its own (set by the step before), so that a caller's objects, its
// temporary tables included, never stand in for the line's.
std::string StationFunction(const std::string& head, const std::string& body) {
  return "CREATE FUNCTION " + head + " SECURITY DEFINER SET search_path FROM CURRENT AS $$" +
         body + "$$";
}

// A station's state as the page shows it, from its row.
std::string StationLiveState() {
  return "CASE WHEN stopped_at IS NOT NULL THEN 'stopped' WHEN heartbeat_at < now() - interval '" +
         std::to_string(kStaleHeartbeat.count()) +
         " seconds' THEN 'not responding' ELSE 'running' END AS state";
}

constexpr char kStationFunctions[] =
    "take_mac(text, text, text), keep_record(jsonb),"
    " report_station(text, text, integer, integer, integer, boolean, boolean, boolean),"
    " report_adapter(text, text, text, text, integer), report_adapter_gone(text, text)";

// Each step appends; a step that shipped is never changed.
const std::array<Step, 6> kSteps{{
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
         "CREATE VIEW station_live AS SELECT *, " + StationLiveState() + " FROM station_state",
         "GRANT SELECT ON station_state, adapter_in_work, unit_record, hourly_yield,"
         " failures_by_text, station_live TO sw40913_viewer",
         "GRANT INSERT, UPDATE, DELETE ON station_state, adapter_in_work TO sw40913_station",
     }},
    {4,
     {
         // A station's login does its part through the functions below
         // and nothing else: it can neither rewind a pool nor write in
         // another login's name.
         "REVOKE INSERT, UPDATE, DELETE ON mac_pool, mac_given, adapter_record, station_state,"
         " adapter_in_work FROM sw40913_station",
         KeptAsAdded("adapter_record"),
         // Whatever anyone runs, a pool never gives a MAC again and a
         // MAC's state only moves on: taken, then written or unused, then
         // verified; its record, once named, stays.
         "CREATE FUNCTION pool_moved_on() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN"
         " IF (NEW.name, NEW.first_mac, NEW.last_mac) IS DISTINCT FROM"
         "  (OLD.name, OLD.first_mac, OLD.last_mac) OR NEW.next_mac < OLD.next_mac THEN"
         "  RAISE EXCEPTION 'the pool % only moves on', OLD.name"
         "   USING ERRCODE = 'restrict_violation'; END IF;"
         " RETURN NEW; END$$",
         "CREATE TRIGGER pool_moved_on BEFORE UPDATE ON mac_pool"
         " FOR EACH ROW EXECUTE FUNCTION pool_moved_on()",
         "CREATE FUNCTION mac_state_rank(text) RETURNS integer LANGUAGE sql IMMUTABLE STRICT AS"
         " $$SELECT CASE $1 WHEN 'taken' THEN 0 WHEN 'verified' THEN 2 ELSE 1 END$$",
         "CREATE FUNCTION mac_moved_on() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN"
         " IF (NEW.mac, NEW.pool, NEW.station, NEW.port, NEW.taken_at) IS DISTINCT FROM"
         "  (OLD.mac, OLD.pool, OLD.station, OLD.port, OLD.taken_at)"
         "  OR (OLD.record_id IS NOT NULL AND NEW.record_id IS DISTINCT FROM OLD.record_id)"
         "  OR (NEW.state <> OLD.state AND mac_state_rank(NEW.state) <= mac_state_rank(OLD.state))"
         " THEN RAISE EXCEPTION 'the MAC % is %: its state only moves on', mac_text(OLD.mac),"
         "  OLD.state USING ERRCODE = 'restrict_violation'; END IF;"
         " RETURN NEW; END$$",
         "CREATE TRIGGER mac_moved_on BEFORE UPDATE ON mac_given"
         " FOR EACH ROW EXECUTE FUNCTION mac_moved_on()",
         // Who wrote a row is its login, which the writer cannot choose;
         // `station` stays the host name the station gives. Rows from
         // before this step have no login.
         "ALTER TABLE mac_given ADD COLUMN login text",
         "ALTER TABLE mac_given ALTER COLUMN login SET DEFAULT session_user",
         "ALTER TABLE adapter_record ADD COLUMN login text",
         "ALTER TABLE adapter_record ALTER COLUMN login SET DEFAULT session_user",
         // The live rows are the present, not history: each station writes
         // its own again, now under its login, as soon as it runs.
         "DELETE FROM station_state",
         "ALTER TABLE adapter_in_work DROP CONSTRAINT adapter_in_work_station_fkey,"
         " DROP CONSTRAINT adapter_in_work_pkey,"
         " ADD COLUMN login text NOT NULL DEFAULT session_user",
         "ALTER TABLE station_state DROP CONSTRAINT station_state_pkey,"
         " ADD COLUMN login text NOT NULL DEFAULT session_user, ADD PRIMARY KEY (login, station)",
         "ALTER TABLE adapter_in_work ADD PRIMARY KEY (login, station, port),"
         " ADD FOREIGN KEY (login, station) REFERENCES station_state ON DELETE CASCADE",
         // The search path of the functions below: the system's objects
         // first, then the line's (where db init puts them), temporary
         // tables last.
         "SELECT set_config('search_path', 'pg_catalog, ' || quote_ident(current_schema())"
         " || ', pg_temp', true)",
         // One statement: the pool's row is locked by the UPDATE, and the
         // MAC is recorded as taken before anyone can send it. The key of
         // mac_given refuses a MAC given twice, whatever the code does.
         StationFunction(
             "take_mac(pool_name text, host text, port text)"
             " RETURNS TABLE (mac bigint, remaining bigint) LANGUAGE sql",
             "WITH p AS (UPDATE mac_pool SET next_mac = next_mac + 1"
             " WHERE name = $1 AND next_mac <= last_mac"
             " RETURNING next_mac - 1 AS mac, last_mac - next_mac + 1 AS remaining)"
             " INSERT INTO mac_given (mac, pool, station, port) SELECT mac, $1, $2, $3 FROM p"
             " RETURNING mac, (SELECT remaining FROM p)"),
         // The record once (its id is its key), and what became of its MAC
         // when this login took it (or no login, before logins were kept).
         StationFunction(
             "keep_record(record jsonb) RETURNS void LANGUAGE sql",
             "WITH r AS (INSERT INTO adapter_record (id, record) VALUES (($1->>'id')::uuid, $1)"
             " ON CONFLICT (id) DO NOTHING RETURNING id, record)"
             " UPDATE mac_given g SET record_id = r.id, state = CASE"
             "  WHEN r.record->>'macRead' = r.record->>'macWritten' THEN 'verified'"
             "  WHEN r.record ? 'macWritten' THEN 'written' ELSE 'unused' END"
             " FROM r WHERE g.state = 'taken' AND coalesce(g.login, session_user) = session_user"
             " AND g.mac = mac_number(coalesce(r.record->>'macWritten', r.record->>'macUnused'))"),
         // A station's own row under its login: a plain update when the row
         // is known to be there (an insert would announce every
         // heartbeat), else written whole with no adapters in work; `first`
         // (this run's first write) sets the start time.
         StationFunction(
             "report_station(host text, project text, project_version integer, passed integer,"
             " failed integer, stopping boolean, known boolean, first boolean)"
             " RETURNS void LANGUAGE plpgsql",
             "BEGIN IF $7 THEN"
             " UPDATE station_state s SET heartbeat_at = now(), project = $2,"
             "  project_version = $3, passed = $4, failed = $5,"
             "  stopped_at = CASE WHEN $6 THEN now() END"
             "  WHERE s.login = session_user AND s.station = $1;"
             " ELSE"
             " INSERT INTO station_state AS s (station, started_at, heartbeat_at, project,"
             "  project_version, passed, failed, stopped_at) VALUES ($1, now(), now(), $2, $3, $4,"
             "  $5, CASE WHEN $6 THEN now() END) ON CONFLICT (login, station) DO UPDATE SET"
             "  started_at = CASE WHEN $8 THEN now() ELSE s.started_at END, heartbeat_at = now(),"
             "  project = $2, project_version = $3, passed = $4, failed = $5,"
             "  stopped_at = EXCLUDED.stopped_at;"
             " DELETE FROM adapter_in_work a WHERE a.login = session_user AND a.station = $1;"
             " END IF; END"),
         StationFunction(
             "report_adapter(host text, port text, usb_serial text, stage text, percent integer)"
             " RETURNS void LANGUAGE sql",
             "INSERT INTO adapter_in_work AS a (station, port, usb_serial, stage, percent)"
             " VALUES ($1, $2, $3, $4, $5) ON CONFLICT (login, station, port) DO UPDATE SET"
             " usb_serial = $3, stage = $4, percent = $5"),
         StationFunction("report_adapter_gone(host text, port text) RETURNS void LANGUAGE sql",
                         "DELETE FROM adapter_in_work a"
                         " WHERE a.login = session_user AND a.station = $1 AND a.port = $2"),
         // Every role may run a new function until told otherwise.
         std::string("REVOKE EXECUTE ON FUNCTION ") + kStationFunctions + " FROM PUBLIC",
         std::string("GRANT EXECUTE ON FUNCTION ") + kStationFunctions + " TO sw40913_station",
     }},
    {5,
     {
         // Years of records: a page of a search starts where the last one
         // ended (after a record, in this order), never by counting the
         // records before it. Building it on a database of years takes a
         // while; stations spool their records meanwhile.
         "CREATE INDEX adapter_record_newest ON adapter_record ((" +
             NewestFirstKey("record_time(record)") + ") DESC, id)",
         // So that the planner knows the new key at once, not only after
         // the server's next automatic analysis.
         "ANALYZE adapter_record",
     }},
    {6,
     {
         // Signatures, never keys: each person signs a version's manifest
         // with a key of their own, kept on their PC; the stations check
         // them against the keys they trust. The database cannot check an
         // Ed25519 signature: it keeps who stored each (its login) and
         // when, and the client checks before it stores.
         "CREATE TABLE manifest_signature ("
         " project text NOT NULL,"
         " version integer NOT NULL,"
         " role text NOT NULL CHECK (role IN ('author', 'approver')),"
         " key_name text NOT NULL,"
         " public_key text NOT NULL,"
         " signature text NOT NULL,"
         " signed_by text NOT NULL,"
         " signed_at timestamptz NOT NULL,"
         " PRIMARY KEY (project, version, role),"
         " FOREIGN KEY (project, version) REFERENCES project_version)",
         // The author's signature is the adder's, the approver's the
         // approver's: a login signs only in its own part.
         "CREATE FUNCTION manifest_signed() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN"
         " NEW.signed_by := session_user; NEW.signed_at := now();"
         " IF NEW.signed_by IS DISTINCT FROM (CASE NEW.role"
         "  WHEN 'author' THEN (SELECT added_by FROM project_version"
         "   WHERE project = NEW.project AND version = NEW.version)"
         "  ELSE (SELECT approved_by FROM version_approval"
         "   WHERE project = NEW.project AND version = NEW.version) END) THEN"
         "  RAISE EXCEPTION 'version % of % is signed as its % by whoever % it, not by %',"
         "  NEW.version, NEW.project, NEW.role,"
         "  CASE NEW.role WHEN 'author' THEN 'added' ELSE 'approved' END, NEW.signed_by"
         "  USING ERRCODE = 'check_violation'; END IF;"
         " RETURN NEW; END$$",
         "CREATE TRIGGER manifest_signed BEFORE INSERT ON manifest_signature"
         " FOR EACH ROW EXECUTE FUNCTION manifest_signed()",
         KeptAsAdded("manifest_signature"),
         // A release is a signed statement, kept as the bytes that were
         // signed: the project's release number (the next one, so it only
         // grows), the manifest's digest, the reason and the time (the
         // transaction's). Releases from before have none and are never
         // used.
         "ALTER TABLE release_event ADD COLUMN sequence bigint, ADD COLUMN statement text,"
         " ADD COLUMN key_name text, ADD COLUMN public_key text, ADD COLUMN signature text,"
         " ADD UNIQUE (project, sequence)",
         "CREATE FUNCTION release_stated() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN"
         " PERFORM pg_advisory_xact_lock(40913, hashtext('release ' || NEW.project));"
         " IF NEW.sequence IS DISTINCT FROM (SELECT coalesce(max(sequence), 0) + 1"
         "  FROM release_event WHERE project = NEW.project) THEN"
         "  RAISE EXCEPTION 'release % of % is not the next one: another was made meanwhile',"
         "  NEW.sequence, NEW.project USING ERRCODE = 'check_violation'; END IF;"
         " IF NEW.key_name IS NULL OR NEW.public_key IS NULL OR NEW.signature IS NULL"
         "  OR NEW.statement IS NULL"
         "  OR position(E'\\nproject=' || NEW.project || E'\\nversion=' || NEW.version || E'\\n'"
         "   IN NEW.statement) = 0"
         "  OR position(E'\\nsequence=' || NEW.sequence || E'\\n' IN NEW.statement) = 0"
         "  OR position(E'\\ntime=' || " +
             UtcText("now()") +
             " || E'\\n' IN NEW.statement) = 0 THEN"
             "  RAISE EXCEPTION 'a release of % needs its signed statement of this release, made"
             " now', NEW.project USING ERRCODE = 'check_violation'; END IF;"
             " RETURN NEW; END$$",
         "CREATE TRIGGER release_stated BEFORE INSERT ON release_event"
         " FOR EACH ROW EXECUTE FUNCTION release_stated()",
         // A release a station refused, while it keeps its version: on its
         // own row, for the line's page.
         "ALTER TABLE station_state ADD COLUMN release_refused text",
         // The view's columns as they were (its * was those of step 3),
         // the new one at the end.
         "CREATE OR REPLACE VIEW station_live AS SELECT station, started_at, heartbeat_at,"
         " stopped_at, project, project_version, passed, failed, " +
             StationLiveState() + ", release_refused FROM station_state",
         "SELECT set_config('search_path', 'pg_catalog, ' || quote_ident(current_schema())"
         " || ', pg_temp', true)",
         StationFunction("report_refused(host text, why text) RETURNS void LANGUAGE sql",
                         "UPDATE station_state s SET release_refused = $2"
                         " WHERE s.login = session_user AND s.station = $1"),
         "REVOKE EXECUTE ON FUNCTION report_refused(text, text) FROM PUBLIC",
         "GRANT EXECUTE ON FUNCTION report_refused(text, text) TO sw40913_station",
         "GRANT SELECT ON manifest_signature TO sw40913_viewer",
         "GRANT INSERT ON manifest_signature TO sw40913_engineer, sw40913_approver",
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

Migrated MigrateSchema(pg::Connection& connection, int upTo) {
  Migrated migrated;
  for (const Step& step : kSteps) {
    if (step.version > upTo || !RunStep(connection, step, migrated)) break;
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

}  // namespace line
