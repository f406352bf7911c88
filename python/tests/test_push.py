"""The push routes /posts and /events, used by posts() and subscribe().

Skipped, with the reason, against a server that does not offer them.
"""

from __future__ import annotations

import asyncio
import threading
import time

import pytest

import vesk
import vesk.aio
from vesk import Post

from checks import check_posts_lost_to_a_ring_of_four
from proxies import Cutter

pytestmark = pytest.mark.usefixtures("needs_push")

QUERIES = [
    (0, 100, ()),
    (1, 2, ()),
    (0, 100, ("a", "b")),
    (0, 1, ("b",)),
    (2, 100, ("a", "b")),
    (4, 100, ()),
]


def test_the_waiting_read_answers_what_polling_answers(fresh_server, fresh_old_server):
    board = vesk.Blackboard(fresh_server.addr)
    for tags in (["a"], ["a", "b"], ["b"], ["b", "a", "c"]):
        board.write(Post(tags=tags))
    assert board.offers_push()
    polling = vesk.Blackboard(fresh_old_server.addr)
    for start, limit, tags in QUERIES:
        pushed = board.posts(start, limit=limit, tags=tags)
        polled = polling.posts(start, limit=limit, tags=tags)
        assert (pushed.next, pushed.posts) == (polled.next, polled.posts), (start, limit, tags)
        # Polling cannot see below `start`: its oldest is start unless posts were lost.
        assert polled.oldest == max(start, pushed.oldest), (start, limit, tags)


def test_a_waiting_read_wakes_at_the_write(fresh_server):
    board = vesk.Blackboard(fresh_server.addr)
    timer = threading.Timer(0.3, lambda: board.write(Post(tags=["late"])))
    timer.start()
    t0 = time.monotonic()
    batch = board.posts(0, wait=20, tags=["late"])
    assert [p.tags for p in batch.posts] == [["late"]]
    assert time.monotonic() - t0 < 5
    timer.join()


def test_gone_posts_show_as_a_higher_oldest_and_end_a_subscription(make_server):
    check_posts_lost_to_a_ring_of_four(vesk.Blackboard(make_server(ring_size=4).addr))


def test_a_subscription_resumes_after_a_dropped_connection(fresh_server):
    cutter = Cutter(fresh_server.addr)
    try:
        board = vesk.Blackboard(cutter.addr)
        writer = vesk.Blackboard(fresh_server.addr)
        stream = board.subscribe(tags=["t"])
        got = []
        for round_ in range(3):
            for i in range(3):
                writer.write(Post(source=f"r{round_}-{i}", tags=["t"]))
                writer.write(Post(source="other", tags=["u"]))
            got += [next(stream).source for _ in range(3)]
            cutter.cut()
        assert got == [f"r{r}-{i}" for r in range(3) for i in range(3)]
        assert cutter.accepted >= 3
        stream.close()
    finally:
        cutter.close()


def test_a_waiting_read_outlasts_the_clients_own_time_out(fresh_server):
    """The server holds the request for its wait; the client's time-out
    (here shorter than the wait) counts beyond it."""
    board = vesk.Blackboard(fresh_server.addr, timeout=0.3)
    assert board.posts(0, wait=1.2)[:3] == (0, 0, [])
    with pytest.raises(vesk.Timeout):
        vesk.Agent("patient", blackboard=board).listen_for("x", timeout=1.2)

    async def main():
        async with vesk.aio.Blackboard(fresh_server.addr, timeout=0.3) as aboard:
            assert (await aboard.posts(0, wait=1.2))[:3] == (0, 0, [])
            with pytest.raises(vesk.Timeout):
                await vesk.aio.Agent("patient", blackboard=aboard).listen_for("x", timeout=1.2)

    asyncio.run(main())
