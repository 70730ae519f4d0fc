#!/usr/bin/env bash
# The module database import against PostgreSQL: starts a private PostgreSQL 15 cluster on a
# unix socket in a directory of its own, loads the sample module database, grants the import's
# login, writes a private ODBC set-up and runs the check program against it. With the driver
# manager's trace and the driver's logs switched on, none of them may hold a password. The
# cluster is stopped and everything removed on every way out.
#   postgres_import_test.sh CHECK_PROGRAM ODBC_DRIVER MODULE_DB_SQL FIXTURE_SQL
# Exit 77 (skipped) when the server or the driver is missing, unless CI=true: then it fails.
set -euo pipefail

check=$1 driver=$2 module_sql=$3 fixture_sql=$4
pgbin=${DNC_PG_BIN:-/usr/lib/postgresql/15/bin}
port=5432  # only names the socket file: the server listens on no TCP port
wrong_password="Falsch-4711-pw"

missing() {
  if [ "${CI:-}" = "true" ]; then
    echo "FAILED: $1" >&2
    exit 1
  fi
  echo "SKIPPED: $1"
  exit 77
}
for tool in initdb pg_ctl psql; do
  [ -x "$pgbin/$tool" ] || missing "$pgbin/$tool not found (Debian package postgresql)"
done
[ -f "$driver" ] || missing "ODBC driver $driver not found (Debian package odbc-postgresql)"

# The cluster's owner: initdb and the server refuse to run as root.
owner=()
if [ "$(id -u)" -eq 0 ]; then
  id postgres >/dev/null 2>&1 || missing "no user postgres to run the server as"
  owner=(runuser -u postgres --)
fi

# Digits only in the name: the password must not turn up in a path by chance.
work=/tmp/dnc_pg_$$
mkdir -m 700 "$work"
cleanup() {
  if [ -f "$work/data/postmaster.pid" ]; then
    "${owner[@]}" "$pgbin/pg_ctl" -D "$work/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
if [ ${#owner[@]} -gt 0 ]; then chown postgres "$work"; fi

run_logged() {  # name, command...: the command's output only when it fails
  local log="$work/$1.out"
  shift
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    if [ -f "$work/server.log" ]; then cat "$work/server.log" >&2; fi
    exit 1
  fi
}

run_logged initdb "${owner[@]}" "$pgbin/initdb" -D "$work/data" -U postgres -A trust \
  -E UTF8 --locale=C --no-sync
# The superuser without a password for the set-up, everyone else with one.
printf 'local all postgres trust\nlocal all all scram-sha-256\n' >"$work/data/pg_hba.conf"
run_logged pg_ctl "${owner[@]}" "$pgbin/pg_ctl" -D "$work/data" -l "$work/server.log" -w -t 30 \
  -o "-k $work -p $port -c listen_addresses= -c fsync=off" start

psql=("$pgbin/psql" -X -q -v ON_ERROR_STOP=1 -h "$work" -p "$port" -U postgres)
run_logged roles "${psql[@]}" -d postgres \
  -c "CREATE ROLE \"KDSERVER\" LOGIN PASSWORD 'zq'" \
  -c "CREATE DATABASE module_db" \
  -c "CREATE DATABASE other_db" \
  -c "REVOKE CONNECT ON DATABASE other_db FROM PUBLIC"
run_logged schema "${psql[@]}" -d module_db -f "$module_sql" -f "$fixture_sql" \
  -c 'GRANT SELECT ON SPD, STD, PADDING TO "KDSERVER"'

mkdir "$work/odbc" "$work/logs"
cat >"$work/odbc/odbcinst.ini" <<EOF
[ODBC]
Trace=Yes
TraceFile=$work/logs/odbc_trace.log

[PostgreSQL Unicode]
Driver=$driver
Debug=1
CommLog=1
LogDir=$work/logs
EOF
cat >"$work/odbc/odbc.ini" <<EOF
[KD_PG_MODULE_DB]
Driver=PostgreSQL Unicode
Servername=$work
Port=$port
Database=module_db

[KD_PG_NO_GRANT]
Driver=PostgreSQL Unicode
Servername=$work
Port=$port
Database=other_db
EOF
: >"$work/odbc/user_odbc.ini"

status=0
ODBCSYSINI="$work/odbc" ODBCINI="$work/odbc/user_odbc.ini" \
  DNC_PG_SOURCE=KD_PG_MODULE_DB DNC_PG_SOURCE_NO_GRANT=KD_PG_NO_GRANT \
  DNC_PG_WRONG_PASSWORD="$wrong_password" \
  "$check" || status=$?

[ -s "$work/logs/odbc_trace.log" ] || { echo "FAILED: no ODBC trace written" >&2; status=1; }
if grep -r -l -F -e "$wrong_password" -e "zq" "$work/logs"; then
  echo "FAILED: a password in the trace or driver logs above" >&2
  status=1
fi
exit $status
