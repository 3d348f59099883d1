# A throw-away PostgreSQL 15 for the scripts: sourced, not run. It listens on a unix socket only,
# in a private directory, and holds the schema fixture and three ready nodes.
#
#   pg_start WORK_DIR [DATABASE]   initdb, start, load; sets DATABASE_URL and defines psql_
#   pg_stop                        immediate stop; safe to call when nothing was started
#
# PostgreSQL refuses to run as root: as root the server runs as the postgres account, which is then
# given WORK_DIR.

pg_bin=/usr/lib/postgresql/15/bin
pg_work=
pg_as=()
pg_user=$(id -un)

pg_start() {
  pg_work=$1
  local database=${2:-demo} root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres: "$pg_work"
    pg_as=(runuser -u postgres --)
    pg_user=postgres
  fi
  "${pg_as[@]}" "$pg_bin/initdb" -D "$pg_work/data" -A trust -U "$pg_user" --no-sync >"$pg_work/initdb.log" 2>&1 ||
    { cat "$pg_work/initdb.log" >&2; return 1; }
  "${pg_as[@]}" "$pg_bin/pg_ctl" -D "$pg_work/data" -l "$pg_work/server.log" -w \
    -o "-c listen_addresses='' -k $pg_work -c fsync=off" start >/dev/null ||
    { cat "$pg_work/server.log" >&2; return 1; }

  export DATABASE_URL="postgresql:///$database?host=$pg_work&user=$pg_user"
  psql -X -q -v ON_ERROR_STOP=1 "postgresql:///postgres?host=$pg_work&user=$pg_user" -c "CREATE DATABASE $database" || return 1
  psql_ -f "$root/tests/support/schema.sql" || return 1
  psql_ <<'SQL' || return 1
INSERT INTO nodes(id,status,last_seen_at,vms_count) VALUES
  ('11111111-1111-4111-8111-111111111111','ready',now(),2),
  ('22222222-2222-4222-8222-222222222222','ready',now(),0),
  ('33333333-3333-4333-8333-333333333333','ready',now(),1);
SQL
}

psql_() { psql -X -q -v ON_ERROR_STOP=1 "$DATABASE_URL" "$@"; }

pg_stop() {
  [ -n "$pg_work" ] && [ -d "$pg_work/data" ] || return 0
  "${pg_as[@]}" "$pg_bin/pg_ctl" -D "$pg_work/data" -m immediate stop >/dev/null 2>&1 || true
}
