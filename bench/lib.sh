# Helpers of the load scripts in bench/, sourced by them (not a benchmark of
# its own): the scratch directories and the processes a script starts, all
# gone when it exits; free loopback ports; waiting until a port answers;
# starting a vesk server; wrk runs and their figures.
#
# Source it before the script changes directory. It works under `set -e` as
# well as without; start_vesk runs the executable named by $vesk, run_wrk runs
# for $duration seconds, alternate makes $rounds runs.

bench=$(basename "$0" .sh)  # starts the messages, as the script's own do
pids=()                     # stopped on exit
scratch_dirs=()             # removed on exit

cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "${scratch_dirs[@]}"
}
trap cleanup EXIT

# scratch_dir NAME [TEMPLATE]: makes a directory (from mktemp's TEMPLATE when
# given), removed on exit, and puts its path in the variable NAME.
scratch_dir() {
  local dir
  dir=$(mktemp -d ${2:+"$2"}) || return 1
  scratch_dirs+=("$dir")
  printf -v "$1" '%s' "$dir"
}

# Prints a TCP port on 127.0.0.1 that nothing listens on.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# wait_port PORT: true once 127.0.0.1:PORT accepts a connection; after
# $wait_seconds says that nothing answers and is false.
wait_seconds=10
wait_port() {
  local i
  for ((i = 0; i < wait_seconds * 20; i++)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "$bench: nothing answers on port $1" >&2
  return 1
}

# serve PORT DIR OUT ERR COMMAND...: runs COMMAND in the background in DIR,
# its standard output to the file OUT and its errors to ERR, to be stopped on
# exit, and waits until it answers on PORT (as wait_port). Sets server_pid.
serve() {
  local port=$1 dir=$2 out=$3 err=$4
  shift 4
  (cd "$dir" && exec "$@" >"$out" 2>"$err") &
  server_pid=$!
  pids+=("$server_pid")
  wait_port "$port"
}

# start_vesk DIR OUT ERR [ARG...]: serves `vesk start server ARG...` on a free
# loopback port (as serve). Sets server_port and server_pid.
start_vesk() {
  local dir=$1 out=$2 err=$3
  shift 3
  server_port=$(free_port)
  serve "$server_port" "$dir" "$out" "$err" "$vesk" start server --addr "127.0.0.1:$server_port" "$@"
}

# stop PID: stops the process and waits for it; its status is wait's.
stop() {
  kill "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

# A post of exactly 150 bytes in its compact form.
bench_post='{"index":0,"source":"bench-agent-000000000001","timestamp":0,"replying_to":null,"metadata":null,"data":"aGVsbG8gd29ybGQ=","tags":["bench"],"encryption":"aes-gcm"}'

# run_wrk URL CONNS [SCRIPT]: one wrk run of $duration seconds on one thread;
# prints "<req/s> <p50 us> <p99 us>".
run_wrk() {
  local args=(-t1 -c"$2" -d"${duration}s" --latency)
  [ -n "${3:-}" ] && args+=(-s "$3")
  wrk "${args[@]}" "$1" 2>/dev/null | awk '
    function us(v) {
      if (v ~ /us$/) { sub(/us$/, "", v); return v + 0 }
      if (v ~ /ms$/) { sub(/ms$/, "", v); return v * 1000 }
      if (v ~ /s$/)  { sub(/s$/, "", v);  return v * 1000000 }
      return v + 0
    }
    /Requests\/sec:/ { rps = $2 }
    $1 == "50%" { p50 = us($2) }
    $1 == "99%" { p99 = us($2) }
    END { printf "%.0f %.0f %.0f\n", rps, p50, p99 }'
}

# "<rps> <p50> <p99>" lines -> the line with the most requests per second.
best() { sort -n -r -k1,1 | head -1; }

# alternate URL_A URL_B CONNS [SCRIPT]: $rounds wrk runs on each URL in turn;
# prints the best run of A, then of B. On a shared machine a run can lose much
# to a neighbour, and taking turns gives both servers the same luck.
alternate() {
  local a="" b="" _
  for _ in $(seq 1 "$rounds"); do
    a+=$(run_wrk "$1" "$3" "${4:-}")$'\n'
    b+=$(run_wrk "$2" "$3" "${4:-}")$'\n'
  done
  printf "%s" "$a" | best
  printf "%s" "$b" | best
}

# ratio A B: prints A / B as "1.23x", or "-" when B is not above zero.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "-" }'; }
