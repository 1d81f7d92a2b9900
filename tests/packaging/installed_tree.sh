#!/usr/bin/env bash
# The installed tree as a developer and an administrator meet it: installed
# into a fresh prefix, a tiny C program builds against it through pkg-config
# and through the CMake package (and runs), the man pages carry every command
# and option that --help lists, and bash completion offers them.
# Usage: installed_tree.sh BUILD_DIR [CONSUMER_FLAGS]
# CONSUMER_FLAGS go into the consumers' compile and link: a sanitized library
# needs its runtime in the program too.
set -euo pipefail
build=$(cd "$1" && pwd)
read -r -a consumer_flags <<<"${2:-}"
work=$(mktemp -d /tmp/tkraid-installed-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "installed_tree: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'TKRaidAPI.pc' | head -1)")/..
[[ -f $prefix/include/TKRaidAPI.h && -f $prefix/include/TKRaidProgressWindow.h ]] ||
  fail "headers not installed"

# What the installed files name is in the prefix they were installed under.
manual=$(find "$prefix" -name TKRAID.md | head -1)
[[ $manual == "$prefix"/* ]] || fail "the manual is not installed"
LD_LIBRARY_PATH=$libdir "$prefix/bin/tkraid" --help | grep -qF "see $manual)" ||
  fail "--help does not name the installed manual $manual"
unit=$(find "$prefix" -name tkraid-monitor.service | head -1)
[[ -n $unit ]] || fail "no tkraid-monitor.service"
grep -qx "ExecStart=$prefix/bin/tkraid monitor" "$unit" || fail "the service runs: $(grep ExecStart "$unit")"
page=$(find "$prefix" -name tkraid.1 | head -1)
sed -e 's/\\-/-/g' -e 's/\\://g' "$page" | grep -qF "$manual" || fail "the man page does not name $manual"
! grep -rlI -e /usr/local -e "$(cd "$(dirname "$0")/../.." && pwd)/docs" "$prefix/bin" "$prefix/share" "$prefix/lib" ||
  fail "installed files name /usr/local or the source tree"

cat >"$work/consumer.c" <<'C'
#include <stdio.h>
#include "TKRaidAPI.h"
#include "TKRaidProgressWindow.h"
int main(void) {
    int count = -1;
    TKRaidProgressWindow window;
    (void)window;
    GetAllRaidDeviceHandle(NULL, &count, 0);
    printf("controllers %d\n", count);
    return 0;
}
C
# pkg-config, from a prefix other than the one configured.
export PKG_CONFIG_PATH=$libdir/pkgconfig
flags=$(pkg-config --cflags --libs TKRaidAPI) || fail "pkg-config does not know TKRaidAPI"
cc -std=c99 -pedantic-errors ${consumer_flags[@]+"${consumer_flags[@]}"} -o "$work/by-pkg-config" \
  "$work/consumer.c" $flags ||
  fail "a C99 program does not build with pkg-config's flags: $flags"
empty=$work/no-machine
LD_LIBRARY_PATH=$libdir TKRAID_MACHINE=$empty "$work/by-pkg-config" | grep -q '^controllers ' ||
  fail "the program built with pkg-config does not run"

# The CMake package.
mkdir -p "$work/cmake-consumer"
cp "$work/consumer.c" "$work/cmake-consumer/"
cat >"$work/cmake-consumer/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.16)
project(consumer C)
find_package(TKRaidAPI REQUIRED)
add_executable(consumer consumer.c)
target_link_libraries(consumer PRIVATE TKRaidAPI::TKRaidAPI)
CM
cmake -S "$work/cmake-consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="${consumer_flags[*]-}" -DCMAKE_EXE_LINKER_FLAGS="${consumer_flags[*]-}" >/dev/null ||
  fail "find_package(TKRaidAPI) fails"
cmake --build "$work/cmake-build" >/dev/null || fail "the CMake consumer does not build"
LD_LIBRARY_PATH=$libdir TKRAID_MACHINE=$empty "$work/cmake-build/consumer" | grep -q '^controllers ' ||
  fail "the CMake consumer does not run"

# Man pages hold what --help lists, the program's and every command's (and
# a group's commands'); completion offers it.
words() { # the command and option words of one --help (a command's -h,--help left to the page's OPTIONS)
  "$@" --help | awk -v top=$# '/^(Options|Subcommands):/ {l=1; next} /^[^ ]/ {l=0}
                     l && /^  [^ ]/ && (top == 1 || $1 != "-h,--help") {
                       n=split($1, w, ","); for (i=1; i<=n; i++) print w[i]}'
}
commands() { # the command words of one --help
  "$@" --help | awk '/^Subcommands:/ {l=1; next} /^[^ ]/ {l=0} l && /^  [^ ]/ {print $1}'
}
all_words() {
  words "$@"
  for command in $(commands "$@"); do
    words "$@" "$command" | sed "s/^/$command /"
    for sub in $(commands "$@" "$command"); do
      words "$@" "$command" "$sub" | sed "s/^/$command $sub /"
    done
  done
}
for program in tkraid tkraid-lab; do
  binary=$prefix/bin/$program
  [[ -x $binary ]] || fail "$program not installed"
  page=$(find "$prefix" -name "$program.1" | head -1)
  [[ -n $page ]] || fail "no man page for $program"
  # The page's text without its roff markup (no man program needed).
  text=$(sed -e 's/\\-/-/g' -e 's/\\://g' -e 's/\\f[BIRP]//g' "$page")
  # Each command's words in its own section of the page.
  while read -r -a where; do
    word=${where[-1]}
    section=$text
    if ((${#where[@]} > 1)); then
      title=".SS \"$program ${where[*]:0:${#where[@]}-1}\""
      section=$(awk -v t="$title" '$0 == t {l=1; next} /^\.SS/ {l=0} l' <<<"$text")
    fi
    grep -qF -- "$word" <<<"$section" || fail "man page of $program lacks ${where[*]}"
  done < <(LD_LIBRARY_PATH=$libdir all_words "$binary")
  # A man page as man reads it: no warnings from the formatter, a NAME that
  # the index (lexgrog) reads, and the sections a page of a tool has.
  if command -v man >/dev/null && command -v lexgrog >/dev/null; then
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man cannot read $page"
    [[ -z $warnings ]] || fail "man warns about $page: $warnings"
    lexgrog "$page" | grep -qF "\"$program - " || fail "lexgrog does not read the NAME of $page"
  fi
  for section in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS ENVIRONMENT '"EXIT STATUS"' EXAMPLES \
    '"SEE ALSO"'; do
    grep -qx "\.SH $section" "$page" || fail "$page has no $section section"
  done
  ! grep -q 'man tkraid\|(1x)' "$page" || fail "$page reads like --help: $(grep 'man tkraid\|(1x)' "$page")"
  completion=$(find "$prefix" -path '*bash-completion/completions/'"$program" | head -1)
  [[ -n $completion ]] || fail "no bash completion for $program"
done
# Completion of commands and options from --help, and of levels, arrays and
# disks from the tools' own listings on the machine the command line names.
machine=$work/machine
export TKRAID_CONFIG=$work/tkraid.toml TKRAID_STATE_DIR=$work/state
PATH=$prefix/bin:$PATH LD_LIBRARY_PATH=$libdir tkraid-lab init "$machine" --disks 4 --size 16M >/dev/null
PATH=$prefix/bin:$PATH LD_LIBRARY_PATH=$libdir tkraid --machine "$machine" create "my data" \
  --level raid1 --disks 0,1 --yes >/dev/null || fail "cannot make the completion's array"
while IFS='|' read -r typed wanted; do
  [[ -n $typed ]] || continue
  read -r -a words <<<"$typed"
  [[ ${words[-1]} == "''" ]] && words[-1]="" # the word being typed is still empty
  offered=$(PATH=$prefix/bin:$PATH LD_LIBRARY_PATH=$libdir bash -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _tkraid; echo "${COMPREPLY[*]}"' \
    _ "$completion" "${words[@]}")
  [[ $offered == "$wanted" ]] || fail "completion of '$typed' offered '$offered', not '$wanted'"
done <<TABLE
tkraid di|disks
tkraid create --le|--level
tkraid --machine $machine create x --level ''|raid0 raid1 raid10 jbod raid5
tkraid --machine $machine create x --disks 2,|2,0 2,1 2,3
tkraid --machine $machine rebuild ''|0 my\\ data
tkraid --machine $machine rebuild --disk 2 m|my\\ data
tkraid --machine $machine rebuild --disk ''|0 1 2 3
tkraid --machine $machine show disk ''|0 1 2 3
tkraid --machine $machine spare add 3 --array ''|0 my\\ data
tkraid --machine $machine monitor --interval ''|
tkraid-lab --machine $machine unp|unplug
TABLE
echo "installed_tree: pkg-config and CMake consumers built and ran; man pages and completion match --help"
