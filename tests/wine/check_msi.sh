#!/usr/bin/env bash
# The MSI under Wine: a silent install puts the files into Program Files,
# registers the service and the event source; tkraid.exe runs from there and
# finds its manual; the service starts; a silent uninstall stops and removes
# the service, the source and every file, and keeps the configuration.
#
#   tests/wine/check_msi.sh MSI VERSION     (in the prefix $WINEPREFIX)
set -euo pipefail
msi=$1 version=$2
: "${WINEPREFIX:?check_msi.sh runs in the prefix that WINEPREFIX names}"
fail() {
  echo "check_msi: FAILED: $*"
  exit 1
}
limit="timeout -k 5 120"
root="$WINEPREFIX/drive_c/Program Files/TKRaidAPI"
config="$WINEPREFIX/drive_c/ProgramData/tkraid/tkraid.toml"
source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\tkraid'
tool='C:\Program Files\TKRaidAPI\bin\tkraid.exe'
wmsi=$(winepath -w "$msi" 2>/dev/null | tr -d '\r')
run() { $limit wine "$@" </dev/null 2>&1 | tr -d '\r'; }
service_state() { run sc query tkraid-monitor | sed -nE 's/.*STATE *: *[0-9]+ +([A-Z_]+).*/\1/p'; }

# What a run that failed may have left.
run msiexec /x "$wmsi" /qn >/dev/null || true
mkdir -p "$(dirname "$config")"
printf '# the administrator'"'"'s configuration\r\n' >"$config"

run msiexec /i "$wmsi" /qn >"$WINEPREFIX/msi-install.log" || { cat "$WINEPREFIX/msi-install.log"; fail "msiexec /i"; }
for file in bin/tkraid.exe bin/TKRaidAPI.dll include/TKRaidAPI.h lib/TKRaidAPI.lib \
  lib/libTKRaidAPI.dll.a lib/TKRaidAPI.def doc/TKRAID.md doc/WINDOWS.md doc/LIBRARY.md; do
  [[ -f "$root/$file" ]] || fail "not installed: $file"
done
[[ $(run "$tool" --version) == "tkraid $version" ]] || fail "tkraid.exe --version from Program Files"
run "$tool" --help | grep -qF 'C:\Program Files\TKRaidAPI\doc\TKRAID.md' ||
  fail "tkraid.exe --help does not name the installed manual"
status=$(run "$tool" service status || true)
grep -q "tkraid-monitor: stopped" <<<"$status" && grep -q "Starts: at boot" <<<"$status" &&
  grep -qF 'Program Files\TKRaidAPI\bin\tkraid.exe' <<<"$status" ||
  fail "the installed service: $status"
run reg query "$source_key" /v EventMessageFile | grep -qF 'Program Files\TKRaidAPI\bin\tkraid.exe' ||
  fail "the event source is not registered with the installed tkraid.exe"
run sc start tkraid-monitor >/dev/null
for _ in $(seq 100); do
  [[ $(service_state) == RUNNING ]] && break
  sleep 0.2
done
[[ $(service_state) == RUNNING ]] || fail "the installed service does not start"
echo "check_msi: installed into Program Files; tkraid.exe runs there; the service runs"

service_process() { pgrep -f 'Program Files.TKRaidAPI.bin.tkraid.exe' || true; }
wait_until() {
  for _ in $(seq 150); do
    eval "$1" && return 0
    sleep 0.2
  done
  return 1
}

# Uninstalling with the service running stops and removes it. Wine's msiexec
# asks the service to stop but, unlike Windows Installer, does not wait for it
# before removing files, so the running program's own files may be left here;
# the second uninstall below checks the files.
run msiexec /x "$wmsi" /qn >"$WINEPREFIX/msi-remove.log" || { cat "$WINEPREFIX/msi-remove.log"; fail "msiexec /x"; }
wait_until '[[ -z $(service_state) ]]' || fail "the service is still there: $(service_state)"
wait_until '[[ -z $(service_process) ]]' || fail "the service's program still runs after the uninstall"
! run reg query "$source_key" >/dev/null || fail "the event source is still registered"
[[ -f $config ]] || fail "the configuration was removed"
echo "check_msi: uninstalled with the service running: service stopped and removed, event source gone"

run msiexec /i "$wmsi" /qn >"$WINEPREFIX/msi-install.log" || { cat "$WINEPREFIX/msi-install.log"; fail "msiexec /i again"; }
run msiexec /x "$wmsi" /qn >"$WINEPREFIX/msi-remove.log" || { cat "$WINEPREFIX/msi-remove.log"; fail "msiexec /x"; }
[[ ! -e $root ]] || fail "left in Program Files: $(find "$root" | head)"
[[ -z $(service_state) ]] || fail "the service is still there: $(service_state)"
[[ -f $config ]] || fail "the configuration was removed"
echo "check_msi: uninstalled: service, event source and files gone, configuration kept"
