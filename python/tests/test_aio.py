"""vesk.aio on asyncio itself: cancellation, many agents in one loop,
connections, and the same answers as the blocking client."""

from __future__ import annotations

import asyncio
import threading
import time

import pytest

import vesk
import vesk.aio
from vesk import Post

pytestmark = pytest.mark.usefixtures("needs_push")


async def _cancel_by_wait_for(agent: vesk.aio.Agent) -> None:
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(agent.listen_for("job"), 0.3)


async def _cancel_the_task(agent: vesk.aio.Agent) -> None:
    task = asyncio.ensure_future(agent.listen_for("job"))
    await asyncio.sleep(0.3)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def _leave_an_async_for(agent: vesk.aio.Agent) -> None:
    stream = agent.blackboard.subscribe(start=agent.position, tags=["job"])
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(stream.__anext__(), 0.3)
    await stream.aclose()


CANCELS = [_cancel_by_wait_for, _cancel_the_task, _leave_an_async_for]


@pytest.mark.parametrize("cancel", CANCELS, ids=lambda f: f.__name__[1:])
def test_a_cancelled_call_takes_nothing_and_the_loop_ends_at_once(fresh_server, cancel):
    threads_before = set(threading.enumerate())

    async def main() -> None:
        async with vesk.aio.Agent("worker", fresh_server.addr) as agent, \
                vesk.aio.Agent("boss", fresh_server.addr) as boss:
            await agent.hello()
            start = agent.position
            await cancel(agent)
            assert agent.position in (start, start + 1)  # at most its own hello passed over
            # No thread and no executor was started for the calls.
            assert set(threading.enumerate()) <= threads_before
            assert agent.blackboard._t._held == 0  # the connection was closed or returned
            await boss.post(b"first", tags=["job"])
            job = await agent.listen_for("job", timeout=10)
            assert (job.source, await agent.blackboard.get_data(job)) == ("boss", b"first")
            # The wait that was cancelled took nothing: the next job goes to the next call.
            await boss.post(b"second", tags=["job"])
            job = await agent.listen_for("job", timeout=10)
            assert await agent.blackboard.get_data(job) == b"second"
            # ... and a wait cancelled while the server holds it leaves nothing behind.
            await cancel(agent)

    t0 = time.monotonic()
    asyncio.run(main())
    # The cancelled waits hold nothing that asyncio.run would wait for (they
    # used to run on in threads for the rest of their 30 s).
    assert time.monotonic() - t0 < 15


def test_five_hundred_agents_in_one_loop_are_woken_by_one_post(fresh_server):
    n = 500

    async def main() -> None:
        agents = [vesk.aio.Agent(f"agent-{i}", fresh_server.addr) for i in range(n)]
        waits = [asyncio.ensure_future(a.listen_for("wake", timeout=60)) for a in agents]
        for _ in range(2000):  # until every one of them waits on the server
            if all(a.blackboard._t._held == 1 for a in agents):
                break
            await asyncio.sleep(0.01)
        assert all(a.blackboard._t._held == 1 for a in agents)
        async with vesk.aio.Agent("waker", fresh_server.addr) as waker:
            await waker.post(b"now", tags=["wake"])
        got = await asyncio.wait_for(asyncio.gather(*waits), 60)
        assert {(p.index, p.source) for p in got} == {(0, "waker")}
        assert [a.position for a in agents] == [1] * n
        # One connection each at most: opened once, kept for the next call.
        assert all(a.blackboard._t.opened == 1 for a in agents)
        for a in agents:
            await a.blackboard.aclose()

    asyncio.run(main())


def test_a_blackboard_holds_at_most_its_connections_and_lends_them_in_turn(fresh_server):
    async def main() -> None:
        async with vesk.aio.Blackboard(fresh_server.addr, max_connections=2) as board:
            waits = [asyncio.ensure_future(board.posts(0, wait=30, tags=["t"]))
                     for _ in range(5)]
            await asyncio.sleep(0.3)
            assert board._t._held == 2 and board._t.opened == 2
            vesk.Blackboard(fresh_server.addr).write(Post(tags=["t"]))
            batches = await asyncio.wait_for(asyncio.gather(*waits), 30)
            assert [[p.index for p in b.posts] for b in batches] == [[0]] * 5
            assert board._t.opened == 2

    asyncio.run(main())


def test_the_asyncio_client_answers_as_the_blocking_one(fresh_server):
    blocking = vesk.Blackboard(fresh_server.addr)
    for tags in (["a"], ["a", "b"], ["b"]):
        blocking.write(Post(tags=tags, data=b"d"))

    async def main() -> None:
        async with vesk.aio.Blackboard(fresh_server.addr) as board:
            assert await board.len() == blocking.len()
            assert await board.read(1) == blocking.read(1)
            for start, limit, tags in ((0, 100, ()), (1, 1, ()), (0, 100, ("a", "b"))):
                assert await board.posts(start, limit=limit, tags=tags) == \
                    blocking.posts(start, limit=limit, tags=tags)
            assert await board.state() == blocking.state()
            assert await board.metrics("num-posts") is not None
            post = await board.read(0)
            assert post.get_data() == b"d"  # the blocking fetch works on its posts too

    asyncio.run(main())


def test_a_blackboard_can_serve_one_loop_after_another(fresh_server):
    board = vesk.aio.Blackboard(fresh_server.addr)
    for _ in range(3):
        assert asyncio.run(board.len()) == 0
    board.close()
