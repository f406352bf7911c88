"""Round trip through the Python client: one agent posts, another agent's
listen_for returns the post. Prints the median and the 90th percentile.

    python3 bench/python_roundtrip.py BUILD_DIR [ROUNDS]

Starts its own `vesk start server` on a free loopback port and stops it.
Uses the push routes when the server offers them, else polling.
"""

import os
import queue
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import vesk  # noqa: E402


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        addr = f"127.0.0.1:{s.getsockname()[1]}"
    with tempfile.TemporaryDirectory() as cwd:
        server = subprocess.Popen([os.path.join(os.path.abspath(build), "vesk"), "start", "server", "--addr", addr],
                                  cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(200):
                try:
                    socket.create_connection(("127.0.0.1", int(addr.split(":")[1]))).close()
                    break
                except OSError:
                    time.sleep(0.02)
            run(addr, rounds)
        finally:
            server.terminate()
            server.wait()


def run(addr, rounds):
    sender, receiver = vesk.Agent("sender", addr), vesk.Agent("receiver", addr)
    sender.hello()
    receiver.hello()
    arrivals = queue.Queue()

    def listen():
        for _ in range(rounds):
            receiver.listen_for("rt", timeout=30)
            arrivals.put(time.perf_counter())

    threading.Thread(target=listen, daemon=True).start()
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        sender.post(tags=["rt"])
        times.append((arrivals.get(timeout=30) - t0) * 1000)
        time.sleep(0.003)  # the listener is waiting again, as in real use
    times.sort()
    mode = "push (/posts)" if sender.blackboard.offers_push() else "polling (/len, /read every 10 ms)"
    print(f"python round trip, {mode}: median {statistics.median(times):.2f} ms, "
          f"p90 {times[int(len(times) * 0.9)]:.2f} ms over {rounds} posts")


if __name__ == "__main__":
    main()
