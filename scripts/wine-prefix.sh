#!/usr/bin/env bash
# Makes the Wine prefix named by $WINEPREFIX ready for the tests: boots it when
# new, keeps its wineserver running (a started driver lives only as long as
# the server) and selects the null graphics driver, with which windows exist
# and exchange messages without a display. Used by the Wine test scripts.
#
#   WINEPREFIX=/path/to/prefix scripts/wine-prefix.sh
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX names the prefix to prepare}"
export WINEPREFIX WINEARCH=win32 WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY WAYLAND_DISPLAY

set_null_graphics() {
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d null /f </dev/null >/dev/null
}
restart_server() {
  wineserver -k || true
  wineserver -w || true
}

# The desktop process reads the graphics driver when it starts and then lives
# as long as the server: the setting must be in place before the server that
# the tests use starts.
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  # The prefix holds the run's settings in its registry: the user's only.
  chmod 700 "$WINEPREFIX"
  echo "wine-prefix: making the Wine prefix $WINEPREFIX"
  wineboot -i </dev/null
  set_null_graphics
  # A new prefix briefly runs its services twice; start again from a quiet server.
  restart_server
fi
# The server outlives this script: it must not hold its caller's output open.
wineserver -p </dev/null >/dev/null 2>&1
if ! wine reg query 'HKCU\Software\Wine\Drivers' /v Graphics </dev/null 2>/dev/null | grep -q null; then
  set_null_graphics
  restart_server
  wineserver -p </dev/null >/dev/null 2>&1
fi
