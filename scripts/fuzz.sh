#!/bin/sh
# Builds the fuzz targets with clang and runs each for a bounded time.
#   scripts/fuzz.sh [SECONDS] [BUILD_DIR]
# New crashes are written to the build directory; add a minimised copy of each
# to tests/fuzz/corpus/<target>/ as a regression input.
set -eu

seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-"$root/build/fuzz"}

# Everything is instrumented so the fuzzers see coverage inside the library.
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DTKRAID_BUILD_BENCH=OFF -DTKRAID_BUILD_TOOLS=OFF >/dev/null

status=0
for target in $(cat "$build/tests/fuzz/targets.txt"); do
  cmake --build "$build" --target "fuzz_$target"
  work="$build/fuzz-corpus/$target"
  mkdir -p "$work"
  echo "fuzz_$target: ${seconds}s"
  # A target with a dictionary gets its tokens (the machine file's nesting).
  dict=""
  [ -f "$root/tests/fuzz/$target.dict" ] && dict="-dict=$root/tests/fuzz/$target.dict"
  # The committed corpus seeds the run; new inputs go to the work directory.
  if ! (cd "$build" && "./tests/fuzz/fuzz_$target" -max_total_time="$seconds" \
      -max_len=65820 -timeout=10 -print_final_stats=1 $dict \
      "$work" "$root/tests/fuzz/corpus/$target"); then
    status=1
  fi
done
exit $status
