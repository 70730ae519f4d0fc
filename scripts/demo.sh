#!/usr/bin/env bash
# The main job on a machine without a CNC: builds what is needed, starts a server program under
# its name, lets a client talk to it with dncctl, shows the decoded answers and stops everything.
# For now the server answers from a test model (every record back with status Ok and its
# parameter bytes inverted); later the UDP server runs against simulated axis modules here.
set -euo pipefail
cd "$(dirname "$0")/.."

"$PWD/scripts/install-deps.sh"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc 2>/dev/null || echo 2)" --target dnc_echo_server dncctl

# A registry of its own for the demo, so that it leaves nothing in /var/lib.
export DNC_REGISTRY_ROOT="${DNC_REGISTRY_ROOT:-$PWD/build/demo-registry}"
SERVER=KD_DEMO_DNC_SERVER
DNCCTL=build/client/dncctl

build/sim/dnc_echo_server -s "$SERVER" -n 8 &
SERVER_PID=$!
trap 'kill $SERVER_PID 2>/dev/null || true; wait $SERVER_PID 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  "$DNCCTL" list 2>/dev/null | grep -q "^$SERVER .* serving" && break
  sleep 0.05
done

run() { echo; echo "\$ dncctl $*"; "$DNCCTL" "$@"; }
run list
# DNC-Command (5), LeseStatus / S_Get_Betriebsart for CNC 1, axis 3.
run -s "$SERVER" raw 05 00  00 01 03 00 04 00 00 01
run -s "$SERVER" --json raw 06 00  01 03 7c 00 00 00 04 00

echo; echo "stopping the server"
kill -TERM $SERVER_PID
wait $SERVER_PID
trap - EXIT
run list
