#!/usr/bin/env bash
# fio on the live volumes that `tkraid-lab mount` serves (a RAID 1 and a
# RAID 5 array), beside the same fio on a raw image file of the same size:
# sequential 1 MiB and random 4 KiB reads and writes, and the ratio of each
# to the raw file. The volume's data goes through the page cache of the
# member images, so the raw file is measured both through the page cache
# (the same memory the volume's data comes from) and with O_DIRECT (the disk
# underneath); each volume's figure is given as a ratio to both. Then the
# stack a host uses: each volume and the cached raw file attached to a loop
# device, ext4 made on it and mounted, and the same jobs on a file in that
# ext4 (through the file system's page cache, as a host's programs run), with
# each volume's ratio to the raw stack. Needs root, /dev/fuse, fio, jq,
# losetup and mkfs.ext4. About two minutes.
#
#   bench/live_volume.sh [BUILD_DIR]     (default build/ci, built here if missing)
#
# TKRAID_BENCH_SECONDS (3) is each job's run time; TKRAID_BENCH_DISK_MIB (256)
# the size of each disk.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/ci}
if [[ $build == build/ci ]]; then
  cmake --preset ci >/dev/null
  cmake --build --preset ci -j 4 --target tkraid tkraid-lab >/dev/null
fi
lab=$build/tools/tkraid-lab/tkraid-lab
tkraid=$build/tools/tkraid/tkraid
seconds=${TKRAID_BENCH_SECONDS:-3}
mib=${TKRAID_BENCH_DISK_MIB:-256}
for tool in fio jq losetup mkfs.ext4; do
  command -v $tool >/dev/null || { echo "live_volume: $tool is missing" >&2; exit 1; }
done
[[ -w /dev/fuse ]] || { echo "live_volume: /dev/fuse is missing" >&2; exit 1; }

work=$(mktemp -d /tmp/tkraid-live-bench-XXXXXX)
mount_pid=""
loops=()
cleanup() {
  for point in "$work"/ext4-*; do
    [[ -d $point ]] && umount "$point" 2>/dev/null
  done
  for device in "${loops[@]}"; do
    losetup -d "$device" 2>/dev/null || true
  done
  if [[ -n $mount_pid ]]; then
    # A detached loop device lets go of its file a moment later.
    for _ in $(seq 50); do
      "$lab" umount "$work/volumes" 2>/dev/null && break
      sleep 0.1
    done
    mountpoint -q "$work/volumes" && umount -l "$work/volumes" 2>/dev/null
    timeout 20 tail --pid="$mount_pid" -f /dev/null || kill -9 "$mount_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

export TKRAID_MACHINE=$work/machine
"$lab" init "$TKRAID_MACHINE" --disks 5 --size "${mib}M" >/dev/null
"$tkraid" create mirror --level raid1 --disks 0,1 -y </dev/null >/dev/null
"$tkraid" create parity --level raid5 --disks 2,3,4 -y </dev/null >/dev/null
mkdir -p "$work/volumes"
"$lab" mount "$work/volumes" >"$work/mount.out" 2>&1 &
mount_pid=$!
for _ in $(seq 200); do grep -q mounted "$work/mount.out" && break; sleep 0.05; done
grep -q mounted "$work/mount.out" || { cat "$work/mount.out" >&2; exit 1; }
size=$(( (mib - 16) * 1024 * 1024 ))
# One raw file per kind: O_DIRECT writes would drop the other's cached pages.
raw=$work/raw.img
direct_raw=$work/raw-direct.img
dd if=/dev/urandom of="$raw" bs=1M count=$(( mib - 16 )) status=none
cp "$raw" "$direct_raw"
for volume in "$work"/volumes/array*; do
  dd if=/dev/urandom of="$volume" bs=1M count=$(( mib - 16 )) conv=notrunc status=none
done

# MiB/s of one fio job on FILE: fio FILE RW BS [extra options]
run_fio() {
  local file=$1 rw=$2 bs=$3
  shift 3
  fio --name=bench --filename="$file" --rw="$rw" --bs="$bs" --size="$size" --ioengine=psync \
    --time_based --runtime="$seconds" --output-format=json "$@" 2>/dev/null |
    jq '.jobs[0] | (.read.bw_bytes + .write.bw_bytes) / 1048576 | round'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs), $(nproc) cores," \
  "$(uname -r), $(df -T /tmp | awk 'NR == 2 {print $2}') /tmp; ${mib} MiB disks, ${seconds} s per job"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| job | raw, page cache | raw, O_DIRECT | RAID 1 volume | ÷ cached | ÷ direct | RAID 5 volume | ÷ cached | ÷ direct |"
echo "|---|---|---|---|---|---|---|---|---|"
for job in "read 1M" "write 1M" "randread 4k" "randwrite 4k"; do
  set -- $job
  cached=$(run_fio "$raw" "$1" "$2" --invalidate=0)
  direct=$(run_fio "$direct_raw" "$1" "$2" --direct=1)
  mirror=$(run_fio "$work"/volumes/array0-* "$1" "$2")
  parity=$(run_fio "$work"/volumes/array1-* "$1" "$2")
  echo "| $1 $2 | $cached MiB/s | $direct MiB/s" \
    "| $mirror MiB/s | $(ratio "$mirror" "$cached") | $(ratio "$mirror" "$direct")" \
    "| $parity MiB/s | $(ratio "$parity" "$cached") | $(ratio "$parity" "$direct") |"
done

# ext4 over a loop device over FILE, mounted at $work/ext4-NAME (run in this
# shell, not a subshell, so that cleanup knows the device).
ext4_over() {
  local file=$1 name=$2 device
  device=$(losetup -f --show "$file")
  loops+=("$device")
  mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$device" >/dev/null
  mkdir -p "$work/ext4-$name"
  mount "$device" "$work/ext4-$name"
}
ext4_size=$(( size / 2 ))
ext4_over "$raw" raw
ext4_over "$(echo "$work"/volumes/array0-*)" mirror
ext4_over "$(echo "$work"/volumes/array1-*)" parity
raw_file=$work/ext4-raw/data mirror_file=$work/ext4-mirror/data parity_file=$work/ext4-parity/data
for file in "$raw_file" "$mirror_file" "$parity_file"; do
  dd if=/dev/urandom of="$file" bs=1M count=$(( ext4_size / 1048576 )) status=none conv=fsync
done
echo
echo "Through loop + ext4 (a file of $(( ext4_size / 1048576 )) MiB in ext4 on a loop device; fio buffered, the file's cache dropped before each job, fsync at the end of writes):"
echo
echo "| job | raw image | RAID 1 volume | ratio | RAID 5 volume | ratio |"
echo "|---|---|---|---|---|---|"
for job in "read 1M" "write 1M" "randread 4k" "randwrite 4k"; do
  set -- $job
  on_ext4() { run_fio "$1" "$2" "$3" --size="$ext4_size" --invalidate=1 --end_fsync=1; }
  base=$(on_ext4 "$raw_file" "$1" "$2")
  mirror=$(on_ext4 "$mirror_file" "$1" "$2")
  parity=$(on_ext4 "$parity_file" "$1" "$2")
  echo "| $1 $2 | $base MiB/s | $mirror MiB/s | $(ratio "$mirror" "$base") | $parity MiB/s | $(ratio "$parity" "$base") |"
done
echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
