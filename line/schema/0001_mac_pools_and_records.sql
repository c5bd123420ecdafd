-- MAC pools, the MACs given from them, and the stations' records.

-- MAC texts as the station writes them ("0x001122330000").
CREATE FUNCTION mac_number(text) RETURNS bigint LANGUAGE sql IMMUTABLE STRICT AS
$$SELECT ('x' || lpad(substring($1 from 3), 16, '0'))::bit(64)::bigint$$;

CREATE FUNCTION mac_text(bigint) RETURNS text LANGUAGE sql IMMUTABLE STRICT AS
$$SELECT '0x' || upper(lpad(to_hex($1), 12, '0'))$$;

-- No two pools share an address: the database refuses the overlap.
CREATE TABLE mac_pool (
  name text PRIMARY KEY CHECK (name <> ''),
  first_mac bigint NOT NULL CHECK (first_mac >= 0),
  last_mac bigint NOT NULL CHECK (last_mac < 281474976710656),
  next_mac bigint NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  CHECK (first_mac <= last_mac),
  CHECK (next_mac BETWEEN first_mac AND last_mac + 1),
  EXCLUDE USING gist (int8range(first_mac, last_mac, '[]') WITH &&)
);

-- Each MAC given once, by its key; its state says what became of it:
-- taken (sent, or about to be, and not yet accounted for), written,
-- verified (read back as written) or unused.
CREATE TABLE mac_given (
  mac bigint PRIMARY KEY,
  pool text NOT NULL REFERENCES mac_pool (name),
  station text NOT NULL,
  port text NOT NULL,
  taken_at timestamptz NOT NULL DEFAULT now(),
  state text NOT NULL DEFAULT 'taken'
    CHECK (state IN ('taken', 'written', 'verified', 'unused')),
  record_id uuid
);

-- One row per adapter handled, its id made by the station, so a record
-- delivered twice is kept once.
CREATE TABLE adapter_record (
  id uuid PRIMARY KEY,
  record jsonb NOT NULL,
  station text GENERATED ALWAYS AS (record->>'station') STORED,
  usb_serial text GENERATED ALWAYS AS (record->>'usbSerial') STORED,
  delivered_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX adapter_record_usb_serial ON adapter_record (usb_serial);
CREATE INDEX adapter_record_station ON adapter_record (station);
