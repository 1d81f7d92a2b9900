#!/bin/sh
# Runs the whole crash matrix: every long operation killed with SIGKILL at
# INSTANTS random moments (default 20) and resumed until done, once with the
# default chunk lengths and once with "UseBigUnCache" set, then prints a
# table of what happened.
#   scripts/crash-matrix.sh [INSTANTS] [BUILD_DIR]
# TKRAID_CRASH_SEED=N replays the instants of an earlier run.
set -eu

instants=${1:-20}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-"$root/build/crash"}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTKRAID_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target test_crash_matrix >/dev/null

report=$(mktemp)
log=$(mktemp)
trap 'rm -f "$report" "$log"' EXIT
status=0
for big in 0 1; do
  [ "$big" -eq 0 ] && chunks=default || chunks=big
  if ! TKRAID_CRASH_INSTANTS=$instants TKRAID_CRASH_BIG_CHUNKS=$big TKRAID_CRASH_REPORT=$report \
      "$build/tests/test_crash_matrix" --gtest_brief=1 >"$log" 2>&1; then
    status=1
    grep -E -A3 'Failure' "$log" | head -60 || true
  fi
  sed -i "s/\$/ $chunks/" "$report"
  cat "$report" >>"$report.all"
  : >"$report"
done
mv "$report.all" "$report"

printf '%-15s %-8s %7s %7s %7s %8s %5s %9s %11s\n' operation chunks trials killed late resumes \
  lost "run (ms)" seed
awk '{ printf "%-15s %-8s %7d %7d %7d %8d %5d %9.1f %11s\n", $1, $9, $2, $3, $4, $5, $6, $7 / 1000, $8;
       t += $2; k += $3; m += $4; r += $5; l += $6 }
     END { printf "%-24s %7d %7d %7d %8d %5d\n", "total", t, k, m, r, l }' "$report"
echo "killed: kills that landed during the work; late: the run had ended before the kill"
[ "$status" -eq 0 ] && echo "no loss" || echo "FAILURES (see above)"
exit $status
