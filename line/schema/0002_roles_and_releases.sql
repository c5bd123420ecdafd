-- The group roles, and the projects' versions, approvals and releases.

-- Group roles, none of which can log in, own a table or is a superuser:
-- a plant makes its people's login roles members. Roles belong to the
-- whole server, so they are made only where missing; the grants below
-- are this database's.
DO $$BEGIN
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'sw40913_viewer') THEN
    CREATE ROLE sw40913_viewer NOLOGIN; END IF;
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'sw40913_station') THEN
    CREATE ROLE sw40913_station NOLOGIN IN ROLE sw40913_viewer; END IF;
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'sw40913_engineer') THEN
    CREATE ROLE sw40913_engineer NOLOGIN IN ROLE sw40913_viewer; END IF;
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'sw40913_approver') THEN
    CREATE ROLE sw40913_approver NOLOGIN IN ROLE sw40913_viewer; END IF;
END$$;

-- Rows that are history: kept as they were added, whoever asks (grants
-- alone would not hold the tables' owner back). A change is a new row.
CREATE FUNCTION refuse_change() RETURNS trigger LANGUAGE plpgsql AS
$$BEGIN RAISE EXCEPTION 'the rows of % are never changed or deleted', TG_TABLE_NAME  USING ERRCODE = 'restrict_violation'; END$$;

CREATE TABLE project (
  name text PRIMARY KEY CHECK (name <> ''),
  created_at timestamptz NOT NULL DEFAULT now()
);

-- A version's number, digest, size, author and time are the database's,
-- whatever the client sends; the advisory lock numbers the versions of
-- one project one after the other. An image is at most the adapter's
-- 131072 bytes.
CREATE TABLE project_version (
  project text NOT NULL REFERENCES project (name),
  version integer NOT NULL,
  image bytea NOT NULL CHECK (length(image) BETWEEN 1 AND 131072),
  image_size integer NOT NULL,
  image_sha256 text NOT NULL,
  protection bigint NOT NULL CHECK (protection BETWEEN 0 AND 4294967295),
  mac_pool text NOT NULL REFERENCES mac_pool (name),
  note text NOT NULL DEFAULT '',
  added_by text NOT NULL,
  added_at timestamptz NOT NULL,
  PRIMARY KEY (project, version)
);

CREATE FUNCTION project_version_added() RETURNS trigger LANGUAGE plpgsql AS
$$BEGIN PERFORM pg_advisory_xact_lock(40913, hashtext(NEW.project)); NEW.version := (SELECT coalesce(max(version), 0) + 1 FROM project_version  WHERE project = NEW.project); NEW.image_size := length(NEW.image); NEW.image_sha256 := encode(sha256(NEW.image), 'hex'); NEW.added_by := session_user; NEW.added_at := now(); RETURN NEW; END$$;
CREATE TRIGGER project_version_added BEFORE INSERT ON project_version
  FOR EACH ROW EXECUTE FUNCTION project_version_added();

-- The second person: session_user is the login, which SET ROLE does not
-- change.
CREATE TABLE version_approval (
  project text NOT NULL,
  version integer NOT NULL,
  approved_by text NOT NULL,
  approved_at timestamptz NOT NULL,
  PRIMARY KEY (project, version),
  FOREIGN KEY (project, version) REFERENCES project_version
);

CREATE FUNCTION version_approved() RETURNS trigger LANGUAGE plpgsql AS
$$BEGIN NEW.approved_by := session_user; NEW.approved_at := now(); IF NEW.approved_by = (SELECT added_by FROM project_version  WHERE project = NEW.project AND version = NEW.version) THEN  RAISE EXCEPTION 'version % of % was added by %, who cannot approve it: another person must', NEW.version, NEW.project, NEW.approved_by  USING ERRCODE = 'check_violation'; END IF; RETURN NEW; END$$;
CREATE TRIGGER version_approved BEFORE INSERT ON version_approval
  FOR EACH ROW EXECUTE FUNCTION version_approved();

-- Only an approved version can be released; the project's current
-- version is its last release, announced to the stations.
CREATE TABLE release_event (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  project text NOT NULL,
  version integer NOT NULL,
  why text NOT NULL CHECK (btrim(why) <> ''),
  released_by text NOT NULL,
  released_at timestamptz NOT NULL,
  FOREIGN KEY (project, version) REFERENCES version_approval
);
CREATE INDEX release_event_project ON release_event (project, id);

CREATE FUNCTION current_version(project text) RETURNS integer LANGUAGE sql STABLE AS
$$SELECT version FROM release_event r WHERE r.project = $1 ORDER BY id DESC LIMIT 1$$;

CREATE FUNCTION version_released() RETURNS trigger LANGUAGE plpgsql AS
$$BEGIN NEW.released_by := session_user; NEW.released_at := now(); RETURN NEW; END$$;
CREATE TRIGGER version_released BEFORE INSERT ON release_event
  FOR EACH ROW EXECUTE FUNCTION version_released();

CREATE FUNCTION release_announced() RETURNS trigger LANGUAGE plpgsql AS
$$BEGIN PERFORM pg_notify('sw40913_release', NEW.project); RETURN NULL; END$$;
CREATE TRIGGER release_announced AFTER INSERT ON release_event
  FOR EACH ROW EXECUTE FUNCTION release_announced();

CREATE TRIGGER project_kept BEFORE UPDATE OR DELETE OR TRUNCATE ON project
  FOR EACH STATEMENT EXECUTE FUNCTION refuse_change();
CREATE TRIGGER project_version_kept BEFORE UPDATE OR DELETE OR TRUNCATE ON project_version
  FOR EACH STATEMENT EXECUTE FUNCTION refuse_change();
CREATE TRIGGER version_approval_kept BEFORE UPDATE OR DELETE OR TRUNCATE ON version_approval
  FOR EACH STATEMENT EXECUTE FUNCTION refuse_change();
CREATE TRIGGER release_event_kept BEFORE UPDATE OR DELETE OR TRUNCATE ON release_event
  FOR EACH STATEMENT EXECUTE FUNCTION refuse_change();

-- The least each needs.
GRANT SELECT ON schema_step, mac_pool, mac_given, adapter_record, project, project_version,
  version_approval, release_event TO sw40913_viewer;
GRANT UPDATE (next_mac) ON mac_pool TO sw40913_station;
GRANT INSERT, UPDATE (state, record_id) ON mac_given TO sw40913_station;
GRANT INSERT ON adapter_record TO sw40913_station;
GRANT INSERT ON project, project_version TO sw40913_engineer;
GRANT INSERT ON version_approval, release_event TO sw40913_approver;
