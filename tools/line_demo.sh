#!/usr/bin/env bash
# The demo line: a throwaway PostgreSQL server in /tmp/line-demo (a Unix
# socket there, no TCP), its schema and MAC pool, a day of made-up history
# from three stations, and a real station at work on three simulated
# adapters; then the line's page on http://127.0.0.1:8040/ until Ctrl-C,
# which also stops the station and the server.
#   tools/line_demo.sh               # serve the demo line
#   tools/line_demo.sh --screenshots # instead: a picture of each page into docs/
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cli="$root/build/cli/sw40913-cli"
sim="$root/build/sim/adapter-sim"
demo=/tmp/line-demo
[ -x "$cli" ] && [ -x "$sim" ] || {
  echo "build first: cmake -S . -B build && cmake --build build" >&2
  exit 1
}
pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)

# The server refuses to run as root.
as_server=()
[ "$(id -u)" -eq 0 ] && as_server=(runuser -u nobody --)
if [ -f "$demo/pg/postmaster.pid" ]; then
  "${as_server[@]}" "$pgbin/pg_ctl" -D "$demo/pg" -m fast -w stop > /dev/null || true
fi
rm -rf "$demo"
mkdir -p "$demo/ports"
[ "$(id -u)" -eq 0 ] && chown nobody "$demo"
"${as_server[@]}" "$pgbin/initdb" -D "$demo/pg" -U demo -A trust -E UTF8 --locale=C --no-sync > /dev/null
printf "listen_addresses = ''\nunix_socket_directories = '%s'\nfsync = off\n" "$demo" \
  >> "$demo/pg/postgresql.conf"
"${as_server[@]}" "$pgbin/pg_ctl" -D "$demo/pg" -l "$demo/pg.log" -w start > /dev/null
# As the docs set a line up: the superuser only makes the line's owner (it
# may make roles, and is no superuser) and its database.
"$pgbin/psql" -q -X "host=$demo user=demo dbname=postgres" -c "CREATE ROLE line LOGIN CREATEROLE" \
  -c "CREATE DATABASE line OWNER line" > /dev/null
db="host=$demo user=line dbname=line"

pids=()
finish() {
  kill "${pids[@]}" 2> /dev/null || true
  wait 2> /dev/null || true
  "${as_server[@]}" "$pgbin/pg_ctl" -D "$demo/pg" -m fast -w stop > /dev/null || true
}
trap finish EXIT

"$cli" db init --db "$db" > /dev/null
"$cli" db pool add line 0x001122330000 0x00112233FFFF --db "$db" > /dev/null
# A day of three stations' records, one in twelve failing; two of them
# still running, one gone quiet.
"$pgbin/psql" -q -X -v ON_ERROR_STOP=1 "$db" > /dev/null << 'SQL'
INSERT INTO adapter_record (id, record)
SELECT gen_random_uuid(), jsonb_build_object(
  'time', to_char((now() - n * interval '50 seconds') AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"'),
  'station', 'line-pc' || (n % 3 + 1), 'port', '/dev/ttyUSB' || (n % 4),
  'usbSerial', 'FT' || lpad(to_hex(n * 7919 % 1048576), 6, '0'),
  'image', 'Sim40913.sim', 'imageSha256', repeat('3a1f', 16),
  'status', CASE WHEN n % 12 = 0 THEN 'Write Firmware: no answer from the adapter'
                 WHEN n % 29 = 0 THEN 'Check Service Block: MAC address read back differs'
                 ELSE 'Update Done' END,
  'exitCode', CASE WHEN n % 12 = 0 OR n % 29 = 0 THEN 5 ELSE 0 END,
  'seconds', 38 + n % 9,
  'macWritten', '0x' || upper(lpad(to_hex(x'001122340000'::bigint + n), 12, '0')))
FROM generate_series(1, 1700) n;
INSERT INTO station_state (station, started_at, heartbeat_at, passed, failed)
VALUES ('line-pc2', now() - interval '9 hours', now(), 540, 50),
       ('line-pc3', now() - interval '9 hours', now() - interval '4 minutes', 520, 47);
INSERT INTO adapter_in_work (station, port, usb_serial, stage, percent)
VALUES ('line-pc2', '/dev/ttyUSB1', 'FT0A2B11', 'Write Firmware', 60),
       ('line-pc2', '/dev/ttyUSB2', 'FT0A2B12', 'Write MAC 0x001122330008', NULL);
SQL
# A project with two versions, each added by one person and approved by
# another.
head -c 65536 /dev/urandom > "$demo/Sim40913.sim"
head -c 65536 /dev/urandom > "$demo/Sim40913-2.sim"
"$pgbin/psql" -q -X "$db" -c "CREATE ROLE erika LOGIN IN ROLE sw40913_engineer" \
  -c "CREATE ROLE jonas LOGIN IN ROLE sw40913_approver" \
  -c "CREATE ROLE shift LOGIN IN ROLE sw40913_viewer" > /dev/null
# Each signs with a key of their own; the station trusts both, in a trust
# file of a folder that only its owner may change (the demo's own belongs to
# the server's user when run as root).
mkdir -p "$demo/station"
{
  echo "author $("$cli" key new --out "$demo/erika.key")"
  echo "approver $("$cli" key new --out "$demo/jonas.key")"
} > "$demo/station/trust"
for image in Sim40913.sim Sim40913-2.sim; do
  "$cli" db project add meter --image "$demo/$image" --protection 0x00040913 --mac-pool line \
    --note "from $image" --db "$db user=erika" --key "$demo/erika.key" > /dev/null
done
for version in 1 2; do
  "$cli" db project approve meter $version --yes --db "$db user=jonas" --key "$demo/jonas.key" > /dev/null
done
"$cli" db project release meter 1 --why "first release" --yes --db "$db user=jonas" \
  --key "$demo/jonas.key" > /dev/null
"$cli" db project release meter 2 --why "faster M-Bus start" --yes --db "$db user=jonas" \
  --key "$demo/jonas.key" > /dev/null
# The station of this PC, on adapters that plug in one after the other.
"$cli" station --project meter --trust "$demo/station/trust" --watch "$demo/ports/*" --db "$db" \
  --spool "$demo/spool" > "$demo/station.log" 2>&1 &
pids+=($!)
(
  for name in a b c d e f; do
    sleep 2
    "$sim" --pace --link "$demo/ports/adapter-$name" > /dev/null 2>&1 &
  done
  wait
) &
pids+=($!)

if [ "${1:-}" = "--screenshots" ]; then
  "$cli" db serve --db "$db user=shift" --listen 127.0.0.1:8040 2> "$demo/serve.log" &
  pids+=($!)
  sleep 6
  for page in line yield units projects; do
    path="/$page"
    [ "$page" = line ] && path=/
    [ "$page" = units ] && path="/units?q=00:11:22:34:00:0c"
    timeout 60 chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --window-size=1280,900 \
      --timeout=4000 --screenshot="$root/docs/line-$page.png" \
      "http://127.0.0.1:8040$path" > /dev/null 2>&1
  done
  echo "docs/line-line.png, docs/line-yield.png, docs/line-units.png, docs/line-projects.png"
  exit 0
fi
echo "The demo line on http://127.0.0.1:8040/ (Ctrl-C stops it and its database)."
"$cli" db serve --db "$db user=shift" --listen 127.0.0.1:8040
