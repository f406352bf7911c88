"""Work queues through the clients: claims as context managers, workers of
agents, blocking and asyncio, against a real `vesk start server`."""

from __future__ import annotations

import asyncio
import threading
from typing import List

import pytest

import vesk
import vesk.aio


def _tasks(board: vesk.Blackboard, n: int, tag: str = "task") -> List[int]:
    """Writes n posts tagged `tag` (no other writer runs meanwhile); their indices."""
    out = []
    for _ in range(n):
        out.append(board.len())
        board.write(vesk.Post(source="planner", tags=[tag]))
    return out


def test_a_block_that_ends_acknowledges_and_one_that_raises_releases(fresh_server):
    with vesk.Blackboard(fresh_server.addr) as board:
        made = board.make_group("jobs", ["task"], start=0, lease=5)
        assert made["name"] == "jobs" and made["tags"] == ["task"]
        assert board.make_group("jobs", ["task"], start=0, lease=5)["name"] == "jobs"
        with pytest.raises(vesk.HTTPError) as other:
            board.make_group("jobs", ["task"], start=0, lease=6)
        assert other.value.status == 409
        first, second = _tasks(board, 2)
        board.write(vesk.Post(source="planner", tags=["note"]))

        with board.claim("jobs", "w1", wait=10) as task:
            assert (task.index, task.deliveries) == (first, 1)
            assert task.post.source == "planner"
        with pytest.raises(RuntimeError, match="broken"):
            with board.claim("jobs", "w1", wait=10) as task:
                assert task.index == second
                raise RuntimeError("broken")
        # Released: the next claim has it again, delivered a second time.
        with board.claim("jobs", "w2", wait=10) as again:
            assert (again.index, again.deliveries) == (second, 2)
        with pytest.raises(vesk.Timeout):
            with board.claim("jobs", "w1", wait=0.2):
                pass
        info = board.group("jobs")
        assert (info["acked"], info["claimed"], info["pending"]) == (2, 3, [])
        assert [g["name"] for g in board.groups()] == ["jobs"]
        board.delete_group("jobs")
        assert board.groups() == []


def test_the_lease_is_extended_while_the_block_runs_and_a_stale_token_is_refused(fresh_server):
    with vesk.Blackboard(fresh_server.addr) as board:
        board.make_group("slow", start=0, lease=0.3)
        _tasks(board, 1)
        with board.claim("slow", "patient", wait=10) as task:
            # Longer than several leases: another claimant still finds nothing.
            for _ in range(4):
                assert board.claim_posts("slow", "other", wait=0.3) == []
        assert board.group("slow")["acked"] == 1

        _tasks(board, 1)
        [held] = board.claim_posts("slow", "forgetful", wait=10)
        [taken] = board.claim_posts("slow", "other", wait=10)  # after the lease
        assert (taken.index, taken.deliveries) == (held.index, 2)
        with pytest.raises(vesk.StaleClaim) as stale:
            board.ack(held)
        assert stale.value.status == 409
        board.ack(taken)


def test_workers_of_agents_share_the_tasks_each_done_once(fresh_server):
    with vesk.Blackboard(fresh_server.addr) as board:
        board.make_group("pool", ["task"], start=0, lease=10)
        indices = _tasks(board, 30)
    done: List[int] = []
    lock = threading.Lock()
    agents = [vesk.Agent(f"w{i}", fresh_server.addr) for i in range(3)]
    failed_once = set()
    for agent in agents:
        @agent.work("pool", "task")
        def handle(post: vesk.Post) -> None:
            with lock:
                # Every fifth task fails the first time: it comes back.
                if post.index % 5 == 0 and post.index not in failed_once:
                    failed_once.add(post.index)
                    raise ValueError("first try fails")
                done.append(post.index)
        agent.start()
    try:
        with vesk.Blackboard(fresh_server.addr) as board:
            while board.group("pool")["acked"] < len(indices):
                threading.Event().wait(0.05)
    finally:
        for agent in agents:
            agent.stop()
            agent.__exit__()
    assert sorted(done) == indices


def test_asyncio_claims_and_workers(fresh_server):
    async def main() -> None:
        async with vesk.aio.Blackboard(fresh_server.addr) as board:
            await board.make_group("aio", ["task"], start=0, lease=5)
            for _ in range(6):
                await board.write(vesk.Post(source="planner", tags=["task"]))
            async with board.claim("aio", "a", wait=10) as task:
                assert task.deliveries == 1
            with pytest.raises(KeyError):
                async with board.claim("aio", "a", wait=10):
                    raise KeyError("no")
            # A block cancelled mid-task releases its post at once.
            started = asyncio.Event()

            async def stuck() -> None:
                async with board.claim("aio", "b", wait=10):
                    started.set()
                    await asyncio.sleep(3600)

            t = asyncio.get_running_loop().create_task(stuck())
            await started.wait()
            t.cancel()
            with pytest.raises(asyncio.CancelledError):
                await t
            info = await board.group("aio")
            assert info["acked"] == 1
            # The post released by the exception went first to the cancelled
            # block (a second delivery), which released it again.
            assert [(p["index"], p["deliveries"], p["held"]) for p in info["pending"]] == [
                (1, 2, False)]

            agent = vesk.aio.Agent("worker", blackboard=board)
            seen: List[int] = []

            @agent.work("aio", "task")
            async def handle(post: vesk.Post) -> None:
                seen.append(post.index)

            agent.start()
            while (await board.group("aio"))["acked"] < 6:
                await asyncio.sleep(0.05)
            await agent.stop()
            assert len(seen) == 5 and len(set(seen)) == 5

    asyncio.run(main())


def test_the_planner_and_workers_example_of_the_guide_runs_as_written(fresh_server, tmp_path):
    import os
    import re
    import subprocess
    import sys

    from conftest import PYTHON_DIR, REPO

    with open(os.path.join(REPO, "docs", "queues.md"), encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"```python\n(.*?)```\n\nprints\n\n((?:    [^\n]*\n)+)", text, re.S)
    assert m, "docs/queues.md has no example with its output"
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR, **{"BLACKBOARD.ADDR": fresh_server.addr})
    r = subprocess.run([sys.executable, "-c", m.group(1)], cwd=str(tmp_path), env=env,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "".join(line[4:] + "\n" for line in m.group(2).splitlines())
