#!/usr/bin/env bash
# HTTP load on the blackboard server, next to nginx answering a fixed body on
# the same machine in the same run: requests per second and latency (p50,
# p99) for GET /len, GET /read/{idx} and POST /write (a 150-byte post) at 8,
# 64 and 256 connections, each vesk figure also as a ratio of nginx's; then
# POST /write and GET /read/0 over HTTPS (TLS 1.3, a self-signed certificate,
# kept-alive connections) beside plain HTTP at the same connection counts
# (goal: HTTPS at least 0.7x of plain at 64); then
# Redis 7 answering XADD of a 150-byte value from 64 unpipelined clients
# (redis-benchmark; the server started here on a free loopback port with
# persistence off) beside POST /write at 64 connections; POST /write and
# POST /obj (1 KiB) with a data directory against memory only; then the
# server's resident memory idle, holding 8,192 posts of 150 bytes, and after
# 100 000 writes with the default ring.
#
# Usage: bench/http_load.sh [build-dir]
#   DURATION=seconds per run (default 3), ROUNDS=runs per figure, the best
#   counting (default 3), CONNS="8 64 256" connection counts, REDIS=0 skips
#   the Redis comparison, DURABLE=0 the data-directory figures, RSS=0 the
#   memory figures, HTTPS=0 the TLS figures.
# Prints figures; never fails a build. Needs wrk and nginx (scripts/deps.sh);
# the Redis comparison needs redis-server and redis-benchmark.
set -uo pipefail
build=${1:-build}
. "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."
vesk=$(realpath -m "$build/vesk")
duration=${DURATION:-3}
rounds=${ROUNDS:-3}
read -r -a conns <<<"${CONNS:-8 64 256}"

for tool in wrk nginx; do
  if ! command -v "$tool" >/dev/null && [ ! -x "/usr/sbin/$tool" ]; then
    echo "http_load: $tool is missing (run scripts/deps.sh); skipped"
    exit 0
  fi
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
if [ ! -x "$vesk" ]; then
  echo "http_load: $vesk not built; skipped"
  exit 0
fi

scratch_dir tmp

start_vesk_memory() {  # sets vesk_port and vesk_pid
  start_vesk "$tmp" /dev/null "$tmp/vesk.err" || return 1
  vesk_port=$server_port vesk_pid=$server_pid
}

start_nginx() {
  nginx_port=$(free_port)
  mkdir -p "$tmp/nginx"
  cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type text/plain; return 200 "0"; }
  }
}
EOF
  "$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  wait_port "$nginx_port"
}

cat >"$tmp/write.lua" <<EOF
wrk.method = "POST"
wrk.body = '$bench_post'
wrk.headers["Content-Type"] = "application/json"
EOF
# Stops its thread after a fixed number of replies.
cat >"$tmp/write_n.lua" <<EOF
wrk.method = "POST"
wrk.body = '$bench_post'
local done = 0
function response(status, headers, body)
  done = done + 1
  if done >= tonumber(os.getenv("WRITES")) then wrk.thread:stop() end
end
EOF

# The best of several alternating rounds counts (see alternate).
declare -A result
measure() {  # name url-path script -> result[name,c,server]
  local name=$1 path=$2 script=$3 v n
  for c in "${conns[@]}"; do
    { read -r v; read -r n; } < <(alternate "http://127.0.0.1:$vesk_port$path" \
      "http://127.0.0.1:$nginx_port$path" "$c" "$script")
    result[$name,$c,vesk]=$v
    result[$name,$c,nginx]=$n
  done
}

start_vesk_memory || exit 0
start_nginx || exit 0
curl -s -o /dev/null -X POST --data "$bench_post" "http://127.0.0.1:$vesk_port/write"
# A moment of warm-up for both.
run_wrk "http://127.0.0.1:$vesk_port/len" 8 >/dev/null
run_wrk "http://127.0.0.1:$nginx_port/" 8 >/dev/null

measure "GET /len" /len ""
measure "GET /read/0" /read/0 ""
measure "POST /write" /write "$tmp/write.lua"

echo "wrk -t1, best of $rounds alternating ${duration}s runs, on $(nproc) cores;" \
  "nginx: fixed 1-byte body, $(nproc) workers"
