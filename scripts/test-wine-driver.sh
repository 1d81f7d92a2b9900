#!/usr/bin/env bash
# The Windows DLL end to end under Wine: an emulated machine is started behind
# the Wine test driver (scripts/wine-machine.sh), and the library's machine
# tests, built for Windows, run against it stage by stage while tkraid-lab
# changes the hardware in between. The data of a disk holding ext4 is checked
# with e2fsck after each stage of its mirror's life, and `tkraid.exe` under
# Wine must answer as the Linux `tkraid` does. Skips only on a machine where
# Wine or the cross compiler cannot be installed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
started=$(date +%s)

source scripts/wine-tools.sh test-wine-driver

native=${TKRAID_NATIVE_BUILD:-build/ci}
windows=${TKRAID_WINDOWS_BUILD:-build/windows}
if [[ -z "${TKRAID_NATIVE_BUILD:-}" ]]; then
  cmake --preset ci >/dev/null
fi
cmake --build "$native" -j "$(nproc)" --target tkemu-host tkraid-lab tkraid test_tkraid_serve
native=$(cd "$native" && pwd)
if [[ -z "${TKRAID_WINDOWS_BUILD:-}" ]]; then
  cmake --preset windows >/dev/null
fi
cmake --build "$windows" -j "$(nproc)" \
  --target tkraid_wine_driver test_wine_machine wine_driver_roundtrip tkraid tkraid_msvc_import_library
windows=$(cd "$windows" && pwd)

lab="$native/tools/tkraid-lab/tkraid-lab"
linux_tkraid="$native/tools/tkraid/tkraid"
bin="$windows/bin"
driver="$windows/tests/wine-driver/tkraid.sys"
work="$windows/wine-driver-run"
machine="$work/machine"
prefix="$windows/wine-driver-prefix"
log="$work/tests.log"

rm -rf "$work"
mkdir -p "$work"
export TKRAID_MACHINE="$machine"
source scripts/wine-env.sh "$prefix"

stop_machine() { scripts/wine-machine.sh stop "$prefix" >/dev/null 2>&1 || true; }
trap stop_machine EXIT

fail() {
  echo "test-wine-driver: FAILED: $*"
  exit 1
}

# Two controllers of four 24 MiB disks; disk 3 of the first holds the system,
# disk 0 an ext4 file system with a few files of random data.
"$lab" init "$machine" --controllers 2 --disks 4 --size 24M >/dev/null
"$lab" --machine "$machine" os-disk 3 >/dev/null
mkdir -p "$work/tree/sub"
for f in a b sub/c; do
  head -c $((RANDOM * 20 + 1000)) /dev/urandom >"$work/tree/$f"
done
(cd "$work/tree" && sha256sum a b sub/c) >"$work/tree.sha256"
mke2fs -q -F -t ext4 -b 1024 -d "$work/tree" "$machine/disks/c0d0.img" 20480 >/dev/null 2>&1
export TKRAID_WINE_DISK_SECTORS=$(($(stat -c %s "$machine/disks/c0d0.img") / 512))

scripts/wine-machine.sh start "$machine" "$prefix" "$driver" "$native/tools/tkemu-host/tkemu-host"
# The monitor service of the Service stage starts at boot: one that a failed
# run left in the prefix must not watch this run.
remove_service() {
  timeout 60 wine sc stop tkraid-monitor </dev/null >/dev/null 2>&1 || true
  timeout 60 wine sc delete tkraid-monitor </dev/null >/dev/null 2>&1 || true
}
remove_service

# Nothing here may hang the CI: every program gets a time limit.
limit="timeout -k 5 300"

passed=0
run_stage() {
  local stage=$1
  echo "test-wine-driver: stage $stage"
  (cd "$bin" && $limit wine test_wine_machine.exe --gtest_filter="$stage.*" </dev/null) >"$work/$stage.log" 2>&1 ||
    {
      cat "$work/$stage.log"
      fail "stage $stage"
    }
  grep -E '^\[ +(OK|FAILED) +\]' "$work/$stage.log" | tee -a "$log"
  passed=$((passed + $(grep -cE '^\[ +OK +\]' "$work/$stage.log")))
}

