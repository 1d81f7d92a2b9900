#!/usr/bin/env bash
# The COMMANDS section of a program's man page, for help2man --include: the
# --help of every command, and of each command of a group (`spare add`), so
# that the page holds every command's options as the program prints them.
#   tools/man_commands.sh PROGRAM NAME OUTPUT
set -euo pipefail
program=$1 name=$2 output=$3

# The command words a --help lists under "Subcommands:".
commands() {
  "$program" "$@" --help | awk '/^Subcommands:/ {l=1; next} /^[^ ]/ {l=0} l && /^  [^ ]/ {print $1}'
}
# The text as roff: backslashes doubled, a leading dot or quote made plain,
# the program named as installed rather than by its build path, and without
# the program's footer (exit codes), which the page has once already.
roff() {
  sed -e '/^Exit codes: /,$d' -e 's/\\/\\\\/g' -e "s/^\\([.']\\)/\\\\\\&\\1/" -e "s|^Usage: [^ ]*$name |Usage: $name |"
}
section() {
  printf '.SS "%s %s"\n.nf\n' "$name" "$*"
  "$program" "$@" --help | roff
  printf '.fi\n'
}

{
  echo "[COMMANDS]"
  for command in $(commands); do
    section "$command"
    for sub in $(commands "$command"); do
      section "$command" "$sub"
    done
  done
} >"$output.new"
mv "$output.new" "$output"
