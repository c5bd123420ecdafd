--
-- PostgreSQL database dump
--

\restrict MD1Ru17pCLG6ruz2gOhavdD9lL9jdNHg3e2ETktylg7HZJEei1g2TKFg2XoOtMC

-- Dumped from database version 15.18 (Debian 15.18-0+deb12u1)
-- Dumped by pg_dump version 15.18 (Debian 15.18-0+deb12u1)

SET statement_timeout = 0;
SET lock_timeout = 0;
SET idle_in_transaction_session_timeout = 0;
SET client_encoding = 'UTF8';
SET standard_conforming_strings = on;
SELECT pg_catalog.set_config('search_path', '', false);
SET check_function_bodies = false;
SET xmloption = content;
SET client_min_messages = warning;
SET row_security = off;

--
-- Name: current_version(text); Type: FUNCTION; Schema: public; Owner: sw40913
--

CREATE FUNCTION public.current_version(project text) RETURNS integer
    LANGUAGE sql STABLE
    AS $_$SELECT version FROM release_event r WHERE r.project = $1 ORDER BY id DESC LIMIT 1$_$;


ALTER FUNCTION public.current_version(project text) OWNER TO sw40913;

--
-- Name: line_changed(); Type: FUNCTION; Schema: public; Owner: sw40913
--

CREATE FUNCTION public.line_changed() RETURNS trigger
    LANGUAGE plpgsql
    AS $$BEGIN PERFORM pg_notify('sw40913_line', ''); RETURN NULL; END$$;


ALTER FUNCTION public.line_changed() OWNER TO sw40913;

--
-- Name: mac_moved_on(); Type: FUNCTION; Schema: public; Owner: sw40913
--

CREATE FUNCTION public.mac_moved_on() RETURNS trigger
    LANGUAGE plpgsql
    AS $$BEGIN IF (NEW.mac, NEW.pool, NEW.station, NEW.port, NEW.taken_at) IS DISTINCT FROM  (OLD.mac, OLD.pool, OLD.station, OLD.port, OLD.taken_at)  OR (OLD.record_id IS NOT NULL AND NEW.record_id IS DISTINCT FROM OLD.record_id)  OR (NEW.state <> OLD.state AND mac_state_rank(NEW.state) <= mac_state_rank(OLD.state)) THEN RAISE EXCEPTION 'the MAC % is %: its state only moves on', mac_text(OLD.mac),  OLD.state USING ERRCODE = 'restrict_violation'; END IF; RETURN NEW; END$$;


ALTER FUNCTION public.mac_moved_on() OWNER TO sw40913;

--
-- Name: mac_number(text); Type: FUNCTION; Schema: public; Owner: sw40913
--

CREATE FUNCTION public.mac_number(text) RETURNS bigint
    LANGUAGE sql IMMUTABLE STRICT
    AS $_$SELECT ('x' || lpad(substring($1 from 3), 16, '0'))::bit(64)::bigint$_$;


ALTER FUNCTION public.mac_number(text) OWNER TO sw40913;

--
-- Name: mac_state_rank(text); Type: FUNCTION; Schema: public; Owner: sw40913
--

CREATE FUNCTION public.mac_state_rank(text) RETURNS integer
    LANGUAGE sql IMMUTABLE STRICT
    AS $_$SELECT CASE $1 WHEN 'taken' THEN 0 WHEN 'verified' THEN 2 ELSE 1 END$_$;


ALTER FUNCTION public.mac_state_rank(text) OWNER TO sw40913;

--
-- Name: mac_text(bigint); Type: FUNCTION; Schema: public; Owner: sw40913
--

CREATE FUNCTION public.mac_text(bigint) RETURNS text
    LANGUAGE sql IMMUTABLE STRICT
    AS $_$SELECT '0x' || upper(lpad(to_hex($1), 12, '0'))$_$;


ALTER FUNCTION public.mac_text(bigint) OWNER TO sw40913;

--
-- Name: manifest_signed(); Type: FUNCTION; Schema: public; Owner: sw40913
--

CREATE FUNCTION public.manifest_signed() RETURNS trigger
    LANGUAGE plpgsql
    AS $$BEGIN NEW.signed_by := session_user; NEW.signed_at := now(); IF NEW.signed_by IS DISTINCT FROM (CASE NEW.role  WHEN 'author' THEN (SELECT added_by FROM project_version   WHERE project = NEW.project AND version = NEW.version)  ELSE (SELECT approved_by FROM version_approval   WHERE project = NEW.project AND version = NEW.version) END) THEN  RAISE EXCEPTION 'version % of % is signed as its % by whoever % it, not by %',  NEW.version, NEW.project, NEW.role,  CASE NEW.role WHEN 'author' THEN 'added' ELSE 'approved' END, NEW.signed_by  USING ERRCODE = 'check_violation'; END IF; RETURN NEW; END$$;


