"""Agents, blocking and asyncio, against a real server."""

from __future__ import annotations

import asyncio
import logging
import threading
import time

import pytest

import vesk
import vesk.aio
from vesk import Post


def test_hello_reads_from_now_on_and_the_hello_is_the_first_post_seen(fresh_server):
    board = vesk.Blackboard(fresh_server.addr)
    for _ in range(5):
        board.write(Post(tags=["hello"]))
    agent = vesk.Agent("a1", fresh_server.addr)
    agent.hello()
    assert agent.position == 5
    own = agent.listen_for("hello", timeout=5)
    assert (own.index, own.source, own.tags, own.encryption) == (5, "a1", ["hello"], "aes-gcm")
    agent.goodbye()
    assert agent.listen_for(timeout=5).tags == ["goodbye"]
    assert agent.position == 7


def test_listen_for_passes_over_posts_without_every_tag(fresh_server):
    agent = vesk.Agent("listener", fresh_server.addr)
    agent.hello()
    writer = vesk.Agent("writer", fresh_server.addr)
    for tags in (["a"], ["b"], ["A", "b"], ["b", "c", "a"], ["a", "b"]):
        writer.post(tags=tags)
    found = agent.listen_for("a", "b", timeout=5)
    assert found.tags == ["b", "c", "a"]
    assert agent.listen_for("a", "b", timeout=5).tags == ["a", "b"]
    with pytest.raises(vesk.Timeout):
        agent.listen_for("a", "b", timeout=0.2)


def test_listen_for_waits_for_a_post_written_later(fresh_server):
    asker, responder = (vesk.Agent(n, fresh_server.addr) for n in ("asker", "responder"))
    responder.hello()
    asker.hello()
    threading.Timer(0.2, lambda: asker.post(b"why?", tags=["question"])).start()
    question = responder.listen_for("question", timeout=10)
    assert question.source == "asker" and question.get_data() == b"why?"
    responder.post("because", metadata=b"m", tags=["answer"], replying_to=[question.index])
    answer = asker.listen_for("answer", timeout=10)
    assert answer.replying_to == [question.index]
    assert (answer.get_data(), answer.get_metadata()) == (b"because", b"m")


def test_an_agent_that_never_said_hello_learns_of_posts_lost_to_the_ring(make_server):
    small = make_server(ring_size=4)
    writer = vesk.Agent("w", small.addr)
    for i in range(6):
        writer.post(tags=[f"t{i}"])
    late = vesk.Agent("late", small.addr)
    with pytest.raises(vesk.PostsLost) as e:
        late.listen_for(timeout=1)
    assert (e.value.start, e.value.oldest, late.position) == (0, 2, 2)
    assert late.listen_for(timeout=1).tags == ["t2"]  # and goes on from the oldest held


def test_callbacks_get_every_post_that_carries_their_tags(fresh_server):
    agent = vesk.Agent("runner", fresh_server.addr)
    seen = []
    done = threading.Event()

    @agent.on("x")
    def on_x(post):
        seen.append(("x", post.source))

    @agent.on("x", "y")
    def on_xy(post):
        seen.append(("xy", post.source))

    @agent.on()
    def on_all(post):
        seen.append(("all", post.source))
        if post.source == "last":
            done.set()

    agent.hello()
    agent.start()
    writer = vesk.Agent("w", fresh_server.addr)
    writer.post(tags=["y", "x"])
    writer.post(tags=["y"])
    vesk.Agent("last", fresh_server.addr).post(tags=["x"])
    assert done.wait(10)
    agent.stop()
    assert seen == [("all", "runner"), ("x", "w"), ("xy", "w"), ("all", "w"), ("all", "w"),
                    ("x", "last"), ("all", "last")]


def test_a_callbacks_exception_ends_the_run_and_reaches_stop(fresh_server):
    agent = vesk.Agent("fragile", fresh_server.addr)

    @agent.on("boom")
    def explode(post):
        raise RuntimeError(f"bad post {post.index}")

    thread = agent.start()
    vesk.Agent("w", fresh_server.addr).post(tags=["boom"])
    thread.join(10)
    assert not thread.is_alive()
    with pytest.raises(RuntimeError, match="bad post 0"):
        agent.stop()


