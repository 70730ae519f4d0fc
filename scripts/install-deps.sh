#!/usr/bin/env bash
# Installs the Debian packages that are missing.
#   scripts/install-deps.sh          what the build, the tests and the fuzzing need (scripts/test.sh)
#   scripts/install-deps.sh --demo   only what building and running scripts/demo.sh needs
#   scripts/install-deps.sh --list [--demo]   print the packages, one a line, and install nothing
# Needs root (or sudo) only when something has to be installed.
set -euo pipefail

# The demo builds dncudp, dncnodesim, dncctl, kdreg and the sample module database, and makes that
# a user data source. Configuring the tree needs the test framework, X11, libsystemd, libmicrohttpd,
# libusb 0.1, libudev and zlib too (find_package in CMakeLists.txt, platform/, kd32/, usb/ and
# rs485/), though the demo builds no test and not kd32.
DEMO_PACKAGES=(cmake g++ make pkg-config libgtest-dev libcli11-dev python3 qt6-base-dev unixodbc-dev
               libx11-dev libsystemd-dev libmicrohttpd-dev libusb-dev libudev-dev odbcinst libsqliteodbc zlib1g-dev)
# Everything: the demo's and what the tests need besides (gmock, isql, a PostgreSQL server and its
# ODBC driver, tmpfs mounts, Xvfb and D-Bus for kd32, nm), clang for the fuzzing, ccache so that
# the second build of scripts/test.sh reuses the first one's objects, dpkg-dev and lintian for the
# Debian packages, and tshark for the dissector.
PACKAGES=(cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev python3 qt6-base-dev
          unixodbc-dev unixodbc odbcinst libsqliteodbc odbc-postgresql postgresql clang-14 libclang-rt-14-dev
          mount util-linux libx11-dev libsystemd-dev libmicrohttpd-dev libusb-dev libudev-dev xvfb dbus-daemon
          binutils zlib1g-dev ccache dpkg-dev lintian tshark)

list=0
for arg in "$@"; do
  case "$arg" in
    --demo) PACKAGES=("${DEMO_PACKAGES[@]}") ;;
    --list) list=1 ;;
    *) echo "install-deps: unknown option $arg (usage: install-deps.sh [--demo] [--list])" >&2; exit 2 ;;
  esac
done
if [ "$list" = 1 ]; then
  printf '%s\n' "${PACKAGES[@]}"
  exit 0
fi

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
