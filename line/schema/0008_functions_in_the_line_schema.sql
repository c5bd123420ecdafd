-- The line's functions in the line's schema (where db init runs, as its
-- tables), owned by whoever runs db init, each that reads or writes a
-- table with its search path pinned: the system's objects first, then the
-- line's, temporary tables last, so that no caller's object stands in
-- for the line's. No login but the owners creates in the line's schema
-- or makes temporary tables. And a station login's part, bounded.

-- Step 4 and 6 as an older program shipped them made the station's
-- functions in pg_catalog, owned by the superuser who ran them; only a
-- superuser drops them.
DO $$BEGIN
  IF to_regprocedure('pg_catalog.take_mac(text, text, text)') IS NOT NULL
      AND NOT (SELECT rolsuper FROM pg_catalog.pg_roles WHERE rolname = current_user) THEN
    RAISE EXCEPTION 'the station''s functions of an older program are in pg_catalog, the superuser''s: run db init as a superuser once (--as-superuser), which moves them into the line''s schema'
      USING ERRCODE = 'insufficient_privilege';
  END IF;
END$$;
DROP FUNCTION IF EXISTS pg_catalog.take_mac(text, text, text), pg_catalog.keep_record(jsonb),
  pg_catalog.report_station(text, text, integer, integer, integer, boolean, boolean, boolean),
  pg_catalog.report_adapter(text, text, text, text, integer),
  pg_catalog.report_adapter_gone(text, text), pg_catalog.report_refused(text, text);

-- What a station hands in, bounded: names and ports are refused beyond
-- 200 characters; the texts it shows (a stage, why it refused a release)
-- are cut there by the functions below. Rows from before are kept as
-- they are.
ALTER TABLE mac_given ADD CHECK (length(station) <= 200 AND length(port) <= 200) NOT VALID;
ALTER TABLE adapter_record ADD CHECK (octet_length(record::text) <= 65536) NOT VALID;
ALTER TABLE station_state ADD CHECK (length(station) <= 200 AND length(project) <= 200
  AND length(release_refused) <= 500) NOT VALID;
ALTER TABLE adapter_in_work ADD CHECK (length(station) <= 200 AND length(port) <= 200
  AND length(usb_serial) <= 200 AND length(stage) <= 200) NOT VALID;
-- The MACs a login holds taken, counted at each take.
CREATE INDEX mac_given_taken ON mac_given (login) WHERE state = 'taken';

-- A login holds at most 64 MACs taken and not yet written or unused,
-- more than a station has adapters in work: no statement burns a pool.
-- The lock counts one login's takes one after the other. The bounds
-- below hold every login but the line's owner (the functions' owner, so
-- current_user here), who could move a pool on anyway.
CREATE FUNCTION take_mac(pool_name text, host text, port text)
  RETURNS TABLE (mac bigint, remaining bigint) LANGUAGE plpgsql SECURITY DEFINER AS
$$#variable_conflict use_column
BEGIN
  PERFORM pg_advisory_xact_lock(40913, hashtext('login ' || session_user));
  IF session_user <> current_user AND (SELECT count(*) FROM mac_given g
      WHERE g.login = session_user AND g.state = 'taken') >= 64 THEN
    RAISE EXCEPTION 'the login % holds 64 MACs taken and not yet written or unused: it takes more as its records come in', session_user
      USING ERRCODE = 'configuration_limit_exceeded';
  END IF;
  RETURN QUERY WITH p AS (UPDATE mac_pool SET next_mac = next_mac + 1
      WHERE name = pool_name AND next_mac <= last_mac
      RETURNING next_mac - 1 AS mac, last_mac - next_mac + 1 AS remaining)
    INSERT INTO mac_given (mac, pool, station, port) SELECT p.mac, pool_name, host, take_mac.port FROM p
    RETURNING mac_given.mac, (SELECT p.remaining FROM p);
END$$;

