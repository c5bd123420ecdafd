-- Step 6 as this program runs it: as shipped, but for report_refused,
-- which shipped made in pg_catalog (so only a superuser could run it) and
-- which step 8 makes in the line's schema.
-- Signed versions and releases, and the releases a station refused.

-- Signatures, never keys: each person signs a version's manifest with a
-- key of their own, kept on their PC; the stations check them against
-- the keys they trust. The database cannot check an Ed25519 signature:
-- it keeps who stored each (its login) and when, and the client checks
-- before it stores.
CREATE TABLE manifest_signature (
  project text NOT NULL,
  version integer NOT NULL,
  role text NOT NULL CHECK (role IN ('author', 'approver')),
  key_name text NOT NULL,
  public_key text NOT NULL,
  signature text NOT NULL,
  signed_by text NOT NULL,
  signed_at timestamptz NOT NULL,
  PRIMARY KEY (project, version, role),
  FOREIGN KEY (project, version) REFERENCES project_version
);

-- The author's signature is the adder's, the approver's the approver's:
-- a login signs only in its own part.
CREATE FUNCTION manifest_signed() RETURNS trigger LANGUAGE plpgsql AS
$$BEGIN NEW.signed_by := session_user; NEW.signed_at := now(); IF NEW.signed_by IS DISTINCT FROM (CASE NEW.role  WHEN 'author' THEN (SELECT added_by FROM project_version   WHERE project = NEW.project AND version = NEW.version)  ELSE (SELECT approved_by FROM version_approval   WHERE project = NEW.project AND version = NEW.version) END) THEN  RAISE EXCEPTION 'version % of % is signed as its % by whoever % it, not by %',  NEW.version, NEW.project, NEW.role,  CASE NEW.role WHEN 'author' THEN 'added' ELSE 'approved' END, NEW.signed_by  USING ERRCODE = 'check_violation'; END IF; RETURN NEW; END$$;
CREATE TRIGGER manifest_signed BEFORE INSERT ON manifest_signature
  FOR EACH ROW EXECUTE FUNCTION manifest_signed();
CREATE TRIGGER manifest_signature_kept BEFORE UPDATE OR DELETE OR TRUNCATE ON manifest_signature
  FOR EACH STATEMENT EXECUTE FUNCTION refuse_change();

-- A release is a signed statement, kept as the bytes that were signed:
-- the project's release number (the next one, so it only grows), the
-- manifest's digest, the reason and the time (the transaction's, in the
-- records' form "2026-12-16T18:00:00Z"). Releases from before have none
-- and are never used.
ALTER TABLE release_event ADD COLUMN sequence bigint, ADD COLUMN statement text,
  ADD COLUMN key_name text, ADD COLUMN public_key text, ADD COLUMN signature text,
  ADD UNIQUE (project, sequence);
CREATE FUNCTION release_stated() RETURNS trigger LANGUAGE plpgsql AS
$$BEGIN PERFORM pg_advisory_xact_lock(40913, hashtext('release ' || NEW.project)); IF NEW.sequence IS DISTINCT FROM (SELECT coalesce(max(sequence), 0) + 1  FROM release_event WHERE project = NEW.project) THEN  RAISE EXCEPTION 'release % of % is not the next one: another was made meanwhile',  NEW.sequence, NEW.project USING ERRCODE = 'check_violation'; END IF; IF NEW.key_name IS NULL OR NEW.public_key IS NULL OR NEW.signature IS NULL  OR NEW.statement IS NULL  OR position(E'\nproject=' || NEW.project || E'\nversion=' || NEW.version || E'\n'   IN NEW.statement) = 0  OR position(E'\nsequence=' || NEW.sequence || E'\n' IN NEW.statement) = 0  OR position(E'\ntime=' || to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"') || E'\n' IN NEW.statement) = 0 THEN  RAISE EXCEPTION 'a release of % needs its signed statement of this release, made now', NEW.project USING ERRCODE = 'check_violation'; END IF; RETURN NEW; END$$;
CREATE TRIGGER release_stated BEFORE INSERT ON release_event
  FOR EACH ROW EXECUTE FUNCTION release_stated();

-- A release a station refused, while it keeps its version: on its own
-- row, for the line's page.
ALTER TABLE station_state ADD COLUMN release_refused text;
-- The view's columns as they were (its * was those of step 3), the new
-- one at the end.
CREATE OR REPLACE VIEW station_live AS
  SELECT station, started_at, heartbeat_at, stopped_at, project, project_version, passed, failed,
    CASE WHEN stopped_at IS NOT NULL THEN 'stopped'
      WHEN heartbeat_at < now() - interval '15 seconds' THEN 'not responding'
      ELSE 'running' END AS state,
    release_refused
  FROM station_state;

GRANT SELECT ON manifest_signature TO sw40913_viewer;
GRANT INSERT ON manifest_signature TO sw40913_engineer, sw40913_approver;