printf "%-12s %5s %10s %10s %6s | %8s %8s %6s | %8s %8s %6s\n" \
  path conns "vesk r/s" "nginx r/s" ratio "vesk p50" "ngx p50" ratio "vesk p99" "ngx p99" ratio
for name in "GET /len" "GET /read/0" "POST /write"; do
  for c in "${conns[@]}"; do
    read -r vr v50 v99 <<<"${result[$name,$c,vesk]}"
    read -r nr n50 n99 <<<"${result[$name,$c,nginx]}"
    printf "%-12s %5s %10s %10s %6s | %6sus %6sus %6s | %6sus %6sus %6s\n" \
      "$name" "$c" "$vr" "$nr" "$(ratio "$vr" "$nr")" "$v50" "$n50" "$(ratio "$v50" "$n50")" \
      "$v99" "$n99" "$(ratio "$v99" "$n99")"
  done
done

# ---- HTTPS: the same server's routes over TLS, beside plain HTTP, in the
# same run. The server reads its certificate from a project's settings.
https_section() {
  [ "${HTTPS:-1}" = 1 ] || return 0
  if ! command -v openssl >/dev/null; then
    echo "http_load: openssl is missing; HTTPS figures skipped"
    return 0
  fi
  local dir="$tmp/tls" port name path script c p t
  mkdir -p "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj /CN=bench -addext subjectAltName=IP:127.0.0.1 \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null || return 0
  (cd "$dir" && "$vesk" init >/dev/null 2>&1)
  port=$(free_port)
  serve "$port" "$dir" /dev/null "$dir/vesk.err" env "BLACKBOARD.ADDR=127.0.0.1:$port" \
    "SERVER.TLS-CERT=$dir/cert.pem" "SERVER.TLS-KEY=$dir/key.pem" "$vesk" start server || return 0
  local tls_pid=$server_pid
  curl -s -o /dev/null --cacert "$dir/cert.pem" -X POST --data "$bench_post" \
    "https://127.0.0.1:$port/write"
  echo
  echo "HTTPS (TLS, kept-alive connections) against plain HTTP, same run:"
  printf "%-12s %5s %10s %10s %6s | %8s %8s | %8s %8s\n" \
    path conns "https r/s" "http r/s" ratio "tls p50" "http p50" "tls p99" "http p99"
  for name in "POST /write" "GET /read/0"; do
    path=${name#* } script=""
    [ "$name" = "POST /write" ] && script="$tmp/write.lua"
    for c in "${conns[@]}"; do
      { read -r p; read -r t; } < <(alternate "http://127.0.0.1:$vesk_port$path" \
        "https://127.0.0.1:$port$path" "$c" "$script")
      read -r pr p50 p99 <<<"$p"
      read -r tr t50 t99 <<<"$t"
      printf "%-12s %5s %10s %10s %6s | %6sus %6sus | %6sus %6sus\n" "$name" "$c" "$tr" "$pr" \
        "$(ratio "$tr" "$pr")" "$t50" "$p50" "$t99" "$p99"
    done
  done
  stop "$tls_pid"
}
https_section

# ---- Redis: XADD of a 150-byte value from 64 clients without pipelining,
# alternating with POST /write at 64 connections, the best round of each.
redis_section() {
  [ "${REDIS:-1}" = 1 ] || return 0
  if ! command -v redis-server >/dev/null || ! command -v redis-benchmark >/dev/null; then
    echo "http_load: redis-server or redis-benchmark is missing; Redis comparison skipped"
    return 0
  fi
  local port rps v="" r="" value requests
  port=$(free_port)
  redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no --daemonize no \
    --dir "$tmp" >/dev/null 2>&1 &
  pids+=("$!")
  wait_port "$port" || return 0
  value=$(head -c 150 /dev/zero | tr '\0' v)
  requests=$((duration * 40000))
  for _ in $(seq 1 "$rounds"); do
    v+=$(run_wrk "http://127.0.0.1:$vesk_port/write" 64 "$tmp/write.lua")$'\n'
    rps=$(redis-benchmark -h 127.0.0.1 -p "$port" -c 64 -P 1 -n "$requests" --csv \
      XADD bench '*' v "$value" 2>/dev/null | awk -F'"' 'NR == 2 { printf "%.0f", $4 }')
    r+="${rps:-0}"$'\n'
  done
  read -r vr _ <<<"$(printf "%s" "$v" | best)"
  rr=$(printf "%s" "$r" | sort -n -r | head -1)
  echo "Redis $(redis-server --version | sed -n 's/.*v=\([0-9.]*\).*/\1/p') XADD, 150-byte value," \
    "64 clients, no pipelining: $rr r/s; vesk POST /write at 64 connections: $vr r/s;" \
    "ratio $(ratio "$vr" "$rr")"
}
redis_section

# ---- Durable blackboard: POST /write and POST /obj (1 KiB) with a data
# directory (default sync), as a ratio of the in-memory server in the same run.
# DURABLE=0 skips it.
if [ "${DURABLE:-1}" = 1 ]; then
  head -c 1024 /dev/zero | tr '\0' 'o' >"$tmp/obj.bin"
  cat >"$tmp/obj.lua" <<EOF
wrk.method = "POST"
local f = io.open("$tmp/obj.bin", "rb")
wrk.body = f:read("*a")
f:close()
EOF
  start_vesk "$tmp" /dev/null "$tmp/durable.err" --data-dir "$tmp/data" || exit 0
  durable_port=$server_port durable_pid=$server_pid
  declare -A durable
  for pair in "POST /write|/write|$tmp/write.lua" "POST /obj|/obj|$tmp/obj.lua"; do
    IFS='|' read -r name path script <<<"$pair"
    for c in "${conns[@]}"; do
      { read -r m; read -r d; } < <(alternate "http://127.0.0.1:$vesk_port$path" \
        "http://127.0.0.1:$durable_port$path" "$c" "$script")
      durable[$name,$c,memory]=$m
      durable[$name,$c,disk]=$d
    done
  done
  db_size=$(du -sh "$tmp/data" | cut -f1)
  kill "$durable_pid" 2>/dev/null
  echo
  echo "durable (--data-dir, server.sync normal) against memory only, same run:"
  printf "%-12s %5s %10s %10s %6s | %8s %8s | %8s %8s\n" \
    path conns "disk r/s" "memory r/s" ratio "disk p50" "mem p50" "disk p99" "mem p99"
  for name in "POST /write" "POST /obj"; do
    for c in "${conns[@]}"; do
      read -r dr d50 d99 <<<"${durable[$name,$c,disk]}"
      read -r mr m50 m99 <<<"${durable[$name,$c,memory]}"
      printf "%-12s %5s %10s %10s %6s | %6sus %6sus | %6sus %6sus\n" "$name" "$c" "$dr" "$mr" \
        "$(ratio "$dr" "$mr")" \
        "$d50" "$m50" "$d99" "$m99"
    done
  done
  echo "data directory after the durable runs: $db_size"
fi
# ---- end of the durable section

# ---- Resident memory: idle, holding 8,192 posts of 150 bytes, and after
# 100 000 writes, each on a fresh server with the default ring.
rss_of() { awk '/VmRSS/ { printf "%.1f MiB", $2 / 1024 }' "/proc/$1/status"; }
write_posts() {  # count
  WRITES=$1 wrk -t1 -c8 -d120s -s "$tmp/write_n.lua" "http://127.0.0.1:$vesk_port/write" \
    >/dev/null 2>&1
}
[ "${RSS:-1}" = 1 ] || exit 0
stop "$vesk_pid"
start_vesk_memory || exit 0
sleep 1
echo "vesk resident memory idle: $(rss_of "$vesk_pid") (goal under 8 MiB)"
write_posts 8192
written=$(curl -s "http://127.0.0.1:$vesk_port/len")
echo "vesk resident memory holding $written posts of 150 bytes: $(rss_of "$vesk_pid") (goal under 16 MiB)"
stop "$vesk_pid"
start_vesk_memory || exit 0
write_posts 100000
written=$(curl -s "http://127.0.0.1:$vesk_port/len")
echo "vesk resident memory after $written writes (ring of 8192): $(rss_of "$vesk_pid")"
