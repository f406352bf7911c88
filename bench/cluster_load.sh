#!/usr/bin/env bash
# The JetStream backend under load: POST /write and GET /read/0 through one vesk
# server on a three-node NATS cluster (replicas 3), each as a ratio of a vesk
# server on the memory backend in the same run (wrk, 8 and 64 connections,
# best of alternating rounds). Then a node-loss run: writes at 64 connections
# while one NATS node is killed; prints the writes acknowledged (201), the
# posts the blackboard holds afterwards, and the writes lost.
#
# Usage: bench/cluster_load.sh [build-dir]
#   DURATION=seconds per run (default 3), ROUNDS (default 3), CONNS="8 64".
# Prints figures; never fails a build. Needs wrk and nats-server (scripts/deps.sh).
set -uo pipefail
build=${1:-build}
. "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."
vesk=$(realpath -m "$build/vesk")
duration=${DURATION:-3}
rounds=${ROUNDS:-3}
read -r -a conns <<<"${CONNS:-8 64}"
nats_server=$(command -v nats-server || echo /usr/sbin/nats-server)
for need in wrk "$nats_server" "$vesk"; do
  if ! command -v "$need" >/dev/null; then
    echo "cluster_load: $need is missing (scripts/deps.sh, then a build); skipped"
    exit 0
  fi
done

scratch_dir tmp
wait_seconds=30  # a forming NATS cluster, and servers on it, can take long to answer

start_nats() {  # three nodes; sets nats_urls and nats_pids
  local routes="" i ports=() rports=()
  nats_urls="" nats_pids=()
  for i in 0 1 2; do ports+=("$(free_port)"); rports+=("$(free_port)"); done
  for i in 0 1 2; do routes+="${routes:+,}nats://127.0.0.1:${rports[i]}"; done
  for i in 0 1 2; do
    nats_urls+="${nats_urls:+,}nats://127.0.0.1:${ports[i]}"
    "$nats_server" -a 127.0.0.1 -p "${ports[i]}" -n "b$i" -js -sd "$tmp/nats$i" \
      --cluster_name bench --cluster "nats://127.0.0.1:${rports[i]}" --routes "$routes" \
      >"$tmp/nats$i.log" 2>&1 &
    nats_pids+=($!)
    pids+=($!)
  done
  for i in 0 1 2; do wait_port "${ports[i]}" || return 1; done
}

# A vesk server of its own project on BACKEND, with the settings given as
# NAME=VALUE (the environment's form); sets port.
start_cluster_vesk() {  # backend [setting...]
  local backend=$1 dir="$tmp/vesk-$1-$RANDOM"
  shift
  port=$(free_port)
  mkdir -p "$dir"
  (cd "$dir" && "$vesk" init >/dev/null)
  serve "$port" "$dir" /dev/null "$dir/err" env "BLACKBOARD.ADDR=127.0.0.1:$port" \
    "SERVER.BACKEND=$backend" "SERVER.NATS-URL=$nats_urls" "$@" "SERVER.SIZE=1000000" \
    "$vesk" start server
}

cat >"$tmp/write.lua" <<EOF
wrk.method = "POST"
wrk.body = '$bench_post'
wrk.headers["Content-Type"] = "application/json"
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init() acked = 0 end
function response(status) if status == 201 then acked = acked + 1 end end
function done()
  local n = 0
  for _, t in ipairs(threads) do n = n + t:get("acked") end
  io.stderr:write("acked " .. n .. "\n")
end
EOF

start_nats || exit 0
start_cluster_vesk memory && mem=$port || exit 0
start_cluster_vesk jetstream && jet=$port || exit 0
curl -s -o /dev/null -X POST --data "$bench_post" "http://127.0.0.1:$mem/write"
curl -s -o /dev/null -X POST --data "$bench_post" "http://127.0.0.1:$jet/write"

echo "wrk -t1, best of $rounds alternating ${duration}s runs, on $(nproc) cores;" \
  "jetstream: 3 nats-server nodes on this machine, replicas 3"
printf "%-12s %5s %12s %12s %6s | %8s %8s | %8s %8s\n" path conns "memory r/s" "jetstr r/s" ratio \
  "mem p50" "jet p50" "mem p99" "jet p99"
for what in "POST /write|/write|$tmp/write.lua" "GET /read/0|/read/0|"; do
  IFS='|' read -r name path script <<<"$what"
  for c in "${conns[@]}"; do
    { read -r mr m50 m99; read -r jr j50 j99; } < <(alternate "http://127.0.0.1:$mem$path" \
      "http://127.0.0.1:$jet$path" "$c" "$script")
    printf "%-12s %5s %12s %12s %6s | %6sus %6sus | %6sus %6sus\n" "$name" "$c" "$mr" "$jr" \
      "$(ratio "$jr" "$mr")" "$m50" "$j50" "$m99" "$j99"
  done
done

# Node loss: a stream of its own, writes for 8 s at 64 connections, one node
# killed after 3 s.
start_cluster_vesk jetstream SERVER.STREAM=loss || exit 0
loss=$port
(sleep 3; kill -9 "${nats_pids[0]}"; wait "${nats_pids[0]}" 2>/dev/null) &
killer=$!
acked=$(wrk -t1 -c64 -d8s -s "$tmp/write.lua" "http://127.0.0.1:$loss/write" 2>&1 >/dev/null |
  awk '/^acked/ { print $2 }')
wait "$killer"
held=$(curl -s "http://127.0.0.1:$loss/len")
lost=$((acked > held ? acked - held : 0))
echo "node loss (1 of 3 nats nodes killed during 8 s of writes at 64 connections):" \
  "writes acknowledged $acked, posts held $held, writes lost $lost"
