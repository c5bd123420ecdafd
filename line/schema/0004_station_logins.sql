-- A station's login does its part through the functions below and
-- nothing else: it can neither rewind a pool nor write in another
-- login's name.

REVOKE INSERT, UPDATE, DELETE ON mac_pool, mac_given, adapter_record, station_state,
  adapter_in_work FROM sw40913_station;
CREATE TRIGGER adapter_record_kept BEFORE UPDATE OR DELETE OR TRUNCATE ON adapter_record
  FOR EACH STATEMENT EXECUTE FUNCTION refuse_change();

-- Whatever anyone runs, a pool never gives a MAC again and a MAC's state
-- only moves on: taken, then written or unused, then verified; its
-- record, once named, stays.
CREATE FUNCTION pool_moved_on() RETURNS trigger LANGUAGE plpgsql AS
$$BEGIN IF (NEW.name, NEW.first_mac, NEW.last_mac) IS DISTINCT FROM  (OLD.name, OLD.first_mac, OLD.last_mac) OR NEW.next_mac < OLD.next_mac THEN  RAISE EXCEPTION 'the pool % only moves on', OLD.name   USING ERRCODE = 'restrict_violation'; END IF; RETURN NEW; END$$;
CREATE TRIGGER pool_moved_on BEFORE UPDATE ON mac_pool
  FOR EACH ROW EXECUTE FUNCTION pool_moved_on();
CREATE FUNCTION mac_state_rank(text) RETURNS integer LANGUAGE sql IMMUTABLE STRICT AS
$$SELECT CASE $1 WHEN 'taken' THEN 0 WHEN 'verified' THEN 2 ELSE 1 END$$;
CREATE FUNCTION mac_moved_on() RETURNS trigger LANGUAGE plpgsql AS
$$BEGIN IF (NEW.mac, NEW.pool, NEW.station, NEW.port, NEW.taken_at) IS DISTINCT FROM  (OLD.mac, OLD.pool, OLD.station, OLD.port, OLD.taken_at)  OR (OLD.record_id IS NOT NULL AND NEW.record_id IS DISTINCT FROM OLD.record_id)  OR (NEW.state <> OLD.state AND mac_state_rank(NEW.state) <= mac_state_rank(OLD.state)) THEN RAISE EXCEPTION 'the MAC % is %: its state only moves on', mac_text(OLD.mac),  OLD.state USING ERRCODE = 'restrict_violation'; END IF; RETURN NEW; END$$;
CREATE TRIGGER mac_moved_on BEFORE UPDATE ON mac_given
  FOR EACH ROW EXECUTE FUNCTION mac_moved_on();

-- Who wrote a row is its login, which the writer cannot choose;
-- `station` stays the host name the station gives. Rows from before this
-- step have no login.
ALTER TABLE mac_given ADD COLUMN login text;
ALTER TABLE mac_given ALTER COLUMN login SET DEFAULT session_user;
ALTER TABLE adapter_record ADD COLUMN login text;
ALTER TABLE adapter_record ALTER COLUMN login SET DEFAULT session_user;

-- The live rows are the present, not history: each station writes its
-- own again, now under its login, as soon as it runs.
DELETE FROM station_state;
ALTER TABLE adapter_in_work DROP CONSTRAINT adapter_in_work_station_fkey,
  DROP CONSTRAINT adapter_in_work_pkey,
  ADD COLUMN login text NOT NULL DEFAULT session_user;
ALTER TABLE station_state DROP CONSTRAINT station_state_pkey,
  ADD COLUMN login text NOT NULL DEFAULT session_user, ADD PRIMARY KEY (login, station);
ALTER TABLE adapter_in_work ADD PRIMARY KEY (login, station, port),
  ADD FOREIGN KEY (login, station) REFERENCES station_state ON DELETE CASCADE;

-- The search path of the functions below, for the rest of this
-- transaction: the system's objects first, then the line's (where db
-- init puts them), temporary tables last. Each function runs as the
-- database's owner with this path (SET search_path FROM CURRENT), so
-- that a caller's objects, its temporary tables included, never stand in
-- for the line's.
SELECT set_config('search_path', 'pg_catalog, ' || quote_ident(current_schema()) || ', pg_temp', true);

