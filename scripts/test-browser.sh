#!/usr/bin/env bash
# The console's browser tests: tkraid serve on an emulated machine, driven in
# Debian's chromium (headless) by playwright-core. Uses the ci build, making
# it first when it is not there; screenshots go to build/ci/screenshots.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=build/ci
if [[ ! -x $build/tools/tkraid/tkraid || ! -x $build/tools/tkraid-lab/tkraid-lab ]]; then
  cmake --preset ci >/dev/null
  cmake --build --preset ci -j "$(nproc)" --target tkraid tkraid-lab
fi
(cd tests/web_console && timeout 600 node console_test.mjs "../../$build" "../../$build/screenshots")
