#!/usr/bin/env bash
# Soak run of dncudp (not part of the test command): simulated module nodes with random faults,
# dncudp headless with its DNC trace running, checking clients (dncload) for a few minutes,
# the server killed and restarted once in the middle. Samples the server's memory, open files
# and the channel's objects in /dev/shm at the start and the end, and prints one summary.
#   scripts/soak.sh [MINUTES] [CLIENTS] [FAULT_PERCENT]     (defaults 3, 6, 10)
# Exit code 0 when no answer was wrong, nothing crashed and nothing leaked.
set -euo pipefail
cd "$(dirname "$0")/.."
MINUTES="${1:-3}"
CLIENTS="${2:-6}"
FAULTS="${3:-10}"

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target dncudp dncnodesim dncctl dncload kdreg >/dev/null

WORK="$PWD/build/soak"
rm -rf "$WORK"
mkdir -p "$WORK"
export DNC_REGISTRY_ROOT="$WORK/registry"
export DNC_RUNTIME_DIR="$WORK/run"
export DNC_OBJECT_PREFIX="kdsoak$$"
mkdir -p "$DNC_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
SERVER=KD_UDP_DNC_SERVER
KEY='HKLM\SOFTWARE\KELDOR\DNC-Server\KD_UDP_DNC_SERVER'
DNCCTL="$PWD/build/client/dncctl"

cat > "$WORK/KD_HOSTS.INI" <<'HOSTS'
[C1A1]
Id=0
Ip=127.0.0.2
[C1A2]
Id=1
Ip=127.0.0.2
[C1A3]
Id=5
Ip=127.0.0.2
[C2A1]
Id=0
Ip=127.0.0.3
[C2A4]
Id=2
Ip=127.0.0.3
HOSTS
build/platform/kdreg add "$KEY" /v HostFileName /d "$WORK/KD_HOSTS.INI" >/dev/null
build/platform/kdreg add "$KEY" /v LogFile /d "$WORK/TraceUdp.TXT" >/dev/null
build/platform/kdreg add "$KEY" /v DncTimeOut /t REG_DWORD /d 50 >/dev/null

build/sim/dncnodesim --hosts "$WORK/KD_HOSTS.INI" --fault "all:random=$FAULTS" --fault all:random-delay=100 \
  --fault all:seed=$$ > "$WORK/nodes.log" 2>&1 &
NODES_PID=$!
SERVER_PID=
start_server() {
  build/BIN/dncudp --headless --bind=127.0.0.1 2>> "$WORK/dncudp.log" &
  SERVER_PID=$!
  for _ in $(seq 400); do
    "$DNCCTL" -s "$SERVER" trace >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "dncudp did not start"; cat "$WORK/dncudp.log"; return 1
}
stop_all() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
  kill "$NODES_PID" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap 'stop_all; rm -f /dev/shm/"$DNC_OBJECT_PREFIX".lock' EXIT
start_server
"$DNCCTL" -s "$SERVER" trace start dnc >/dev/null

# What the server holds: resident memory (kB), open files, objects of the run in /dev/shm (the
# namespace's lock file "<prefix>.lock" stays by design and is not counted).
objects() { ls /dev/shm | grep "^$DNC_OBJECT_PREFIX\." | grep -v "^$DNC_OBJECT_PREFIX\.lock\$" || true; }
sample() {
  local rss fds shm
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$SERVER_PID/status")
  fds=$(ls "/proc/$SERVER_PID/fd" | wc -l)
  shm=$(objects | wc -l)
  echo "$rss $fds $shm"
}

SECONDS_TOTAL=$((MINUTES * 60))
echo "soak: $MINUTES min, $CLIENTS clients, $FAULTS % of requests with a random fault"
build/sim/dncload --hosts "$WORK/KD_HOSTS.INI" --clients "$CLIENTS" --seconds "$SECONDS_TOTAL" --reconnect \
  > "$WORK/load.log" 2>&1 &
LOAD_PID=$!
sleep 5
read -r RSS0 FDS0 SHM0 < <(sample)

# Halfway: the server is killed and a new one takes over; the clients reconnect.
sleep $((SECONDS_TOTAL / 2 - 5))
kill -KILL "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true
start_server
"$DNCCTL" -s "$SERVER" trace start dnc >/dev/null
sleep 5
read -r RSS1 FDS1 SHM1 < <(sample)

LOAD_RC=0
wait "$LOAD_PID" || LOAD_RC=$?
sleep 1
read -r RSS2 FDS2 SHM2 < <(sample)
STAT=$("$DNCCTL" -s "$SERVER" stat 2>&1 || true)
kill "$SERVER_PID"; SERVER_RC=0; wait "$SERVER_PID" || SERVER_RC=$?
SERVER_PID=
kill "$NODES_PID"; wait "$NODES_PID" 2>/dev/null || true
LEFT=$(objects | wc -l)

{
  echo "== soak $(date -u '+%Y-%m-%d %H:%M UTC'), $MINUTES min, $CLIENTS clients, $FAULTS % random faults"
  cat "$WORK/load.log"
  grep "random faults" "$WORK/nodes.log" || true
  echo "server statistics after the restart:"; echo "$STAT" | sed 's/^/  /'
  echo "first server, 5 s in: rss ${RSS0} kB, ${FDS0} open files, ${SHM0} objects"
  echo "second server, 5 s in: rss ${RSS1} kB, ${FDS1} open files, ${SHM1} objects"
  echo "second server, at the end: rss ${RSS2} kB, ${FDS2} open files, ${SHM2} objects"
  echo "server exit code after SIGTERM: $SERVER_RC; objects left after it: $LEFT"
  objects | sed 's/^/  left: /'

} | tee "$WORK/summary.txt"

FAIL=0
[ "$LOAD_RC" -eq 0 ] || { echo "FAIL: wrong answers or a client that did not end normally"; FAIL=1; }
[ "$SERVER_RC" -eq 0 ] || { echo "FAIL: the server did not stop cleanly"; FAIL=1; }
[ "$FDS2" -eq "$FDS1" ] || { echo "FAIL: open files grew from $FDS1 to $FDS2"; FAIL=1; }
[ "$SHM2" -le "$SHM1" ] || { echo "FAIL: objects grew from $SHM1 to $SHM2"; FAIL=1; }
[ "$LEFT" -eq 0 ] || { echo "FAIL: $LEFT objects left behind"; FAIL=1; }
# Memory may settle a little after the start; growth beyond 1 MiB over the run is a leak.
[ $((RSS2 - RSS1)) -le 1024 ] || { echo "FAIL: memory grew from $RSS1 to $RSS2 kB"; FAIL=1; }
[ "$FAIL" -eq 0 ] && echo "soak passed"
exit "$FAIL"
