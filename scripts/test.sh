#!/usr/bin/env bash
# Builds everything and runs every test: the Linux suite, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the Windows suite under Wine.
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
for extra in scripts/test-*.sh; do
  [[ -x "$extra" ]] && "$extra"
done
echo "all suites passed"
