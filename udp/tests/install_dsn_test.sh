#!/usr/bin/env bash
# scripts/install-dsn.sh into a private driver manager set-up (ODBCSYSINI): the driver gets
# registered, the DSN installed, a second run replaces it instead of adding a copy, and a query
# through the DSN reads the sample plant.
#   install_dsn_test.sh INSTALL_DSN_SCRIPT DATABASE_FILE
set -euo pipefail
script=$1 database=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ODBCSYSINI=$work ODBCINI=$work/user_odbc.ini
: >"$ODBCINI"

"$script" "$database" >/dev/null
"$script" "$database" >/dev/null

fail() {
  echo "FAILED: $1" >&2
  exit 1
}
[ "$(grep -c '^\[KD_MODULE_DB\]' "$work/odbc.ini")" -eq 1 ] || fail "KD_MODULE_DB not exactly once"
[ "$(grep -c '^\[SQLite3\]' "$work/odbcinst.ini")" -eq 1 ] || fail "SQLite3 driver not exactly once"
[ "$(odbcinst -q -s)" = "[KD_MODULE_DB]" ] || fail "the manager lists: $(odbcinst -q -s)"

# Station 1 of the sample plant: modules 257, 258 (no name) and 260.
expected=$'257,Spindel links\n258,\n260,Reitstock'
got=$(echo "SELECT ADRESSE, SPINDELNAME FROM SPD WHERE STATION = 1 ORDER BY ADRESSE" |
  isql -b -d, KD_MODULE_DB)
[ "$got" = "$expected" ] || fail "query through the DSN gave: $got"
echo "install-dsn.sh: ok"