# The ext4 file system, read back through the array's volume or from a plain
# disk image: e2fsck finds nothing to fix and every file is unchanged.
check_fs() {
  local image=$1 what=$2 f
  e2fsck -fn "$image" >"$work/e2fsck.log" 2>&1 || {
    cat "$work/e2fsck.log"
    fail "e2fsck on $what"
  }
  mkdir -p "$work/out/sub"
  for f in a b sub/c; do
    debugfs -R "dump /$f $work/out/$f" "$image" >/dev/null 2>&1
  done
  (cd "$work/out" && sha256sum -c --quiet "$work/tree.sha256") || fail "files changed on $what"
  rm -rf "$work/out"
  echo "test-wine-driver: ext4 on $what checked by e2fsck, files unchanged"
}

# The lab names arrays as tkraid does: by name (or row of `tkraid arrays`).
check_volume() {
  "$lab" --machine "$machine" read-array "${2:-WINEFS}" "$work/volume.img" ||
    fail "the mirror ${2:-WINEFS} could not be read"
  check_fs "$work/volume.img" "the mirror's volume ($1)"
  rm -f "$work/volume.img"
}

# The same answers from the Windows tool under Wine and the Linux tool.
same_answers() {
  local args=("$@")
  $limit "$linux_tkraid" "${args[@]}" >"$work/linux.out" 2>&1 || true
  (cd "$bin" && $limit wine tkraid.exe "${args[@]}" </dev/null) 2>&1 | tr -d '\r' >"$work/wine.out" || true
  diff -u "$work/linux.out" "$work/wine.out" || fail "tkraid ${args[*]} differs between Linux and Wine"
  echo "test-wine-driver: tkraid ${args[*]}: the same under Wine as on Linux"
}

# The install tree a Windows user gets, and two callers built against it for
# the MSVC ABI (tests/wine-driver/callers): one linked with TKRaidAPI.lib, one
# that loads the DLL by name. Both must report what the Linux tool reports.
cmake --install "$windows" --prefix "$work/install" >"$work/install.log"
msvc_tools=1
if command -v lld-link >/dev/null && { command -v clang-cl || command -v clang-cl-14; } >/dev/null; then
  tests/wine-driver/callers/build.sh "$work/install" "$work/callers" >"$work/callers.log" 2>&1 ||
    { cat "$work/callers.log"; fail "building the MSVC-ABI callers"; }
else
  msvc_tools=0
fi
check_callers() {
  local caller
  if [[ $msvc_tools == 0 ]]; then
    echo "test-wine-driver: MSVC-ABI callers SKIPPED: clang-cl or lld-link is not installed"
    return
  fi
  {
    echo "records 360 144 88 128"
    timeout 60 "$linux_tkraid" --json controllers | jq -r '"controllers \(.controllers | length)"'
    for c in 0 1; do
      timeout 60 "$linux_tkraid" --controller $c --json disks |
        jq -r '.disks[] | "disk \(.controller) \(.id) \(.channel) \(.model) \(.capacity_sectors) \(.status)"'
      timeout 60 "$linux_tkraid" --controller $c --json arrays |
        jq -r '.arrays[] | "array \(.controller) \(.name) \(.level) \(.size_sectors) \(.block_size // -1)"'
    done
  } >"$work/callers.expected"
  for caller in linked_caller loaded_caller; do
    # The report is on standard error; the library's own lines on standard output.
    (cd "$work/callers" && $limit wine "$caller.exe" </dev/null 2>&1 >/dev/null) | tr -d '\r' \
      >"$work/$caller.out" || { cat "$work/$caller.out"; fail "$caller.exe failed"; }
    diff -u "$work/callers.expected" "$work/$caller.out" || fail "$caller.exe reports otherwise than tkraid"
  done
  echo "test-wine-driver: MSVC-ABI callers (TKRaidAPI.lib and LoadLibrary) report as tkraid does ($1)"
}

run_stage Fresh
same_answers disks
same_answers disks --json
run_stage Migrate
check_volume "after the migration"
check_fs "$machine/disks/c0d1.img" "disk 1, the mirror's new member"
check_callers "a mirror on controller 0"
same_answers disks
same_answers arrays --json
# Takes the array's work guard (a lock file under ProgramData on Windows) before it refuses.
same_answers rebuild WINEFS --resume
"$lab" --machine "$machine" unplug 1 >/dev/null
run_stage Rebuild
check_volume "after the rebuild"
"$lab" --machine "$machine" dirty WINEFS >/dev/null
# As after an unclean shutdown the copies differ: the resync must carry disk 0
# (slot 0, the source) over the damaged part of disk 2.
dd if=/dev/urandom of="$machine/disks/c0d2.img" bs=512 seek=2 count=2048 conv=notrunc status=none
e2fsck -fn "$machine/disks/c0d2.img" >/dev/null 2>&1 && fail "damaging disk 2 went unnoticed"
run_stage Resync
check_volume "after the resync"
check_fs "$machine/disks/c0d2.img" "disk 2 after the resync"
same_answers arrays
# Disk 1, replaced in the rebuild, comes back: the removal must not let the
# mirror return from its old configuration block.
"$lab" --machine "$machine" plug 1 >/dev/null
run_stage Remove
check_fs "$machine/disks/c0d0.img" "disk 0 after the removal"
check_fs "$machine/disks/c0d2.img" "disk 2 (rebuilt) after the removal"

