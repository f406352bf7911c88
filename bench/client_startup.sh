#!/usr/bin/env bash
# The cost of one `vesk control` process, anchored to curl in the same run.
#
# Against a running server, hyperfine times `vesk control post --data hi t`
# (start-up, one upload to /obj, one write to /write) beside `curl` sending one
# POST of a hello post to /write, and prints both means and their ratio.
# Goal: vesk at most 0.5x curl's time.
#
# Usage: bench/client_startup.sh [build-dir]. BENCH_RUNS (default 300) sets the
# runs per command.
set -euo pipefail
build=${1:-build}
. "$(dirname "$0")/lib.sh"
vesk=$(realpath "$build/vesk")
runs=${BENCH_RUNS:-300}

for tool in hyperfine curl python3; do
  command -v "$tool" >/dev/null || { echo "client_startup: $tool is missing: run scripts/deps.sh" >&2; exit 1; }
done

scratch_dir work /tmp/vesk-client-bench.XXXXXX
start_vesk "$work" /dev/null "$work/server.err" ||
  { echo "client_startup: the server did not answer" >&2; exit 1; }
addr=127.0.0.1:$server_port

hello='{"index":0,"source":"curl","timestamp":0,"replying_to":null,"metadata":null,"data":null,"tags":["hello"],"encryption":"aes-gcm"}'
printf '%s' "$hello" >"$work/hello.json"

# Commands run in the empty work directory, outside any project; the logs of
# vesk go to /dev/null like curl's output.
cd "$work"
hyperfine -N --warmup 20 --runs "$runs" --export-json "$work/times.json" \
  -n vesk "$vesk control post --data hi t --addr $addr" \
  -n curl "curl -s -o /dev/null -H Content-Type:application/json --data-binary @hello.json http://$addr/write" \
  >"$work/hyperfine.out" 2>&1 || { cat "$work/hyperfine.out" >&2; exit 1; }

python3 - "$work/times.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
v, c = r["vesk"], r["curl"]
print(f"vesk control post --data hi t: {v['mean']*1e3:.2f} ms mean ({v['stddev']*1e3:.2f} ms sd)")
print(f"curl, one POST to /write:      {c['mean']*1e3:.2f} ms mean ({c['stddev']*1e3:.2f} ms sd)")
print(f"ratio vesk/curl: {v['mean']/c['mean']:.2f}x (goal: at most 0.50x)")
PY
