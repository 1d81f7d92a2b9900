#!/usr/bin/env bash
# Starts or stops an emulated machine under Wine: the machine's controllers
# appear as \\.\ScsiN: to Windows programs in the prefix, answered by the same
# emulated controller that the Linux build uses.
#
#   scripts/wine-machine.sh start MACHINE_DIR PREFIX [DRIVER_SYS [HOST_BIN]]
#   scripts/wine-machine.sh stop PREFIX
#
# start: prepares the prefix (scripts/wine-prefix.sh), starts tkemu-host on
# the machine with a fresh random token, installs the Wine test driver
# (tests/wine-driver) as service "tkraid", imports the machine's registry.reg
# (the driver's settings and MountedDevices, so that the system disk is found
# through the real registry), writes the driver's host settings and starts
# the driver. stop: stops the driver, the host and the prefix's wineserver.
# The driver is a test double that works only under Wine (see
# docs/WINE-DRIVER.md).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
service=tkraid

die() {
  echo "wine-machine: $*" >&2
  exit 1
}

wine_env() {
  source "$root/scripts/wine-env.sh" "$1"
  state="$WINEPREFIX/tkemu-run"
}

stop_host() {
  [[ -f "$state/host.pid" ]] || return 0
  local pid
  pid=$(cat "$state/host.pid")
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
  rm -f "$state/host.pid"
}

# A Wine command that does not end (a driver that hangs in its start, say)
# fails the caller after two minutes instead of holding it.
wine_bounded() { timeout -k 5 120 wine "$@"; }

start() {
  local machine prefix driver host
  machine=$(cd "$1" && pwd) || die "no machine directory $1"
  prefix=$2
  driver=${3:-$root/build/windows/tests/wine-driver/tkraid.sys}
  host=${4:-$root/build/ci/tools/tkemu-host/tkemu-host}
  [[ -f "$machine/machine.toml" ]] || die "$machine holds no machine.toml"
  [[ -f "$driver" ]] || die "no driver at $driver (build the windows preset)"
  [[ -x "$host" ]] || die "no tkemu-host at $host (build the native tools)"
  wine_env "$prefix"

  "$root/scripts/wine-prefix.sh"
  chmod 700 "$WINEPREFIX"
  stop_host
  mkdir -p "$state"
  chmod 700 "$state"
  (
    umask 077
    od -An -tx1 -N32 /dev/urandom | tr -d ' \n' >"$state/token"
  )
  rm -f "$state/ready"
  # The host outlives this script: none of its caller's streams stays open in it.
  "$host" --machine "$machine" --token-file "$state/token" --ready-file "$state/ready" \
    </dev/null >"$state/host.log" 2>&1 &
  echo $! >"$state/host.pid"
  for _ in $(seq 100); do
    [[ -f "$state/ready" ]] && break
    kill -0 "$(cat "$state/host.pid")" 2>/dev/null || die "tkemu-host failed: $(cat "$state/host.log")"
    sleep 0.05
  done
  [[ -f "$state/ready" ]] || die "tkemu-host did not start"
  local host_port port_mask
  host_port=$(sed -n 's/^host_port=//p' "$state/ready")
  port_mask=$(sed -n 's/^port_mask=//p' "$state/ready")

  cp "$driver" "$WINEPREFIX/drive_c/windows/system32/drivers/$service.sys"
  if wine_bounded sc query "$service" </dev/null >/dev/null 2>&1; then
    wine_bounded sc stop "$service" </dev/null >/dev/null 2>&1 || true
  else
    wine_bounded sc create "$service" binPath= "C:\\windows\\system32\\drivers\\$service.sys" \
      type= kernel start= demand </dev/null >/dev/null || die "sc create failed"
  fi

  # The host's settings go through a file, so the token never shows in a
  # process list.
  local token_hex settings
  token_hex=$(sed -E 's/(..)/\1,/g; s/,$//' "$state/token")
  settings="$state/settings.reg"
  (
    umask 077
    printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\%s\\Emulator]\r\n' \
      "$service" >"$settings"
    printf '"HostPort"=dword:%08x\r\n"PortMask"=dword:%08x\r\n"HostToken"=hex:%s\r\n' \
      "$host_port" "$port_mask" "$token_hex" >>"$settings"
  )
  if [[ -f "$machine/registry.reg" ]]; then
    wine_bounded reg import "$(winepath -w "$machine/registry.reg" 2>/dev/null)" \
      </dev/null >/dev/null 2>&1 || die "importing $machine/registry.reg failed"
  fi
  wine_bounded reg import "$(winepath -w "$settings" 2>/dev/null)" </dev/null >/dev/null 2>&1 ||
    die "writing the driver's settings failed"
  rm -f "$settings"
  wine_bounded sc start "$service" </dev/null >"$state/sc-start.log" 2>&1 ||
    die "sc start failed: $(cat "$state/sc-start.log")"
  echo "wine-machine: $machine runs in $WINEPREFIX (ports mask $port_mask)"
}

stop() {
  [[ -d "$1" ]] || die "no prefix $1"
  wine_env "$1"
  wine_bounded sc stop "$service" </dev/null >/dev/null 2>&1 || true
  # The run's token is of no use once the host is gone; it leaves the registry.
  wine_bounded reg delete "HKLM\\SYSTEM\\CurrentControlSet\\Services\\$service\\Emulator" /f \
    </dev/null >/dev/null 2>&1 || true
  stop_host
  rm -f "$state/token" "$state/ready"
  wineserver -k 2>/dev/null || true
}

case "${1:-}" in
start)
  [[ $# -ge 3 && $# -le 5 ]] || die "usage: $0 start MACHINE_DIR PREFIX [DRIVER_SYS [HOST_BIN]]"
  start "${@:2}"
  ;;
stop)
  [[ $# -eq 2 ]] || die "usage: $0 stop PREFIX"
  stop "$2"
  ;;
*) die "usage: $0 start MACHINE_DIR PREFIX [DRIVER_SYS [HOST_BIN]] | stop PREFIX" ;;
esac
