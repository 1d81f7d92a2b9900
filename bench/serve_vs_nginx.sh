#!/usr/bin/env bash
# tkraid serve beside Debian's nginx on loopback: the arrays listing of a
# machine of 4 controllers x 8 disks (16 arrays) from tkraid serve, and the
# same bytes from a file through nginx (2 workers, as serve has 2 I/O
# threads), each loaded by 16 clients on kept-alive connections; then one
# change of the machine sent to 100 live streams. Prints JSON lines and the
# ratios. Loopback only; everything it starts ends with it.
#
#   bench/serve_vs_nginx.sh [BUILD_DIR]     (default build/ci)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/ci}
seconds=${TKRAID_BENCH_SECONDS:-5}
tkraid=$build/tools/tkraid/tkraid
lab=$build/tools/tkraid-lab/tkraid-lab
load=$build/bench/bench_http_load
nginx=$(command -v nginx || echo /usr/sbin/nginx)
for program in "$tkraid" "$lab" "$load" "$nginx"; do
  [[ -x $program ]] || { echo "serve_vs_nginx: $program is missing (cmake --build; nginx-light)"; exit 1; }
done

work=$(mktemp -d /tmp/tkraid-bench-serve-XXXXXX)
serve_pid=""
cleanup() {
  [[ -n $serve_pid ]] && kill "$serve_pid" 2>/dev/null && wait "$serve_pid" 2>/dev/null || true
  [[ -f $work/nginx.pid ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

machine=$work/machine
"$lab" init "$machine" --controllers 4 --disks 8 --size 4M >/dev/null
for c in 0 1 2 3; do
  for pair in "0,1" "2,3" "4,5" "6,7"; do
    "$tkraid" --machine "$machine" --controller "$c" create "c${c}-${pair/,/-}" --level raid0 \
      --disks "$pair" --yes >/dev/null
  done
done

"$tkraid" --machine "$machine" --config "$work/tkraid.toml" --state-dir "$work/state" serve \
  --listen 127.0.0.1:0 --token-file "$work/serve.token" --interval 1 >"$work/serve.out" 2>&1 &
serve_pid=$!
for _ in $(seq 100); do
  grep -q '#token=' "$work/serve.out" 2>/dev/null && break
  sleep 0.05
done
url=$(grep -o 'http://127.0.0.1:[0-9]*/#token=[0-9a-f]*' "$work/serve.out")
port=${url#http://127.0.0.1:}; port=${port%%/*}
token=${url##*#token=}
auth="Authorization: Bearer $token"
sleep 1.5 # a round of the watch loop has read the listings

mkdir -p "$work/www"
chmod 755 "$work" "$work/www" # nginx's workers read the file as another user
curl -sf -H "$auth" "http://127.0.0.1:$port/api/v1/arrays" >"$work/www/arrays.json"
chmod 644 "$work/www/arrays.json"
nginx_port=$((20000 + RANDOM % 20000))
cat >"$work/nginx.conf" <<CONF
daemon on;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location / { default_type application/json; }
  }
}
CONF
mkdir -p "$work/tmp"
"$nginx" -c "$work/nginx.conf" -p "$work" 2>>"$work/nginx-error.log"
sleep 0.3

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); listing $(stat -c %s "$work/www/arrays.json") bytes; 16 clients, $seconds s each"
serve_json=$("$load" load "$port" /api/v1/arrays 16 "$seconds" "$auth")
nginx_json=$("$load" load "$nginx_port" /arrays.json 16 "$seconds")
echo "tkraid serve: $serve_json"
echo "nginx:        $nginx_json"
python3 - "$serve_json" "$nginx_json" <<'PY'
import json, sys
s, n = json.loads(sys.argv[1]), json.loads(sys.argv[2])
print(f"throughput ratio serve/nginx: {s['per_second'] / n['per_second']:.2f} (goal >= 0.5); "
      f"p99 serve {s['p99_ms']:.2f} ms (goal < 5), nginx {n['p99_ms']:.2f} ms")
PY

fanout=$(TKRAID_BENCH_HEADER="$auth" "$load" fanout "$port" /api/v1/events/stream 100 -- \
  "$lab" --machine "$machine" unplug 0)
echo "fan-out:      $fanout (goal: spread within 10 ms)"