# A second mirror over disk 0 and the emptied disk 2: its process is killed
# with SIGKILL once the work is under way, and a new process resumes it.
dd if=/dev/zero of="$machine/disks/c0d2.img" bs=1M count=21 conv=notrunc status=none
echo "test-wine-driver: stage Interrupt"
(cd "$bin" && exec wine test_wine_machine.exe --gtest_filter='Interrupt.*' </dev/null) \
  >"$work/Interrupt.log" 2>&1 &
worker=$!
interrupted=0
for _ in $(seq 1000); do
  if timeout 30 "$linux_tkraid" arrays --json 2>/dev/null | grep -qE '"percent": ([1-9]|[1-8][0-9]),?$'; then
    kill -9 "$worker" 2>/dev/null && interrupted=1
    break
  fi
  kill -0 "$worker" 2>/dev/null || break
  sleep 0.01
done
# Bounded either way: a worker still running here is ended as well.
kill -9 "$worker" 2>/dev/null || true
wait "$worker" 2>/dev/null || true
[[ $interrupted == 1 ]] || fail "the migration ended before it could be interrupted"
echo "test-wine-driver: the migrating process was killed with SIGKILL"
run_stage Resume
check_volume "after the resumed migration" WINEFS2
check_fs "$machine/disks/c0d2.img" "disk 2 after the resumed migration"
run_stage SystemDisk

# Array numbers stay with their arrays under Wine too: on the second
# controller, removing array 0 leaves array 1 as array 1, and a second
# `remove 0` finds no array instead of removing the next one.
echo "test-wine-driver: stage StableNumbers"
for pair in "FIRST 0,1" "SECOND 2,3"; do
  read -r name disks <<<"$pair"
  $limit "$linux_tkraid" --controller 1 create "$name" --level raid1 --disks "$disks" --yes >/dev/null ||
    fail "creating $name on the second controller"
done
wine_remove() { (cd "$bin" && $limit wine tkraid.exe --controller 1 remove "$1" --yes </dev/null) 2>&1 | tr -d '\r'; }
removed=$(wine_remove 0) || true
[[ $removed == *'Removed array 0 "FIRST".'* ]] || fail "tkraid.exe remove 0: $removed"
again=$(wine_remove 0) && fail "a second tkraid.exe remove 0 succeeded: $again"
[[ $again == *"there is no array 0"* ]] || fail "a second tkraid.exe remove 0 said: $again"
kept=$(timeout 60 "$linux_tkraid" --controller 1 arrays --json | jq -r '.arrays[] | "\(.index) \(.name)"')
[[ $kept == "1 SECOND" ]] || fail "after removing array 0 the second controller lists: $kept"
same_answers --controller 1 arrays
removed=$(wine_remove SECOND) || true
[[ $removed == *'Removed array 1 "SECOND".'* ]] || fail "tkraid.exe remove SECOND: $removed"
echo "test-wine-driver: tkraid.exe keeps array numbers: array 1 stayed array 1, remove 0 refused again"

# The monitor's road under Wine, on the second controller: a mirror holding
# ext4 loses a member, and `tkraid.exe monitor` rebuilds it onto the hot spare
# that `tkraid.exe spare add` named, through a child tkraid.exe.
echo "test-wine-driver: stage Monitor"
care="$work/care"
mkdir -p "$care"
wcare=$(winepath -w "$care" 2>/dev/null | tr -d '\r')
wine_tool() { (cd "$bin" && $limit wine tkraid.exe --config "$wcare\\tkraid.toml" --state-dir "$wcare" "$@" </dev/null) 2>&1 | tr -d '\r'; }
$limit "$linux_tkraid" --controller 1 create WINECARE --level raid1 --disks 0,1 --yes >"$care/create.out" 2>&1 ||
  { cat "$care/create.out"; fail "creating the second controller's mirror"; }
