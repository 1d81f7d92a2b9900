# Sourced by the Wine test scripts: makes sure Wine and the i686 cross compiler
# are there, installing them when missing, and skips the calling suite (exit 0
# with a clear line) only when they cannot be had on this machine.
#
#   source scripts/wine-tools.sh SUITE-NAME

have_wine_tools() {
  command -v i686-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null &&
    command -v wineserver >/dev/null
}
if ! have_wine_tools; then
  TKRAID_WITH_WINE=1 "$(dirname "${BASH_SOURCE[0]}")/install-deps.sh" </dev/null || true
fi
if ! have_wine_tools; then
  echo "$1: SKIPPED: Wine or mingw-w64 (i686) is not installed and could not be installed here"
  exit 0
fi
