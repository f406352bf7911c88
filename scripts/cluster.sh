#!/usr/bin/env bash
# A blackboard on three nats-server nodes and two vesk servers, all on loopback.
#
#   scripts/cluster.sh start   starts the cluster and the two servers, prints their addresses
#   scripts/cluster.sh stop    stops what start started (by the process ids it recorded)
#   scripts/cluster.sh status  lists what runs
#
# Environment: VESK (the executable; default build/vesk, else vesk on the path),
# CLUSTER_DIR (state, logs and stores; default ${TMPDIR:-/tmp}/vesk-cluster),
# NATS_PORTS (three client ports, default "4222 4223 4224"; the route ports are
# these plus 2000), VESK_ADDRS (default "127.0.0.1:8081 127.0.0.1:8082").
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${CLUSTER_DIR:-${TMPDIR:-/tmp}/vesk-cluster}
read -r -a nats_ports <<<"${NATS_PORTS:-4222 4223 4224}"
read -r -a vesk_addrs <<<"${VESK_ADDRS:-127.0.0.1:8081 127.0.0.1:8082}"
vesk=${VESK:-}
if [ -z "$vesk" ]; then
  if [ -x build/vesk ]; then vesk=$PWD/build/vesk; else vesk=$(command -v vesk || true); fi
fi
nats_server=$(command -v nats-server || echo /usr/sbin/nats-server)

running() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

wait_port() {  # host:port, seconds
  local host=${1%:*} port=${1##*:} i
  for ((i = 0; i < $2 * 10; i++)); do
    if (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

start() {
  [ -x "$nats_server" ] || { echo "cluster: nats-server is missing (scripts/deps.sh installs it)" >&2; exit 1; }
  [ -n "$vesk" ] && [ -x "$vesk" ] || { echo "cluster: no vesk executable (build it, or set VESK)" >&2; exit 1; }
  mkdir -p "$dir"
  local routes="" urls="" i
  for i in 0 1 2; do
    routes+="${routes:+,}nats://127.0.0.1:$((nats_ports[i] + 2000))"
    urls+="${urls:+,}nats://127.0.0.1:${nats_ports[i]}"
  done
  for i in 0 1 2; do
    if running "$dir/nats$i.pid"; then echo "cluster: nats node $i already runs"; continue; fi
    "$nats_server" -a 127.0.0.1 -p "${nats_ports[i]}" -n "vesk-n$i" -js -sd "$dir/nats$i" \
      --cluster_name vesk --cluster "nats://127.0.0.1:$((nats_ports[i] + 2000))" --routes "$routes" \
      >"$dir/nats$i.log" 2>&1 &
    echo $! >"$dir/nats$i.pid"
  done
  for i in 0 1 2; do
    wait_port "127.0.0.1:${nats_ports[i]}" 20 || { echo "cluster: nats node $i did not start, see $dir/nats$i.log" >&2; exit 1; }
  done
  for i in 0 1; do
    local addr=${vesk_addrs[i]} project="$dir/vesk$i"
    if running "$dir/vesk$i.pid"; then echo "cluster: vesk server $i already runs"; continue; fi
    mkdir -p "$project"
    [ -f "$project/.vesk/config.yaml" ] || (cd "$project" && "$vesk" init >/dev/null)
    (cd "$project" && exec env "BLACKBOARD.ADDR=$addr" "SERVER.BACKEND=jetstream" \
      "SERVER.NATS-URL=$urls" "$vesk" start server) >"$dir/vesk$i.log" 2>&1 &
    echo $! >"$dir/vesk$i.pid"
  done
  for i in 0 1; do
    wait_port "${vesk_addrs[i]}" 60 || { echo "cluster: vesk server $i did not start, see $dir/vesk$i.log" >&2; exit 1; }
  done
  echo "nats:  $urls"
  echo "vesk:  ${vesk_addrs[0]} ${vesk_addrs[1]}"
  echo "agents: export VESK_BLACKBOARD_ADDR=${vesk_addrs[0]},${vesk_addrs[1]}"
  echo "logs:  $dir"
}

stop() {
  local f
  for f in "$dir"/vesk*.pid "$dir"/nats*.pid; do
    [ -f "$f" ] || continue
    if running "$f"; then kill "$(cat "$f")" 2>/dev/null || true; fi
    rm -f "$f"
  done
  echo "cluster: stopped (stores kept in $dir; remove it to start afresh)"
}

status() {
  local f
  for f in "$dir"/nats*.pid "$dir"/vesk*.pid; do
    [ -f "$f" ] || continue
    if running "$f"; then echo "$(basename "$f" .pid): running ($(cat "$f"))"; else echo "$(basename "$f" .pid): stopped"; fi
  done
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  status) status ;;
  *) echo "usage: scripts/cluster.sh start|stop|status" >&2; exit 2 ;;
esac