ALTER FUNCTION public.manifest_signed() OWNER TO sw40913;

--
-- Name: pool_moved_on(); Type: FUNCTION; Schema: public; Owner: sw40913
--

CREATE FUNCTION public.pool_moved_on() RETURNS trigger
    LANGUAGE plpgsql
    AS $$BEGIN IF (NEW.name, NEW.first_mac, NEW.last_mac) IS DISTINCT FROM  (OLD.name, OLD.first_mac, OLD.last_mac) OR NEW.next_mac < OLD.next_mac THEN  RAISE EXCEPTION 'the pool % only moves on', OLD.name   USING ERRCODE = 'restrict_violation'; END IF; RETURN NEW; END$$;


ALTER FUNCTION public.pool_moved_on() OWNER TO sw40913;

--
-- Name: project_version_added(); Type: FUNCTION; Schema: public; Owner: sw40913
--

CREATE FUNCTION public.project_version_added() RETURNS trigger
    LANGUAGE plpgsql
    AS $$BEGIN PERFORM pg_advisory_xact_lock(40913, hashtext(NEW.project)); NEW.version := (SELECT coalesce(max(version), 0) + 1 FROM project_version  WHERE project = NEW.project); NEW.image_size := length(NEW.image); NEW.image_sha256 := encode(sha256(NEW.image), 'hex'); NEW.added_by := session_user; NEW.added_at := now(); RETURN NEW; END$$;


ALTER FUNCTION public.project_version_added() OWNER TO sw40913;

--
-- Name: record_mac(jsonb); Type: FUNCTION; Schema: public; Owner: sw40913
--

CREATE FUNCTION public.record_mac(jsonb) RETURNS text
    LANGUAGE sql IMMUTABLE STRICT
    AS $_$SELECT coalesce($1->>'macWritten', $1->>'macUnused')$_$;


ALTER FUNCTION public.record_mac(jsonb) OWNER TO sw40913;

--
-- Name: record_time(jsonb); Type: FUNCTION; Schema: public; Owner: sw40913
--

CREATE FUNCTION public.record_time(jsonb) RETURNS timestamp with time zone
    LANGUAGE sql IMMUTABLE STRICT
    AS $_$SELECT ($1->>'time')::timestamp AT TIME ZONE 'UTC'$_$;


ALTER FUNCTION public.record_time(jsonb) OWNER TO sw40913;

--
-- Name: refuse_change(); Type: FUNCTION; Schema: public; Owner: sw40913
--

CREATE FUNCTION public.refuse_change() RETURNS trigger
    LANGUAGE plpgsql
    AS $$BEGIN RAISE EXCEPTION 'the rows of % are never changed or deleted', TG_TABLE_NAME  USING ERRCODE = 'restrict_violation'; END$$;


ALTER FUNCTION public.refuse_change() OWNER TO sw40913;

--
-- Name: release_announced(); Type: FUNCTION; Schema: public; Owner: sw40913
--

CREATE FUNCTION public.release_announced() RETURNS trigger
    LANGUAGE plpgsql
    AS $$BEGIN PERFORM pg_notify('sw40913_release', NEW.project); RETURN NULL; END$$;


ALTER FUNCTION public.release_announced() OWNER TO sw40913;

--
-- Name: release_stated(); Type: FUNCTION; Schema: public; Owner: sw40913
--