mke2fs -q -F -t ext4 -b 1024 -d "$work/tree" "$care/fs.img" 16384 >/dev/null 2>&1
"$lab" --machine "$machine" --controller 1 write-array WINECARE "$care/fs.img" >/dev/null ||
  fail "writing ext4 to the second controller's mirror"
wine_tool --controller 1 spare add 2 | tee "$care/spare.out"
grep -q "now a global hot spare" "$care/spare.out" || fail "tkraid.exe spare add"
"$lab" --machine "$machine" --controller 1 unplug 1 >/dev/null
# Wine's event log stores nothing; its traces show each report's type, ID and strings.
WINEDEBUG=+eventlog,fixme+advapi wine_tool monitor --once --no-auto-resume --foreground \
  >"$care/monitor.out" 2>&1 || { cat "$care/monitor.out"; fail "tkraid.exe monitor --once"; }
events=$(grep -o '"event":"[A-Za-z0-9]*"' "$care/events.jsonl" | cut -d'"' -f4 | tr '\n' ' ')
echo "test-wine-driver: tkraid.exe monitor logged: $events"
for want in DegradedArray SpareActive RebuildStarted RebuildFinished ArrayNormal; do
  [[ " $events " == *" $want "* ]] || { cat "$care/monitor.out"; fail "tkraid.exe monitor did not log $want"; }
