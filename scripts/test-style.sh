#!/usr/bin/env bash
# The house style (docs/STYLE.md): clang-format on every C and C++ file in git,
# clang-tidy's naming and braces checks (.clang-tidy) on every C++ file of the
# Linux build and on the files only the Windows build has (parsed for the mingw
# target). Fails naming each file that differs.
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
# Only the files that build has: the Windows-only ones come below. The probe
# of tkraid's include rule is built to fail in most of its uses.
mapfile -t units < <(python3 -c '
import json, os, sys
root = os.getcwd() + "/"
seen = {e["file"] for e in json.load(open(sys.argv[1]))}
probe = root + "tests/tkraid/rooms/probe.cpp"
print("\n".join(sorted(f[len(root):] for f in seen
                      if f.startswith(root) and f.endswith(".cpp") and "/build/" not in f
                      and f != probe)))
' "$build/compile_commands.json")

# The Windows-only files, from the compile commands of the mingw build, with
# clang in place of the cross compiler: the mingw target, the cross
# compiler's C++ and system headers (clang keeps its own built-in ones), and
# without the one gcc flag clang does not know. They go to a folder of their
# own: cmake keeps the mingw build's compile_commands.json when nothing
# changed, so a rewritten copy there would be read back by the next run.
windows_commands() {
  local win=$build/windows tidy=$build/windows-tidy
  mkdir -p "$tidy"
  cmake -S . -B "$win" -G Ninja --toolchain cmake/toolchain-mingw-i686.cmake \
    -DCMAKE_BUILD_TYPE=Debug -DTKRAID_BUILD_TESTS=OFF -DTKRAID_BUILD_BENCH=OFF \
    -DTKRAID_BUILD_TOOLS=ON -DTKRAID_BUILD_WINE_TESTS=ON >/dev/null
  # Headers that the build generates (the event log's message IDs) must exist
  # before the files that include them can be parsed.
  local generated
  mapfile -t generated < <(ninja -C "$win" -t targets all | sed -n 's/^\([^:]*\.h\): CUSTOM_COMMAND$/\1/p')
  if [[ ${#generated[@]} -gt 0 ]]; then
    ninja -C "$win" "${generated[@]}" >/dev/null
  fi
  python3 -c '
import json, os, shlex, subprocess, sys
linux, win, out = sys.argv[1:4]
probe = subprocess.run(["i686-w64-mingw32-g++-posix", "-xc++", "-E", "-v", "-"], input="",
                       capture_output=True, text=True, check=True).stderr.splitlines()
first = probe.index("#include <...> search starts here:") + 1
dirs = [os.path.normpath(d.strip()) for d in probe[first:probe.index("End of search list.")]]
dirs = [d for d in dirs if "/c++" in d or not d.startswith("/usr/lib/gcc/")]
root = os.getcwd() + "/"
seen = {e["file"] for e in json.load(open(linux))}
entries = []
for e in json.load(open(win)):
    f = e["file"]
    if f in seen or not f.startswith(root) or not f.endswith(".cpp") or "/build/" in f:
        continue
    seen.add(f)
    args = [a for a in shlex.split(e["command"])[1:] if a != "-fno-keep-inline-dllexport"]
    system = [x for d in dirs for x in ("-isystem", d)]
    entries.append({"directory": e["directory"], "file": f,
                    "arguments": ["clang++", "--target=i686-w64-mingw32", "-nostdlibinc"] + system + args})
    print(f[len(root):])
json.dump(entries, open(out + "/compile_commands.json", "w"))
' "$build/compile_commands.json" "$win/compile_commands.json" "$tidy"
}
windows_units=()
if command -v i686-w64-mingw32-g++-posix >/dev/null; then
  mapfile -t windows_units < <(windows_commands)
else
  echo "test-style: no mingw-w64 cross compiler: the Windows-only files are not parsed"
fi

jobs=$(nproc)
# The headers of this tree, matched from its own root: the pattern in
# .clang-tidy alone would also take include/ when the checkout's own path
# holds a folder named src, tests, tools ... (say ~/src/tkraid), and the
# Windows build's copies of library headers below build/.
root_pattern=$(pwd | sed 's/[][\.*^$+?(){}|]/\\&/g')
tidy_args=(--quiet --header-filter="^$root_pattern/(src|emulator|tools|tests|bench)/")
if [[ $fix == 1 ]]; then
  # Braces only, one file at a time (files share headers); layout again after.
  tidy_args+=(--checks=-*,readability-braces-around-statements --fix-errors)
  jobs=1
fi
log="$build/tidy.log"
tidy_failed=0
printf '%s\n' "${units[@]}" |
  xargs -P "$jobs" -n 8 clang-tidy -p "$build" "${tidy_args[@]}" >"$log" 2>/dev/null || tidy_failed=1
if [[ ${#windows_units[@]} -gt 0 ]]; then
  printf '%s\n' "${windows_units[@]}" |
    xargs -P "$jobs" -n 4 clang-tidy -p "$build/windows-tidy" "${tidy_args[@]}" >>"$log" 2>/dev/null ||
    tidy_failed=1
fi
if [[ $tidy_failed == 1 && $fix == 0 ]]; then
  grep -E ': (error|warning):' "$log" | sort -u | sed -n 1,60p
  echo "test-style: clang-tidy found the above (docs/STYLE.md; full list in $log)"
  status=1
fi
[[ $fix == 1 ]] && clang-format -i "${sources[@]}"
[[ $status == 0 ]] && echo "test-style: passed"
exit $status
