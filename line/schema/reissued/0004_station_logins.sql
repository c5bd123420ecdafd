-- Step 4 as this program runs it: as shipped, but for the station's
-- functions, which shipped made in pg_catalog (so only a superuser could
-- run it) and which step 8 makes in the line's schema. A database that
-- ran the shipped step is settled by step 8 alike.
-- A station's login does its part through its functions (step 8) and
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
