#!/usr/bin/env bash
# The main job on a machine without a CNC: builds what is needed, starts simulated module nodes
# on loopback addresses (the Ethernet side), starts the UDP server dncudp headless against them
# with a host file of its own, lets a client talk to it with dncctl (module info, operating
# modes, a handle value, the terminal, a small system load), shows the decoded answers and the
# server's DNC trace, and stops everything cleanly.
set -euo pipefail
cd "$(dirname "$0")/.."

"$PWD/scripts/install-deps.sh"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc 2>/dev/null || echo 2)" --target dncudp dncnodesim dncctl kdreg module_db
# The sample module database as the data source KD_MODULE_DB, for the configuration dialog's
# database import when dncudp runs with a window.
"$PWD/scripts/install-dsn.sh" "$PWD/build/DB/module_db.sqlite" >/dev/null ||
  echo "note: the sample module database could not be made a data source (see above)"

# Settings, host file and traces of the demo stay in build/demo.
WORK="$PWD/build/demo"
rm -rf "$WORK"
mkdir -p "$WORK"
export DNC_REGISTRY_ROOT="$WORK/registry"
export DNC_OBJECT_PREFIX="${DNC_OBJECT_PREFIX:-kddemo}"
SERVER=KD_UDP_DNC_SERVER
KEY='HKLM\SOFTWARE\KELDOR\DNC-Server\KD_UDP_DNC_SERVER'
DNCCTL="$PWD/build/client/dncctl"
KDREG="$PWD/build/platform/kdreg"

# Two module nodes: CNC 1 axes 1 and 2 at 127.0.0.2, axis 3 at 127.0.0.3.
cat > "$WORK/KD_HOSTS.INI" <<'HOSTS'
[C1A1]
Id=0
Ip=127.0.0.2
Name=X-Achse
[C1A2]
Id=1
Ip=127.0.0.2
Name=Y-Achse
[C1A3]
Id=0
Ip=127.0.0.3
Name=Spindel
HOSTS
"$KDREG" add "$KEY" /v HostFileName /d "$WORK/KD_HOSTS.INI"
"$KDREG" add "$KEY" /v LogFile /d "$WORK/TraceUdp.TXT"
"$KDREG" add "$KEY" /v DncTimeOut /t REG_DWORD /d 200

build/sim/dncnodesim --hosts "$WORK/KD_HOSTS.INI" > "$WORK/nodes.log" 2>&1 &
NODES_PID=$!
# The nodes use 127.0.0.2 and .3; the server takes 127.0.0.1 for its own socket.
build/BIN/dncudp --headless --bind=127.0.0.1 2> "$WORK/dncudp.log" &
SERVER_PID=$!
stop_all() {
  kill "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  kill "$NODES_PID" 2>/dev/null || true
  wait "$NODES_PID" 2>/dev/null || true
}
trap stop_all EXIT
# Registered comes before serving: wait for the list to say "serving", not "not serving".
for _ in $(seq 200); do
  line=$("$DNCCTL" list 2>/dev/null | grep "^$SERVER " || true)
  case "$line" in
    *"not serving"* | "") sleep 0.05 ;;
    *serving*) break ;;
  esac
done

run() { echo; echo "\$ dncctl $*"; "$DNCCTL" "$@"; }
run list
run -s "$SERVER" trace start
run -s "$SERVER" -a 2 info
run -s "$SERVER" -a 3 mode get
run -s "$SERVER" -a 3 handle set 18 2.5 --width 8
run -s "$SERVER" -a 3 handle get 18 --width 8
run -s "$SERVER" -a 1 term out "G0 X10"
run -s "$SERVER" -a 1 term in
head -c 600 /dev/urandom > "$WORK/system.bin"
run -s "$SERVER" -a 0 sysload "$WORK/system.bin" --address 0x8000 --axes 1,2,3
run -s "$SERVER" -a 2 dump read 0x8000 32
run -s "$SERVER" --json -a 9 info || echo "(exit code $? for an axis that is not in the host list)"

echo; echo "stopping the server and the nodes"
stop_all
trap - EXIT
run list
echo; echo "dncudp's log:"; cat "$WORK/dncudp.log"
echo; echo "the nodes' log:"; cat "$WORK/nodes.log"
echo; echo "the server's DNC trace ($WORK/TraceUdp.TXT):"; cat "$WORK/TraceUdp.TXT"
