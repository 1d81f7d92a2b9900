#!/usr/bin/env bash
# Makes the Wine prefix named by $WINEPREFIX ready for the tests: boots it when
# new, selects the null graphics driver (with which windows exist and exchange
# messages without a display) and leaves the prefix's wineserver running for
# good, since a started driver lives only as long as the server. Running it
# again on a ready prefix is safe: a server that already runs is restarted as
# a lasting one, which ends the programs still running in the prefix. Used by
# the Wine test scripts; exits non-zero with a message when a step fails.
#
#   WINEPREFIX=/path/to/prefix scripts/wine-prefix.sh
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX names the prefix to prepare}"
source "$(dirname "$0")/wine-env.sh" "$WINEPREFIX"

set_null_graphics() {
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d null /f </dev/null >/dev/null
}
stop_server() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
}
# A lasting server. It outlives this script, so it must not hold its caller's
# output open. `wineserver -p` answers 2 when a server already runs (a passing
# one, say, left by wineboot or the last wine command): that one is replaced.
start_lasting_server() {
  local status=0
  wineserver -p </dev/null >/dev/null 2>&1 || status=$?
  if [[ $status -eq 2 ]]; then
    stop_server
    status=0
    wineserver -p </dev/null >/dev/null 2>&1 || status=$?
  fi
  [[ $status -eq 0 ]] || {
    echo "wine-prefix: wineserver -p failed with status $status" >&2
    exit 1
  }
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
  stop_server
fi
start_lasting_server
if ! wine reg query 'HKCU\Software\Wine\Drivers' /v Graphics </dev/null 2>/dev/null | grep -q null; then
  set_null_graphics
  stop_server
  start_lasting_server
fi
