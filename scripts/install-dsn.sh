#!/usr/bin/env bash
# Makes the sample module database a system data source (DSN) of the ODBC driver manager, so
# that the configuration dialog's database import offers it: registers the SQLite 3 driver when
# the manager does not know it yet, then installs the DSN of udp/db/odbc.ini.template with the
# database file filled in, replacing an older entry of that name.
#   scripts/install-dsn.sh [DATABASE_FILE [DSN]]
# DATABASE_FILE: default build/DB/module_db.sqlite (an installation has it in DB/).
# DSN: default KD_MODULE_DB.
# Writes the manager's system files (odbcinst -j shows where: /etc, or $ODBCSYSINI), so it needs
# root for /etc. Debian packages: unixodbc, libsqliteodbc.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
template=$root/udp/db/odbc.ini.template
database=${1:-$root/build/DB/module_db.sqlite}
dsn=${2:-KD_MODULE_DB}

fail() {
  echo "install-dsn: $1" >&2
  exit 1
}
command -v odbcinst >/dev/null || fail "odbcinst not found (Debian package odbcinst)"
[ -f "$database" ] || fail "no database file $database (build it: cmake --build build --target module_db)"
database=$(realpath "$database")
case "$dsn$database" in
  *"|"* | *"]"* | *$'\n'*) fail "the DSN and the path may not hold '|', ']' or line breaks" ;;
esac

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

if ! odbcinst -q -d -n SQLite3 >/dev/null 2>&1; then
  driver=$(find /usr/lib /usr/local/lib -name libsqlite3odbc.so 2>/dev/null | head -n 1)
  [ -n "$driver" ] || fail "SQLite 3 ODBC driver not found (Debian package libsqliteodbc)"
  printf '[SQLite3]\nDescription=SQLite3 ODBC Driver\nDriver=%s\n' "$driver" >"$tmp/driver.ini"
  odbcinst -i -d -f "$tmp/driver.ini" >/dev/null
fi

# odbcinst writes into an existing file only.
system_ini=$(odbcinst -j | sed -n 's/^SYSTEM DATA SOURCES\.*: *//p')
[ -n "$system_ini" ] || fail "odbcinst -j names no system data source file"
[ -e "$system_ini" ] || touch "$system_ini"

sed -e "s|^\[KD_MODULE_DB\]|[$dsn]|" -e "s|@DATABASE@|$database|" "$template" >"$tmp/dsn.ini"
odbcinst -u -s -l -n "$dsn" >/dev/null 2>&1 || true  # no older entry: nothing to remove
odbcinst -i -s -l -f "$tmp/dsn.ini" >/dev/null
echo "system data source $dsn: $database (in $system_ini)"
