-- Several approvers of a version and of a release, one signature per
-- key; the line's name, which release statements carry; and renewals,
-- a timestamp key's word that a release is still the project's newest.

-- The timestamp keys' people (or the timer that renews): they renew and
-- read, nothing else. Made where missing, as step 2 makes the others.
DO $$BEGIN
  IF NOT EXISTS (SELECT FROM pg_catalog.pg_roles WHERE rolname = 'sw40913_timestamp') THEN
    CREATE ROLE sw40913_timestamp NOLOGIN IN ROLE sw40913_viewer; END IF;
END$$;

-- Run by a superuser (db init --as-superuser), what this step makes is
-- the database's owner's, as step 8 made the rest.
DO $$DECLARE
  owner name := (SELECT pg_catalog.pg_get_userbyid(datdba) FROM pg_catalog.pg_database
    WHERE datname = current_database());
BEGIN
  IF owner <> current_user AND NOT (SELECT rolsuper FROM pg_catalog.pg_roles WHERE rolname = owner) THEN
    EXECUTE format('SET LOCAL ROLE %I', owner);
  END IF;
END$$;

-- The line's name, one row: a statement of one line is refused by the
-- stations of another. The database's name until db init --line names it.
CREATE TABLE line_name (
  one boolean PRIMARY KEY DEFAULT true CHECK (one),
  name text NOT NULL CHECK (name <> '' AND length(name) <= 200 AND name !~ '[[:cntrl:]]')
);
INSERT INTO line_name (name) VALUES (current_database());

-- Any number of approvers of a version, each once, never its adder
-- (version_approved). A release needs one of them at least.
ALTER TABLE release_event DROP CONSTRAINT release_event_project_version_fkey,
  ADD FOREIGN KEY (project, version) REFERENCES project_version;
ALTER TABLE version_approval DROP CONSTRAINT version_approval_pkey,
  ADD PRIMARY KEY (project, version, approved_by);
CREATE OR REPLACE FUNCTION version_released() RETURNS trigger LANGUAGE plpgsql AS
$$BEGIN NEW.released_by := session_user; NEW.released_at := now(); IF NOT EXISTS (SELECT FROM version_approval  WHERE project = NEW.project AND version = NEW.version) THEN  RAISE EXCEPTION 'version % of % is not approved: an approver approves it first', NEW.version, NEW.project  USING ERRCODE = 'foreign_key_violation'; END IF; RETURN NEW; END$$;

-- One signature of a manifest per key: an author's by the version's
-- adder, an approver's by one of its approvers.
ALTER TABLE manifest_signature DROP CONSTRAINT manifest_signature_pkey,
  ADD PRIMARY KEY (project, version, public_key);
CREATE OR REPLACE FUNCTION manifest_signed() RETURNS trigger LANGUAGE plpgsql AS
$$BEGIN NEW.signed_by := session_user; NEW.signed_at := now(); IF NOT (CASE NEW.role  WHEN 'author' THEN NEW.signed_by = (SELECT added_by FROM project_version   WHERE project = NEW.project AND version = NEW.version)  ELSE EXISTS (SELECT FROM version_approval WHERE project = NEW.project   AND version = NEW.version AND approved_by = NEW.signed_by) END) THEN  RAISE EXCEPTION 'version % of % is signed as its % by whoever % it, not by %',  NEW.version, NEW.project, NEW.role,  CASE NEW.role WHEN 'author' THEN 'added' ELSE 'approved' END, NEW.signed_by  USING ERRCODE = 'check_violation'; END IF; RETURN NEW; END$$;

