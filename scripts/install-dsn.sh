#!/usr/bin/env bash
# Makes the sample module database a data source (DSN) of the ODBC driver manager, so that the
# configuration dialog's database import offers it: installs the DSN of udp/db/odbc.ini.template
# with the database file filled in, replacing an older entry of that name.
#   scripts/install-dsn.sh [--user] [DATABASE_FILE [DSN]]
# DATABASE_FILE: default build/DB/module_db.sqlite (an installation has it in DB/).
# DSN: default KD_MODULE_DB.
# Without --user: a system DSN. The SQLite 3 driver is registered first when the manager does not
#   know it yet. Writes the manager's system files (odbcinst -j shows where: /etc, or $ODBCSYSINI),
#   so it needs root for /etc.
# --user: a user DSN, in the manager's user file ($ODBCINI, else ~/.odbc.ini; odbcinst -j shows it),
#   which the script creates when missing. No system file is read for writing: the DSN names the
#   driver SQLite3 when the manager knows it, else the driver's library file. Needs no root;
#   ODBCINI=DIR/odbc.ini gives a data source private to whoever sets that variable.
# Debian packages: odbcinst, libsqliteodbc.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
template=$root/udp/db/odbc.ini.template

fail() {
  echo "install-dsn: $1" >&2
  exit 1
}
user=0
if [ "${1:-}" = "--user" ]; then
  user=1
  shift
fi
case "${1:-}" in
  -*) fail "unknown option $1 (usage: install-dsn.sh [--user] [DATABASE_FILE [DSN]])" ;;
esac
database=${1:-$root/build/DB/module_db.sqlite}
dsn=${2:-KD_MODULE_DB}

command -v odbcinst >/dev/null || fail "odbcinst not found (Debian package odbcinst)"
[ -f "$database" ] || fail "no database file $database (build it: cmake --build build --target module_db)"
database=$(realpath "$database")
case "$dsn$database" in
  *"|"* | *"]"* | *$'\n'*) fail "the DSN and the path may not hold '|', ']' or line breaks" ;;
esac

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The SQLite 3 driver's library, for a manager that does not know the driver by name.
driver_library() {
  find /usr/lib /usr/local/lib -name libsqlite3odbc.so 2>/dev/null | head -n 1
}

driver=SQLite3
if ! odbcinst -q -d -n SQLite3 >/dev/null 2>&1; then
  library=$(driver_library)
  [ -n "$library" ] || fail "SQLite 3 ODBC driver not found (Debian package libsqliteodbc)"
  if [ "$user" = 1 ]; then
    driver=$library
  else
    printf '[SQLite3]\nDescription=SQLite3 ODBC Driver\nDriver=%s\n' "$library" >"$tmp/driver.ini"
    odbcinst -i -d -f "$tmp/driver.ini" >/dev/null
  fi
fi

if [ "$user" = 1 ]; then
  kind=user scope=-h
  ini=$(odbcinst -j | sed -n 's/^USER DATA SOURCES\.*: *//p')
  [ -n "$ini" ] || fail "odbcinst -j names no user data source file"
  mkdir -p "$(dirname "$ini")"
else
  kind=system scope=-l
  ini=$(odbcinst -j | sed -n 's/^SYSTEM DATA SOURCES\.*: *//p')
  [ -n "$ini" ] || fail "odbcinst -j names no system data source file"
fi
# odbcinst writes into an existing file only.
[ -e "$ini" ] || touch "$ini"

sed -e "s|^\[KD_MODULE_DB\]|[$dsn]|" -e "s|@DATABASE@|$database|" -e "s|^Driver=SQLite3\$|Driver=$driver|" \
  "$template" >"$tmp/dsn.ini"
odbcinst -u -s "$scope" -n "$dsn" >/dev/null 2>&1 || true  # no older entry: nothing to remove
odbcinst -i -s "$scope" -f "$tmp/dsn.ini" >/dev/null
echo "$kind data source $dsn: $database (in $ini)"