CREATE FUNCTION public.release_stated() RETURNS trigger
    LANGUAGE plpgsql
    AS $$BEGIN PERFORM pg_advisory_xact_lock(40913, hashtext('release ' || NEW.project)); IF NEW.sequence IS DISTINCT FROM (SELECT coalesce(max(sequence), 0) + 1  FROM release_event WHERE project = NEW.project) THEN  RAISE EXCEPTION 'release % of % is not the next one: another was made meanwhile',  NEW.sequence, NEW.project USING ERRCODE = 'check_violation'; END IF; IF NEW.key_name IS NULL OR NEW.public_key IS NULL OR NEW.signature IS NULL  OR NEW.statement IS NULL  OR position(E'\nproject=' || NEW.project || E'\nversion=' || NEW.version || E'\n'   IN NEW.statement) = 0  OR position(E'\nsequence=' || NEW.sequence || E'\n' IN NEW.statement) = 0  OR position(E'\ntime=' || to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"') || E'\n' IN NEW.statement) = 0 THEN  RAISE EXCEPTION 'a release of % needs its signed statement of this release, made now', NEW.project USING ERRCODE = 'check_violation'; END IF; RETURN NEW; END$$;


ALTER FUNCTION public.release_stated() OWNER TO sw40913;

--
-- Name: version_approved(); Type: FUNCTION; Schema: public; Owner: sw40913
--

CREATE FUNCTION public.version_approved() RETURNS trigger
    LANGUAGE plpgsql
    AS $$BEGIN NEW.approved_by := session_user; NEW.approved_at := now(); IF NEW.approved_by = (SELECT added_by FROM project_version  WHERE project = NEW.project AND version = NEW.version) THEN  RAISE EXCEPTION 'version % of % was added by %, who cannot approve it: another person must', NEW.version, NEW.project, NEW.approved_by  USING ERRCODE = 'check_violation'; END IF; RETURN NEW; END$$;


ALTER FUNCTION public.version_approved() OWNER TO sw40913;

--
-- Name: version_released(); Type: FUNCTION; Schema: public; Owner: sw40913
--

CREATE FUNCTION public.version_released() RETURNS trigger
    LANGUAGE plpgsql
    AS $$BEGIN NEW.released_by := session_user; NEW.released_at := now(); RETURN NEW; END$$;


ALTER FUNCTION public.version_released() OWNER TO sw40913;

SET default_tablespace = '';

SET default_table_access_method = heap;

--
-- Name: adapter_in_work; Type: TABLE; Schema: public; Owner: sw40913
--

CREATE TABLE public.adapter_in_work (
    station text NOT NULL,
    port text NOT NULL,
    usb_serial text,
    stage text NOT NULL,
    percent integer,
    since timestamp with time zone DEFAULT now() NOT NULL,
    login text DEFAULT SESSION_USER NOT NULL,
    CONSTRAINT adapter_in_work_percent_check CHECK (((percent >= 0) AND (percent <= 100)))
);


ALTER TABLE public.adapter_in_work OWNER TO sw40913;

--
-- Name: adapter_record; Type: TABLE; Schema: public; Owner: sw40913
--

CREATE TABLE public.adapter_record (
    id uuid NOT NULL,
    record jsonb NOT NULL,
    station text GENERATED ALWAYS AS ((record ->> 'station'::text)) STORED,
    usb_serial text GENERATED ALWAYS AS ((record ->> 'usbSerial'::text)) STORED,
    delivered_at timestamp with time zone DEFAULT now() NOT NULL,
    login text DEFAULT SESSION_USER
);


ALTER TABLE public.adapter_record OWNER TO sw40913;

--
-- Name: unit_record; Type: VIEW; Schema: public; Owner: sw40913
--

CREATE VIEW public.unit_record AS
 SELECT adapter_record.id,
    public.record_time(adapter_record.record) AS "time",
    adapter_record.station,
    (adapter_record.record ->> 'port'::text) AS port,
    adapter_record.usb_serial,
    (adapter_record.record ->> 'project'::text) AS project,
    ((adapter_record.record ->> 'projectVersion'::text))::integer AS project_version,
    (adapter_record.record ->> 'image'::text) AS image,
    (adapter_record.record ->> 'imageSha256'::text) AS image_sha256,
    (adapter_record.record ->> 'status'::text) AS result,
    ((adapter_record.record ->> 'exitCode'::text) = '0'::text) AS passed,
    public.record_mac(adapter_record.record) AS mac,
    ((adapter_record.record ->> 'seconds'::text))::double precision AS seconds
   FROM public.adapter_record;


ALTER TABLE public.unit_record OWNER TO sw40913;

--
-- Name: failures_by_text; Type: VIEW; Schema: public; Owner: sw40913
--

CREATE VIEW public.failures_by_text AS
 SELECT unit_record.result,
    count(*) AS units,
    max(unit_record."time") AS last_time
   FROM public.unit_record
  WHERE (NOT unit_record.passed)
  GROUP BY unit_record.result;


ALTER TABLE public.failures_by_text OWNER TO sw40913;

--
-- Name: hourly_yield; Type: VIEW; Schema: public; Owner: sw40913
--

CREATE VIEW public.hourly_yield AS
 SELECT date_trunc('hour'::text, unit_record."time") AS hour,
    unit_record.station,
    count(*) FILTER (WHERE unit_record.passed) AS passed,
    count(*) FILTER (WHERE (NOT unit_record.passed)) AS failed
   FROM public.unit_record
  GROUP BY (date_trunc('hour'::text, unit_record."time")), unit_record.station;


ALTER TABLE public.hourly_yield OWNER TO sw40913;

--
-- Name: mac_given; Type: TABLE; Schema: public; Owner: sw40913
--

CREATE TABLE public.mac_given (
    mac bigint NOT NULL,
    pool text NOT NULL,
    station text NOT NULL,
    port text NOT NULL,
    taken_at timestamp with time zone DEFAULT now() NOT NULL,
    state text DEFAULT 'taken'::text NOT NULL,
    record_id uuid,
    login text DEFAULT SESSION_USER,
    CONSTRAINT mac_given_state_check CHECK ((state = ANY (ARRAY['taken'::text, 'written'::text, 'verified'::text, 'unused'::text])))
);


ALTER TABLE public.mac_given OWNER TO sw40913;

--
-- Name: mac_pool; Type: TABLE; Schema: public; Owner: sw40913
--

CREATE TABLE public.mac_pool (
    name text NOT NULL,
    first_mac bigint NOT NULL,
    last_mac bigint NOT NULL,
    next_mac bigint NOT NULL,
    created_at timestamp with time zone DEFAULT now() NOT NULL,
    CONSTRAINT mac_pool_check CHECK ((first_mac <= last_mac)),
    CONSTRAINT mac_pool_check1 CHECK (((next_mac >= first_mac) AND (next_mac <= (last_mac + 1)))),
    CONSTRAINT mac_pool_first_mac_check CHECK ((first_mac >= 0)),
    CONSTRAINT mac_pool_last_mac_check CHECK ((last_mac < '281474976710656'::bigint)),
    CONSTRAINT mac_pool_name_check CHECK ((name <> ''::text))
);


ALTER TABLE public.mac_pool OWNER TO sw40913;

--
-- Name: manifest_signature; Type: TABLE; Schema: public; Owner: sw40913
--

CREATE TABLE public.manifest_signature (
    project text NOT NULL,
    version integer NOT NULL,
    role text NOT NULL,
    key_name text NOT NULL,
    public_key text NOT NULL,
    signature text NOT NULL,
    signed_by text NOT NULL,
    signed_at timestamp with time zone NOT NULL,
    CONSTRAINT manifest_signature_role_check CHECK ((role = ANY (ARRAY['author'::text, 'approver'::text])))
);


ALTER TABLE public.manifest_signature OWNER TO sw40913;

--
-- Name: project; Type: TABLE; Schema: public; Owner: sw40913
--

CREATE TABLE public.project (
    name text NOT NULL,
    created_at timestamp with time zone DEFAULT now() NOT NULL,
    CONSTRAINT project_name_check CHECK ((name <> ''::text))
);


ALTER TABLE public.project OWNER TO sw40913;

--
-- Name: project_version; Type: TABLE; Schema: public; Owner: sw40913
--

CREATE TABLE public.project_version (
    project text NOT NULL,
    version integer NOT NULL,
    image bytea NOT NULL,
    image_size integer NOT NULL,
    image_sha256 text NOT NULL,
    protection bigint NOT NULL,
    mac_pool text NOT NULL,
    note text DEFAULT ''::text NOT NULL,
    added_by text NOT NULL,
    added_at timestamp with time zone NOT NULL,
    CONSTRAINT project_version_image_check CHECK (((length(image) >= 1) AND (length(image) <= 131072))),
    CONSTRAINT project_version_protection_check CHECK (((protection >= 0) AND (protection <= '4294967295'::bigint)))
);


ALTER TABLE public.project_version OWNER TO sw40913;

--
-- Name: release_event; Type: TABLE; Schema: public; Owner: sw40913
--

CREATE TABLE public.release_event (
    id bigint NOT NULL,
    project text NOT NULL,
    version integer NOT NULL,
    why text NOT NULL,
    released_by text NOT NULL,
    released_at timestamp with time zone NOT NULL,
    sequence bigint,
    statement text,
    key_name text,
    public_key text,
    signature text,
    CONSTRAINT release_event_why_check CHECK ((btrim(why) <> ''::text))
);


ALTER TABLE public.release_event OWNER TO sw40913;

--
-- Name: release_event_id_seq; Type: SEQUENCE; Schema: public; Owner: sw40913
--

ALTER TABLE public.release_event ALTER COLUMN id ADD GENERATED ALWAYS AS IDENTITY (
    SEQUENCE NAME public.release_event_id_seq
    START WITH 1
    INCREMENT BY 1
    NO MINVALUE
    NO MAXVALUE
    CACHE 1
);


--
-- Name: schema_step; Type: TABLE; Schema: public; Owner: sw40913
--

CREATE TABLE public.schema_step (
    version integer NOT NULL,
    applied_at timestamp with time zone DEFAULT now() NOT NULL
);


ALTER TABLE public.schema_step OWNER TO sw40913;

--
-- Name: station_state; Type: TABLE; Schema: public; Owner: sw40913
--

CREATE TABLE public.station_state (
    station text NOT NULL,
    started_at timestamp with time zone NOT NULL,
    heartbeat_at timestamp with time zone NOT NULL,
    stopped_at timestamp with time zone,
    project text,
    project_version integer,
    passed integer DEFAULT 0 NOT NULL,
    failed integer DEFAULT 0 NOT NULL,
    login text DEFAULT SESSION_USER NOT NULL,
    release_refused text
);


ALTER TABLE public.station_state OWNER TO sw40913;

--
-- Name: station_live; Type: VIEW; Schema: public; Owner: sw40913
--

CREATE VIEW public.station_live AS
 SELECT station_state.station,
    station_state.started_at,
    station_state.heartbeat_at,
    station_state.stopped_at,
    station_state.project,
    station_state.project_version,
    station_state.passed,
    station_state.failed,
        CASE
            WHEN (station_state.stopped_at IS NOT NULL) THEN 'stopped'::text
            WHEN (station_state.heartbeat_at < (now() - '00:00:15'::interval)) THEN 'not responding'::text
            ELSE 'running'::text
        END AS state,
    station_state.release_refused
   FROM public.station_state;


ALTER TABLE public.station_live OWNER TO sw40913;

--
-- Name: version_approval; Type: TABLE; Schema: public; Owner: sw40913
--

CREATE TABLE public.version_approval (
    project text NOT NULL,
    version integer NOT NULL,
    approved_by text NOT NULL,
    approved_at timestamp with time zone NOT NULL
);


ALTER TABLE public.version_approval OWNER TO sw40913;

--
-- Name: adapter_in_work adapter_in_work_pkey; Type: CONSTRAINT; Schema: public; Owner: sw40913
--

ALTER TABLE ONLY public.adapter_in_work
    ADD CONSTRAINT adapter_in_work_pkey PRIMARY KEY (login, station, port);


--
-- Name: adapter_record adapter_record_pkey; Type: CONSTRAINT; Schema: public; Owner: sw40913
--

ALTER TABLE ONLY public.adapter_record
    ADD CONSTRAINT adapter_record_pkey PRIMARY KEY (id);


--
-- Name: mac_given mac_given_pkey; Type: CONSTRAINT; Schema: public; Owner: sw40913
--

ALTER TABLE ONLY public.mac_given
    ADD CONSTRAINT mac_given_pkey PRIMARY KEY (mac);


--
-- Name: mac_pool mac_pool_int8range_excl; Type: CONSTRAINT; Schema: public; Owner: sw40913
--

ALTER TABLE ONLY public.mac_pool
    ADD CONSTRAINT mac_pool_int8range_excl EXCLUDE USING gist (int8range(first_mac, last_mac, '[]'::text) WITH &&);


--
-- Name: mac_pool mac_pool_pkey; Type: CONSTRAINT; Schema: public; Owner: sw40913
--

ALTER TABLE ONLY public.mac_pool
    ADD CONSTRAINT mac_pool_pkey PRIMARY KEY (name);


--
-- Name: manifest_signature manifest_signature_pkey; Type: CONSTRAINT; Schema: public; Owner: sw40913
--

ALTER TABLE ONLY public.manifest_signature
    ADD CONSTRAINT manifest_signature_pkey PRIMARY KEY (project, version, role);


--
-- Name: project project_pkey; Type: CONSTRAINT; Schema: public; Owner: sw40913
--

ALTER TABLE ONLY public.project
    ADD CONSTRAINT project_pkey PRIMARY KEY (name);


--
-- Name: project_version project_version_pkey; Type: CONSTRAINT; Schema: public; Owner: sw40913
--

ALTER TABLE ONLY public.project_version
    ADD CONSTRAINT project_version_pkey PRIMARY KEY (project, version);


--
-- Name: release_event release_event_pkey; Type: CONSTRAINT; Schema: public; Owner: sw40913
--

ALTER TABLE ONLY public.release_event
    ADD CONSTRAINT release_event_pkey PRIMARY KEY (id);


--
-- Name: release_event release_event_project_sequence_key; Type: CONSTRAINT; Schema: public; Owner: sw40913
--

ALTER TABLE ONLY public.release_event
    ADD CONSTRAINT release_event_project_sequence_key UNIQUE (project, sequence);


--
-- Name: schema_step schema_step_pkey; Type: CONSTRAINT; Schema: public; Owner: sw40913
--

ALTER TABLE ONLY public.schema_step
    ADD CONSTRAINT schema_step_pkey PRIMARY KEY (version);


--
-- Name: station_state station_state_pkey; Type: CONSTRAINT; Schema: public; Owner: sw40913
--

ALTER TABLE ONLY public.station_state
    ADD CONSTRAINT station_state_pkey PRIMARY KEY (login, station);


--
-- Name: version_approval version_approval_pkey; Type: CONSTRAINT; Schema: public; Owner: sw40913
--

ALTER TABLE ONLY public.version_approval
    ADD CONSTRAINT version_approval_pkey PRIMARY KEY (project, version);


--
-- Name: adapter_record_mac; Type: INDEX; Schema: public; Owner: sw40913
--

CREATE INDEX adapter_record_mac ON public.adapter_record USING btree (public.record_mac(record));


--
-- Name: adapter_record_newest; Type: INDEX; Schema: public; Owner: sw40913
--

CREATE INDEX adapter_record_newest ON public.adapter_record USING btree (COALESCE(public.record_time(record), 'infinity'::timestamp with time zone) DESC, id);


--
-- Name: adapter_record_station; Type: INDEX; Schema: public; Owner: sw40913
--

CREATE INDEX adapter_record_station ON public.adapter_record USING btree (station);


--
-- Name: adapter_record_time; Type: INDEX; Schema: public; Owner: sw40913
--

CREATE INDEX adapter_record_time ON public.adapter_record USING btree (public.record_time(record));


--
-- Name: adapter_record_usb_serial; Type: INDEX; Schema: public; Owner: sw40913
--

CREATE INDEX adapter_record_usb_serial ON public.adapter_record USING btree (usb_serial);


--
-- Name: release_event_project; Type: INDEX; Schema: public; Owner: sw40913
--

CREATE INDEX release_event_project ON public.release_event USING btree (project, id);


--
-- Name: adapter_record adapter_record_kept; Type: TRIGGER; Schema: public; Owner: sw40913
--

CREATE TRIGGER adapter_record_kept BEFORE DELETE OR UPDATE OR TRUNCATE ON public.adapter_record FOR EACH STATEMENT EXECUTE FUNCTION public.refuse_change();


--
-- Name: adapter_in_work line_changed; Type: TRIGGER; Schema: public; Owner: sw40913
--

CREATE TRIGGER line_changed AFTER INSERT OR DELETE OR UPDATE ON public.adapter_in_work FOR EACH STATEMENT EXECUTE FUNCTION public.line_changed();


--
-- Name: adapter_record line_changed; Type: TRIGGER; Schema: public; Owner: sw40913
--

CREATE TRIGGER line_changed AFTER INSERT ON public.adapter_record FOR EACH STATEMENT EXECUTE FUNCTION public.line_changed();


--
-- Name: station_state line_changed; Type: TRIGGER; Schema: public; Owner: sw40913
--

CREATE TRIGGER line_changed AFTER INSERT OR DELETE ON public.station_state FOR EACH STATEMENT EXECUTE FUNCTION public.line_changed();


--
-- Name: station_state line_changed_row; Type: TRIGGER; Schema: public; Owner: sw40913
--

CREATE TRIGGER line_changed_row AFTER UPDATE ON public.station_state FOR EACH ROW WHEN (((((((old.started_at IS DISTINCT FROM new.started_at) OR (old.stopped_at IS DISTINCT FROM new.stopped_at)) OR (old.project IS DISTINCT FROM new.project)) OR (old.project_version IS DISTINCT FROM new.project_version)) OR (old.passed IS DISTINCT FROM new.passed)) OR (old.failed IS DISTINCT FROM new.failed))) EXECUTE FUNCTION public.line_changed();


--
-- Name: mac_given mac_moved_on; Type: TRIGGER; Schema: public; Owner: sw40913
--

CREATE TRIGGER mac_moved_on BEFORE UPDATE ON public.mac_given FOR EACH ROW EXECUTE FUNCTION public.mac_moved_on();


--
-- Name: manifest_signature manifest_signature_kept; Type: TRIGGER; Schema: public; Owner: sw40913
--

CREATE TRIGGER manifest_signature_kept BEFORE DELETE OR UPDATE OR TRUNCATE ON public.manifest_signature FOR EACH STATEMENT EXECUTE FUNCTION public.refuse_change();


--
-- Name: manifest_signature manifest_signed; Type: TRIGGER; Schema: public; Owner: sw40913
--

CREATE TRIGGER manifest_signed BEFORE INSERT ON public.manifest_signature FOR EACH ROW EXECUTE FUNCTION public.manifest_signed();


--
-- Name: mac_pool pool_moved_on; Type: TRIGGER; Schema: public; Owner: sw40913
--

CREATE TRIGGER pool_moved_on BEFORE UPDATE ON public.mac_pool FOR EACH ROW EXECUTE FUNCTION public.pool_moved_on();


--
-- Name: project project_kept; Type: TRIGGER; Schema: public; Owner: sw40913
--

CREATE TRIGGER project_kept BEFORE DELETE OR UPDATE OR TRUNCATE ON public.project FOR EACH STATEMENT EXECUTE FUNCTION public.refuse_change();


--
-- Name: project_version project_version_added; Type: TRIGGER; Schema: public; Owner: sw40913
--

CREATE TRIGGER project_version_added BEFORE INSERT ON public.project_version FOR EACH ROW EXECUTE FUNCTION public.project_version_added();


--
-- Name: project_version project_version_kept; Type: TRIGGER; Schema: public; Owner: sw40913
--

CREATE TRIGGER project_version_kept BEFORE DELETE OR UPDATE OR TRUNCATE ON public.project_version FOR EACH STATEMENT EXECUTE FUNCTION public.refuse_change();


--
-- Name: release_event release_announced; Type: TRIGGER; Schema: public; Owner: sw40913
--

CREATE TRIGGER release_announced AFTER INSERT ON public.release_event FOR EACH ROW EXECUTE FUNCTION public.release_announced();


--
-- Name: release_event release_event_kept; Type: TRIGGER; Schema: public; Owner: sw40913
--

CREATE TRIGGER release_event_kept BEFORE DELETE OR UPDATE OR TRUNCATE ON public.release_event FOR EACH STATEMENT EXECUTE FUNCTION public.refuse_change();


--
-- Name: release_event release_stated; Type: TRIGGER; Schema: public; Owner: sw40913
--

CREATE TRIGGER release_stated BEFORE INSERT ON public.release_event FOR EACH ROW EXECUTE FUNCTION public.release_stated();


--
-- Name: version_approval version_approval_kept; Type: TRIGGER; Schema: public; Owner: sw40913
--

CREATE TRIGGER version_approval_kept BEFORE DELETE OR UPDATE OR TRUNCATE ON public.version_approval FOR EACH STATEMENT EXECUTE FUNCTION public.refuse_change();


--
-- Name: version_approval version_approved; Type: TRIGGER; Schema: public; Owner: sw40913
--

CREATE TRIGGER version_approved BEFORE INSERT ON public.version_approval FOR EACH ROW EXECUTE FUNCTION public.version_approved();


--
-- Name: release_event version_released; Type: TRIGGER; Schema: public; Owner: sw40913
--

CREATE TRIGGER version_released BEFORE INSERT ON public.release_event FOR EACH ROW EXECUTE FUNCTION public.version_released();


--
-- Name: adapter_in_work adapter_in_work_login_station_fkey; Type: FK CONSTRAINT; Schema: public; Owner: sw40913
--

ALTER TABLE ONLY public.adapter_in_work
    ADD CONSTRAINT adapter_in_work_login_station_fkey FOREIGN KEY (login, station) REFERENCES public.station_state(login, station) ON DELETE CASCADE;


--
-- Name: mac_given mac_given_pool_fkey; Type: FK CONSTRAINT; Schema: public; Owner: sw40913
--

ALTER TABLE ONLY public.mac_given
    ADD CONSTRAINT mac_given_pool_fkey FOREIGN KEY (pool) REFERENCES public.mac_pool(name);


--
-- Name: manifest_signature manifest_signature_project_version_fkey; Type: FK CONSTRAINT; Schema: public; Owner: sw40913
--

ALTER TABLE ONLY public.manifest_signature
    ADD CONSTRAINT manifest_signature_project_version_fkey FOREIGN KEY (project, version) REFERENCES public.project_version(project, version);


--
-- Name: project_version project_version_mac_pool_fkey; Type: FK CONSTRAINT; Schema: public; Owner: sw40913
--

ALTER TABLE ONLY public.project_version
    ADD CONSTRAINT project_version_mac_pool_fkey FOREIGN KEY (mac_pool) REFERENCES public.mac_pool(name);


--
-- Name: project_version project_version_project_fkey; Type: FK CONSTRAINT; Schema: public; Owner: sw40913
--

ALTER TABLE ONLY public.project_version
    ADD CONSTRAINT project_version_project_fkey FOREIGN KEY (project) REFERENCES public.project(name);


--
-- Name: release_event release_event_project_version_fkey; Type: FK CONSTRAINT; Schema: public; Owner: sw40913
--

ALTER TABLE ONLY public.release_event
    ADD CONSTRAINT release_event_project_version_fkey FOREIGN KEY (project, version) REFERENCES public.version_approval(project, version);


--
-- Name: version_approval version_approval_project_version_fkey; Type: FK CONSTRAINT; Schema: public; Owner: sw40913
--

ALTER TABLE ONLY public.version_approval
    ADD CONSTRAINT version_approval_project_version_fkey FOREIGN KEY (project, version) REFERENCES public.project_version(project, version);


--
-- Name: FUNCTION keep_record(record jsonb); Type: ACL; Schema: pg_catalog; Owner: sw40913
--

REVOKE ALL ON FUNCTION pg_catalog.keep_record(record jsonb) FROM PUBLIC;
GRANT ALL ON FUNCTION pg_catalog.keep_record(record jsonb) TO sw40913_station;


--
-- Name: FUNCTION report_adapter(host text, port text, usb_serial text, stage text, percent integer); Type: ACL; Schema: pg_catalog; Owner: sw40913
--

REVOKE ALL ON FUNCTION pg_catalog.report_adapter(host text, port text, usb_serial text, stage text, percent integer) FROM PUBLIC;
GRANT ALL ON FUNCTION pg_catalog.report_adapter(host text, port text, usb_serial text, stage text, percent integer) TO sw40913_station;


--
-- Name: FUNCTION report_adapter_gone(host text, port text); Type: ACL; Schema: pg_catalog; Owner: sw40913
--

REVOKE ALL ON FUNCTION pg_catalog.report_adapter_gone(host text, port text) FROM PUBLIC;
GRANT ALL ON FUNCTION pg_catalog.report_adapter_gone(host text, port text) TO sw40913_station;


--
-- Name: FUNCTION report_refused(host text, why text); Type: ACL; Schema: pg_catalog; Owner: sw40913
--

REVOKE ALL ON FUNCTION pg_catalog.report_refused(host text, why text) FROM PUBLIC;
GRANT ALL ON FUNCTION pg_catalog.report_refused(host text, why text) TO sw40913_station;


--
-- Name: FUNCTION report_station(host text, project text, project_version integer, passed integer, failed integer, stopping boolean, known boolean, first boolean); Type: ACL; Schema: pg_catalog; Owner: sw40913
--

REVOKE ALL ON FUNCTION pg_catalog.report_station(host text, project text, project_version integer, passed integer, failed integer, stopping boolean, known boolean, first boolean) FROM PUBLIC;
GRANT ALL ON FUNCTION pg_catalog.report_station(host text, project text, project_version integer, passed integer, failed integer, stopping boolean, known boolean, first boolean) TO sw40913_station;


--
-- Name: FUNCTION take_mac(pool_name text, host text, port text); Type: ACL; Schema: pg_catalog; Owner: sw40913
--

REVOKE ALL ON FUNCTION pg_catalog.take_mac(pool_name text, host text, port text) FROM PUBLIC;
GRANT ALL ON FUNCTION pg_catalog.take_mac(pool_name text, host text, port text) TO sw40913_station;


--
-- Name: TABLE adapter_in_work; Type: ACL; Schema: public; Owner: sw40913
--

GRANT SELECT ON TABLE public.adapter_in_work TO sw40913_viewer;


--
-- Name: TABLE adapter_record; Type: ACL; Schema: public; Owner: sw40913
--

GRANT SELECT ON TABLE public.adapter_record TO sw40913_viewer;


--
-- Name: TABLE unit_record; Type: ACL; Schema: public; Owner: sw40913
--

GRANT SELECT ON TABLE public.unit_record TO sw40913_viewer;


--
-- Name: TABLE failures_by_text; Type: ACL; Schema: public; Owner: sw40913
--

GRANT SELECT ON TABLE public.failures_by_text TO sw40913_viewer;


--
-- Name: TABLE hourly_yield; Type: ACL; Schema: public; Owner: sw40913
--

GRANT SELECT ON TABLE public.hourly_yield TO sw40913_viewer;


--
-- Name: TABLE mac_given; Type: ACL; Schema: public; Owner: sw40913
--

GRANT SELECT ON TABLE public.mac_given TO sw40913_viewer;


--
-- Name: TABLE mac_pool; Type: ACL; Schema: public; Owner: sw40913
--

GRANT SELECT ON TABLE public.mac_pool TO sw40913_viewer;


--
-- Name: TABLE manifest_signature; Type: ACL; Schema: public; Owner: sw40913
--

GRANT SELECT ON TABLE public.manifest_signature TO sw40913_viewer;
GRANT INSERT ON TABLE public.manifest_signature TO sw40913_engineer;
GRANT INSERT ON TABLE public.manifest_signature TO sw40913_approver;


--
-- Name: TABLE project; Type: ACL; Schema: public; Owner: sw40913
--

GRANT SELECT ON TABLE public.project TO sw40913_viewer;
GRANT INSERT ON TABLE public.project TO sw40913_engineer;


--
-- Name: TABLE project_version; Type: ACL; Schema: public; Owner: sw40913
--

GRANT SELECT ON TABLE public.project_version TO sw40913_viewer;
GRANT INSERT ON TABLE public.project_version TO sw40913_engineer;


--
-- Name: TABLE release_event; Type: ACL; Schema: public; Owner: sw40913
--

GRANT SELECT ON TABLE public.release_event TO sw40913_viewer;
GRANT INSERT ON TABLE public.release_event TO sw40913_approver;


--
-- Name: TABLE schema_step; Type: ACL; Schema: public; Owner: sw40913
--

GRANT SELECT ON TABLE public.schema_step TO sw40913_viewer;


--
-- Name: TABLE station_state; Type: ACL; Schema: public; Owner: sw40913
--

GRANT SELECT ON TABLE public.station_state TO sw40913_viewer;


--
-- Name: TABLE station_live; Type: ACL; Schema: public; Owner: sw40913
--

GRANT SELECT ON TABLE public.station_live TO sw40913_viewer;


--
-- Name: TABLE version_approval; Type: ACL; Schema: public; Owner: sw40913
--

GRANT SELECT ON TABLE public.version_approval TO sw40913_viewer;
GRANT INSERT ON TABLE public.version_approval TO sw40913_approver;


--
-- PostgreSQL database dump complete
--

\unrestrict MD1Ru17pCLG6ruz2gOhavdD9lL9jdNHg3e2ETktylg7HZJEei1g2TKFg2XoOtMC

