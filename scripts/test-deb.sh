#!/usr/bin/env bash
# The Debian packages built from the tree (dpkg-buildpackage, without the
# tests), checked by lintian, then installed on this machine with dpkg -i,
# used (tkraid --version, the monitor's unit, a C program built against the
# installed library) and removed: after dpkg -r only the configuration is
# left, after purge nothing. Needs root for dpkg -i; skips with a message
# where it cannot run, and where tkraid is installed already from elsewhere.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
skip() { echo "test-deb: skipped: $*"; exit 0; }
fail() { echo "test-deb: $*" >&2; exit 1; }

for tool in dpkg-buildpackage dh lintian; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh)"
done
[[ $(id -u) == 0 ]] || skip "installing the packages needs root"
packages=(tkraid libtkraidapi-dev libtkraidapi1)
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    skip "$p is installed on this machine already"
  fi
done

work=$(mktemp -d /tmp/tkraid-deb-XXXXXX)
installed=0
cleanup() {
  if ((installed)); then
    dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The tree as committed, outside the working tree (the build writes into it).
mkdir "$work/src"
git -C "$root" ls-files -z | (cd "$root" && tar --null -T - -cf -) | tar -xf - -C "$work/src"
start=$SECONDS
(cd "$work/src" && DEB_BUILD_OPTIONS="nocheck parallel=$(($(nproc) < 4 ? $(nproc) : 4))" \
  dpkg-buildpackage -b -uc -us >"$work/build.log" 2>&1) || { tail -40 "$work/build.log"; fail "dpkg-buildpackage failed"; }
echo "test-deb: packages built in $((SECONDS - start)) s"
mapfile -t debs < <(ls "$work"/*.deb | grep -v -- '-dbgsym_')
((${#debs[@]} == 3)) || fail "built ${#debs[@]} packages, not 3: ${debs[*]}"

# Lintian, with the tags justified in debian/*.lintian-overrides.
lintian --fail-on error,warning --suppress-tags-from-file /dev/null "$work"/*.changes ||
  fail "lintian found faults"

dpkg -i "${debs[@]}" >/dev/null || fail "dpkg -i failed"
installed=1
version=$(tkraid --version)
[[ $version == "tkraid "* ]] || fail "tkraid --version says: $version"
[[ -f /etc/tkraid/tkraid.toml ]] || fail "no /etc/tkraid/tkraid.toml"
unit=$(dpkg -L tkraid | grep '/tkraid-monitor.service$') || fail "no tkraid-monitor.service"
grep -qx "ExecStart=/usr/bin/tkraid monitor" "$unit" || fail "the unit runs: $(grep ExecStart "$unit")"
[[ -L /etc/systemd/system/multi-user.target.wants/tkraid-monitor.service ]] ||
  fail "tkraid-monitor.service is not enabled"
tkraid --help | grep -qF "/usr/share/doc/tkraid/TKRAID.md" || fail "--help names another manual"
man -w tkraid >/dev/null 2>&1 || [[ -f /usr/share/man/man1/tkraid.1.gz ]] || fail "no man page"

cat >"$work/consumer.c" <<'C'
#include <stdio.h>
#include "TKRaidAPI.h"
int main(void) {
    int count = -1;
    GetAllRaidDeviceHandle(NULL, &count, 0);
    printf("controllers %d\n", count);
    return 0;
}
C
# shellcheck disable=SC2046
cc -std=c99 -pedantic-errors -o "$work/consumer" "$work/consumer.c" $(pkg-config --cflags --libs TKRaidAPI) ||
  fail "a C program does not build against the installed library"
TKRAID_MACHINE=$work/no-machine "$work/consumer" | grep -q '^controllers ' ||
  fail "the C program does not run against the installed library"

mapfile -t files < <(dpkg -L "${packages[@]}" | sort -u)
dpkg -r "${packages[@]}" >/dev/null || fail "dpkg -r failed"
for f in "${files[@]}"; do
  [[ -d $f ]] && continue # folders (and /lib, a link to one) stay for other packages
  [[ -f $f || -L $f ]] || continue
  [[ $f == /etc/tkraid/* ]] || fail "left after dpkg -r: $f"
done
[[ -f /etc/tkraid/tkraid.toml ]] || fail "dpkg -r took the configuration"
dpkg --purge tkraid >/dev/null || fail "dpkg --purge failed" # the libraries left nothing to purge
installed=0
[[ ! -e /etc/tkraid && ! -e /var/lib/tkraid ]] || fail "left after purge: $(ls -d /etc/tkraid /var/lib/tkraid 2>/dev/null)"
[[ ! -e /etc/systemd/system/multi-user.target.wants/tkraid-monitor.service ]] ||
  fail "the unit is still enabled after purge"
echo "test-deb: built, lintian-clean, installed, used, removed and purged"
