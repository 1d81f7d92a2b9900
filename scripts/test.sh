#!/usr/bin/env bash
# Builds everything and runs every test: the Linux suite, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the fuzz targets for a bounded
# time, and the Windows suites under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
run_suite() {
  local preset=$1
  shift
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" "$@"
}

run_suite ci -j "$jobs"
# The sanitized programs take several times the memory, and the end-to-end
# tests write hundreds of megabytes of disk images each: half as many run at
# once, so that a machine shared with other builds keeps room for them.
run_suite asan -j "$(( (jobs + 1) / 2 ))"
# The extra suites: bounded fuzzing, the Windows DLL and the emulated controller under Wine.
for extra in scripts/test-*.sh; do
  [[ -x "$extra" ]] && "$extra"
done
echo "all suites passed"
