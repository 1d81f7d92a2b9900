#!/usr/bin/env bash
# tkraid.exe serve and tkraid.exe monitor --listen under Wine, on loopback:
# the token flow's checks, the bounds that hold before the token (a header
# flood cut short, a POST without a body answered at once), loopback only,
# and /metrics with its 405. Every process started here ends here.
#   check_serve.sh WINE TKRAID_EXE
set -euo pipefail
wine=$1
tool=$2
work=$(mktemp -d /tmp/tkraid-wine-serve-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
check() { # WHAT EXPECTED ACTUAL
  if [[ $2 != "$3" ]]; then
    echo "FAIL: $1: expected '$2', got '$3'"
    failures=$((failures + 1))
  fi
}
wait_for() { # FILE PATTERN
  for _ in $(seq 300); do
    grep -qE "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "FAIL: no '$2' in $1:"; cat "$1"; exit 1
}

state="Z:${work//\//\\}\\state"
"$wine" "$tool" --state-dir "$state" serve --listen 127.0.0.1:0 \
  --token-file "Z:${work//\//\\}\\serve.token" --interval 0.5 >"$work/serve.out" 2>&1 </dev/null &
pids+=($!)
wait_for "$work/serve.out" '#token=[0-9a-f]{64}'
url=$(grep -oE 'http://127\.0\.0\.1:[0-9]+/#token=[0-9a-f]{64}' "$work/serve.out")
port=${url#http://127.0.0.1:}; port=${port%%/*}
token=${url##*#token=}
base="http://127.0.0.1:$port"
status() { curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$@"; }

check "token file" "$token" "$(head -c 64 "$work/serve.token")"
check "page without a token" 200 "$(status "$base/")"
check "API without a token" 401 "$(status "$base/api/v1/tasks")"
check "API with the token" 200 "$(status -H "Authorization: Bearer $token" "$base/api/v1/tasks")"
check "a cookie is no token" 401 "$(status -H "Cookie: tkraid_token=$token" "$base/api/v1/tasks")"
check "another Host" 421 "$(status -H "Authorization: Bearer $token" -H 'Host: evil.example' "$base/api/v1/tasks")"
check "no CSRF header" 403 "$(status -X POST -H "Authorization: Bearer $token" "$base/api/v1/arrays")"
started=$(date +%s%N)
check "POST without a body" 400 "$(status -X POST -H "Authorization: Bearer $token" -H 'X-TKRaid-CSRF: 1' "$base/api/v1/arrays")"
check "answered at once" 1 "$(( ($(date +%s%N) - started) < 2000000000 ))"
# More header lines than the server reads before the token: it answers at once.
flood_status() {
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  { printf 'GET /api/v1/tasks HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n' "$port"
    for i in $(seq 400); do printf 'X-Flood-%d: ffffffffffffffffffff\r\n' "$i"; done; } >&3 2>/dev/null || true
  local line=""
  IFS= read -r -t 5 line <&3 || true
  exec 3<&-
  printf '%s' "${line:0:12}"
}
flood=$(flood_status)
check "header flood" "HTTP/1.1 431" "$flood"

"$wine" "$tool" --state-dir "$state" serve --listen 0.0.0.0:0 >"$work/open.out" 2>&1 </dev/null || true
check "loopback only" 1 "$(grep -c 'loopback only' "$work/open.out")"

# The server holds the machine's monitor lock while it runs: it ends first.
kill -INT "${pids[0]}"
wait "${pids[0]}" 2>/dev/null || true
check "token file removed" no "$([[ -e $work/serve.token ]] && echo yes || echo no)"
"$wine" "$tool" --state-dir "Z:${work//\//\\}\\state2" monitor --no-syslog --interval 0.5 \
  --listen 127.0.0.1:0 >"$work/monitor.out" 2>&1 </dev/null &
pids+=($!)
wait_for "$work/monitor.out" 'http://127\.0\.0\.1:[0-9]+/metrics'
metrics=$(grep -oE 'http://127\.0\.0\.1:[0-9]+/metrics' "$work/monitor.out")
check "metrics" 200 "$(status "$metrics")"
check "metrics POST" 405 "$(status -X POST "$metrics")"
check "metrics OPTIONS" 405 "$(status -X OPTIONS "$metrics")"

[[ $failures == 0 ]] && echo "tkraid.exe serve and monitor --listen: all checks passed"
exit "$failures"
