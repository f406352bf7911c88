"""The work-queue load of bench/queue.sh: N worker processes take TASKS tasks,
one claim and one acknowledgement each, from vesk (POST /groups/g/claim,
POST /groups/g/ack) or from Redis (XREADGROUP, XACK), each worker on one
kept-alive connection of its own with the same small socket client, so that
the two servers are measured through the same kind of client.

Usage: queue_bench.py vesk|redis PORT TASKS WORKERS [KILL_EVERY]
Prints "<tasks/s> <seconds> <redeliveries>". With KILL_EVERY (seconds, vesk
only), one worker is killed that often and a new one started; the run ends
when every task is acknowledged.
"""

import json
import multiprocessing as mp
import os
import socket
import sys
import time


class Http:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.host = b"127.0.0.1:%d" % port
        self.buf = b""

    def post(self, path, body=b""):
        self.s.sendall(b"POST %s HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n%s"
                       % (path.encode(), self.host, len(body), body))
        while b"\r\n\r\n" not in self.buf:
            self.buf += self.s.recv(65536)
        head, _, rest = self.buf.partition(b"\r\n\r\n")
        status = int(head.split(b" ", 2)[1])
        length = 0
        for line in head.split(b"\r\n")[1:]:
            k, _, v = line.partition(b":")
            if k.strip().lower() == b"content-length":
                length = int(v)
        while len(rest) < length:
            rest += self.s.recv(65536)
        self.buf = rest[length:]
        return status, rest[:length]


class Resp:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.f = self.s.makefile("rb")

    def call(self, *args):
        out = b"*%d\r\n" % len(args)
        for a in args:
            a = a if isinstance(a, bytes) else str(a).encode()
            out += b"$%d\r\n%s\r\n" % (len(a), a)
        self.s.sendall(out)
        return self.read()

    def read(self):
        line = self.f.readline()
        kind, rest = line[:1], line[1:-2]
        if kind in (b"+", b"-"):
            return rest
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            if n < 0:
                return None
            data = self.f.read(n + 2)
            return data[:-2]
        if kind == b"*":
            n = int(rest)
            return None if n < 0 else [self.read() for _ in range(n)]
        raise ValueError(line)


def vesk_worker(port, name, done, slot):
    c = Http(port)
    while sum(done) < TASKS:
        status, body = c.post(f"/groups/g/claim?consumer={name}&limit=1&wait=0.2")
        for p in json.loads(body)["posts"]:
            st, _ = c.post(f"/groups/g/ack?index={p['index']}&token={p['token']}")
            if st == 200:
                done[slot] += 1


def redis_worker(port, name, done, slot):
    c = Resp(port)
    while sum(done) < TASKS:
        r = c.call("XREADGROUP", "GROUP", "g", name, "COUNT", 1, "BLOCK", 200, "STREAMS",
                    "tasks", ">")
        if not r:
            continue
        for _stream, entries in r:
            for entry_id, _fields in entries:
                if c.call("XACK", "tasks", "g", entry_id) == 1:
                    done[slot] += 1


def main():
    global TASKS
    kind, port, TASKS, workers = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    kill_every = float(sys.argv[5]) if len(sys.argv) > 5 else 0
    # One counter per worker, each written by its worker alone and without a
    # lock: a worker killed while holding a shared lock would stop the others.
    slots = workers + 200
    done = mp.Array("l", slots, lock=False)
    target = vesk_worker if kind == "vesk" else redis_worker
    procs = [mp.Process(target=target, args=(port, f"w{i}", done, i)) for i in range(workers)]
    start = time.monotonic()
    for p in procs:
        p.start()
    n = workers
    next_kill = start + kill_every
    while sum(done) < TASKS:
        time.sleep(0.01)
        if not any(p.is_alive() for p in procs):
            sys.exit("queue_bench: every worker ended before the tasks were done")
        if kill_every and time.monotonic() >= next_kill:
            procs[0].kill()
            procs[0].join()
            procs[0] = mp.Process(target=target, args=(port, f"w{n}", done, n % slots))
            n += 1
            procs[0].start()
            next_kill += kill_every
    elapsed = time.monotonic() - start
    for p in procs:
        p.join(5)
        if p.is_alive():
            p.kill()
    redelivered = 0
    if kind == "vesk":
        import urllib.request
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/groups/g") as r:
            redelivered = json.loads(r.read())["redelivered"]
    print(f"{TASKS / elapsed:.0f} {elapsed:.2f} {redelivered}")


if __name__ == "__main__":
    main()
