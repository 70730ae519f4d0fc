#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the fuzzing and the demo need, if any is
# missing.
# Needs root (or sudo) only when something has to be installed.
set -euo pipefail

PACKAGES=(cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev python3 qt6-base-dev
          unixodbc-dev unixodbc odbcinst libsqliteodbc odbc-postgresql postgresql clang-14 libclang-rt-14-dev
          mount util-linux libx11-dev libsystemd-dev xvfb dbus-daemon binutils)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