-- The record once (its id is its key), and what became of its MAC when
-- this login took it (or no login, before logins were kept).
CREATE FUNCTION keep_record(record jsonb) RETURNS void LANGUAGE sql SECURITY DEFINER AS
$$WITH r AS (INSERT INTO adapter_record (id, record) VALUES (($1->>'id')::uuid, $1) ON CONFLICT (id) DO NOTHING RETURNING id, record) UPDATE mac_given g SET record_id = r.id, state = CASE  WHEN r.record->>'macRead' = r.record->>'macWritten' THEN 'verified'  WHEN r.record ? 'macWritten' THEN 'written' ELSE 'unused' END FROM r WHERE g.state = 'taken' AND coalesce(g.login, session_user) = session_user AND g.mac = mac_number(coalesce(r.record->>'macWritten', r.record->>'macUnused'))$$;

-- A station's own row under its login: a plain update when the row is
-- known to be there (an insert would announce every heartbeat), else
-- written whole with no adapters in work; `first` (this run's first
-- write) sets the start time. A login has at most 8 stations' rows.
CREATE FUNCTION report_station(host text, project text, project_version integer, passed integer,
    failed integer, stopping boolean, known boolean, first boolean)
  RETURNS void LANGUAGE plpgsql SECURITY DEFINER AS
$$#variable_conflict use_column
BEGIN
  IF $7 THEN
    UPDATE station_state s SET heartbeat_at = now(), project = $2, project_version = $3,
      passed = $4, failed = $5, stopped_at = CASE WHEN $6 THEN now() END
      WHERE s.login = session_user AND s.station = $1;
    RETURN;
  END IF;
  PERFORM pg_advisory_xact_lock(40913, hashtext('login ' || session_user));
  IF session_user <> current_user
      AND NOT EXISTS (SELECT FROM station_state s WHERE s.login = session_user AND s.station = $1)
      AND (SELECT count(*) FROM station_state s WHERE s.login = session_user) >= 8 THEN
    RAISE EXCEPTION 'the login % has the rows of 8 stations already: one login per station PC, or the owner deletes a station''s row that is gone', session_user
      USING ERRCODE = 'configuration_limit_exceeded';
  END IF;
  INSERT INTO station_state AS s (station, started_at, heartbeat_at, project, project_version,
      passed, failed, stopped_at)
    VALUES ($1, now(), now(), $2, $3, $4, $5, CASE WHEN $6 THEN now() END)
    ON CONFLICT (login, station) DO UPDATE SET
      started_at = CASE WHEN $8 THEN now() ELSE s.started_at END, heartbeat_at = now(),
      project = $2, project_version = $3, passed = $4, failed = $5,
      stopped_at = EXCLUDED.stopped_at;
  DELETE FROM adapter_in_work a WHERE a.login = session_user AND a.station = $1;
END$$;

-- An adapter in work on one of the login's stations, at most 64 a
-- station; its stage cut to the column's 200 characters.
CREATE FUNCTION report_adapter(host text, port text, usb_serial text, stage text, percent integer)
  RETURNS void LANGUAGE plpgsql SECURITY DEFINER AS
$$#variable_conflict use_column
BEGIN
  PERFORM pg_advisory_xact_lock(40913, hashtext('login ' || session_user));
  IF session_user <> current_user AND NOT EXISTS (SELECT FROM adapter_in_work a
        WHERE a.login = session_user AND a.station = $1 AND a.port = $2)
      AND (SELECT count(*) FROM adapter_in_work a
        WHERE a.login = session_user AND a.station = $1) >= 64 THEN
    RAISE EXCEPTION 'the station % of the login % has 64 adapters in work already', $1, session_user
      USING ERRCODE = 'configuration_limit_exceeded';
  END IF;
  INSERT INTO adapter_in_work AS a (station, port, usb_serial, stage, percent)
    VALUES ($1, $2, $3, left($4, 200), $5)
    ON CONFLICT (login, station, port) DO UPDATE SET usb_serial = $3, stage = left($4, 200),
      percent = $5;
