#!/usr/bin/env bash
# The demo run with UDP port 31232 taken: it fails fast, before it starts anything, and names the
# port, the cause and the program that holds it. Runs scripts/demo.sh --no-build against the
# programs of the build tree, with a work directory and an object prefix of its own.
#   demo_port_taken_test.sh DEMO_SCRIPT BUILD_DIR
set -euo pipefail
demo=$1 build=$2

work=$(mktemp -d)
holder=""
cleanup() {
  if [ -n "$holder" ]; then kill "$holder" 2>/dev/null || true; fi
  wait || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $1" >&2
  if [ -f "$work/out" ]; then sed 's/^/  | /' "$work/out" >&2; fi
  exit 1
}

# The lock file of the port that the process tests take (UdpPortLock, platform/tests/process_harness.cpp):
# a test run of another build tree waits until this test is done, and this one for it.
lock=${TMPDIR:-/tmp}/dnc-udp-31232.lock
[ -e "$lock" ] || (umask 0 && : >>"$lock")
exec 9<"$lock"
flock 9

# A program of no concern to the demo holds 127.0.0.2:31232, where its first module node would go.
python3 - "$work/ready" 9<&- <<'PY' &
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.2", 31232))
open(sys.argv[1], "w").close()
time.sleep(120)
PY
holder=$!
for _ in $(seq 100); do
  [ -e "$work/ready" ] && break
  kill -0 "$holder" 2>/dev/null || fail "the holder could not bind 127.0.0.2:31232 (is it in use?)"
  sleep 0.05
done
[ -e "$work/ready" ] || fail "the holder did not bind 127.0.0.2:31232 within 5 s"

prefix=kddemotest$$
start=$(date +%s%N)
rc=0
DNC_BUILD_DIR=$build DNC_DEMO_DIR=$work/demo DNC_OBJECT_PREFIX=$prefix \
  timeout 60 "$demo" --no-build udp >"$work/out" 2>&1 9<&- || rc=$?
ms=$((($(date +%s%N) - start) / 1000000))

[ "$rc" != 124 ] || fail "the demo did not end within 60 s"
[ "$rc" = 1 ] || fail "the demo ended with exit code $rc, not 1"
[ "$ms" -le 10000 ] || fail "the demo took $ms ms to fail"
grep -q "^demo: FAILED: UDP port 31232 is already in use on 127.0.0.2$" "$work/out" ||
  fail "the demo does not name the port and the address"
grep -q "bind 127.0.0.2:31232: Address already in use" "$work/out" || fail "the demo does not name the cause"
if command -v ss >/dev/null; then
  grep -q "127.0.0.2:31232 .* (pid $holder)" "$work/out" || fail "the demo does not name the holder, pid $holder"
  grep -q "Stop it (kill $holder)" "$work/out" || fail "the demo gives no hint how to free the port"
fi
# Nothing was started: no log, no object of the prefix.
if [ -e "$work/demo/nodes.log" ] || [ -e "$work/demo/dncudp.log" ]; then fail "the demo started programs"; fi
for f in /dev/shm/"$prefix".*; do
  if [ -e "$f" ] && [ "$f" != "/dev/shm/$prefix.lock" ]; then fail "objects of the prefix $prefix are left: $f"; fi
done
echo "demo with port 31232 taken: failed in $ms ms, naming port, cause and holder"