-- One statement: the pool's row is locked by the UPDATE, and the MAC is
-- recorded as taken before anyone can send it. The key of mac_given
-- refuses a MAC given twice, whatever the code does.
CREATE FUNCTION take_mac(pool_name text, host text, port text)
  RETURNS TABLE (mac bigint, remaining bigint) LANGUAGE sql
  SECURITY DEFINER SET search_path FROM CURRENT AS
$$WITH p AS (UPDATE mac_pool SET next_mac = next_mac + 1 WHERE name = $1 AND next_mac <= last_mac RETURNING next_mac - 1 AS mac, last_mac - next_mac + 1 AS remaining) INSERT INTO mac_given (mac, pool, station, port) SELECT mac, $1, $2, $3 FROM p RETURNING mac, (SELECT remaining FROM p)$$;

-- The record once (its id is its key), and what became of its MAC when
-- this login took it (or no login, before logins were kept).
CREATE FUNCTION keep_record(record jsonb) RETURNS void LANGUAGE sql
  SECURITY DEFINER SET search_path FROM CURRENT AS
$$WITH r AS (INSERT INTO adapter_record (id, record) VALUES (($1->>'id')::uuid, $1) ON CONFLICT (id) DO NOTHING RETURNING id, record) UPDATE mac_given g SET record_id = r.id, state = CASE  WHEN r.record->>'macRead' = r.record->>'macWritten' THEN 'verified'  WHEN r.record ? 'macWritten' THEN 'written' ELSE 'unused' END FROM r WHERE g.state = 'taken' AND coalesce(g.login, session_user) = session_user AND g.mac = mac_number(coalesce(r.record->>'macWritten', r.record->>'macUnused'))$$;

-- A station's own row under its login: a plain update when the row is
-- known to be there (an insert would announce every heartbeat), else
-- written whole with no adapters in work; `first` (this run's first
-- write) sets the start time.
CREATE FUNCTION report_station(host text, project text, project_version integer, passed integer,
    failed integer, stopping boolean, known boolean, first boolean)
  RETURNS void LANGUAGE plpgsql
  SECURITY DEFINER SET search_path FROM CURRENT AS
$$BEGIN IF $7 THEN UPDATE station_state s SET heartbeat_at = now(), project = $2,  project_version = $3, passed = $4, failed = $5,  stopped_at = CASE WHEN $6 THEN now() END  WHERE s.login = session_user AND s.station = $1; ELSE INSERT INTO station_state AS s (station, started_at, heartbeat_at, project,  project_version, passed, failed, stopped_at) VALUES ($1, now(), now(), $2, $3, $4,  $5, CASE WHEN $6 THEN now() END) ON CONFLICT (login, station) DO UPDATE SET  started_at = CASE WHEN $8 THEN now() ELSE s.started_at END, heartbeat_at = now(),  project = $2, project_version = $3, passed = $4, failed = $5,  stopped_at = EXCLUDED.stopped_at; DELETE FROM adapter_in_work a WHERE a.login = session_user AND a.station = $1; END IF; END$$;

CREATE FUNCTION report_adapter(host text, port text, usb_serial text, stage text, percent integer)
  RETURNS void LANGUAGE sql
  SECURITY DEFINER SET search_path FROM CURRENT AS
$$INSERT INTO adapter_in_work AS a (station, port, usb_serial, stage, percent) VALUES ($1, $2, $3, $4, $5) ON CONFLICT (login, station, port) DO UPDATE SET usb_serial = $3, stage = $4, percent = $5$$;

CREATE FUNCTION report_adapter_gone(host text, port text) RETURNS void LANGUAGE sql
  SECURITY DEFINER SET search_path FROM CURRENT AS
$$DELETE FROM adapter_in_work a WHERE a.login = session_user AND a.station = $1 AND a.port = $2$$;

-- Every role may run a new function until told otherwise.
REVOKE EXECUTE ON FUNCTION take_mac(text, text, text), keep_record(jsonb),
  report_station(text, text, integer, integer, integer, boolean, boolean, boolean),
  report_adapter(text, text, text, text, integer), report_adapter_gone(text, text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION take_mac(text, text, text), keep_record(jsonb),
  report_station(text, text, integer, integer, integer, boolean, boolean, boolean),
  report_adapter(text, text, text, text, integer), report_adapter_gone(text, text)
  TO sw40913_station;
