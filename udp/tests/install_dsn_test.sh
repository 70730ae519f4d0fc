#!/usr/bin/env bash
# scripts/install-dsn.sh into a private driver manager set-up (ODBCSYSINI, ODBCINI):
# - as a system DSN: the driver gets registered, the DSN installed, a second run replaces it
#   instead of adding a copy, and a query through the DSN reads the sample plant;
# - with --user: the DSN goes into the user file ($ODBCINI, created with its directory), the
#   system files stay as they were, and the driver is named when the manager knows it, else
#   given by its library file.
#   install_dsn_test.sh INSTALL_DSN_SCRIPT DATABASE_FILE
set -euo pipefail
script=$1 database=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ODBCSYSINI=$work ODBCINI=$work/user_odbc.ini
: >"$ODBCINI"

fail() {
  echo "FAILED: $1" >&2
  exit 1
}
# Station 1 of the sample plant: modules 257, 258 (no name) and 260.
expected=$'257,Spindel links\n258,\n260,Reitstock'
check_query() {  # DSN
  local got
  got=$(echo "SELECT ADRESSE, SPINDELNAME FROM SPD WHERE STATION = 1 ORDER BY ADRESSE" | isql -b -d, "$1")
  [ "$got" = "$expected" ] || fail "query through the DSN $1 gave: $got"
}

# ---- system DSN -------------------------------------------------------------------------------
"$script" "$database" >/dev/null
"$script" "$database" >/dev/null
[ "$(grep -c '^\[KD_MODULE_DB\]' "$work/odbc.ini")" -eq 1 ] || fail "KD_MODULE_DB not exactly once"
[ "$(grep -c '^\[SQLite3\]' "$work/odbcinst.ini")" -eq 1 ] || fail "SQLite3 driver not exactly once"
[ "$(odbcinst -q -s)" = "[KD_MODULE_DB]" ] || fail "the manager lists: $(odbcinst -q -s)"
check_query KD_MODULE_DB

# ---- user DSN, the driver known by name ------------------------------------------------------
export ODBCINI=$work/user/odbc.ini  # neither the file nor its directory exists yet
system_files=$(cat "$work/odbc.ini" "$work/odbcinst.ini")
out=$("$script" --user "$database" PLANT_DB)
"$script" --user "$database" PLANT_DB >/dev/null
[ "$out" = "user data source PLANT_DB: $(realpath "$database") (in $ODBCINI)" ] || fail "--user said: $out"
[ "$(grep -c '^\[PLANT_DB\]' "$ODBCINI")" -eq 1 ] || fail "PLANT_DB not exactly once in the user file"
grep -qx 'Driver=SQLite3' "$ODBCINI" || fail "the user DSN does not name the driver SQLite3: $(cat "$ODBCINI")"
[ "$(cat "$work/odbc.ini" "$work/odbcinst.ini")" = "$system_files" ] || fail "--user changed the system files"
[ "$(odbcinst -q -s | sort)" = $'[KD_MODULE_DB]\n[PLANT_DB]' ] || fail "the manager lists: $(odbcinst -q -s)"
check_query PLANT_DB

# ---- user DSN, a manager that knows no driver ------------------------------------------------
export ODBCSYSINI=$work/empty ODBCINI=$work/user2.ini
mkdir "$ODBCSYSINI"
: >"$ODBCSYSINI/odbcinst.ini"  # the manager makes an empty one on its first look anyway
"$script" --user "$database" >/dev/null
[ -z "$(cat "$ODBCSYSINI"/*)" ] || fail "--user wrote into the system files: $(head "$ODBCSYSINI"/*)"
grep -q '^Driver=/.*libsqlite3odbc\.so$' "$ODBCINI" || fail "the user DSN does not give the driver's file: $(cat "$ODBCINI")"
check_query KD_MODULE_DB

# ---- usage -----------------------------------------------------------------------------------
if "$script" --system "$database" 2>"$work/err"; then fail "an unknown option was accepted"; fi
grep -q "unknown option --system" "$work/err" || fail "unknown option said: $(cat "$work/err")"
echo "install-dsn.sh: ok"