END$$;

CREATE FUNCTION report_adapter_gone(host text, port text) RETURNS void LANGUAGE sql
  SECURITY DEFINER AS
$$DELETE FROM adapter_in_work a WHERE a.login = session_user AND a.station = $1 AND a.port = $2$$;

-- Why the station refused a release, cut to the column's 500 characters.
CREATE FUNCTION report_refused(host text, why text) RETURNS void LANGUAGE sql
  SECURITY DEFINER AS
$$UPDATE station_state s SET release_refused = left($2, 500) WHERE s.login = session_user AND s.station = $1$$;

-- Every role may run a new function until told otherwise.
REVOKE EXECUTE ON FUNCTION take_mac(text, text, text), keep_record(jsonb),
  report_station(text, text, integer, integer, integer, boolean, boolean, boolean),
  report_adapter(text, text, text, text, integer), report_adapter_gone(text, text),
  report_refused(text, text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION take_mac(text, text, text), keep_record(jsonb),
  report_station(text, text, integer, integer, integer, boolean, boolean, boolean),
  report_adapter(text, text, text, text, integer), report_adapter_gone(text, text),
  report_refused(text, text) TO sw40913_station;

-- The path pinned on each function that names a table, the triggers'
-- included (they run as whoever writes the row, with the caller's path
-- otherwise). The pure ones of steps 1, 3, 4 and 7 (mac_number, mac_text,
-- mac_state_rank, record_time, record_mac, utc_text) name none, and a
-- pinned path would stop the planner from inlining them.
DO $$DECLARE f regprocedure; BEGIN
  FOR f IN SELECT p.oid::regprocedure FROM pg_catalog.pg_proc p
      WHERE p.pronamespace = current_schema()::regnamespace AND p.proname IN ('take_mac',
        'keep_record', 'report_station', 'report_adapter', 'report_adapter_gone',
        'report_refused', 'refuse_change', 'project_version_added', 'version_approved',
        'current_version', 'version_released', 'release_announced', 'line_changed',
        'pool_moved_on', 'mac_moved_on', 'manifest_signed', 'release_stated') LOOP
    EXECUTE format('ALTER FUNCTION %s SET search_path = pg_catalog, %I, pg_temp', f, current_schema());
  END LOOP;
END$$;

-- Nobody else creates an object where the line's are, nor a temporary
-- table that a caller's unpinned query could take for one of the line's.
DO $$BEGIN
  EXECUTE format('REVOKE CREATE ON SCHEMA %I FROM PUBLIC', current_schema());
  EXECUTE format('REVOKE TEMPORARY ON DATABASE %I FROM PUBLIC', current_database());
END$$;

-- Run by a superuser (an older program's database, moved once, or db
-- init --as-superuser): the line is handed to the database's owner, so
-- that the functions a station runs as their owner are no superuser's.
DO $$DECLARE
  owner name := (SELECT pg_catalog.pg_get_userbyid(datdba) FROM pg_catalog.pg_database
    WHERE datname = current_database());
  o record;
BEGIN
  IF owner = current_user OR (SELECT rolsuper FROM pg_catalog.pg_roles WHERE rolname = owner) THEN
    RETURN;
  END IF;
  FOR o IN SELECT CASE c.relkind WHEN 'v' THEN 'VIEW' ELSE 'TABLE' END AS kind, c.oid::regclass::text AS name
      FROM pg_catalog.pg_class c WHERE c.relnamespace = current_schema()::regnamespace
        AND c.relkind IN ('r', 'v') AND c.relowner = current_user::regrole
    UNION ALL SELECT 'FUNCTION', p.oid::regprocedure::text FROM pg_catalog.pg_proc p
      WHERE p.pronamespace = current_schema()::regnamespace AND p.proowner = current_user::regrole LOOP
    EXECUTE format('ALTER %s %s OWNER TO %I', o.kind, o.name, owner);
  END LOOP;
END$$;
