#!/usr/bin/env bash
# The main job on a machine without a CNC: every server program that exists runs against the
# simulated peers of its link, and a client talks to it. The UDP link: simulated module nodes on
# loopback addresses (dncnodesim), the UDP server dncudp headless against them with a host file of
# its own. The Varnet link: simulated bus masters on a window file (dncvarnetsim), the memory
# driver kdmemdrv on it, started by dncvarnet headless through the driver's service; and the same
# with the PCI card's driver kdvarnpci (varnet-pci, under an object prefix and settings of its own,
# since it is the same server). The Profibus links (pbus2, pbus1): the simulated Profibus card of
# the class on a window file (dncpbussim), kdmemdrv on it, started by dncpbus2 or dncpbus1 headless
# through the same driver service (each under an object prefix and settings of its own, since the
# service is the Varnet link's too). The USB link: dncusb headless against the simulated libusb
# library (build/usbsim, in front of the system's through LD_LIBRARY_PATH), whose converter first
# shows its boot loader and gets the firmware image from BIN/. The RS-485 link: the simulated module
# line on a pseudo-terminal (dnc485sim), the driver kddnccom on it, started by dnc485 headless
# through the driver's service KD_485Com. dncctl then asks each server (module
# info, operating modes, a handle value, the terminal, a small system load), showing the decoded
# answers and the server's DNC trace; then everything is stopped in order.
#   scripts/demo.sh [LINK...] [--keep] [--no-build]
# LINK        udp, varnet, varnet-pci, pbus2, pbus1, usb, rs485; without one, every link that has a server
# --keep      leave the servers and their peers running, and print how to use and stop them
# --no-build  install nothing and build nothing: run the programs of the build directory as they are
# Environment: DNC_BUILD_DIR (default build), DNC_BUILD_JOBS (parallel build jobs, default: one per
# processor), DNC_DEMO_DIR (settings, host file, logs, traces; default $DNC_BUILD_DIR/demo),
# DNC_OBJECT_PREFIX (default kddemo), DNC_DEMO_START_TIMEOUT (seconds, default 10).
# Before it starts anything it checks what could get in the way (the UDP port, a server of the same
# name, programs holding objects of the prefix) and says what is wrong and how to fix it; after the
# start it checks that every program is alive and serving; on any failure it shows the end of the
# logs and ends with exit code 1 (2: a bad command line). Apart from the packages it installs, it
# writes nothing outside the build directory: the sample module database becomes a user data source
# in $DNC_DEMO_DIR/odbc/odbc.ini (ODBCINI).
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD

usage() {
  sed -n '/^#   scripts\/demo.sh/,/DNC_DEMO_START_TIMEOUT/{s/^#   scripts/usage: scripts/;s/^# /  /;p}' "$SRC/scripts/demo.sh"
}

# ---- command line -------------------------------------------------------------------------------

LINKS_WITH_SERVER=(udp varnet varnet-pci pbus2 pbus1 usb rs485)
links=()
keep=0
build=1
for arg in "$@"; do
  case "$arg" in
    --keep) keep=1 ;;
    --no-build) build=0 ;;
    -h | --help) usage; exit 0 ;;
    udp | varnet | varnet-pci | pbus2 | pbus1 | usb | rs485) links+=("$arg") ;;
    *) echo "demo: unknown option or link '$arg'" >&2; usage >&2; exit 2 ;;
  esac
