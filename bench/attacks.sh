#!/usr/bin/env bash
# Attacks: what hostile clients cost the blackboard server. Each attack is made
# on many connections at once against one server with its default limits and
# time-outs; for each the server's resident memory is printed before, during
# (the highest seen while the attack holds) and after (its connections
# closed), with the p99 latency of a well-behaved client's GET /len meanwhile
# and the replies the attackers got.
#
# Usage: bench/attacks.sh [connections] [build-dir]   (default 2000, build)
#   STATE_POSTS, STATE_POST_BYTES (default 2048, 20000) size the /state that
#   30 stalled readers request.
# Not part of the test suite; it needs about twice `connections` open files.
set -uo pipefail
conns=${1:-2000}
build=${2:-build}
. "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."
vesk=$(realpath -m "$build/vesk")
[ -x "$vesk" ] || { echo "attacks: $vesk not built"; exit 1; }
ulimit -n "$(ulimit -Hn)" 2>/dev/null

scratch_dir tmp
start_vesk "$tmp" /dev/null "$tmp/server.err"

PORT=$server_port PID=$server_pid CONNS=$conns python3 - <<'PY'
import http.client, os, socket, threading, time

port, pid, conns = int(os.environ["PORT"]), int(os.environ["PID"]), int(os.environ["CONNS"])
state_posts = int(os.environ.get("STATE_POSTS", 2048))
state_post_bytes = int(os.environ.get("STATE_POST_BYTES", 20000))
HOST = "Host: 127.0.0.1"

def rss():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0

def head(method, target, lines):
    return (f"{method} {target} HTTP/1.1\r\n" + "".join(l + "\r\n" for l in lines) + "\r\n").encode()

def p99_len(seconds):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    times, failed, end = [], 0, time.time() + seconds
    while time.time() < end:
        t = time.perf_counter()
        try:
            c.request("GET", "/len")
            r = c.getresponse()
            r.read()
            failed += r.status != 200
        except Exception:
            failed += 1
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        times.append(time.perf_counter() - t)
        time.sleep(0.005)
    times.sort()
    return times[int(len(times) * 0.99)] * 1000 if times else float("nan"), failed

def status_of(s):
    try:
        s.settimeout(0.5)
        data = s.recv(64)
        if data.startswith(b"HTTP/1."):
            return data[9:12].decode()
        return "closed" if not data else "?"
    except socket.timeout:
        return "held"
    except OSError:
        return "reset"

def attack(name, payload, n, rcvbuf=0, hold=3.0):
    before = rss()
    socks, highest = [], before
    for _ in range(n):
        s = socket.socket()
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.connect(("127.0.0.1", port))
        s.settimeout(5)
        try:
            s.sendall(payload)
        except OSError:
            pass
        socks.append(s)
        if len(socks) % 200 == 0:
            highest = max(highest, rss())
    result = {}
    def watch():
        nonlocal highest
        end = time.time() + hold
        while time.time() < end:
            highest = max(highest, rss())
            time.sleep(0.05)
    w = threading.Thread(target=watch)
    w.start()
    p99, failed = p99_len(hold)
    w.join()
    replies = {}
    for s in socks[:50]:
        st = status_of(s)
        replies[st] = replies.get(st, 0) + 1
    for s in socks:
        s.close()
    time.sleep(1.5)
    after = rss()
    mib = lambda b: f"{b / 2**20:8.1f}"
    shown = " ".join(f"{k}x{v}" for k, v in sorted(replies.items()))
    print(f"{name:28} {n:6} {mib(before)} {mib(highest)} {mib(after)} {p99:8.2f} {failed:5}  {shown}",
          flush=True)

# The /state the stalled readers ask for.
c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
body = '{"source":"filler","tags":["t"],"data":"' + "x" * (state_post_bytes // 4 * 4) + '"}'
for _ in range(state_posts):
    c.request("POST", "/write", body, {"Content-Type": "application/json"})
    c.getresponse().read()
c.request("GET", "/state")
state_bytes = len(c.getresponse().read())
c.close()

bomb = b"GET /len HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"".join(
    b"X-%d: y\r\n" % i for i in range(100000)) + b"\r\n"
ranges = "Range: bytes=" + ",".join(f"{i*10}-{i*10+1}" for i in range(20000))
print(f"{conns} connections per attack (header bomb 50, stalled /state 30 on a /state of "
      f"{state_bytes / 2**20:.1f} MiB); memory in MiB; p99 of a well-behaved GET /len in ms; "
      f"replies seen by up to 50 attackers")
print(f"{'attack':28} {'conns':>6} {'before':>8} {'during':>8} {'after':>8} {'p99 ms':>8} {'fail':>5}  replies")
attack("absurd Content-Length", head("POST", "/write", [HOST, "Content-Length: 18446744073709551615"]) + b"ab", conns)
attack("slow body", head("POST", "/write", [HOST, "Content-Length: 100"]) + b'{"so', conns)
attack("slow head", b"GET /len HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", conns)
attack("idle connection", b"", conns)
attack("header bomb", bomb, 50)
attack("oversized body, declared", head("POST", "/write", [HOST, "Content-Length: 16777217"]), conns)
attack("many ranges", head("GET", "/static/server.js", [HOST, ranges]), 200)
attack("cross-site POST", head("POST", "/write", [HOST, "Origin: http://evil.example", "Content-Length: 2"]) + b"{}", conns)
attack("rebound Host", head("GET", "/len", ["Host: evil.example:8080"]), conns)
attack("stalled reader of /state", head("GET", "/state", [HOST]), 30, rcvbuf=16384, hold=5.0)
PY
status=$?
echo "server stderr:"; grep -v "recording server metrics" "$tmp/server.err" | tail -5
exit $status