def test_stop_ends_an_idle_run_promptly(fresh_server):
    agent = vesk.Agent("idle", fresh_server.addr)
    agent.start()
    time.sleep(0.1)
    t0 = time.monotonic()
    agent.stop()
    assert time.monotonic() - t0 < 2


# -- asyncio -----------------------------------------------------------------


def test_the_asyncio_clients_never_block_the_loop(fresh_server):
    async def main():
        board = vesk.aio.Blackboard(fresh_server.addr)
        asker = vesk.aio.Agent("asker", blackboard=board)
        responder = vesk.aio.Agent("responder", fresh_server.addr)
        await responder.hello()
        await asker.hello()
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                await asyncio.sleep(0.01)
                ticks += 1

        tick_task = asyncio.ensure_future(ticker())
        waiting = asyncio.ensure_future(responder.listen_for("question", timeout=10))
        await asyncio.sleep(0.3)  # the listener waits meanwhile
        await asker.post(b"q?", tags=["question"])
        question = await waiting
        tick_task.cancel()
        assert ticks >= 10  # the loop kept running while the listener waited
        assert await board.get_data(question) == b"q?"
        assert await board.len() == 3
        read = await board.read(2)
        assert read.source == "asker"
        assert await board.get_object(await board.put_object(b"o")) == b"o"
        assert len(await board.state()) == 8192

    asyncio.run(main())


def test_asyncio_callbacks_and_subscription(fresh_server):
    async def main():
        agent = vesk.aio.Agent("runner", fresh_server.addr)
        got = []
        both = asyncio.Event()

        @agent.on("a")
        async def on_a(post):
            got.append(("async", post.source))

        @agent.on("a")
        def on_a_plain(post):
            got.append(("plain", post.source))
            if len(got) == 4:
                both.set()

        board = vesk.aio.Blackboard(fresh_server.addr)
        stream = board.subscribe(tags=["a"])
        first = asyncio.ensure_future(stream.__anext__())
        await asyncio.sleep(0.1)
        agent.start()
        writer = vesk.aio.Agent("w", fresh_server.addr)
        await writer.post(tags=["a"])
        await writer.post(tags=["b"])
        await writer.post(tags=["a", "b"])
        await asyncio.wait_for(both.wait(), 10)
        await agent.stop()
        assert got == [("async", "w"), ("plain", "w")] * 2
        post = await asyncio.wait_for(first, 10)
        second = await asyncio.wait_for(stream.__anext__(), 10)
        assert (post.index, second.index) == (0, 2)
        await stream.aclose()

    asyncio.run(main())


# -- position, restarts and new boards -----------------------------------------


def _run_blocking(addr, rounds):
    """Runs a blocking agent's callbacks over `rounds` (lists of tags to
    write while it runs), stopping and starting it between rounds."""
    agent = vesk.Agent("runner", addr)
    writer = vesk.Blackboard(addr)
    seen = []
    arrived = threading.Condition()

    @agent.on("t")
    def take(post):
        with arrived:
            seen.append(post.index)
            arrived.notify_all()

    expected = 0
    for tags in rounds:
        agent.start()
        for t in tags:
            writer.write(Post(tags=[t]))
        expected += tags.count("t")
        with arrived:
            assert arrived.wait_for(lambda: len(seen) >= expected, 10)
        agent.stop()
    return seen, agent.position


def _run_async(addr, rounds):
    async def main():
        async with vesk.aio.Agent("runner", addr) as agent, vesk.aio.Blackboard(addr) as writer:
            seen = []

            @agent.on("t")
            async def take(post):
                seen.append(post.index)

            expected = 0
            for tags in rounds:
                agent.start()
                for t in tags:
                    await writer.write(Post(tags=[t]))
                expected += tags.count("t")
                for _ in range(1000):
                    if len(seen) >= expected:
                        break
                    await asyncio.sleep(0.01)
                await agent.stop()
            return seen, agent.position

    return asyncio.run(main())


