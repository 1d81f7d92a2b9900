#!/usr/bin/env bash
# Runs the long-work benchmarks (rebuilds, migrations, RAID 5 initialisation,
# each beside dd or the XOR reference moving the same bytes) and prints one
# table, then how memory and time follow the disk size. A few minutes.
#
#   scripts/bench.sh [BUILD_DIR]     (default build/ci, built here if missing)
#
# TKRAID_BENCH_MEMBER_MIB (512), TKRAID_BENCH_ROUNDS (5) and
# TKRAID_BENCH_SPARSE_GIB (8) are passed on to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/ci}
if [[ $build == build/ci ]]; then
  cmake --preset ci >/dev/null
  cmake --build --preset ci -j 4 --target bench_long_work bench_xor_reference >/dev/null
fi
program=$build/bench/bench_long_work
out=$(mktemp /tmp/tkraid-bench-XXXXXX.json)
log=$(mktemp /tmp/tkraid-bench-XXXXXX.log)
trap 'rm -f "$out" "$log"' EXIT

echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs), $(nproc) cores," \
  "$(free -g | awk '/^Mem:/ {print $2}') GiB, $(uname -r), $(df -T /tmp | awk 'NR == 2 {print $2}') /tmp"
echo "members: ${TKRAID_BENCH_MEMBER_MIB:-512} MiB full of data, ${TKRAID_BENCH_ROUNDS:-5} interleaved rounds;" \
  "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
# The library's debug lines go to standard output; the results to the file.
"$program" --benchmark_out="$out" --benchmark_out_format=json >/dev/null 2>"$log" || {
  cat "$log" >&2
  exit 1
}
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
jq -r '
  def f(x): (x * 1000 | round) / 1000;
  def ms(x): (x * 1000 | round | tostring) + " ms";
  "| operation | UseBigUnCache | reference | ours min / median | reference min / median | ratio | MiB/s | peak RSS |",
  "|---|---|---|---|---|---|---|---|",
  (.benchmarks[] | select(.ratio != null) | (.name | split("/")) as $n |
   "| \($n[0]) | \(if $n[1] == "big" then 1 else "-" end) | \(.label) | \(ms(.ours_min)) / \(ms(.ours_med)) | \(ms(.ref_min)) / \(ms(.ref_med)) | \(f(.ratio)) | \(.["MiB/s"] | round) | \(f(.rss_MiB)) MiB |"),
  "",
  "| size check (UseBigUnCache=1, sparse members) | peak RSS at 1 GiB | peak RSS at the big size | growth | time per GiB, big ÷ 1 GiB |",
  "|---|---|---|---|---|",
  (.benchmarks[] | select(.rss_big_MiB != null) | (.name | split("/")) as $n |
   "| \($n[0]) | \(f(.rss_MiB)) MiB | \(f(.rss_big_MiB)) MiB | \(.rss_growth_KiB) KiB | \(f(.time_per_GiB_ratio)) |"),
  (.benchmarks[] | select(.error_occurred == true) | "FAILED: \(.name): \(.error_message)")
' "$out"
