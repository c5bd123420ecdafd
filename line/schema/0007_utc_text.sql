-- A time as the records write theirs ("2026-12-16T18:00:00Z", whole
-- seconds, always UTC), for the statements that show times. The same
-- text whatever the session's TimeZone, DateStyle or search path: the
-- zone and the format are fixed, and what it calls is named with its
-- schema, so that no object of a caller stands in for it. Made in the
-- line's schema, where db init runs. STABLE, as to_char is: so the
-- planner inlines it, and a CSV of 100,000 times costs what the
-- expression written out did (IMMUTABLE would make it a call each).
CREATE FUNCTION utc_text(timestamptz) RETURNS text
  LANGUAGE sql STABLE STRICT PARALLEL SAFE AS
$$SELECT pg_catalog.to_char($1 AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"')$$;

-- Every group reads the line's times; the others are members of this one.
REVOKE EXECUTE ON FUNCTION utc_text(timestamptz) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION utc_text(timestamptz) TO sw40913_viewer;
