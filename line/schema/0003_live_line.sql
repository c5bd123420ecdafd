-- The line as it is now: each station's own row, kept current by it, and
-- the adapters it has in work; the views the line's page and a plant's
-- dashboards read.

CREATE TABLE station_state (
  station text PRIMARY KEY,
  started_at timestamptz NOT NULL,
  heartbeat_at timestamptz NOT NULL,
  stopped_at timestamptz,
  project text,
  project_version integer,
  passed integer NOT NULL DEFAULT 0,
  failed integer NOT NULL DEFAULT 0
);

CREATE TABLE adapter_in_work (
  station text NOT NULL REFERENCES station_state ON DELETE CASCADE,
  port text NOT NULL,
  usb_serial text,
  stage text NOT NULL,
  percent integer CHECK (percent BETWEEN 0 AND 100),
  since timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (station, port)
);

-- One notification per transaction that changed what the line shows
-- (equal payloads fold into one); a heartbeat alone is none.
CREATE FUNCTION line_changed() RETURNS trigger LANGUAGE plpgsql AS
$$BEGIN PERFORM pg_notify('sw40913_line', ''); RETURN NULL; END$$;
CREATE TRIGGER line_changed AFTER INSERT OR UPDATE OR DELETE ON adapter_in_work
  FOR EACH STATEMENT EXECUTE FUNCTION line_changed();
CREATE TRIGGER line_changed AFTER INSERT OR DELETE ON station_state
  FOR EACH STATEMENT EXECUTE FUNCTION line_changed();
CREATE TRIGGER line_changed_row AFTER UPDATE ON station_state FOR EACH ROW
  WHEN ((OLD.started_at, OLD.stopped_at, OLD.project, OLD.project_version, OLD.passed, OLD.failed)
    IS DISTINCT FROM
    (NEW.started_at, NEW.stopped_at, NEW.project, NEW.project_version, NEW.passed, NEW.failed))
  EXECUTE FUNCTION line_changed();
CREATE TRIGGER line_changed AFTER INSERT ON adapter_record
  FOR EACH STATEMENT EXECUTE FUNCTION line_changed();

-- The records' own time ("2026-12-16T18:00:00Z", always UTC), so that it
-- can be indexed.
CREATE FUNCTION record_time(jsonb) RETURNS timestamptz LANGUAGE sql IMMUTABLE STRICT AS
$$SELECT ($1->>'time')::timestamp AT TIME ZONE 'UTC'$$;
CREATE FUNCTION record_mac(jsonb) RETURNS text LANGUAGE sql IMMUTABLE STRICT AS
$$SELECT coalesce($1->>'macWritten', $1->>'macUnused')$$;
CREATE INDEX adapter_record_time ON adapter_record (record_time(record));
CREATE INDEX adapter_record_mac ON adapter_record (record_mac(record));

-- For the dashboards of a plant as for the line's own page.
CREATE VIEW unit_record AS
  SELECT id, record_time(record) AS time, station, record->>'port' AS port, usb_serial,
    record->>'project' AS project, (record->>'projectVersion')::integer AS project_version,
    record->>'image' AS image, record->>'imageSha256' AS image_sha256,
    record->>'status' AS result, record->>'exitCode' = '0' AS passed, record_mac(record) AS mac,
    (record->>'seconds')::float8 AS seconds
  FROM adapter_record;
CREATE VIEW hourly_yield AS
  SELECT date_trunc('hour', time) AS hour, station,
    count(*) FILTER (WHERE passed) AS passed, count(*) FILTER (WHERE NOT passed) AS failed
  FROM unit_record GROUP BY 1, 2;
CREATE VIEW failures_by_text AS
  SELECT result, count(*) AS units, max(time) AS last_time
  FROM unit_record WHERE NOT passed GROUP BY 1;
-- A station that has not said it is alive for three heartbeats (5 s
-- each) is not responding.
CREATE VIEW station_live AS
  SELECT *, CASE WHEN stopped_at IS NOT NULL THEN 'stopped'
    WHEN heartbeat_at < now() - interval '15 seconds' THEN 'not responding'
    ELSE 'running' END AS state
  FROM station_state;

GRANT SELECT ON station_state, adapter_in_work, unit_record, hourly_yield, failures_by_text,
  station_live TO sw40913_viewer;
GRANT INSERT, UPDATE, DELETE ON station_state, adapter_in_work TO sw40913_station;
