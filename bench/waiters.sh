#!/usr/bin/env bash
# Push delivery against polling, on one blackboard server each:
#   - 1000 agents waiting on GET /posts (wait 30 s): the server's CPU while
#     they sit idle for 20 s, then, with 100 posts a second written for 5 s,
#     the time from each write's 201 to each agent's delivery (p50, p99);
#   - the same figures for 100 agents polling the old way (GET /len every
#     10 ms, then GET /read/{idx} per new post).
#
# Usage: bench/waiters.sh [build-dir]
#   WAITERS=1000 POLLERS=100 IDLE=20 RATE=100 SEND=5 change the figures.
# Prints figures; never fails a build. The client is <build>/bench/waiters_client.
set -uo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
vesk=$(realpath -m "$build/vesk")
client=$(realpath -m "$build/bench/waiters_client")
for exe in "$vesk" "$client"; do
  if [ ! -x "$exe" ]; then
    echo "waiters: $exe not built; skipped"
    exit 0
  fi
done

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)" 2>/dev/null

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# One run on a fresh server: mode, agents.
run() {
  local port pid
  port=$(free_port)
  (cd "$tmp" && exec "$vesk" start server --addr "127.0.0.1:$port" >/dev/null 2>"$tmp/vesk.err") &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
  done
  "$client" "$port" "$pid" "$1" "$2" "${IDLE:-20}" "${RATE:-100}" "${SEND:-5}"
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

echo "waiters: idle for ${IDLE:-20} s, then ${RATE:-100} posts/s for ${SEND:-5} s; idle_cpu is the server's share of one core"
run wait "${WAITERS:-1000}"
run poll "${POLLERS:-100}"
