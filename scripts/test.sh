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
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
}

run_suite ci
run_suite asan
# The extra suites: bounded fuzzing, the Windows DLL and the emulated controller under Wine.
for extra in scripts/test-*.sh; do
  [[ -x "$extra" ]] && "$extra"
done
echo "all suites passed"
