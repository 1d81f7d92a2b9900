#!/usr/bin/env bash
# The main job, end to end on an emulated machine: a disk with a file system
# becomes a mirror, loses a member, is rebuilt onto a spare, and every file
# is still there. Run it from a fresh clone:  scripts/demo.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/default"
work=$(mktemp -d "${TMPDIR:-/tmp}/tkraid-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
machine="$work/machine"

if [[ -t 1 ]]; then bold=$'\033[1m' plain=$'\033[0m'; else bold='' plain=''; fi
step() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
show() { printf '$ %s\n' "$*"; "$@"; }

tkraid() { show "$build/tools/tkraid/tkraid" --machine "$machine" "$@"; }
lab() { show "$build/tools/tkraid-lab/tkraid-lab" --machine "$machine" "$@"; }

step "Install what the build needs (Debian packages; without Wine)"
TKRAID_WITH_WINE=0 "$root/scripts/install-deps.sh"

step "Build"
(cd "$root" && show cmake --preset default && show cmake --build --preset default --target tkraid tkraid-lab)

step "An emulated machine: one controller, four disks of 64 MiB"
show "$build/tools/tkraid-lab/tkraid-lab" init "$machine" --disks 4 --size 64M
export TKRAID_MACHINE="$machine"

step "An ext4 file system with some files, written onto disk 0"
mkdir -p "$work/files/docs"
cp "$root"/README* "$root"/docs/*.md "$work/files/docs/" 2>/dev/null || true
head -c 3000000 /dev/urandom >"$work/files/random.bin"
seq 1 100000 >"$work/files/numbers.txt"
(cd "$work/files" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/before.sha256"
disk0=$(sed -n "s/^ *image *= *[\"']\([^\"']*\)[\"'].*/\1/p" "$machine/machine.toml" | head -n 1)
# 48 MiB: well inside what an array over a 64 MiB disk can hold.
show mke2fs -q -F -t ext4 -E nodiscard -L demo -d "$work/files" "$machine/$disk0" 48M
cat "$work/before.sha256"

step "The disks the controller sees"
tkraid disks

step "A mirror over disk 0 and disk 1, keeping the data of disk 0"
tkraid create mirror --level raid1 --disks 0,1 --from-disk 0 --yes

step "The arrays"
tkraid arrays

step "Disk 1 is pulled out"
lab unplug 1
tkraid arrays

step "Rebuild the mirror onto the spare disk 2"
tkraid rebuild 0 --disk 2
tkraid arrays

step "Read the mirror's volume back and check it"
lab read-array mirror "$work/volume.img"
show e2fsck -fn "$work/volume.img"
# Each file read out of the volume's file system, without mounting it.
while read -r _ name; do
    mkdir -p "$work/restored/$(dirname "$name")"
    debugfs -R "dump ${name#.} $work/restored/$name" "$work/volume.img" 2>/dev/null
done <"$work/before.sha256"
(cd "$work/restored" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/after.sha256"
echo "Checksums of the files read back:"
cat "$work/after.sha256"
if diff -u "$work/before.sha256" "$work/after.sha256"; then
    echo "Every file survived: $(wc -l <"$work/after.sha256") files, checksums equal."
else
    echo "Files differ after the rebuild." >&2
    exit 1
fi