-- More approvers' signatures of a release's statement: one per key and
-- per login, never the release's own signer's again. Each is announced
-- as a release is, so that stations load the release again.
CREATE TABLE release_signature (
  project text NOT NULL,
  sequence bigint NOT NULL,
  key_name text NOT NULL,
  public_key text NOT NULL,
  signature text NOT NULL,
  signed_by text NOT NULL,
  signed_at timestamptz NOT NULL,
  PRIMARY KEY (project, sequence, public_key),
  UNIQUE (project, sequence, signed_by),
  FOREIGN KEY (project, sequence) REFERENCES release_event (project, sequence)
);
CREATE FUNCTION release_signed() RETURNS trigger LANGUAGE plpgsql AS
$$BEGIN NEW.signed_by := session_user; NEW.signed_at := now(); IF EXISTS (SELECT FROM release_event  WHERE project = NEW.project AND sequence = NEW.sequence  AND (released_by = NEW.signed_by OR public_key = NEW.public_key)) THEN  RAISE EXCEPTION 'release % of % is signed by % or with this key already, as its release', NEW.sequence, NEW.project, NEW.signed_by  USING ERRCODE = 'unique_violation'; END IF; RETURN NEW; END$$;
CREATE TRIGGER release_signed BEFORE INSERT ON release_signature
  FOR EACH ROW EXECUTE FUNCTION release_signed();
CREATE TRIGGER release_signature_announced AFTER INSERT ON release_signature
  FOR EACH ROW EXECUTE FUNCTION release_announced();

-- A renewal of a project's release: the project's next number, its
-- statement of this line and project, with that number and issued at the
-- transaction's time (in the records' form); announced as a release is.
CREATE TABLE release_renewal (
  project text NOT NULL REFERENCES project (name),
  sequence bigint NOT NULL,
  statement text NOT NULL,
  key_name text NOT NULL,
  public_key text NOT NULL,
  signature text NOT NULL,
  renewed_by text NOT NULL,
  renewed_at timestamptz NOT NULL,
  PRIMARY KEY (project, sequence)
);
CREATE FUNCTION renewal_stated() RETURNS trigger LANGUAGE plpgsql AS
$$BEGIN PERFORM pg_advisory_xact_lock(40913, hashtext('renewal ' || NEW.project)); NEW.renewed_by := session_user; NEW.renewed_at := now(); IF NEW.sequence IS DISTINCT FROM (SELECT coalesce(max(sequence), 0) + 1  FROM release_renewal WHERE project = NEW.project) THEN  RAISE EXCEPTION 'renewal % of % is not the next one: another was made meanwhile',  NEW.sequence, NEW.project USING ERRCODE = 'check_violation'; END IF; IF position(E'\nline=' || (SELECT name FROM line_name) || E'\nproject=' || NEW.project || E'\n'   IN NEW.statement) = 0  OR position(E'\nsequence=' || NEW.sequence || E'\n' IN NEW.statement) = 0  OR position(E'\nissued=' || to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"') || E'\n' IN NEW.statement) = 0 THEN  RAISE EXCEPTION 'a renewal of % needs its signed statement of this line, this renewal, issued now', NEW.project USING ERRCODE = 'check_violation'; END IF; RETURN NEW; END$$;
CREATE TRIGGER renewal_stated BEFORE INSERT ON release_renewal
  FOR EACH ROW EXECUTE FUNCTION renewal_stated();
CREATE TRIGGER release_renewal_announced AFTER INSERT ON release_renewal
  FOR EACH ROW EXECUTE FUNCTION release_announced();

CREATE TRIGGER release_signature_kept BEFORE UPDATE OR DELETE OR TRUNCATE ON release_signature
  FOR EACH STATEMENT EXECUTE FUNCTION refuse_change();
CREATE TRIGGER release_renewal_kept BEFORE UPDATE OR DELETE OR TRUNCATE ON release_renewal
  FOR EACH STATEMENT EXECUTE FUNCTION refuse_change();

-- The path pinned on the functions made or made again here (a
-- replacement drops the setting step 8 gave).
DO $$DECLARE f regprocedure; BEGIN
  FOR f IN SELECT p.oid::regprocedure FROM pg_catalog.pg_proc p
      WHERE p.pronamespace = current_schema()::regnamespace AND p.proname IN ('version_released',
        'manifest_signed', 'release_signed', 'renewal_stated') LOOP
    EXECUTE format('ALTER FUNCTION %s SET search_path = pg_catalog, %I, pg_temp', f, current_schema());
  END LOOP;
END$$;

GRANT SELECT ON line_name, release_signature, release_renewal TO sw40913_viewer;
GRANT INSERT ON release_signature TO sw40913_approver;
GRANT INSERT ON release_renewal TO sw40913_timestamp;
