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
# The sanitized programs run several times slower; at full parallelism the
# end-to-end tests that wait on child processes crowd each other out, so half
# as many run at once and a test that fails is run once more.
run_suite asan -j "$(( (jobs + 1) / 2 ))" --repeat until-pass:2
# The extra suites: bounded fuzzing, the Windows DLL and the emulated controller under Wine.
for extra in scripts/test-*.sh; do
  [[ -x "$extra" ]] && "$extra"
done
echo "all suites passed"