done
# Each event in the event log under its own message ID, with its type and sentence.
messages="$windows/tools/tkraid/event_messages/event_messages.h"
for want in DegradedArray:0x0001 RebuildStarted:0x0004 RebuildFinished:0x0004 ArrayNormal:0x0004; do
  name=${want%%:*} type=${want#*:}
  id=$(sed -nE "s/^#define TKRAID_EVENT_$name \(DWORD\) (0x[0-9a-f]+)$/\1/p" "$messages")
  [[ -n $id ]] || fail "no message ID for $name in $messages"
  grep -A3 -E "ReportEventW \([0-9A-F]+,$type,0x0000,0x0*${id#0x}," "$care/monitor.out" |
    grep -q "ReportEventW L\"$name\"" || { grep -i reportevent "$care/monitor.out"; fail "$name not in the event log as message $id of type $type"; }
done
echo "test-wine-driver: tkraid.exe monitor reported to the event log under its message IDs"
timeout 60 "$linux_tkraid" --controller 1 arrays --json >"$care/arrays.json"
grep -q '"state_name": "normal"' "$care/arrays.json" || fail "the mirror is not normal after the monitor's rebuild"
"$lab" --machine "$machine" --controller 1 read-array WINECARE "$work/care.img"
head -c "$(stat -c %s "$care/fs.img")" "$work/care.img" >"$work/care-fs.img"
check_fs "$work/care-fs.img" "the second controller's mirror rebuilt by tkraid.exe monitor"
rm -f "$work/care.img" "$work/care-fs.img"

# The monitor as a Windows service, on the second controller: installed by
# `tkraid.exe service install`, started and stopped with sc. A member of the
# mirror goes; the service rebuilds onto a new hot spare, is stopped half-way
# (the host is held still meanwhile, so the stop lands mid-rebuild), leaves the
# task where it was, and resumes it at its next start. The data is checked.
echo "test-wine-driver: stage Service"
svc="$work/service"
mkdir -p "$svc"
wsvc=$(winepath -w "$svc" 2>/dev/null | tr -d '\r')
svc_tool() { (cd "$bin" && $limit wine tkraid.exe --config "$wsvc\\tkraid.toml" --state-dir "$wsvc" "$@" </dev/null) 2>&1 | tr -d '\r'; }
svc_state() { timeout 60 wine sc query tkraid-monitor </dev/null 2>&1 | tr -d '\r' | sed -nE 's/.*STATE *: *[0-9]+ +([A-Z_]+).*/\1/p'; }
wait_state() {
  for _ in $(seq 300); do
    [[ $(svc_state) == "$1" ]] && return 0
    sleep 0.2
  done
  fail "the service did not reach $1 (now: $(svc_state))"
}
care_task() {
  timeout 60 "$linux_tkraid" --controller 1 arrays --json |
    jq -r '.arrays[] | select(.name == "WINECARE") | "\(.state_name) \(.task.percent // "none")"'
}
stop_service() { timeout 60 wine sc stop tkraid-monitor </dev/null >/dev/null 2>&1 || true; }
trap 'kill -CONT "$(cat "$prefix/tkemu-run/host.pid" 2>/dev/null)" 2>/dev/null; remove_service; stop_machine' EXIT
svc_tool --controller 1 spare add 3 >"$svc/spare.out"
grep -q "now a global hot spare" "$svc/spare.out" || { cat "$svc/spare.out"; fail "tkraid.exe spare add 3"; }
svc_tool service install -- --interval 1 >"$svc/install.out"
cat "$svc/install.out"
grep -q "Installed the service tkraid-monitor" "$svc/install.out" || fail "tkraid.exe service install"
wine reg query 'HKLM\System\CurrentControlSet\Services\tkraid-monitor' /v Start </dev/null 2>&1 |
  grep -q "0x2" || fail "the service is not set to start at boot"
wine reg query 'HKLM\System\CurrentControlSet\Services\EventLog\Application\tkraid' /v EventMessageFile \
  </dev/null 2>&1 | grep -qi "tkraid.exe" || fail "the event source tkraid is not registered"
"$lab" --machine "$machine" --controller 1 unplug 2 >/dev/null
timeout 60 wine sc start tkraid-monitor </dev/null >/dev/null 2>&1 || fail "sc start tkraid-monitor"
wait_state RUNNING
svc_tool service status | tee "$svc/status.out"
grep -q "tkraid-monitor: running" "$svc/status.out" || fail "tkraid.exe service status while running"
host=$(cat "$prefix/tkemu-run/host.pid")
held=0
for _ in $(seq 3000); do
  read -r state percent <<<"$(care_task)"
  if [[ $state == rebuilding && $percent =~ ^[0-9]+$ && $percent -ge 1 && $percent -le 80 ]]; then
    kill -STOP "$host" && held=1
    break
  fi
  sleep 0.01
done
[[ $held == 1 ]] || fail "the service's rebuild was not seen under way (last: $state $percent)"
timeout 60 wine sc stop tkraid-monitor </dev/null >/dev/null 2>&1 || fail "sc stop tkraid-monitor"
kill -CONT "$host"
wait_state STOPPED
read -r state stopped_at <<<"$(care_task)"
sleep 2
read -r _ still_at <<<"$(care_task)"
[[ $state == rebuilding && $stopped_at =~ ^[0-9]+$ && $stopped_at -lt 100 && $still_at == "$stopped_at" ]] ||
  fail "the stop did not leave the rebuild where it was ($state $stopped_at, then $still_at)"
echo "test-wine-driver: sc stop ended the service mid-rebuild (at $stopped_at%)"
status=0
svc_tool service status >"$svc/status.out" || status=$?
grep -q "tkraid-monitor: stopped" "$svc/status.out" && [[ $status == 3 ]] ||
  { cat "$svc/status.out"; fail "tkraid.exe service status after the stop (exit $status)"; }
timeout 60 wine sc start tkraid-monitor </dev/null >/dev/null 2>&1 || fail "sc start tkraid-monitor again"
for _ in $(seq 600); do
  read -r state percent <<<"$(care_task)"
  [[ $state == normal ]] && break
  sleep 0.2
done
[[ $state == normal ]] || fail "the service did not finish the rebuild at its next start ($state $percent)"
# Its next round reports it.
for _ in $(seq 100); do
  grep -q '"event":"ArrayNormal"' "$svc/events.jsonl" && break
  sleep 0.1
done
stop_service
wait_state STOPPED
events=$(grep -o '"event":"[A-Za-z0-9]*"' "$svc/events.jsonl" | cut -d'"' -f4 | tr '\n' ' ')
echo "test-wine-driver: the service logged: $events"
[[ " $events " == *" RebuildStarted "* && " $events " == *" ArrayNormal "* ]] ||
  fail "the service's event log lacks the rebuild"
svc_tool service remove >"$svc/remove.out"
grep -q "Removed the service tkraid-monitor" "$svc/remove.out" || { cat "$svc/remove.out"; fail "tkraid.exe service remove"; }
svc_tool service status >"$svc/status.out" || true
grep -q "is not installed" "$svc/status.out" || { cat "$svc/status.out"; fail "the service is still there after remove"; }
"$lab" --machine "$machine" --controller 1 read-array WINECARE "$work/care.img"
head -c "$(stat -c %s "$care/fs.img")" "$work/care.img" >"$work/care-fs.img"
check_fs "$work/care-fs.img" "the mirror rebuilt by the service across a stop"
rm -f "$work/care.img" "$work/care-fs.img"

# Creation over a disk with data under Wine: tkraid.exe reads the disk through
# the driver and refuses to cut off a file system made on the whole disk,
# leaving the disk as it was; one that fits is kept whole. After the stages
# before, disks 0 and 3 of the second controller are the ones plugged.
echo "test-wine-driver: stage FromDisk"
$limit "$linux_tkraid" --controller 1 remove WINECARE --yes >"$care/remove.out" 2>&1 ||
  { cat "$care/remove.out"; fail "removing the second controller's mirror"; }
fit="$machine/disks/c1d3.img"
mke2fs -q -F -t ext4 -b 1024 "$fit" >/dev/null 2>&1
before=$(sha256sum <"$fit")
status=0
wine_tool --controller 1 create WINEFIT --level raid1 --disks 3,0 --from-disk 3 --yes >"$care/fit.out" || status=$?
if [[ $status != 1 ]] || ! grep -q "the last 256 sectors (128.0 KiB) would be lost" "$care/fit.out" ||
  ! grep -q -- "--truncate" "$care/fit.out"; then
  cat "$care/fit.out"
  fail "tkraid.exe create --from-disk did not refuse to cut the file system off (exit $status)"
fi
[[ $(sha256sum <"$fit") == "$before" ]] || fail "the refused creation wrote to disk 3"
echo "test-wine-driver: tkraid.exe refused to cut off the end of disk 3's ext4, the disk unchanged"
mke2fs -q -F -t ext4 -b 1024 -d "$work/tree" "$fit" $((($(stat -c %s "$fit") / 512 - 256) / 2)) >/dev/null 2>&1
wine_tool --controller 1 create WINEFIT --level raid1 --disks 3,0 --from-disk 3 --yes >"$care/fit.out" ||
  { cat "$care/fit.out"; fail "tkraid.exe create --from-disk over a file system that fits"; }
"$lab" --machine "$machine" --controller 1 read-array WINEFIT "$work/fit.img" ||
  fail "the mirror WINEFIT could not be read"
check_fs "$work/fit.img" "the mirror tkraid.exe made over a file system that fits"
rm -f "$work/fit.img"

# tkraid.exe serve and monitor --listen under the server tests and the attack
# table: the Linux test program starts wine tkraid.exe in their place, which
# serves this machine (the tests that need a machine of their own skip).
echo "test-wine-driver: stage Serve"
TKRAID_SERVE_WINE="$bin/tkraid.exe" $limit "$native/tests/test_tkraid_serve" --gtest_brief=1 \
  </dev/null >"$work/Serve.log" 2>&1 || { cat "$work/Serve.log"; fail "stage Serve"; }
served=$(grep -oE '\[  PASSED  \] [0-9]+' "$work/Serve.log" | grep -oE '[0-9]+$')
echo "test-wine-driver: the server tests against tkraid.exe: $served passed," \
  "$(grep -oE '\[  SKIPPED \] [0-9]+' "$work/Serve.log" | grep -oE '[0-9]+$' || echo 0) skipped"
passed=$((passed + served))

roundtrip=$(cd "$bin" && $limit wine wine_driver_roundtrip.exe </dev/null | tr -d '\r')
echo "test-wine-driver: $roundtrip"

# The console in a browser against wine tkraid.exe serve: the browser test puts
# a machine of its own behind the driver (so it comes last) and drives it.
echo "test-wine-driver: stage Console"
if command -v node >/dev/null && [[ -x ${CHROMIUM:-/usr/bin/chromium} ]] &&
  [[ -d tests/web_console/node_modules/playwright-core ]]; then
  (cd tests/web_console && TKRAID_CONSOLE_WINE="$bin/tkraid.exe" TKRAID_WINE_DRIVER="$driver" \
    TKRAID_WINE_HOST="$native/tools/tkemu-host/tkemu-host" $limit node console_test.mjs "$native") \
    </dev/null >"$work/Console.log" 2>&1 || { cat "$work/Console.log"; fail "stage Console"; }
  echo "test-wine-driver: $(tail -n 1 "$work/Console.log") (against tkraid.exe)"
else
  echo "test-wine-driver: stage Console SKIPPED: node, chromium or playwright-core is not installed"
fi
echo "test-wine-driver: $passed tests passed, data checked ($(($(date +%s) - started)) s)"
