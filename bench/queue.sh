#!/usr/bin/env bash
# Work queues: 4 workers take 20,000 tasks, one claim and one acknowledgement
# each, from a vesk work group (POST /groups/g/claim, POST /groups/g/ack) and
# from a Redis 7 consumer group (XREADGROUP, XACK) on the same machine in the
# same run, each worker a process on one kept-alive connection with the same
# small socket client (bench/queue_bench.py); then vesk again with a data
# directory. (A run with a worker killed every few seconds is not here yet:
# queue_bench.py's KILL_EVERY did not finish in the runs made so far.)
#
# Usage: bench/queue.sh [build-dir]
#   TASKS (default 20000), WORKERS (default 4), REDIS=0 skips Redis,
#   DURABLE=0 the run with a data directory.
# Prints figures; never fails a build. Redis needs redis-server.
set -uo pipefail
build=${1:-build}
. "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."
vesk=$(realpath -m "$build/vesk")
tasks=${TASKS:-20000}
workers=${WORKERS:-4}
client=bench/queue_bench.py
if [ ! -x "$vesk" ]; then
  echo "queue: $vesk not built; skipped"
  exit 0
fi
scratch_dir tmp

# load_vesk PORT LEASE: the group g from index 0 and $tasks posts tagged task.
load_vesk() {
  curl -sf -X PUT -d "{\"from\":0,\"tags\":[\"task\"],\"lease\":$2}" \
    "http://127.0.0.1:$1/groups/g" >/dev/null || return 1
  python3 - "$1" "$tasks" <<'PY'
import socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
body = b'{"index":0,"source":"planner","timestamp":0,"replying_to":null,"metadata":null,"data":null,"tags":["task"],"encryption":""}'
req = b"POST /write HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n\r\n%s" % (port, len(body), body)
s = socket.create_connection(("127.0.0.1", port))
for start in range(0, n, 500):
    k = min(500, n - start)
    s.sendall(req * k)
    got = b""
    while got.count(b"HTTP/1.1 201") < k:
        data = s.recv(1 << 20)
        if not data:
            sys.exit("queue: the server closed the connection while loading")
        got += data
PY
}

# vesk_run LABEL [KILL_EVERY] [SERVER ARG...]: one server, loaded, then drained.
vesk_run() {
  local label=$1 kill_every=$2
  shift 2
  local sdir
  scratch_dir sdir
  # A project, so that the ring can hold every task (the settings of the
  # environment count only without --addr).
  (cd "$sdir" && "$vesk" init >/dev/null 2>&1) || return 1
  local port
  port=$(free_port)
  serve "$port" "$sdir" /dev/null "$sdir/err" env "SERVER.SIZE=$((tasks + 1000))" \
    "BLACKBOARD.ADDR=127.0.0.1:$port" "$vesk" start server "$@" || return 1
  local pid=$server_pid
  # A killed worker's task comes back when its lease runs out: a short one then.
  load_vesk "$port" "$([ -n "$kill_every" ] && echo 1 || echo 30)" || { echo "queue: loading vesk failed"; stop "$pid"; return 1; }
  read -r rate secs redelivered < <(python3 "$client" vesk "$port" "$tasks" "$workers" $kill_every)
  stop "$pid"
  printf '%-44s %8s tasks/s  (%s s, %s redelivered)\n' "$label" "$rate" "$secs" "$redelivered"
  last_rate=$rate
}

echo "queue: $workers workers, $tasks tasks, claim+ack each"
vesk_run "vesk, in memory" "" || exit 0
vesk_rate=$last_rate

if [ "${REDIS:-1}" != 0 ] && command -v redis-server >/dev/null; then
  rport=$(free_port)
  serve "$rport" "$tmp" /dev/null "$tmp/redis.err" redis-server --port "$rport" \
    --bind 127.0.0.1 --save "" --appendonly no --daemonize no || exit 0
  python3 - "$rport" "$tasks" <<'PY'
import sys
sys.path.insert(0, "bench")
from queue_bench import Resp
c = Resp(int(sys.argv[1]))
c.call("XGROUP", "CREATE", "tasks", "g", "0", "MKSTREAM")
for i in range(int(sys.argv[2])):
    c.s.sendall(b"*5\r\n$4\r\nXADD\r\n$5\r\ntasks\r\n$1\r\n*\r\n$4\r\ntask\r\n$1\r\n1\r\n")
for i in range(int(sys.argv[2])):
    c.read()
PY
  read -r rrate rsecs _ < <(python3 "$client" redis "$rport" "$tasks" "$workers")
  stop "$server_pid"
  printf '%-44s %8s tasks/s  (%s s)\n' "Redis XREADGROUP+XACK" "$rrate" "$rsecs"
  python3 -c "print('vesk in memory / Redis: %.2fx' % ($vesk_rate / $rrate))"
else
  echo "queue: redis-server missing or REDIS=0; Redis comparison skipped"
fi

if [ "${DURABLE:-1}" != 0 ]; then
  vesk_run "vesk, with a data directory" "" --data-dir "$tmp/data" || true
fi
echo "queue: JetStream figures: not measured (no JetStream work groups yet)"
