#!/usr/bin/env bash
# The house style (docs/STYLE.md): clang-format on every C and C++ file in git,
# clang-tidy's naming and braces checks (.clang-tidy) on every C++ file of the
# Linux build. Fails naming each file that differs.
#   scripts/test-style.sh [--fix]
# --fix rewrites the files in place instead (layout and missing braces; names
# are left to be changed by hand).
set -euo pipefail
cd "$(dirname "$0")/.."
fix=0
[[ "${1:-}" == "--fix" ]] && fix=1

for tool in clang-format clang-tidy; do
  if ! command -v "$tool" >/dev/null; then
    echo "test-style: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 1
  fi
done

mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h' ':!:tests/fuzz/corpus/*')
status=0
if [[ $fix == 1 ]]; then
  clang-format -i "${sources[@]}"
elif ! clang-format --dry-run -Werror "${sources[@]}" 2>build-style-format.log; then
  grep -E '^[^ ].*: error:' build-style-format.log | cut -d: -f1 | sort -u | sed 's/^/  /'
  echo "test-style: the files above are not laid out by clang-format (scripts/test-style.sh --fix)"
  status=1
fi
rm -f build-style-format.log

# The compile commands of a Linux build tell clang-tidy how each file is built.
build=build/style
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
# Only the files that build has: the Windows-only ones cannot be parsed here.
mapfile -t units < <(python3 -c '
import json, os, sys
root = os.getcwd() + "/"
seen = {e["file"] for e in json.load(open(sys.argv[1]))}
print("\n".join(sorted(f[len(root):] for f in seen
                      if f.startswith(root) and f.endswith(".cpp") and "/build/" not in f)))
' "$build/compile_commands.json")
jobs=$(nproc)
# The headers of this tree, matched from its own root: the pattern in
# .clang-tidy alone would also take include/ when the checkout's own path
# holds a folder named src, tests, tools ... (say ~/src/tkraid).
root_pattern=$(pwd | sed 's/[][\.*^$+?(){}|]/\\&/g')
tidy_args=(-p "$build" --quiet --header-filter="^$root_pattern/(src|emulator|tools|tests|bench)/")
if [[ $fix == 1 ]]; then
  # Braces only, one file at a time (files share headers); layout again after.
  tidy_args+=(--checks=-*,readability-braces-around-statements --fix-errors)
  jobs=1
fi
log="$build/tidy.log"
if ! printf '%s\n' "${units[@]}" |
    xargs -P "$jobs" -n 8 clang-tidy "${tidy_args[@]}" >"$log" 2>/dev/null; then
  if [[ $fix == 0 ]]; then
    grep -E ': (error|warning):' "$log" | sort -u | sed -n 1,60p
    echo "test-style: clang-tidy found the above (docs/STYLE.md; full list in $log)"
    status=1
  fi
fi
[[ $fix == 1 ]] && clang-format -i "${sources[@]}"
[[ $status == 0 ]] && echo "test-style: passed"
exit $status
