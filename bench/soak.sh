#!/usr/bin/env bash
# Soak: mixed load on one blackboard server for a given number of minutes —
# writers, sequential readers, object uploaders and fetchers, /metrics and
# /state — checking that every acknowledged write is read back whole and in
# its writer's order while it is in the ring. Prints the server's resident
# memory every 30 s, then the request and error counts. The ring fills within
# seconds; the object store keeps what is uploaded (up to its target), so
# resident memory grows by the uploaded bytes (about 170 KiB/s) and is flat
# otherwise.
#
# Usage: bench/soak.sh [minutes] [build-dir]   (default 10 minutes, build)
#   WRITERS, READERS, UPLOADERS (default 4, 2, 1) set the load.
# Not part of the test suite; exits 1 when an error or a lost or altered post
# was seen.
set -uo pipefail
minutes=${1:-10}
build=${2:-build}
. "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."
vesk=$(realpath -m "$build/vesk")
[ -x "$vesk" ] || { echo "soak: $vesk not built"; exit 1; }

scratch_dir tmp
start_vesk "$tmp" "$tmp/server.out" "$tmp/server.err"

PORT=$server_port PID=$server_pid MINUTES=$minutes python3 - <<'PY'
import hashlib, http.client, json, os, threading, time

port, pid = int(os.environ["PORT"]), int(os.environ["PID"])
end = time.time() + float(os.environ["MINUTES"]) * 60
writers = int(os.environ.get("WRITERS", 4))
readers = int(os.environ.get("READERS", 2))
uploaders = int(os.environ.get("UPLOADERS", 1))
lock = threading.Lock()
count = {"requests": 0, "errors": 0, "lost": 0, "altered": 0, "lapped": 0}
acked = {}  # writer -> highest acknowledged sequence number

seen_errors = {}

def bump(key, n=1, why=""):
    with lock:
        count[key] += n
        if why and seen_errors.get(why, 0) < 3:
            seen_errors[why] = seen_errors.get(why, 0) + 1
            print(f"{key}: {why}", flush=True)

def payload(w, seq):
    return hashlib.sha256(f"{w}/{seq}".encode()).hexdigest() * (1 + seq % 8)

def conn():
    return http.client.HTTPConnection("127.0.0.1", port, timeout=30)

def call(c, method, path, body=None, headers={}):
    c.request(method, path, body=body, headers=headers)
    r = c.getresponse()
    data = r.read()
    bump("requests")
    return r.status, data

def writer(w):
    c, seq = conn(), 0
    while time.time() < end:
        post = {"source": f"soak-{w}", "tags": [str(seq)], "data": payload(w, seq)}
        try:
            status, _ = call(c, "POST", "/write", json.dumps(post),
                             {"Content-Type": "application/json"})
        except Exception as e:
            bump("errors", why=f"POST /write: {e!r}"); c = conn(); continue
        if status != 201:
            bump("errors", why=f"POST /write: {status}"); continue
        with lock:
            acked[w] = seq
        seq += 1

def reader(r):
    # Reads every index in turn; per writer, sequence numbers must rise one
    # by one (a gap is a lost post) unless the ring overwrote what lies
    # between (lapped).
    c, idx, last = conn(), 0, {}
    while time.time() < end + 2:
        try:
            status, body = call(c, "GET", f"/read/{idx}")
        except Exception as e:
            bump("errors", why=f"GET /read: {e!r}"); c = conn(); continue
        if status == 400 and b"out of bounds" in body:
            if time.time() >= end: break
            time.sleep(0.01); continue
        if status == 400 and b"not available" in body:
            status, n = call(c, "GET", "/len")
            idx = int(n) - 8192 // 2
            last.clear(); bump("lapped"); continue
        if status != 200:
            bump("errors", why=f"GET /read: {status} {body[:60]!r}"); idx += 1; continue
        p = json.loads(body)
        w, seq = int(p["source"].split("-")[1]), int(p["tags"][0])
        if p["data"] != payload(w, seq) or p["index"] != idx:
            bump("altered")
        if w in last and seq != last[w] + 1:
            bump("lost")
        last[w] = seq
        idx += 1

def uploader(u):
    c, i = conn(), 0
    while time.time() < end:
        # About 20 objects of 1 to 16 KiB a second: the store keeps every
        # object up to its target, so their bytes add to the resident memory.
        time.sleep(0.05)
        blob = os.urandom(1024 * (1 + i % 16))
        try:
            status, oid = call(c, "POST", "/obj", blob)
            if status != 200: bump("errors", why=f"POST /obj: {status}"); continue
            status, back = call(c, "GET", f"/obj/{oid.decode()}")
            if status != 200 or back != blob: bump("altered")
            if i % 50 == 0:
                for path in ("/metrics?name=num-posts", "/state"):
                    status, _ = call(c, "GET", path)
                    if status != 200: bump("errors", why=f"GET {path}: {status}")
        except Exception as e:
            bump("errors", why=f"objects: {e!r}"); c = conn()
        i += 1

def rss():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) // 1024
    return -1

threads = [threading.Thread(target=f, args=(i,)) for f, n in
           ((writer, writers), (reader, readers), (uploader, uploaders)) for i in range(n)]
for t in threads: t.start()
start = time.time()
while time.time() < end:
    time.sleep(min(30, max(0, end - time.time())))
    with lock:
        print(f"{time.time() - start:6.0f}s  rss {rss()} MiB  requests {count['requests']}  "
              f"errors {count['errors']}", flush=True)
for t in threads: t.join()
print(f"requests {count['requests']}  writes acknowledged {sum(v + 1 for v in acked.values())}  "
      f"errors {count['errors']}  lost {count['lost']}  altered {count['altered']}  "
      f"reader laps {count['lapped']}  rss {rss()} MiB")
raise SystemExit(1 if count["errors"] or count["lost"] or count["altered"] else 0)
PY
