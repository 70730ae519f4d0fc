#!/usr/bin/env bash
# Builds the Debian packages from a build tree: one per server program, the drivers the servers
# share, the tools, the client library (runtime and -dev), the helper library, the simulators.
#   scripts/package.sh [--build-dir DIR] [--no-build] [--lintian]
# DIR defaults to build/ (configured here when it is not yet); the packages land in DIR/packages.
# --no-build packs what the tree holds; --lintian checks every package and fails on an error.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build build_it=1 check=0
while [ $# -gt 0 ]; do
  case $1 in
    --build-dir) build=$2; shift 2 ;;
    --no-build) build_it=0; shift ;;
    --lintian) check=1; shift ;;
    -h|--help) sed -n '2,7p' "$0"; exit 0 ;;
    *) echo "package.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
command -v dpkg-deb >/dev/null || { echo "package.sh: dpkg-deb is missing" >&2; exit 1; }
# What the packages hold: the programs and libraries of every install rule.
targets="kdreg dncctl dncsim dncnodesim dncload dncvarnetsim dncpbussim dnc485sim dncclient kd32 module_db
  dncudp dncvarnet kdmemdrv kdvarnpci dncpbus2 dncpbus1 dncusb dncterm dnc485 kddnccom"
if [ "$build_it" = 1 ]; then
  [ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$build" -j"${DNC_BUILD_JOBS:-$(nproc)}" --target $targets
fi
# The packages' settings as the sources give them now, also without a build.
cmake "$build" >/dev/null
rm -rf "$build/packages"
(cd "$build" && DNC_PACKAGE_UNIT_DIR=/lib/systemd/system cpack -G DEB -B "$PWD/packages" >/dev/null) || {
  echo "package.sh: cpack failed; its log: $build/packages/_CPack_Packages/Linux/DEB/PreinstallOutput.log" >&2
  exit 1
}
rm -rf "$build/packages/_CPack_Packages"
ls -1 "$build"/packages/*.deb
if [ "$check" = 1 ]; then
  command -v lintian >/dev/null || { echo "package.sh: lintian is missing (apt-get install lintian)" >&2; exit 1; }
  # Errors fail; warnings are shown.
  lintian --fail-on error --suppress-tags-from-file /dev/null "$build"/packages/*.deb
fi
