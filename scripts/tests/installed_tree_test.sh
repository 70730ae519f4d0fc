#!/usr/bin/env bash
# The installation as a user gets it: cmake --install into a fresh DESTDIR gives a tree with every
# program, the texts, the client library and the unit naming the installed programs; a server
# started from the tree serves, and the installed dncctl (finding its library in the tree) and
# kdreg work against it.
#   installed_tree_test.sh BUILD_DIR
set -euo pipefail
build=$1
tmp=$(mktemp -d)
export DNC_OBJECT_PREFIX="kdtree$$" DNC_REGISTRY_ROOT="$tmp/registry" DNC_RUNTIME_DIR="$tmp/run"
mkdir -p "$DNC_RUNTIME_DIR"
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

prefix=/opt/dnc-tree-test
DESTDIR="$tmp/dest" cmake --install "$build" --prefix "$prefix" >/dev/null
root="$tmp/dest$prefix"
for f in BIN/dncudp BIN/dncctl BIN/kdreg BIN/dncsim BIN/dncnodesim BIN/dncload BIN/install-service.sh \
         BIN/dncvarnet BIN/kdmemdrv BIN/kdvarnpci KD_TXT/dncvarnet.GER KD_TXT/dncvarnet.ENG \
         KD_TXT/dncudp.GER KD_TXT/dncudp.ENG BIN/dncusb BIN/dncterm BIN/60-dnc-usb-converter.rules \
         KD_TXT/dncusb.GER lib/systemd/system/dnc-server@dncusb.service.d/usb.conf lib/libkd32.so include/kd32/kd32.h \
         include/dnc/dnc_client.h lib/pkgconfig/dncclient.pc lib/systemd/system/dnc-server@.service; do
  [ -e "$root/$f" ] || { echo "missing in the tree: $f"; ls -R "$root"; exit 1; }
done
ls "$root"/lib/libdncclient.so.1 >/dev/null
unit="$root/lib/systemd/system/dnc-server@.service"
grep -qx "ExecStart=$prefix/BIN/%i --headless" "$unit" || { echo "unit: $(grep ExecStart "$unit")"; exit 1; }

# The installed programs, not the build tree's: dncctl finds the installed library.
! ldd "$root/BIN/dncctl" | grep -q "not found" || { ldd "$root/BIN/dncctl"; exit 1; }
"$root/BIN/kdreg" add 'HKLM\SOFTWARE\KELDOR\DNC-Server\KD_TREE_SERVER' /v TraceFlags /t REG_DWORD /d 0
"$root/BIN/dncsim" -s KD_TREE_SERVER --axes 1:1 >"$tmp/server.log" 2>&1 &
server=$!
for _ in $(seq 200); do
  if out=$("$root/BIN/dncctl" -s KD_TREE_SERVER -t 2000 info 2>&1); then break; fi
  sleep 0.05
done
case $out in
  "status: Ok (0)"*) ;;
  *) echo "dncctl printed: $out"; cat "$tmp/server.log"; exit 1 ;;
esac
echo "installed tree: ok"
