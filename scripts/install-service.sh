#!/usr/bin/env bash
# Sets up a DNC server as a system service, from an installed tree (cmake --install). Run as root;
# running it again changes nothing that is already in place.
#   install-service.sh [--program dncudp] [--host-file FILE] [--no-start]
# It creates the system group and user "dnc", the state directory /var/lib/dnc-server (group dnc,
# set-group-id, so that keys root writes with kdreg stay the group's), installs the unit
# dnc-server@.service into /etc/systemd/system, sets the host file of dncudp with kdreg, and
# enables and starts dnc-server@PROGRAM. Users of clients and dncctl join the group dnc.
set -euo pipefail
bin=$(cd "$(dirname "$0")" && pwd)
prefix=$(dirname "$bin")
program=dncudp host_file="" start=1
while [ $# -gt 0 ]; do
  case $1 in
    --program) program=$2; shift 2 ;;
    --host-file) host_file=$2; shift 2 ;;
    --no-start) start=0; shift ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) echo "install-service.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "install-service.sh: run as root" >&2; exit 1; }
[ -x "$bin/$program" ] || { echo "install-service.sh: no program $bin/$program" >&2; exit 1; }
: "${DNC_SYSTEMD_DIR:=/etc/systemd/system}"
state=/var/lib/dnc-server

getent group dnc >/dev/null || groupadd --system dnc
getent passwd dnc >/dev/null ||
  useradd --system --gid dnc --home-dir "$state" --no-create-home --shell /usr/sbin/nologin dnc
install -d -o dnc -g dnc -m 2770 "$state"
chmod g+s "$state"
export DNC_REGISTRY_ROOT="$state/registry"

unit="$prefix/lib/systemd/system/dnc-server@.service"
[ -f "$unit" ] || unit="$bin/../lib/systemd/system/dnc-server@.service"
if [ -f "$unit" ]; then
  install -m 0644 "$unit" "$DNC_SYSTEMD_DIR/dnc-server@.service"
elif [ ! -f /lib/systemd/system/dnc-server@.service ]; then
  # Installed from the packages, the unit is in /lib/systemd/system already.
  echo "install-service.sh: no unit dnc-server@.service beside $bin" >&2
  exit 1
fi

if [ "$program" = dncudp ]; then
  # dncudp does not start without its host file; a new one lists no modules yet, and says so.
  if [ -z "$host_file" ]; then
    host_file="$state/KD_HOSTS.INI"
    if [ ! -e "$host_file" ]; then
      cat >"$host_file" <<'HOSTS'
; The servo-axis modules dncudp reaches, one section per module: [C<cnc>A<axis>] with the
; node's address and the module's Id on it, for example:
;   [C1A1]
;   Id=0
;   Ip=192.168.1.20
;   Name=X-Achse
; Restart the service after editing: systemctl restart dnc-server@dncudp
HOSTS
      chown dnc:dnc "$host_file"
      chmod 0660 "$host_file"
      echo "host file $host_file written without modules: add yours"
    fi
  elif [ ! -e "$host_file" ]; then
    echo "install-service: no host file $host_file" >&2
    exit 1
  fi
  "$bin/kdreg" add 'HKLM\SOFTWARE\KELDOR\DNC-Server\KD_UDP_DNC_SERVER' /v HostFileName /d "$host_file"
fi

if [ -d /run/systemd/system ]; then
  systemctl daemon-reload
  if [ "$start" = 1 ]; then systemctl enable --now "dnc-server@$program"; else systemctl enable "dnc-server@$program"; fi
  echo "dnc-server@$program enabled; add operators with: usermod -aG dnc USER"
else
  echo "no systemd running: unit installed, not enabled"
fi
