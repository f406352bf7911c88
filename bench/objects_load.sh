#!/usr/bin/env bash
# The object store under load, anchored to nginx in the same run.
#
# 1. Throughput: wrk POSTs 1 KiB and 1 MiB bodies to /obj and GETs an object of
#    each size from /obj/{oid}; nginx serves a file of the same size on loopback
#    right before. Each figure is printed with its ratio to nginx.
# 2. Memory: a fresh server with a 1 GiB target receives 2 GiB in 1 MiB uploads
#    (so it collects about 1 GiB); its resident memory is then compared with the
#    bytes it holds plus the resident memory it had before the first upload.
#
# Usage: bench/objects_load.sh [build-dir]. BENCH_SECONDS (default 5) sets each
# wrk run's length, BENCH_CONNECTIONS (default 64) its connections.
set -euo pipefail
build=${1:-build}
. "$(dirname "$0")/lib.sh"
vesk=$(realpath "$build/vesk")
seconds=${BENCH_SECONDS:-5}
conns=${BENCH_CONNECTIONS:-64}

scratch_dir work /tmp/vesk-objects-bench.XXXXXX
chmod 755 "$work"  # nginx workers run as nobody

# Starts `vesk start server` in a new project with a 1 GiB object target and a
# one-second metrics interval; sets server_pid and server_url.
start_server() {  # name
  local dir=$work/$1 port
  port=$(free_port)
  mkdir -p "$dir"
  (
    cd "$dir"
    "$vesk" init >/dev/null
    "$vesk" config set blackboard.addr "127.0.0.1:$port"
    "$vesk" config set object-store.target-gib 1
    "$vesk" config set server.metrics-interval 1
  )
  serve "$port" "$dir" "$dir/server.out" "$dir/server.err" "$vesk" start server
  server_url=http://127.0.0.1:$port
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }

# wrk's requests per second for one run.
rate() {  # url [lua script]
  local args=(-t1 "-c$conns" "-d${seconds}s")
  [ $# -gt 1 ] && args+=(-s "$2")
  wrk "${args[@]}" "$1" | awk '/^Requests\/sec:/ {print $2}'
}

# --- nginx serving files of both sizes ---
mkdir -p "$work/nginx/files" "$work/nginx/logs"
head -c 1024 /dev/urandom >"$work/nginx/files/1k"
head -c 1048576 /dev/urandom >"$work/nginx/files/1m"
chmod -R a+rX "$work/nginx/files"
nginx_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/files;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
wait_port "$nginx_port"

# --- throughput ---
start_server load
for size in 1024 1048576; do
  cat >"$work/post_$size.lua" <<LUA
wrk.method = "POST"
wrk.body = string.rep("x", $size)
LUA
done

echo "wrk -t1 -c$conns, ${seconds}s per run; ratio = vesk / nginx serving a file of the same size"
printf '%-26s %12s %12s %8s\n' route "vesk req/s" "nginx req/s" ratio
report() {  # label vesk-rate nginx-rate
  printf '%-26s %12.0f %12.0f %8.2f\n' "$1" "$2" "$3" "$(echo "$2 / $3" | bc -l)"
}
for size in 1k 1m; do
  bytes=1024
  [ $size = 1m ] && bytes=1048576
  anchor=$(rate "http://127.0.0.1:$nginx_port/$size")
  post=$(rate "$server_url/obj" "$work/post_$bytes.lua")
  # Uploaded after the POST run, so that no collection has removed it.
  oid=$(head -c "$bytes" /dev/urandom | curl -sf --data-binary @- "$server_url/obj")
  get=$(rate "$server_url/obj/$oid")
  report "POST /obj ($size body)" "$post" "$anchor"
  report "GET /obj/{oid} ($size)" "$get" "$anchor"
done
echo "vesk resident memory after the load: $(( $(rss_kib "$server_pid") / 1024 )) MiB" \
  "(peak $(( $(hwm_kib "$server_pid") / 1024 )) MiB, target 1 GiB + 15 %)"

# --- memory after collecting ---
start_server memory
sleep 1.5  # the first metrics sample and the thread stacks settle
base=$(rss_kib "$server_pid")
python3 - "$server_url" <<'PY'
import http.client, sys, urllib.parse
url = urllib.parse.urlparse(sys.argv[1])
conn = http.client.HTTPConnection(url.hostname, url.port)
body = b"m" * (1 << 20)
for i in range(2048):
    conn.request("POST", "/obj", body=body)
    reply = conn.getresponse()
    reply.read()
    if reply.status != 200:
        sys.exit(f"upload {i} answered {reply.status}")
PY
sleep 2.5  # a metrics sample after the last upload
held=$(curl -sf "$server_url/metrics?name=latest" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["TotalObjectStorage"])')
collected=$(grep -c 'garbage collected' "$work/memory/server.err" || true)
rss=$(rss_kib "$server_pid")
echo "memory: 2 GiB uploaded in 1 MiB objects, target 1 GiB, $collected collections"
echo "  held by the store: $((held / 1048576)) MiB"
echo "  resident before the first upload: $((base / 1024)) MiB, after: $((rss / 1024)) MiB" \
  "(peak $(( $(hwm_kib "$server_pid") / 1024 )) MiB)"
awk -v rss="$rss" -v base="$base" -v held="$held" 'BEGIN {
  r = (rss - base) * 1024 / held
  printf "  (resident - base) / held = %.3f (goal: at most 1.3) %s\n", r, (r <= 1.3 ? "ok" : "OVER")
}'