@pytest.mark.parametrize("run", [_run_blocking, _run_async], ids=["blocking", "asyncio"])
def test_stop_then_run_resumes_at_position_without_repeats(fresh_server, run):
    rounds = [["t", "u", "t"], ["t"], ["u", "u", "t", "t"]]
    seen, position = run(fresh_server.addr, rounds)
    assert seen == [0, 2, 3, 6, 7]
    assert position == 8


def test_run_rides_out_a_restart_of_a_durable_server_and_gives_every_post_once(
        make_server, tmp_path, caplog):
    settings = {"SERVER.DATA-DIR": str(tmp_path / "data")}
    first = make_server(settings=settings, folder=str(tmp_path))
    agent = vesk.Agent("survivor", first.addr)
    seen = []
    arrived = threading.Condition()

    @agent.on()
    def take(post):
        with arrived:
            seen.append(post.source)
            arrived.notify_all()

    caplog.set_level(logging.INFO, logger="vesk")
    agent.start()
    writer = vesk.Blackboard(first.addr)
    for i in range(3):
        writer.write(Post(source=f"before-{i}"))
    with arrived:
        assert arrived.wait_for(lambda: len(seen) == 3, 10)
    first.stop()
    time.sleep(0.5)  # the agent meets the closed port meanwhile
    second = make_server(addr=first.addr, settings=settings, folder=str(tmp_path))
    for i in range(3):
        writer.write(Post(source=f"after-{i}"))
    with arrived:
        assert arrived.wait_for(lambda: len(seen) == 6, 20)
    agent.stop()
    assert seen == [f"before-{i}" for i in range(3)] + [f"after-{i}" for i in range(3)]
    assert agent.position == 6
    assert any("trying again" in r.getMessage() for r in caplog.records)
    assert any("answers again" in r.getMessage() for r in caplog.records)
    second.stop()


@pytest.mark.parametrize("kind", ["blocking", "asyncio"])
def test_an_agent_starts_again_from_the_oldest_post_of_a_new_board(make_server, kind, caplog):
    from proxies import Proxy

    server = make_server()
    proxy = Proxy(server.addr)
    proxy.board = "board-one"
    try:
        writer = vesk.Blackboard(server.addr)
        for _ in range(5):
            writer.write(Post(tags=["x"]))
        server.stop()
        make_server(addr=server.addr)  # in memory: numbering starts again at 0
        proxy.board = "board-two"
        writer.write(Post(source="new", tags=["job"]))

        if kind == "blocking":
            agent = vesk.Agent("listener", proxy.addr)
            agent.position, agent.board = 5, "board-one"
            got = agent.listen_for("job", timeout=5)
        else:
            async def main():
                async with vesk.aio.Agent("listener", proxy.addr) as agent:
                    agent.position, agent.board = 5, "board-one"
                    return await agent.listen_for("job", timeout=5), agent
            got, agent = asyncio.run(main())
        assert (got.index, got.source) == (0, "new")
        assert (agent.position, agent.board) == (1, "board-two")
        assert any("new one" in r.getMessage() for r in caplog.records)
    finally:
        proxy.close()


@pytest.mark.parametrize("status,rides_out", [(503, True), (502, True), (401, True),
                                              (400, False)])
def test_run_rides_out_passing_refusals_and_ends_on_lasting_ones(fresh_server, status,
                                                                 rides_out):
    from proxies import Proxy

    text = (status, {"Content-Type": "text/plain; charset=utf-8"}, b"not now\n")
    proxy = Proxy(fresh_server.addr, {"/posts": text})
    try:
        agent = vesk.Agent("patient", proxy.addr)
        seen = []
        agent.on()(lambda post: seen.append(post.index))
        thread = agent.start()
        for _ in range(500):
            if proxy.requests["GET /posts"] >= 2 or not thread.is_alive():
                break
            time.sleep(0.01)
        assert thread.is_alive() == rides_out
        del proxy.answers["/posts"]
        vesk.Blackboard(fresh_server.addr).write(Post())
        if rides_out:
            for _ in range(1000):
                if seen:
                    break
                time.sleep(0.01)
            agent.stop()
            assert seen == [0]
        else:
            with pytest.raises(vesk.HTTPError) as e:
                agent.stop()
            assert (e.value.status, e.value.text) == (400, "not now")
    finally:
        proxy.close()
