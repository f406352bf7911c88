"""Round trip through the Python clients, blocking and asyncio side by side:
agent A posts a question, agent B (waiting on /posts in listen_for) posts a
reply, and A's own listen_for returns it. Prints the median and the 99th
percentile of each.

    python3 bench/python_roundtrip.py BUILD_DIR [ROUNDS]

Starts its own `vesk start server` on a free loopback port and stops it.
The blocking pair runs B in a thread; the asyncio pair runs both agents as
tasks of one event loop.
"""

import asyncio
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import vesk  # noqa: E402
import vesk.aio  # noqa: E402


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        addr = f"127.0.0.1:{s.getsockname()[1]}"
    with tempfile.TemporaryDirectory() as cwd:
        server = subprocess.Popen(
            [os.path.join(os.path.abspath(build), "vesk"), "start", "server", "--addr", addr],
            cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(250):
                try:
                    socket.create_connection(("127.0.0.1", int(addr.split(":")[1]))).close()
                    break
                except OSError:
                    time.sleep(0.02)
            results = [("blocking", blocking(addr, rounds)),
                       ("asyncio", asynchronous(addr, rounds))]
        finally:
            server.terminate()
            server.wait()
    print(f"python round trip (A posts, B waits on /posts and replies), {rounds} rounds:")
    for name, times in results:
        times.sort()
        p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
        print(f"  {name:9} median {statistics.median(times):.3f} ms   p99 {p99:.3f} ms")


def blocking(addr, rounds):
    a, b = vesk.Agent("a", addr), vesk.Agent("b", addr)
    a.hello()
    b.hello()

    def reply():
        for _ in range(rounds):
            question = b.listen_for("question", timeout=30)
            b.post(tags=["answer"], replying_to=[question.index])

    worker = threading.Thread(target=reply, daemon=True)
    worker.start()
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        a.post(tags=["question"])
        a.listen_for("answer", timeout=30)
        times.append((time.perf_counter() - t0) * 1000)
    worker.join()
    return times


def asynchronous(addr, rounds):
    async def run():
        async with vesk.aio.Agent("a", addr) as a, vesk.aio.Agent("b", addr) as b:
            await a.hello()
            await b.hello()

            async def reply():
                for _ in range(rounds):
                    question = await b.listen_for("question", timeout=30)
                    await b.post(tags=["answer"], replying_to=[question.index])

            worker = asyncio.ensure_future(reply())
            times = []
            for _ in range(rounds):
                t0 = time.perf_counter()
                await a.post(tags=["question"])
                await a.listen_for("answer", timeout=30)
                times.append((time.perf_counter() - t0) * 1000)
            await worker
            return times

    return asyncio.run(run())


if __name__ == "__main__":
    main()
