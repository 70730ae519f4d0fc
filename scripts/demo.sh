#!/usr/bin/env bash
# The main job on a machine without a CNC: builds what is needed, starts a server whose link is a
# set of simulated servo-axis modules, lets a client talk to it with dncctl (module info,
# operating modes, a handle value, the terminal, a small system load), shows the decoded answers
# and the server's DNC trace, and stops everything cleanly.
set -euo pipefail
cd "$(dirname "$0")/.."

"$PWD/scripts/install-deps.sh"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc 2>/dev/null || echo 2)" --target dncsim dncctl

# A registry and trace of its own for the demo, so that it leaves nothing behind elsewhere.
WORK="$PWD/build/demo"
mkdir -p "$WORK"
export DNC_REGISTRY_ROOT="${DNC_REGISTRY_ROOT:-$WORK/registry}"
SERVER=KD_DEMO_DNC_SERVER
TRACE="$WORK/TRACELOG.TXT"
DNCCTL="$PWD/build/client/dncctl"
rm -f "$TRACE"

build/sim/dncsim -s "$SERVER" --axes 1:1-3 --trace "$TRACE" &
SERVER_PID=$!
trap 'kill $SERVER_PID 2>/dev/null || true; wait $SERVER_PID 2>/dev/null || true' EXIT
for _ in $(seq 200); do
  "$DNCCTL" list 2>/dev/null | grep -q "^$SERVER .* serving" && break
  sleep 0.05
done

run() { echo; echo "\$ dncctl $*"; "$DNCCTL" "$@"; }
run list
run -s "$SERVER" trace start
run -s "$SERVER" -a 2 info
run -s "$SERVER" -a 2 mode get
run -s "$SERVER" -a 2 handle set 18 2.5 --width 8
run -s "$SERVER" -a 2 handle get 18 --width 8
run -s "$SERVER" -a 3 term out "G0 X10"
run -s "$SERVER" -a 3 term in
head -c 600 /dev/urandom > "$WORK/system.bin"
run -s "$SERVER" -a 0 sysload "$WORK/system.bin" --address 0x8000 --axes 1,2,3
run -s "$SERVER" -a 2 dump read 0x8000 32
run -s "$SERVER" --json -a 9 info || echo "(exit code $? for an axis that does not exist)"

echo; echo "stopping the server"
kill -TERM $SERVER_PID
wait $SERVER_PID
trap - EXIT
run list
echo; echo "the server's DNC trace ($TRACE):"
cat "$TRACE"