done
[ ${#links[@]} -gt 0 ] || links=("${LINKS_WITH_SERVER[@]}")

BUILD=$(realpath -m "${DNC_BUILD_DIR:-build}")
WORK=$(realpath -m "${DNC_DEMO_DIR:-$BUILD/demo}")
START_TIMEOUT=${DNC_DEMO_START_TIMEOUT:-10}
DNCCTL=$BUILD/client/dncctl
KDREG=$BUILD/platform/kdreg
# Settings, control sockets and the data source live in the work directory, so that the demo needs
# no root and meets no installed server.
export DNC_OBJECT_PREFIX=${DNC_OBJECT_PREFIX:-kddemo}
export DNC_REGISTRY_ROOT=$WORK/registry
export DNC_RUNTIME_DIR=$WORK/run
export ODBCINI=$WORK/odbc/odbc.ini

# ---- failing -------------------------------------------------------------------------------------

# The programs this run started, "name pid" each, and the logs worth showing when something fails.
STARTED=()
LOGS=()

# Ends the run: the message lines on stderr, the end of every log, then exit code 1.
fail() {
  {
    echo
    echo "demo: FAILED: $1"
    shift
    for line in "$@"; do echo "  $line"; done
    for log in "${LOGS[@]}"; do
      [ -s "$log" ] || continue
      echo
      echo "the end of $log:"
      tail -n 15 "$log" | sed 's/^/  | /'
    done
  } >&2
  exit 1
}

# "name (pid N)" for a process id.
describe_pid() {
  local name
  name=$(cat "/proc/$1/comm" 2>/dev/null) || name="?"
  echo "$name (pid $1)"
}

# The hint for the processes of PIDS... that hold something the demo needs.
stop_hint() {
  local kept=""
  [ -f "$WORK/pids" ] && kept=$(cat "$WORK/pids")
  local p
  for p in "$@"; do
    case " $kept " in
      *" $p "*)
        echo "That is the demo left running with --keep. Stop it: kill $kept"
        return ;;
    esac
  done
  if [ $# = 1 ]; then echo "Stop it (kill $1) and run the demo again."; else echo "Stop them (kill $*) and run the demo again."; fi
}

# ---- checks before the start ---------------------------------------------------------------------

# Prints "ADDRESS: REASON" for every ADDRESS where UDP PORT cannot be bound now (as the programs
# bind it: no address reuse).
udp_ports_taken() {  # PORT ADDRESS...
  python3 - "$@" <<'PY'
import socket, sys
port = int(sys.argv[1])
for address in sys.argv[2:]:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind((address, port))
    except OSError as e:
        print(f"{address}: {e.strerror}")
    finally:
        s.close()
PY
}

# Lines "ADDRESS:PORT name (pid N)" for the holders of UDP PORT on one of ADDRESSES or on every
# address, as far as ss can name them.
udp_port_holders() {  # PORT ADDRESS...
  command -v ss >/dev/null || return 0
  local port=$1
  shift
  local local_addr process
  while read -r _ _ _ local_addr _ process; do
    case " $* 0.0.0.0 * [::] " in
      *" ${local_addr%:"$port"} "*) ;;
      *) continue ;;
    esac
    local users=${process#users:} found=0
    while [[ $users =~ \(\"([^\"]*)\",pid=([0-9]+) ]]; do
      echo "$local_addr ${BASH_REMATCH[1]} (pid ${BASH_REMATCH[2]})"
      users=${users#*pid="${BASH_REMATCH[2]}"}
      found=1
    done
    [ "$found" = 1 ] || echo "$local_addr (a process that ss does not name to this user)"
  done < <(ss -H -uanp "sport = :$port" 2>/dev/null) | sort -u
}

# UDP PORT must be free on every ADDRESS; WHO tells who needs which.
check_udp_port() {  # PORT WHO ADDRESS...
  local port=$1 who=$2
  shift 2
  local taken
  taken=$(udp_ports_taken "$port" "$@") || fail "python3 could not try the UDP port $port"
  [ -z "$taken" ] && return 0
  local holders pids addresses lines=() line
  mapfile -t addresses < <(cut -d: -f1 <<<"$taken")
  holders=$(udp_port_holders "$port" "${addresses[@]}")
  mapfile -t pids < <(grep -o '(pid [0-9]*)' <<<"$holders" | tr -dc '0-9\n' | sort -un)
  while IFS= read -r line; do lines+=("bind ${line%%:*}:$port: ${line#*: }"); done <<<"$taken"
  if [ -n "$holders" ]; then
    lines+=("held by:")
    while IFS= read -r line; do lines+=("  $line"); done <<<"$holders"
  else
    lines+=("ss -uanp names no holder (not installed, or the holder belongs to another user: try it as root)")
  fi
  lines+=("$who")
  if [ ${#pids[@]} -gt 0 ]; then
    lines+=("$(stop_hint "${pids[@]}")")
  else
    lines+=("Stop the program that holds the port and run the demo again.")
  fi
  fail "UDP port $port is already in use on $(printf '%s\n' "${addresses[@]}" | paste -sd, | sed 's/,/, /g')" "${lines[@]}"
}

# True when a process holds a lock on FILE: every holder of a channel object keeps one (see
# docs/linux-objects.md, "Lifetime, liveness and clean-up"); nobody holding it means it is left over.
object_held() {  # FILE
  local fd rc
  exec {fd}<"$1" || return 1
  flock -n -x -E 10 "$fd" && rc=0 || rc=$?
  exec {fd}<&-
  [ "$rc" = 10 ]
}

# Pids of the processes that have a file of /dev/shm/PREFIX.* open (those this user may look at).
object_holders() {  # PREFIX
  find /proc/[0-9]*/fd -lname "/dev/shm/$1.*" 2>/dev/null | cut -d/ -f3 | sort -un
}

# No server SERVER may serve under our prefix, and no process may hold objects of the prefix.
check_objects() {  # SERVER
  local map=/dev/shm/$DNC_OBJECT_PREFIX.map.$1_CMD_MAP
  local held=() foreign=()
  local f
  for f in /dev/shm/"$DNC_OBJECT_PREFIX".*; do
    if [ ! -e "$f" ] || [ "$f" = "/dev/shm/$DNC_OBJECT_PREFIX.lock" ]; then continue; fi
    if [ ! -r "$f" ] || [ ! -w "$f" ]; then
      foreign+=("$f")
    elif object_held "$f" 2>/dev/null; then
      held+=("$f")
    fi
  done
  # Objects this user may not use: a server of theirs, or one that died and left them.
  [ ${#foreign[@]} -eq 0 ] || fail "objects of the object prefix $DNC_OBJECT_PREFIX belong to another user" \
    "${foreign[0]} is $(stat -c '%U' "${foreign[0]}")'s, mode $(stat -c '%a' "${foreign[0]}")$([ ${#foreign[@]} -eq 1 ] || echo ", and $((${#foreign[@]} - 1)) more")" \
    "Give the demo a prefix of its own: DNC_OBJECT_PREFIX=kddemo-$(id -un) scripts/demo.sh"
  [ ${#held[@]} -eq 0 ] && return 0
  local pids lines=()
  mapfile -t pids < <(object_holders "$DNC_OBJECT_PREFIX")
  local what="programs hold objects of the object prefix $DNC_OBJECT_PREFIX (${held[0]}"
  [ ${#held[@]} -eq 1 ] || what+=", ..."
  what+=")"
  case " ${held[*]} " in
    *" $map "*) what="a server named $1 is serving already under the object prefix $DNC_OBJECT_PREFIX ($map is held)" ;;
  esac
  if [ ${#pids[@]} -gt 0 ]; then
    lines+=("held by:")
    local p
    for p in "${pids[@]}"; do lines+=("  $(describe_pid "$p")"); done
    lines+=("$(stop_hint "${pids[@]}")")
  else
    lines+=("held by processes this user cannot see; stop them and run the demo again.")
  fi
  lines+=("Or leave them running and give the demo a prefix of its own: DNC_OBJECT_PREFIX=kddemo2 scripts/demo.sh")
  fail "$what" "${lines[@]}"
}

check_programs() {  # PROGRAM...
  local p
  for p in "$@"; do
    [ -x "$p" ] || fail "no program $p" \
      "Build it: scripts/demo.sh without --no-build, or cmake --build $BUILD --target $(basename "$p")"
  done
}

# ---- starting and stopping -----------------------------------------------------------------------

# Why a program ended, from its exit code as wait gives it.
exit_reason() {  # CODE
  if [ "$1" -gt 128 ]; then echo "killed by signal $(kill -l "$(($1 - 128))" 2>/dev/null || echo $(($1 - 128)))"; else echo "exit code $1"; fi
}

# Fails when the program NAME with PID has ended.
check_alive() {  # NAME PID
  kill -0 "$2" 2>/dev/null && return 0
  local rc=0
  wait "$2" 2>/dev/null || rc=$?
  fail "$1 (pid $2) has ended, $(exit_reason "$rc")"
}

# A server that cannot serve (port taken after the check, settings unreadable, no device) ends
# with exit code 1 after a "PROGRAM: not serving:" line naming the cause; that line is the message.
check_server_alive() {  # PROGRAM NAME PID LOG  (NAME: the program as the messages call it)
  if ! kill -0 "$3" 2>/dev/null; then
    local why
    why=$(sed -n "s/^$1: not serving: //p" "$4" 2>/dev/null | head -n 1)
    [ -z "$why" ] || fail "$2 could not serve: $why" "Its log below tells the rest."
  fi
  check_alive "$2" "$3"
}

# Programs this run did not start itself but stops: the drivers a server started through their
# service (detached, so no exit code can be waited for; their log says whether they ended in order).
# "pid log" each.
DETACHED=()

# Stops NAME PID with SIGTERM, waiting up to 5 s; a program that does not end is killed. Prints
# the exit code, and returns 1 when the stop was not orderly.
stop_program() {  # NAME PID
  kill -0 "$2" 2>/dev/null || { echo "$1 had ended already"; return 1; }
  kill -TERM "$2" 2>/dev/null || true
  local i
  for i in $(seq 50); do
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$2" 2>/dev/null; then
    kill -KILL "$2" 2>/dev/null || true
    wait "$2" 2>/dev/null || true
    echo "$1 (pid $2) did not end within 5 s of SIGTERM: killed"
    return 1
  fi
  local entry
  for entry in "${DETACHED[@]}"; do
    [ "${entry%% *}" = "$2" ] || continue
    if grep -q ': stopped$' "${entry#* }" 2>/dev/null; then echo "$1 stopped in order"; return 0; fi
    echo "$1 ended without saying it stopped (see ${entry#* })"
    return 1
  done
  local rc=0
  wait "$2" 2>/dev/null || rc=$?
  echo "$1 stopped, $(exit_reason "$rc")"
  [ "$rc" = 0 ]
}

# Stops what this run started, the latest first; silent, for the way out after a failure.
stop_started() {
  local i name pid
  for ((i = ${#STARTED[@]} - 1; i >= 0; i--)); do
    read -r name pid <<<"${STARTED[i]}"
    stop_program "$name" "$pid" >/dev/null 2>&1 || true
  done
  STARTED=()
}
trap stop_started EXIT

# Waits up to START_TIMEOUT seconds until the command READY succeeds; ALIVE (a command) is checked
# meanwhile and may fail the run. Fails with WHAT when the time is up.
wait_until() {  # WHAT ALIVE READY...
  local what=$1 alive=$2
  shift 2
  local deadline=$((SECONDS + START_TIMEOUT))
  while :; do
    $alive
    if "$@"; then return 0; fi
    [ $SECONDS -lt $deadline ] || fail "$what after $START_TIMEOUT s (DNC_DEMO_START_TIMEOUT)"
    sleep 0.1
  done
}

# ---- the client ----------------------------------------------------------------------------------

dncctl_exit_text() {
  case "$1" in
    1) echo "the status is not Ok" ;; 2) echo "usage" ;; 3) echo "no server" ;;
    4) echo "no answer in time" ;; *) echo "another failure" ;;
  esac
}

# Shows and runs dncctl ARGS...; any exit code but EXPECTED fails the run, after the checks of
# ALIVE_CHECKS have looked whether the programs are still alive and well.
ALIVE_CHECKS=()
# Settings a link's dncctl runs with (its own object prefix and settings), as env arguments.
DNCCTL_ENV=()
run_expect() {  # EXPECTED ARGS...
  local expected=$1
  shift
  echo
  echo "\$ dncctl $*"
  local rc=0
  env "${DNCCTL_ENV[@]}" "$DNCCTL" "$@" || rc=$?
  if [ "$rc" != "$expected" ]; then
    local check
    for check in "${ALIVE_CHECKS[@]}"; do $check; done
    fail "dncctl $* ended with exit code $rc ($(dncctl_exit_text "$rc")), not $expected"
  fi
}
run() { run_expect 0 "$@"; }

# ---- the UDP link --------------------------------------------------------------------------------

UDP_SERVER=KD_UDP_DNC_SERVER
UDP_KEY='HKLM\SOFTWARE\KELDOR\DNC-Server\KD_UDP_DNC_SERVER'
UDP_PORT=31232
UDP_SERVER_ADDRESS=127.0.0.1
UDP_NODE_ADDRESSES=(127.0.0.2 127.0.0.3)

udp_node_endpoints() { printf '%s\n' "${UDP_NODE_ADDRESSES[@]/%/:$UDP_PORT}" | paste -sd, | sed 's/,/ and /g'; }
udp_targets() { echo dncudp dncnodesim; }
udp_programs() { echo "$BUILD/BIN/dncudp" "$BUILD/sim/dncnodesim"; }

udp_server() { echo "$UDP_SERVER"; }
udp_check() {
  echo "== checks: UDP port $UDP_PORT free on $UDP_SERVER_ADDRESS, $(udp_node_endpoints | sed "s/:$UDP_PORT//g");" \
    "no server $UDP_SERVER and no program at all under the object prefix $DNC_OBJECT_PREFIX"
  check_udp_port "$UDP_PORT" \
    "The module nodes need $(udp_node_endpoints), dncudp $UDP_SERVER_ADDRESS:$UDP_PORT." \
    "$UDP_SERVER_ADDRESS" "${UDP_NODE_ADDRESSES[@]}"
  check_objects "$UDP_SERVER"
}

udp_nodes_alive() { check_alive dncnodesim "$UDP_NODES_PID"; }
udp_alive() {
  udp_nodes_alive
  check_server_alive dncudp dncudp "$UDP_SERVER_PID" "$WORK/dncudp.log"
}
udp_nodes_ready() { grep -qs '^serving until' "$WORK/nodes.log"; }
udp_server_ready() {
  "$DNCCTL" list 2>/dev/null | grep -q "^$UDP_SERVER  *serving "
}

udp_start() {
  echo
  echo "== the UDP link: simulated module nodes (dncnodesim), the server dncudp headless against them"
  # Two module nodes: CNC 1 axes 1 and 2 at 127.0.0.2, axis 3 at 127.0.0.3.
  cat >"$WORK/KD_HOSTS.INI" <<'HOSTS'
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
  echo "host file $WORK/KD_HOSTS.INI: C1A1 (Id 0) and C1A2 (Id 1) at 127.0.0.2, C1A3 (Id 0) at 127.0.0.3"
  echo "settings of $UDP_SERVER in $DNC_REGISTRY_ROOT: HostFileName, LogFile (the DNC trace), DncTimeOut 200 ms"
  "$KDREG" add "$UDP_KEY" /v HostFileName /d "$WORK/KD_HOSTS.INI"
  "$KDREG" add "$UDP_KEY" /v LogFile /d "$WORK/TraceUdp.TXT"
  "$KDREG" add "$UDP_KEY" /v DncTimeOut /t REG_DWORD /d 200

  LOGS+=("$WORK/nodes.log")
  "$BUILD/sim/dncnodesim" --hosts "$WORK/KD_HOSTS.INI" >"$WORK/nodes.log" 2>&1 &
  UDP_NODES_PID=$!
  STARTED+=("dncnodesim $UDP_NODES_PID")
  wait_until "the module nodes (dncnodesim) are not serving" udp_nodes_alive udp_nodes_ready
  echo "dncnodesim (pid $UDP_NODES_PID): nodes at $(udp_node_endpoints), log $WORK/nodes.log"

  # The server takes 127.0.0.1 for its own socket; the nodes have 127.0.0.2 and .3.
  LOGS+=("$WORK/dncudp.log")
  "$BUILD/BIN/dncudp" --headless --bind="$UDP_SERVER_ADDRESS" 2>"$WORK/dncudp.log" &
  UDP_SERVER_PID=$!
  STARTED+=("dncudp $UDP_SERVER_PID")
  wait_until "dncudp is not serving" udp_alive udp_server_ready
  udp_alive
  echo "dncudp (pid $UDP_SERVER_PID): serving $UDP_SERVER from $UDP_SERVER_ADDRESS:$UDP_PORT, log $WORK/dncudp.log"
  ALIVE_CHECKS+=(udp_alive)
}

# The commands every link's server answers alike: module info, operating mode, a handle value,
# the terminal, a small system load to axes 1 to 3 and a dump read of it.
axis_commands() {  # SERVER
  local s=$1
  run -s "$s" trace start
  run -s "$s" -a 2 info
  run -s "$s" -a 3 mode get
  run -s "$s" -a 3 handle set 18 2.5 --width 8
  run -s "$s" -a 3 handle get 18 --width 8
  run -s "$s" -a 1 term out "G0 X10"
  run -s "$s" -a 1 term in
  head -c 600 /dev/urandom >"$WORK/system-$s.bin"
  run -s "$s" -a 0 sysload "$WORK/system-$s.bin" --address 0x8000 --axes 1,2,3
  run -s "$s" -a 2 dump read 0x8000 32
}

udp_client() {
  local s=$UDP_SERVER
  run list
  run -s "$s" status
  axis_commands "$s"
  echo
  echo "(axis 9 is not in the host list: status IllAxis, exit code 1)"
  run_expect 1 -s "$s" --json -a 9 info
  run -s "$s" stat
}

udp_keep_hints() {
  echo "  $DNCCTL -s $UDP_SERVER -a 2 info"
  echo "  $DNCCTL -s $UDP_SERVER -a 1 term   # lines to axis 1's terminal; Ctrl-D ends"
  echo "  $DNCCTL -s $UDP_SERVER stat"
  echo "  $KDREG query '$UDP_KEY'"
}

udp_show() {
  echo
  echo "dncudp's log ($WORK/dncudp.log):"
  cat "$WORK/dncudp.log"
  echo
  echo "the nodes' log ($WORK/nodes.log):"
  cat "$WORK/nodes.log"
  echo
  echo "the server's DNC trace ($WORK/TraceUdp.TXT):"
  cat "$WORK/TraceUdp.TXT"
}

# ---- the Varnet link -----------------------------------------------------------------------------

VN_SERVER=KD_VARNET_DNC_SERVER
VN_KEY='HKLM\SOFTWARE\KELDOR\DNC-Server\KD_VARNET_DNC_SERVER'
VN_DRIVER_KEY='HKLM\SYSTEM\CurrentControlSet\Services\KD_Varnet'
VN_PCI_KEY='HKLM\SYSTEM\CurrentControlSet\Services\kd_varn_pci'

# Both Varnet links run the same server, so the PCI one has an object prefix and settings of its
# own; every program of a link runs with its settings.
varnet_env() { echo "DNC_OBJECT_PREFIX=$DNC_OBJECT_PREFIX DNC_REGISTRY_ROOT=$DNC_REGISTRY_ROOT"; }
varnet-pci_env() { echo "DNC_OBJECT_PREFIX=$DNC_OBJECT_PREFIX-pci DNC_REGISTRY_ROOT=$WORK/registry-pci"; }

varnet_targets() { echo dncvarnet kdmemdrv dncvarnetsim; }
varnet_programs() { echo "$BUILD/BIN/dncvarnet" "$BUILD/BIN/kdmemdrv" "$BUILD/sim/dncvarnetsim"; }
varnet-pci_targets() { echo dncvarnet kdvarnpci dncvarnetsim; }
varnet-pci_programs() { echo "$BUILD/BIN/dncvarnet" "$BUILD/BIN/kdvarnpci" "$BUILD/sim/dncvarnetsim"; }
varnet_server() { echo "$VN_SERVER"; }
varnet-pci_server() { echo "$VN_SERVER (PCI card, object prefix $DNC_OBJECT_PREFIX-pci)"; }

varnet_check() {
  echo "== checks: no server $VN_SERVER and no program at all under the object prefix $DNC_OBJECT_PREFIX"
  check_objects "$VN_SERVER"
}
varnet-pci_check() {
  echo "== checks: no server $VN_SERVER and no program at all under the object prefix $DNC_OBJECT_PREFIX-pci"
  DNC_OBJECT_PREFIX=$DNC_OBJECT_PREFIX-pci check_objects "$VN_SERVER"
}

# The pid of the driver PROGRAM that a server started through the service manager under PREFIX.
driver_pid() {  # PROGRAM PREFIX
  # A driver that its server restarts is briefly not there: look again for a few seconds. Processes
  # may end while they are looked at (2>/dev/null before the redirection hides that).
  local p try
  for try in $(seq 50); do
    for p in /proc/[0-9]*; do
      tr '\0' ' ' 2>/dev/null <"$p/cmdline" | grep -q "^$BUILD/BIN/$1 " || continue
      tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qx "DNC_OBJECT_PREFIX=$2" || continue
      echo "${p#/proc/}"
      return 0
    done
    sleep 0.1
  done
  return 1
}

varnet_server_alive() {  # LINK PID LOG
  check_server_alive dncvarnet "dncvarnet ($1)" "$2" "$3"
}
varnet_sim_ready() { grep -qs '^serving until' "$1"; }
varnet_ready() { env $1 "$DNCCTL" list 2>/dev/null | grep -q "^$VN_SERVER  *serving "; }

varnet_alive() {
  check_alive "dncvarnetsim (varnet)" "$VN_SIM_PID"
  varnet_server_alive varnet "$VN_SERVER_PID" "$WORK/dncvarnet.log"
}
varnet-pci_alive() {
  check_alive "dncvarnetsim (varnet-pci)" "$VP_SIM_PID"
  check_alive kdvarnpci "$VP_DRIVER_PID"
  varnet_server_alive varnet-pci "$VP_SERVER_PID" "$WORK/dncvarnet-pci.log"
}

varnet_start() {
  echo
  echo "== the Varnet link: simulated bus masters (dncvarnetsim) on a window file, the memory driver"
  echo "   kdmemdrv on it through its service KD_Varnet, the server dncvarnet headless"
  echo "settings in $DNC_REGISTRY_ROOT: WindowFile of the driver's service, LogFile (the DNC trace)"
  "$KDREG" add "$VN_DRIVER_KEY" /v WindowFile /d "$WORK/varnet-window.bin"
  "$KDREG" add "$VN_KEY" /v LogFile /d "$WORK/TracePciVarnet.txt"
  LOGS+=("$WORK/varnetsim.log")
  "$BUILD/sim/dncvarnetsim" --window "$WORK/varnet-window.bin" --axes 1:1-3 >"$WORK/varnetsim.log" 2>&1 &
  VN_SIM_PID=$!
  STARTED+=("dncvarnetsim $VN_SIM_PID")
  wait_until "the bus masters (dncvarnetsim) are not serving" "check_alive dncvarnetsim $VN_SIM_PID" \
    varnet_sim_ready "$WORK/varnetsim.log"
  echo "dncvarnetsim (pid $VN_SIM_PID): master 1 on $WORK/varnet-window.bin, axes 1 to 3, log $WORK/varnetsim.log"
  # -i installs the memory driver's service; the server then starts the driver through it.
  echo "\$ dncvarnet -i --headless   (installs the service KD_Varnet)"
  DNC_DRIVER_DIR="$BUILD/BIN" "$BUILD/BIN/dncvarnet" -i --headless 2>"$WORK/dncvarnet-install.log" ||
    fail "dncvarnet -i could not install the memory driver's service" "$(cat "$WORK/dncvarnet-install.log")"
  LOGS+=("$WORK/dncvarnet.log" "$DNC_RUNTIME_DIR/$DNC_OBJECT_PREFIX.KD_Varnet.log")
  DNC_DRIVER_DIR="$BUILD/BIN" "$BUILD/BIN/dncvarnet" --headless 2>"$WORK/dncvarnet.log" &
  VN_SERVER_PID=$!
  STARTED+=("dncvarnet $VN_SERVER_PID")
  wait_until "dncvarnet is not serving" varnet_alive varnet_ready "$(varnet_env)"
  local driver
  driver=$(driver_pid kdmemdrv "$DNC_OBJECT_PREFIX") || fail "dncvarnet serves, but no kdmemdrv runs under $DNC_OBJECT_PREFIX"
  # Stopped before the server's masters, after the server.
  STARTED=("${STARTED[@]:0:${#STARTED[@]}-1}" "kdmemdrv $driver" "dncvarnet $VN_SERVER_PID")
  DETACHED+=("$driver $DNC_RUNTIME_DIR/$DNC_OBJECT_PREFIX.KD_Varnet.log")
  echo "dncvarnet (pid $VN_SERVER_PID): serving $VN_SERVER, log $WORK/dncvarnet.log;" \
    "kdmemdrv (pid $driver) started through the service KD_Varnet"
  ALIVE_CHECKS+=(varnet_alive)
}

varnet-pci_start() {
  echo
  echo "== the Varnet link with the PCI card: simulated bus masters (dncvarnetsim), the card's driver"
  echo "   kdvarnpci on the same window file, the server dncvarnet headless (object prefix $DNC_OBJECT_PREFIX-pci)"
  local e
  read -ra e <<<"$(varnet-pci_env)"
  env "${e[@]}" "$KDREG" add "$VN_KEY" /v IsPciCard /t REG_DWORD /d 1
  env "${e[@]}" "$KDREG" add "$VN_KEY" /v LogFile /d "$WORK/TracePciVarnet-pci.txt"
  env "${e[@]}" "$KDREG" add "$VN_PCI_KEY" /v WindowFile /d "$WORK/varnet-pci-window.bin"
  echo "settings in $WORK/registry-pci: IsPciCard 1, LogFile; WindowFile of kd_varn_pci"
  LOGS+=("$WORK/varnetsim-pci.log")
  env "${e[@]}" "$BUILD/sim/dncvarnetsim" --window "$WORK/varnet-pci-window.bin" --axes 1:1-3 >"$WORK/varnetsim-pci.log" 2>&1 &
  VP_SIM_PID=$!
  STARTED+=("dncvarnetsim $VP_SIM_PID")
  wait_until "the bus masters (dncvarnetsim) are not serving" "check_alive dncvarnetsim $VP_SIM_PID" \
    varnet_sim_ready "$WORK/varnetsim-pci.log"
  LOGS+=("$WORK/kdvarnpci.log")
  env "${e[@]}" "$BUILD/BIN/kdvarnpci" >"$WORK/kdvarnpci.log" 2>&1 &
  VP_DRIVER_PID=$!
  STARTED+=("kdvarnpci $VP_DRIVER_PID")
  wait_until "kdvarnpci is not serving" "check_alive kdvarnpci $VP_DRIVER_PID" varnet_sim_ready_pci
  echo "kdvarnpci (pid $VP_DRIVER_PID): $(head -n 1 "$WORK/kdvarnpci.log")"
  LOGS+=("$WORK/dncvarnet-pci.log")
  env "${e[@]}" "$BUILD/BIN/dncvarnet" --headless 2>"$WORK/dncvarnet-pci.log" &
  VP_SERVER_PID=$!
  STARTED+=("dncvarnet $VP_SERVER_PID")
  wait_until "dncvarnet (PCI card) is not serving" varnet-pci_alive varnet_ready "$(varnet-pci_env)"
  echo "dncvarnet (pid $VP_SERVER_PID): serving $VN_SERVER on the PCI card's driver, log $WORK/dncvarnet-pci.log"
  ALIVE_CHECKS+=(varnet-pci_alive)
}
varnet_sim_ready_pci() { grep -qs ': serving ' "$WORK/kdvarnpci.log"; }

varnet_client() {
  local s=$VN_SERVER
  read -ra DNCCTL_ENV <<<"$(varnet_env)"
  run list
  run -s "$s" status
  axis_commands "$s"
  echo
  echo "(axis 9 has no module: the master reports an error state, status TimeOut, exit code 1)"
  run_expect 1 -s "$s" --json -a 9 info
  run -s "$s" stat
  DNCCTL_ENV=()
}

varnet-pci_client() {
  local s=$VN_SERVER
  read -ra DNCCTL_ENV <<<"$(varnet-pci_env)"
  run list
  run -s "$s" trace start
  run -s "$s" -a 1 info
  run -s "$s" -a 2 mode get
  run -s "$s" -a 2 handle set 19 7
  run -s "$s" -a 2 handle get 19
  echo
  echo "(axis 9 has no module: the driver's exchange fails, status TimeOut, exit code 1)"
  run_expect 1 -s "$s" --json -a 9 info
  run -s "$s" stat
  DNCCTL_ENV=()
}

varnet_keep_hints() {
  echo "  $DNCCTL -s $VN_SERVER -a 2 info"
  echo "  $KDREG query '$VN_DRIVER_KEY'"
}
varnet-pci_keep_hints() {
  echo "  env $(varnet-pci_env) $DNCCTL -s $VN_SERVER -a 2 info   # the PCI card's server"
}

varnet_show() {
  echo
  echo "dncvarnet's log ($WORK/dncvarnet.log):"
  cat "$WORK/dncvarnet.log"
  echo
  echo "kdmemdrv's log ($DNC_RUNTIME_DIR/$DNC_OBJECT_PREFIX.KD_Varnet.log):"
  cat "$DNC_RUNTIME_DIR/$DNC_OBJECT_PREFIX.KD_Varnet.log"
  echo
  echo "the masters' log ($WORK/varnetsim.log):"
  cat "$WORK/varnetsim.log"
  echo
  echo "the server's DNC trace ($WORK/TracePciVarnet.txt):"
  cat "$WORK/TracePciVarnet.txt"
}
varnet-pci_show() {
  echo
  echo "dncvarnet's log, PCI card ($WORK/dncvarnet-pci.log):"
  cat "$WORK/dncvarnet-pci.log"
  echo
  echo "kdvarnpci's log ($WORK/kdvarnpci.log):"
  cat "$WORK/kdvarnpci.log"
  echo
  echo "the masters' log ($WORK/varnetsim-pci.log):"
  cat "$WORK/varnetsim-pci.log"
  echo
  echo "the server's DNC trace ($WORK/TracePciVarnet-pci.txt):"
  cat "$WORK/TracePciVarnet-pci.txt"
}

# ---- the Profibus links ---------------------------------------------------------------------------

# pbus2 and pbus1: the same programs but for their class. The memory driver's service and device
# are the Varnet link's as well: each has an object prefix and settings of its own.
pbus_server_name() { echo "KD_PBUS_CLASS$1_SERVER"; }
pbus_env() { echo "DNC_OBJECT_PREFIX=$DNC_OBJECT_PREFIX-pbus$1 DNC_REGISTRY_ROOT=$WORK/registry-pbus$1"; }

pbus_check() {  # CLASS
  echo "== checks: no server $(pbus_server_name "$1") and no program at all under the object prefix $DNC_OBJECT_PREFIX-pbus$1"
  DNC_OBJECT_PREFIX=$DNC_OBJECT_PREFIX-pbus$1 check_objects "$(pbus_server_name "$1")"
}

pbus_ready() { env $2 "$DNCCTL" list 2>/dev/null | grep -q "^$(pbus_server_name "$1")  *serving "; }  # CLASS ENV
pbus_alive() {  # CLASS
  local sim server
  sim=PB$1_SIM_PID server=PB$1_SERVER_PID
  check_alive "dncpbussim (pbus$1)" "${!sim}"
  check_server_alive "dncpbus$1" "dncpbus$1" "${!server}" "$WORK/dncpbus$1.log"
}

pbus_start() {  # CLASS
  local c=$1 e prefix=$DNC_OBJECT_PREFIX-pbus$1 server key
  server=$(pbus_server_name "$c")
  key="HKLM\\SOFTWARE\\KELDOR\\DNC-Server\\$server"
  echo
  echo "== the Profibus link, class $c: a simulated Profibus card (dncpbussim) on a window file, the memory"
  echo "   driver kdmemdrv on it through its service KD_Varnet, the server dncpbus$c headless (object prefix $prefix)"
  read -ra e <<<"$(pbus_env "$c")"
  env "${e[@]}" "$KDREG" add "$VN_DRIVER_KEY" /v WindowFile /d "$WORK/pbus$c-window.bin"
  env "${e[@]}" "$KDREG" add "$VN_DRIVER_KEY" /v ProfiBusStart /t REG_DWORD /d 0xD2000
  env "${e[@]}" "$KDREG" add "$key" /v LogFile /d "$WORK/TracePBus$c.TXT"
  echo "settings in $WORK/registry-pbus$c: WindowFile and ProfiBusStart 0xD2000 (the card at the window's start,"
  echo "MemAddress 0xD2000) of the driver's service, LogFile (the DNC trace)"
  LOGS+=("$WORK/pbus${c}sim.log")
  env "${e[@]}" "$BUILD/sim/dncpbussim" --class "$c" --window "$WORK/pbus$c-window.bin" --axes 1:1-3 >"$WORK/pbus${c}sim.log" 2>&1 &
  printf -v "PB${c}_SIM_PID" %s $!
  local sim=PB${c}_SIM_PID
  STARTED+=("dncpbussim ${!sim}")
  wait_until "the Profibus card (dncpbussim) is not serving" "check_alive dncpbussim ${!sim}" \
    varnet_sim_ready "$WORK/pbus${c}sim.log"
  echo "dncpbussim (pid ${!sim}): $(head -n 1 "$WORK/pbus${c}sim.log"), axes 1 to 3, log $WORK/pbus${c}sim.log"
  echo "\$ dncpbus$c -i --headless   (installs the service KD_Varnet)"
  env "${e[@]}" DNC_DRIVER_DIR="$BUILD/BIN" "$BUILD/BIN/dncpbus$c" -i --headless 2>"$WORK/dncpbus$c-install.log" ||
    fail "dncpbus$c -i could not install the memory driver's service" "$(cat "$WORK/dncpbus$c-install.log")"
  LOGS+=("$WORK/dncpbus$c.log" "$DNC_RUNTIME_DIR/$prefix.KD_Varnet.log")
  env "${e[@]}" DNC_DRIVER_DIR="$BUILD/BIN" "$BUILD/BIN/dncpbus$c" --headless 2>"$WORK/dncpbus$c.log" &
  printf -v "PB${c}_SERVER_PID" %s $!
  local pid=PB${c}_SERVER_PID
  STARTED+=("dncpbus$c ${!pid}")
  wait_until "dncpbus$c is not serving" "pbus_alive $c" pbus_ready "$c" "$(pbus_env "$c")"
  local driver
  driver=$(driver_pid kdmemdrv "$prefix") || fail "dncpbus$c serves, but no kdmemdrv runs under $prefix"
  STARTED=("${STARTED[@]:0:${#STARTED[@]}-1}" "kdmemdrv $driver" "dncpbus$c ${!pid}")
  DETACHED+=("$driver $DNC_RUNTIME_DIR/$prefix.KD_Varnet.log")
  echo "dncpbus$c (pid ${!pid}): serving $server, log $WORK/dncpbus$c.log;" \
    "kdmemdrv (pid $driver) started through the service KD_Varnet"
  ALIVE_CHECKS+=("pbus_alive $c")
}

pbus_client() {  # CLASS
  local s
  s=$(pbus_server_name "$1")
  read -ra DNCCTL_ENV <<<"$(pbus_env "$1")"
  run list
  run -s "$s" status
  axis_commands "$s"
  echo
  echo "(the Profibus trace of the telegrams instead of the DNC trace, for two commands)"
  run -s "$s" trace stop
  run -s "$s" trace start pbus
  run -s "$s" -a 1 mode get
  run -s "$s" -a 2 mode get
  run -s "$s" trace stop
  echo
  echo "(axis 9 has no module: the card refuses the exchange, status FieldbusError, exit code 1)"
  run_expect 1 -s "$s" --json -a 9 info
  run -s "$s" stat
  DNCCTL_ENV=()
}

pbus_show() {  # CLASS
  local c=$1 server
  server=$(pbus_server_name "$c")
  echo
  echo "dncpbus$c's log ($WORK/dncpbus$c.log):"
  cat "$WORK/dncpbus$c.log"
  echo
  echo "kdmemdrv's log ($DNC_RUNTIME_DIR/$DNC_OBJECT_PREFIX-pbus$c.KD_Varnet.log):"
  cat "$DNC_RUNTIME_DIR/$DNC_OBJECT_PREFIX-pbus$c.KD_Varnet.log"
  echo
  echo "the card's log ($WORK/pbus${c}sim.log):"
  cat "$WORK/pbus${c}sim.log"
  echo
  echo "the server's DNC trace ($WORK/TracePBus$c.TXT):"
  cat "$WORK/TracePBus$c.TXT"
  echo
  echo "the server's Profibus trace, beside the program ($BUILD/BIN/$server.TXT):"
  cat "$BUILD/BIN/$server.TXT"
}

pbus2_targets() { echo dncpbus2 kdmemdrv dncpbussim; }
pbus2_programs() { echo "$BUILD/BIN/dncpbus2" "$BUILD/BIN/kdmemdrv" "$BUILD/sim/dncpbussim"; }
pbus2_server() { echo "$(pbus_server_name 2) (object prefix $DNC_OBJECT_PREFIX-pbus2)"; }
pbus2_check() { pbus_check 2; }
pbus2_start() { pbus_start 2; }
pbus2_client() { pbus_client 2; }
pbus2_keep_hints() { echo "  env $(pbus_env 2) $DNCCTL -s $(pbus_server_name 2) -a 2 info   # the class-2 Profibus server"; }
pbus2_show() { pbus_show 2; }
pbus1_targets() { echo dncpbus1 kdmemdrv dncpbussim; }
pbus1_programs() { echo "$BUILD/BIN/dncpbus1" "$BUILD/BIN/kdmemdrv" "$BUILD/sim/dncpbussim"; }
pbus1_server() { echo "$(pbus_server_name 1) (object prefix $DNC_OBJECT_PREFIX-pbus1)"; }
pbus1_check() { pbus_check 1; }
pbus1_start() { pbus_start 1; }
pbus1_client() { pbus_client 1; }
pbus1_keep_hints() { echo "  env $(pbus_env 1) $DNCCTL -s $(pbus_server_name 1) -a 2 info   # the class-1 Profibus server"; }
pbus1_show() { pbus_show 1; }


# ---- the USB link --------------------------------------------------------------------------------

USB_SERVER=KD_USB_DNC_SERVER
USB_KEY='HKLM\SOFTWARE\KELDOR\DNC-Server\KD_USB_DNC_SERVER'

usb_targets() { echo dncusb usbsim usb_firmware_image; }
usb_programs() { echo "$BUILD/BIN/dncusb"; }
usb_server() { echo "$USB_SERVER"; }
usb_check() {
  echo "== checks: no server $USB_SERVER under the object prefix $DNC_OBJECT_PREFIX"
  [ -f "$BUILD/usbsim/libusb-0.1.so.4" ] || fail "no simulated libusb library $BUILD/usbsim/libusb-0.1.so.4" \
    "Build it: scripts/demo.sh without --no-build, or cmake --build $BUILD --target usbsim"
  [ -f "$BUILD/BIN/TUSB3410_J5.BIN" ] || fail "no firmware image $BUILD/BIN/TUSB3410_J5.BIN" \
    "Build it: cmake --build $BUILD --target usb_firmware_image"
  check_objects "$USB_SERVER"
}
usb_alive() { check_server_alive dncusb dncusb "$USB_SERVER_PID" "$WORK/dncusb.log"; }
# Serving, and the converter is open (after its firmware download and the search that follows it).
usb_ready() { grep -qs '^dncusb: state: USB converter open' "$WORK/dncusb.log"; }
usb_start() {
  echo
  echo "== the USB link: the server dncusb headless against the simulated libusb library; the"
  echo "   converter shows its boot loader first and gets the firmware image $BUILD/BIN/TUSB3410_J5.BIN"
  echo "settings in $DNC_REGISTRY_ROOT: LogFileName, DncTraceFileName, LogfileMode (15: Details too)"
  "$KDREG" add "$USB_KEY" /v LogFileName /d "$WORK/UsbDncServer.log"
  "$KDREG" add "$USB_KEY" /v DncTraceFileName /d "$WORK/UsbDncTrace.TXT"
  "$KDREG" add "$USB_KEY" /v LogfileMode /t REG_DWORD /d 15
  LOGS+=("$WORK/dncusb.log" "$WORK/UsbDncServer.log")
  LD_LIBRARY_PATH="$BUILD/usbsim" DNC_USBSIM_START=boot DNC_USBSIM_AXES=1:1-3 DNC_USBSIM_SOCKET="$WORK/usbsim.sock" \
    "$BUILD/BIN/dncusb" -l=ENG --headless 2>"$WORK/dncusb.log" &
  USB_SERVER_PID=$!
  STARTED+=("dncusb $USB_SERVER_PID")
  wait_until "dncusb is not serving its converter" usb_alive usb_ready
  echo "dncusb (pid $USB_SERVER_PID): serving $USB_SERVER, log $WORK/dncusb.log, converter log $WORK/UsbDncServer.log;"
  echo "  the simulated converter's control socket: $WORK/usbsim.sock (plug, unplug, status, ...)"
  ALIVE_CHECKS+=(usb_alive)
}
usb_client() {
  local s=$USB_SERVER
  run list
  run -s "$s" status
  run -s "$s" trace start
  run -s "$s" -a 2 info
  run -s "$s" -a 3 mode get
  run -s "$s" -a 3 handle set 18 2.5 --width 8
  run -s "$s" -a 3 handle get 18 --width 8
  run -s "$s" -a 1 term out "G0 X10"
  run -s "$s" -a 1 term in
  echo
  echo "(axis 9 has no module: the converter gets no answer, status TimeOut, exit code 1)"
  run_expect 1 -s "$s" --json -a 9 info
  echo
  echo "(a system load of the CNC: the converter and the CNC go into the system loader, the blocks"
  echo " follow, and the CNC is back in remote mode)"
  head -c 600 /dev/urandom >"$WORK/system-$s.bin"
  run -s "$s" -t 15000 -a 1 sysload "$WORK/system-$s.bin" --address 0x8000
  run -s "$s" stat
}
usb_keep_hints() {
  echo "  $DNCCTL -s $USB_SERVER -a 2 info"
  echo "  $KDREG query '$USB_KEY'"
}
usb_show() {
  echo
  echo "dncusb's status lines ($WORK/dncusb.log):"
  cat "$WORK/dncusb.log"
  echo
  echo "the converter log ($WORK/UsbDncServer.log):"
  cat "$WORK/UsbDncServer.log"
  echo
  echo "the server's DNC trace ($WORK/UsbDncTrace.TXT):"
  cat "$WORK/UsbDncTrace.TXT"
}

# ---- the RS-485 link -----------------------------------------------------------------------------

RS_SERVER=KD_485_DNC_SERVER

rs485_targets() { echo dnc485 kddnccom dnc485sim; }
rs485_programs() { echo "$BUILD/BIN/dnc485" "$BUILD/BIN/kddnccom" "$BUILD/sim/dnc485sim"; }
rs485_server() { echo "$RS_SERVER"; }
rs485_check() {
  echo "== checks: no server $RS_SERVER under the object prefix $DNC_OBJECT_PREFIX"
  check_objects "$RS_SERVER"
}
rs485_sim_ready() { grep -qs 'serving until SIGINT or SIGTERM$' "$WORK/dnc485sim.log"; }
rs485_ready() { "$DNCCTL" list 2>/dev/null | grep -q "^$RS_SERVER  *serving "; }
rs485_alive() {
  check_alive dnc485sim "$RS_SIM_PID"
  check_server_alive dnc485 dnc485 "$RS_SERVER_PID" "$WORK/dnc485.log"
}
rs485_start() {
  echo
  echo "== the RS-485 link: the simulated module line (dnc485sim) on a pseudo-terminal, the driver kddnccom"
  echo "   on it through its service KD_485Com, the server dnc485 headless"
  LOGS+=("$WORK/dnc485sim.log")
  "$BUILD/sim/dnc485sim" --axes 1:1-3 --register KD_485Com >"$WORK/dnc485sim.log" 2>&1 &
  RS_SIM_PID=$!
  STARTED+=("dnc485sim $RS_SIM_PID")
  wait_until "the module line (dnc485sim) is not serving" "check_alive dnc485sim $RS_SIM_PID" rs485_sim_ready
  echo "dnc485sim (pid $RS_SIM_PID): $(head -n 1 "$WORK/dnc485sim.log"), axes 1 to 3, log $WORK/dnc485sim.log;"
  echo "  it wrote the line's path as UseController into the driver's service key"
  echo "\$ dnc485 -i --headless   (installs the service KD_485Com)"
  DNC_DRIVER_DIR="$BUILD/BIN" "$BUILD/BIN/dnc485" -i --headless 2>"$WORK/dnc485-install.log" ||
    fail "dnc485 -i could not install the driver's service" "$(cat "$WORK/dnc485-install.log")"
  cat "$WORK/dnc485-install.log"
  LOGS+=("$WORK/dnc485.log" "$DNC_RUNTIME_DIR/$DNC_OBJECT_PREFIX.KD_485Com.log")
  # In the work directory: the driver trace's files go to the server's current directory.
  (cd "$WORK" && DNC_DRIVER_DIR="$BUILD/BIN" exec "$BUILD/BIN/dnc485" -l=ENG --headless 2>"$WORK/dnc485.log") &
  RS_SERVER_PID=$!
  STARTED+=("dnc485 $RS_SERVER_PID")
  wait_until "dnc485 is not serving" rs485_alive rs485_ready
  local driver
  driver=$(driver_pid kddnccom "$DNC_OBJECT_PREFIX") || fail "dnc485 serves, but no kddnccom runs under $DNC_OBJECT_PREFIX"
  # The server stops the driver's service when it ends; the driver is not stopped on its own.
  DETACHED+=("$driver $DNC_RUNTIME_DIR/$DNC_OBJECT_PREFIX.KD_485Com.log")
  echo "dnc485 (pid $RS_SERVER_PID): serving $RS_SERVER, log $WORK/dnc485.log;" \
    "kddnccom (pid $driver) started through the service KD_485Com"
  ALIVE_CHECKS+=(rs485_alive)
}
rs485_client() {
  local s=$RS_SERVER
  run list
  run -s "$s" status
  run -s "$s" trace start dnc
  run -s "$s" trace start driver
  run -s "$s" -a 2 info
  run -s "$s" -a 3 mode get
  run -s "$s" -a 3 handle set 18 2.5 --width 8
  run -s "$s" -a 3 handle get 18 --width 8
  echo
  echo "(the terminal is that of the module addressed last: axis 1 after a block to it)"
  run -s "$s" -a 1 mode get
  run -s "$s" -a 1 term out "G0 X10"
  run -s "$s" -a 1 term in
  echo
  echo "(axis 9 has no module: the driver gets no answer in five attempts of 1 s, status TimeOut, exit code 1)"
  run_expect 1 -s "$s" -t 10000 --json -a 9 info
  echo
  echo "(a system load of axis 2: dncctl starts the module's loader on its terminal, which then runs"
  echo " at 38400 baud, sends the blocks with their checksums, and ends the loader with its exit block"
  echo " (--reset; without it ExitSysLoad only restores 9600 baud and answers TimeOut))"
  head -c 600 /dev/urandom >"$WORK/system-$s.bin"
  run -s "$s" -t 10000 -a 2 sysload "$WORK/system-$s.bin" --address 0x10000 --reset
  run -s "$s" trace stop
  run -s "$s" stat
}
rs485_keep_hints() { echo "  $DNCCTL -s $RS_SERVER -a 2 info   # the RS-485 server"; }
rs485_show() {
  echo
  echo "dnc485's log ($WORK/dnc485.log):"
  cat "$WORK/dnc485.log"
  echo
  echo "kddnccom's log ($DNC_RUNTIME_DIR/$DNC_OBJECT_PREFIX.KD_485Com.log):"
  cat "$DNC_RUNTIME_DIR/$DNC_OBJECT_PREFIX.KD_485Com.log"
  echo
  echo "the module line's log ($WORK/dnc485sim.log):"
  cat "$WORK/dnc485sim.log"
  echo
  echo "the driver trace, decoded ($WORK/TRACELOG.TXT):"
  cat "$WORK/TRACELOG.TXT"
  echo
  echo "the server's DNC trace, beside the program ($BUILD/BIN/RS485DncTrace.Txt):"
  cat "$BUILD/BIN/RS485DncTrace.Txt"
}

# ---- the run -------------------------------------------------------------------------------------

if [ "$build" = 1 ]; then
  "$SRC/scripts/install-deps.sh" --demo
  targets=(dncctl kdreg module_db)
  for link in "${links[@]}"; do read -ra more <<<"$("${link}_targets")"; targets+=("${more[@]}"); done
  jobs=${DNC_BUILD_JOBS:-$(nproc 2>/dev/null || echo 2)}
  echo "== build: ${targets[*]} in $BUILD (DNC_BUILD_JOBS=$jobs)"
  cmake -S "$SRC" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD" -j"$jobs" --target "${targets[@]}"
fi
programs=("$DNCCTL" "$KDREG")
for link in "${links[@]}"; do read -ra more <<<"$("${link}_programs")"; programs+=("${more[@]}"); done
check_programs "${programs[@]}"
[ -f "$BUILD/DB/module_db.sqlite" ] || fail "no sample module database $BUILD/DB/module_db.sqlite" \
  "Build it: scripts/demo.sh without --no-build, or cmake --build $BUILD --target module_db"

for link in "${links[@]}"; do "${link}_check"; done

# Settings, host files, logs and traces of the demo stay in the work directory, made anew.
# A demo marks its directory, whichever links it ran; older ones are known by their settings.
if [ -d "$WORK" ] && [ -n "$(ls -A "$WORK")" ] && [ ! -e "$WORK/.dnc-demo" ] && [ ! -d "$WORK/registry" ] && [ ! -d "$WORK/registry-pci" ] && [ ! -d "$WORK/registry-pbus2" ] && [ ! -d "$WORK/registry-pbus1" ]; then
  fail "$WORK is not empty and not a directory of an earlier demo" "Name a new or empty one in DNC_DEMO_DIR."
fi
rm -rf "$WORK"
mkdir -p "$WORK/odbc"
echo "made by scripts/demo.sh; removed by its next run" >"$WORK/.dnc-demo"
# The sample module database as the user data source KD_MODULE_DB, for the configuration dialog's
# database import when dncudp runs with a window.
echo "== the sample module database as a data source of this user, for a dncudp with a window"
"$SRC/scripts/install-dsn.sh" --user "$BUILD/DB/module_db.sqlite" ||
  fail "the sample module database could not be made a data source (see above)"

for link in "${links[@]}"; do "${link}_start"; done
printf '%s\n' "${STARTED[@]#* }" | paste -sd' ' >"$WORK/pids"
for link in "${links[@]}"; do
  echo
  echo "== a client: dncctl against $("${link}_server")"
  "${link}_client"
done

if [ "$keep" = 1 ]; then
  for var in DNC_REGISTRY_ROOT DNC_OBJECT_PREFIX DNC_RUNTIME_DIR ODBCINI; do
    printf 'export %s=%q\n' "$var" "${!var}"
  done >"$WORK/env.sh"
  echo
  left=$(for entry in "${STARTED[@]}"; do read -r name pid <<<"$entry"; echo "$name (pid $pid)"; done | paste -sd, | sed 's/,/, /g')
  echo "Left running (--keep): $left"
  echo "To use them from another shell, set (or: . $WORK/env.sh)"
  sed 's/^/  /' "$WORK/env.sh"
  echo "then try:"
  echo "  $DNCCTL list"
  for link in "${links[@]}"; do "${link}_keep_hints"; done
  echo "  odbcinst -q -s   # the data sources: KD_MODULE_DB, for a dncudp with a window"
  echo "Logs and traces are in $WORK."
  echo "To stop them: kill $(cat "$WORK/pids")"
  STARTED=()  # the way out leaves them alone
  exit 0
fi

echo
echo "== stop: the servers and the simulated peers (SIGTERM)"
orderly=1
for ((i = ${#STARTED[@]} - 1; i >= 0; i--)); do
  read -r name pid <<<"${STARTED[i]}"
  stop_program "$name" "$pid" || orderly=0
done
STARTED=()
rm -f "$WORK/pids"
ALIVE_CHECKS=()
run list
for link in "${links[@]}"; do "${link}_show"; done
[ "$orderly" = 1 ] || fail "a program did not stop in order (see above)"
