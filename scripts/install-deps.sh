#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages. Safe to run
# again: it installs only what is missing.
set -euo pipefail

packages=(build-essential cmake ninja-build pkg-config git clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev
  libtomlplusplus-dev libfmt-dev libisal-dev e2fsprogs clang-format clang-tidy jq fuse3 libfuse3-dev fio
  libboost-dev nginx-light chromium nodejs libssl-dev openssl libsystemd-dev prometheus curl
  python3 prometheus-alertmanager msmtp msmtp-mta debhelper lintian xfsprogs dosfstools ntfs-3g fdisk)
if [[ "${TKRAID_WITH_WINE:-1}" == 1 ]]; then
  # clang-cl, lld-link and llvm-dlltool build and link the MSVC-ABI callers
  # and TKRaidAPI.lib; wixl builds the MSI.
  packages+=(g++-mingw-w64-i686 mingw-w64-i686-dev wine clang-tools-14 lld llvm wixl)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [[ "${TKRAID_WITH_WINE:-1}" == 1 ]] && ! dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q "install ok installed"; then
  missing+=(wine32:i386)
fi
# Some nodejs builds carry npm; Debian's comes as a package of its own.
command -v npm >/dev/null || missing+=(npm)

if [[ ${#missing[@]} -gt 0 ]]; then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  if printf '%s\n' "${missing[@]}" | grep -q ':i386'; then
    $sudo dpkg --add-architecture i386
  fi
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The browser tests' one npm package (playwright-core, which drives the
# chromium above), at the version package-lock.json pins.
browser_tests="$(dirname "$0")/../tests/web_console"
if [[ ! -d "$browser_tests/node_modules/playwright-core" ]]; then
  (cd "$browser_tests" && npm ci --no-audit --no-fund --loglevel=error)
fi
