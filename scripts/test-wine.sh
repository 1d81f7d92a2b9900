#!/usr/bin/env bash
# Builds the 32-bit Windows DLL and its tests with mingw-w64 and runs them under
# Wine, in a Wine prefix of their own below the build directory. Skips only on
# a machine where Wine or the cross compiler cannot be installed.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)

source scripts/wine-tools.sh test-wine

build=build/windows
source scripts/wine-env.sh "$build/wine-prefix"

stop_server() { wineserver -k 2>/dev/null || true; }
trap stop_server EXIT

mkdir -p "$build"
# Boots a new prefix, keeps its server running, headless windows (null driver).
scripts/wine-prefix.sh

cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)"

status=0
ctest --preset windows -j "$(nproc)" </dev/null | tee "$build/wine-tests.log" || status=$?
summary=$(grep -E '^[0-9]+% tests passed' "$build/wine-tests.log" || true)
total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
failed=$(sed -E 's/.*, ([0-9]+) tests? failed.*/\1/' <<<"$summary")
if [[ -z "$summary" ]]; then
  echo "test-wine: no test results"
  exit 1
fi
echo "test-wine: $((total - failed)) passed, $failed failed ($(($(date +%s) - started)) s)"
exit "$status"
