# Sourced by the Wine scripts: the one Wine environment every test run uses.
# A 32-bit prefix, Wine's own messages off unless WINEDEBUG asks for them, no
# Mono or Gecko installer, and no display (windows use the null driver that
# scripts/wine-prefix.sh selects).
#
#   source scripts/wine-env.sh PREFIX
: "${1:?wine-env.sh needs the prefix directory}"
mkdir -p "$(dirname "$1")"
WINEPREFIX="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
export WINEPREFIX WINEARCH=win32 WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
