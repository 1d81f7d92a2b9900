#!/usr/bin/env bash
# The bounded fuzzing share of CI: every libFuzzer target for a few seconds
# (TKRAID_FUZZ_SECONDS, default 15). Skips where clang is not installed.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang++ >/dev/null; then
  echo "test-fuzz: SKIPPED: clang is not installed"
  exit 0
fi
mkdir -p build
scripts/fuzz.sh "${TKRAID_FUZZ_SECONDS:-15}" "$PWD/build/fuzz" >build/fuzz.log 2>&1 || {
  grep -E -B5 -A20 'ERROR|SUMMARY|fuzz: ' build/fuzz.log | head -80
  echo "test-fuzz: a fuzz target failed (full log: build/fuzz.log)"
  exit 1
}
grep -E '^fuzz_|number_of_executed_units' build/fuzz.log
echo "test-fuzz: passed"
