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
. "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."
vesk=$(realpath -m "$build/vesk")
client=$(realpath -m "$build/bench/waiters_client")
for exe in "$vesk" "$client"; do
  if [ ! -x "$exe" ]; then
    echo "waiters: $exe not built; skipped"
    exit 0
  fi
done

scratch_dir tmp
ulimit -n "$(ulimit -Hn)" 2>/dev/null

# One run on a fresh server: mode, agents.
run() {
  start_vesk "$tmp" /dev/null "$tmp/vesk.err"
  "$client" "$server_port" "$server_pid" "$1" "$2" "${IDLE:-20}" "${RATE:-100}" "${SEND:-5}"
  stop "$server_pid"
}

echo "waiters: idle for ${IDLE:-20} s, then ${RATE:-100} posts/s for ${SEND:-5} s; idle_cpu is the server's share of one core"
run wait "${WAITERS:-1000}"
run poll "${POLLERS:-100}"
