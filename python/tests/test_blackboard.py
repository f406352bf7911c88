"""The blackboard client against a real server."""

from __future__ import annotations

import asyncio
import io
import threading
import time

import pytest

import vesk
import vesk.aio
from vesk import Post
from vesk.blackboard import read_events

from checks import check_posts_lost_to_a_ring_of_four
from proxies import OldServer, Proxy


def test_write_uploads_payloads_and_puts_locators_in_their_place(server, bb):
    post = Post(source="w", metadata=b"", data=b"hi", tags=["a", "b"])
    bb.write(post)
    assert post.metadata == b""  # empty payloads travel as they are
    assert post.data.startswith(f"http://{server.addr}/obj/".encode())
    read = bb.read(bb.len() - 1)
    assert read.data == post.data and read.metadata == b""
    assert read.get_data() == b"hi" and read.get_metadata() == b""
    assert bb.get_object(post.data) == b"hi"


@pytest.mark.parametrize("form", ["{addr}", "http://{addr}", "http://{addr}/", "HTTP://{addr}"])
def test_an_address_may_carry_a_scheme(server, form):
    board = vesk.Blackboard(form.format(addr=server.addr))
    assert board.addr == server.addr
    assert board.len() >= 0


def test_the_address_comes_from_the_environment_then_the_default(server, monkeypatch):
    for name in ("BLACKBOARD.ADDR", "VESK_BLACKBOARD_ADDR"):
        monkeypatch.delenv(name, raising=False)
    cases = [
        ({"BLACKBOARD.ADDR": server.addr}, server.addr),
        ({"VESK_BLACKBOARD_ADDR": server.addr}, server.addr),
        ({"BLACKBOARD.ADDR": server.addr, "VESK_BLACKBOARD_ADDR": "other:1"}, server.addr),
        ({}, "localhost:8080"),
    ]
    for env, addr in cases:
        for name in ("BLACKBOARD.ADDR", "VESK_BLACKBOARD_ADDR"):
            if name in env:
                monkeypatch.setenv(name, env[name])
            else:
                monkeypatch.delenv(name, raising=False)
        assert (vesk.Blackboard().addr, vesk.aio.Blackboard().addr) == (addr, addr), env
    monkeypatch.setenv("VESK_BLACKBOARD_ADDR", server.addr)
    assert vesk.Agent("a").blackboard.len() >= 0


# Calls the server would refuse: refused here, before anything is sent.
BAD_CALLS = [
    (lambda b: b.posts(0, limit=0), ValueError),
    (lambda b: b.posts(0, limit=1001), ValueError),
    (lambda b: b.posts(0, wait=-0.1), ValueError),
    (lambda b: b.posts(0, wait=60.5), ValueError),
    (lambda b: b.posts(0, wait=float("nan")), ValueError),
    (lambda b: b.posts(-1), ValueError),
    (lambda b: b.posts(2 ** 32), ValueError),
    (lambda b: b.posts(0, limit=True), TypeError),
    (lambda b: b.posts(0, tags="ab"), TypeError),
    (lambda b: b.read(-1), ValueError),
    (lambda b: b.read(2 ** 32), ValueError),
    (lambda b: b.read("1"), TypeError),
    (lambda b: b.subscribe(start=-1), ValueError),
]


@pytest.mark.parametrize("call,error", BAD_CALLS)
def test_arguments_the_server_would_refuse_raise_before_sending(server, call, error):
    proxy = Proxy(server.addr)
    try:
        with pytest.raises(error):
            call(vesk.Blackboard(proxy.addr))

        async def main():
            board = vesk.aio.Blackboard(proxy.addr)
            result = call(board)
            if hasattr(result, "__anext__"):
                await result.__anext__()
            else:
                await result
        with pytest.raises(error):
            asyncio.run(main())
        assert sum(proxy.requests.values()) == 0
    finally:
        proxy.close()


def test_the_limits_themselves_are_accepted(server, bb):
    assert bb.posts(0, limit=1000, wait=0).next >= 0
    assert bb.posts(0, limit=1, wait=0).next >= 0
    assert isinstance(bb.posts(2 ** 32 - 1, wait=0), vesk.Batch)


@pytest.mark.parametrize("locations", [True, False])
def test_write_gives_the_index_the_server_tells(server, locations):
    proxy = Proxy(server.addr, locations=locations)
    try:
        board = vesk.Blackboard(proxy.addr)
        post = Post(source="w")
        index = board.write(post)
        agent_post = vesk.Agent("a", blackboard=board).post(b"x")

        async def main():
            async with vesk.aio.Blackboard(proxy.addr) as aboard:
                return await aboard.write(Post(source="w"))
        aio_index = asyncio.run(main())
        if locations:
            assert board.read(index).source == "w" and post.index == index
            assert agent_post.index == index + 1 and aio_index == index + 2
        else:
            assert (index, aio_index, post.index, agent_post.index) == (None, None, 0, 0)
    finally:
        proxy.close()


def test_a_body_over_the_servers_limit_gets_its_413_and_text(make_server):
    small = make_server(settings={"SERVER.MAX-OBJECT-BYTES": "1000"})

    async def aio_put():
        async with vesk.aio.Blackboard(small.addr) as board:
            await board.put_object(b"x" * 5_000_000)

    for put in (lambda: vesk.Blackboard(small.addr).put_object(b"x" * 5_000_000),
                lambda: asyncio.run(aio_put())):
        with pytest.raises(vesk.HTTPError) as e:
            put()
        assert e.value.status == 413 and e.value.text


@pytest.mark.parametrize("addr", ["ftp://host:1", "host:1/path", "host:port"])
def test_an_unusable_address_is_refused_at_once(addr):
    with pytest.raises(ValueError):
        vesk.Blackboard(addr)


def test_failures_carry_the_servers_text_and_redirects_are_not_followed(server, bb):
    cases = [
        (lambda: bb.read(10 ** 9), 400, "out of bounds"),
        (lambda: bb.get_object("0" * 32), 404, ""),
        (lambda: bb.metrics("Latest"), 400, "invalid metric name"),
        (lambda: bb._t.request("GET", "/lenn"), 302, "(an HTML page)"),
        (lambda: bb._t.request("POST", "/write", b"{", "application/json", expect=(201,)),
         400, "write failed: unexpected end of json input"),
    ]
    for call, status, text in cases:
        with pytest.raises(vesk.HTTPError) as e:
            call()
        assert (e.value.status, e.value.text) == (status, text)
    with pytest.raises(vesk.HTTPError) as e:
        bb._t.request("GET", "/typo")
    assert e.value.location == "/server" and "not followed" in str(e.value)


def test_an_unreachable_server_is_a_transport_error():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # bound, not listening: connections are refused
        with pytest.raises(vesk.TransportError):
            vesk.Blackboard(f"127.0.0.1:{port}").len()
        with pytest.raises(vesk.TransportError):
            vesk.Blackboard(f"127.0.0.1:{port}").write(Post(data=b"x"))


def test_a_kept_connection_outlives_a_server_restart(make_server):
    first = make_server()
    board = vesk.Blackboard(first.addr)
    board.write(Post(source="before"))
    assert board.len() == 1
    first.stop()
    with pytest.raises(vesk.TransportError):
        board.len()
    make_server(addr=first.addr)  # a new, empty server on the same port
    board.write(Post(source="after"))  # over a new connection, written once
    assert board.len() == 1


def test_objects_round_trip_and_locators_of_another_spelling_are_fetched_here(server, bb):
    locator = bb.put_object(b"\x00payload\xff")
    oid = locator.rsplit("/", 1)[1]
    assert locator == f"http://{server.addr}/obj/{oid}" and len(oid) == 32
    for other in (locator, f"http://localhost:1/obj/{oid}", f"http://writer.invalid/obj/{oid}",
                  oid, locator.encode()):
        assert bb.get_object(other) == b"\x00payload\xff"
    assert bb.get_object(bb.put_object(b"")) == b""


def test_a_payload_is_fetched_once_however_many_threads_ask(server, old_server):
    board = vesk.Blackboard(old_server.addr)
    board.write(Post(data=b"shared", metadata=b"meta"))
    post = board.read(board.len() - 1)
    before = old_server.requests["GET /obj/" + post.data.decode().rsplit("/", 1)[1]]
    results = []
    start = threading.Barrier(16)

    def get():
        start.wait()
        results.append((post.get_data(), post.get_metadata()))

    threads = [threading.Thread(target=get) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [(b"shared", b"meta")] * 16
    for field in (post.data, post.metadata):
        assert field in (b"shared", b"meta")  # the payloads replaced the locators
    assert sum(n for path, n in old_server.requests.items() if path.startswith("GET /obj/")) == \
        before + 2


def test_a_failed_fetch_leaves_the_locator_for_the_next_try(fresh_server):
    board = vesk.Blackboard(fresh_server.addr)
    board.write(Post(data=b"x"))
    post = board.read(0)
    locator = post.data
    fresh_server.stop()
    with pytest.raises(vesk.TransportError):
        post.get_data()
    assert post.data == locator


def test_state_lists_every_slot_in_slot_order(make_server):
    small = make_server(ring_size=4)
    board = vesk.Blackboard(small.addr)
    assert board.state() == [None] * 4
    for i in range(6):
        board.write(Post(source=f"p{i}"))
    assert [p.index for p in board.state()] == [4, 5, 2, 3]


def test_metrics_series_and_records(bb):
    assert isinstance(bb.metrics("num-posts"), list)
    assert set(bb.metrics("latest")) >= {"NumPosts", "NumObjects", "TimeStamp"}


def test_state_is_empty_on_a_ring_of_size_zero(make_server):
    empty = make_server(ring_size=0)
    board = vesk.Blackboard(empty.addr)
    assert board.state() == []
    with pytest.raises(vesk.HTTPError) as e:
        board.write(Post())
    assert e.value.status == 500
    assert board.posts(0)[:3] == (0, 0, [])


# -- waiting reads against a server without the push routes -----------------


def test_without_the_push_routes_posts_falls_back_to_polling(fresh_server, fresh_old_server):
    board = vesk.Blackboard(fresh_old_server.addr)
    writer = vesk.Blackboard(fresh_server.addr)
    for tags in (["a"], ["a", "b"], ["b"], ["b", "a", "c"]):
        writer.write(Post(tags=tags))
    assert not board.offers_push()
    cases = [
        # start, limit, tags -> indices, next
        ((0, 100, ()), [0, 1, 2, 3], 4),
        ((1, 2, ()), [1, 2], 3),
        ((0, 100, ("a", "b")), [1, 3], 4),
        ((0, 1, ("b",)), [1], 2),
        ((2, 100, ("a", "b")), [3], 4),
        ((4, 100, ()), [], 4),
        ((9, 100, ()), [], 9),
    ]
    for (start, limit, tags), indices, nxt in cases:
        batch = board.posts(start, limit=limit, tags=tags)
        assert ([p.index for p in batch.posts], batch.next, batch.oldest) == \
            (indices, nxt, start), (start, limit, tags)
    # Asked once: the route is not tried again for a while.
    assert fresh_old_server.requests["GET /posts"] == 1


ROUTE_ANSWERS = [
    # status of /posts -> whether the client takes it for a server without the route
    (404, True),
    (405, True),
    (302, True),  # the catch-all of builds without it: the dashboard's redirect
    (503, False),
    (500, False),
    (400, False),
]


@pytest.mark.parametrize("status,missing", ROUTE_ANSWERS)
def test_only_a_missing_route_switches_to_polling_and_only_for_a_while(
        fresh_server, status, missing):
    answer = (status, {"Content-Type": "text/plain; charset=utf-8"}, b"said the proxy\n")
    proxy = Proxy(fresh_server.addr, {"/posts": answer})
    try:
        board = vesk.Blackboard(proxy.addr)
        vesk.Blackboard(fresh_server.addr).write(Post(tags=["a"]))
        for _ in range(2):
            if missing:
                assert [p.index for p in board.posts(0).posts] == [0]
            else:
                with pytest.raises(vesk.HTTPError) as e:
                    board.posts(0)
                assert (e.value.status, e.value.text) == (status, "said the proxy")
        assert proxy.requests["GET /posts"] == (1 if missing else 2)
        assert (proxy.requests["GET /len"] > 0) == missing
        del proxy.answers["/posts"]
        board._push._retry_at = time.monotonic()  # as a minute later
        board.posts(0)  # the route is asked again
        if missing:
            board.posts(0)
            board.posts(0)
        assert board.offers_push()
        assert proxy.requests["GET /posts"] == (4 if missing else 3)
    finally:
        proxy.close()


def test_a_polling_wait_ends_with_the_first_matching_post_or_the_time(fresh_server,
                                                                      fresh_old_server):
    board = vesk.Blackboard(fresh_old_server.addr)
    t0 = time.monotonic()
    assert board.posts(0, wait=0.3).posts == []
    assert 0.3 <= time.monotonic() - t0 < 2
    writer = vesk.Blackboard(fresh_server.addr)
    timer = threading.Timer(0.2, lambda: [writer.write(Post(tags=t)) for t in (["x"], ["y"])])
    timer.start()
    t0 = time.monotonic()
    batch = board.posts(0, wait=10, tags=["y"])
    assert [p.tags for p in batch.posts] == [["y"]] and batch.next == 2
    assert time.monotonic() - t0 < 5
    timer.join()


def test_posts_gone_from_the_ring_show_as_a_higher_oldest(make_server):
    proxy = OldServer(make_server(ring_size=4).addr)
    try:
        check_posts_lost_to_a_ring_of_four(vesk.Blackboard(proxy.addr))
    finally:
        proxy.close()


def test_subscribe_by_polling_gives_new_matching_posts_in_order(fresh_server, fresh_old_server):
    board = vesk.Blackboard(fresh_old_server.addr)
    writer = vesk.Blackboard(fresh_server.addr)
    writer.write(Post(source="before", tags=["t"]))
    stream = board.subscribe(tags=["t"])
    for i in range(5):
        writer.write(Post(source=f"n{i}", tags=["t"] if i % 2 == 0 else ["u"]))
    got = [next(stream).source for _ in range(3)]
    assert got == ["n0", "n2", "n4"]
    stream.close()
    assert [p.source for p in itertools_islice(board.subscribe(start=0), 2)] == \
        ["before", "n0"]


def itertools_islice(it, n):
    out = []
    for post in it:
        out.append(post)
        if len(out) == n:
            it.close()
            break
    return out


# -- the event stream reader --------------------------------------------------

EVENT_CASES = [
    (b"id: 3\ndata: {}\n\n", [("message", "{}", "3")]),
    (b": keep-alive\n\nid: 4\ndata: a\n\n", [("message", "a", "4")]),
    (b"event: gap\ndata: {\"from\":1,\"oldest\":5}\n\n", [("gap", '{"from":1,"oldest":5}', "")]),
    (b"data: a\ndata: b\r\n\r\n", [("message", "a\nb", "")]),
    (b"data:no space\n\nid\n\n", [("message", "no space", "")]),
    (b"id: 1\ndata: x\n\nid: 2\ndata: y\n", [("message", "x", "1")]),  # cut off: not given
    (b"event: other\n\ndata: z\n\n", [("message", "z", "")]),
]


@pytest.mark.parametrize("stream,events", EVENT_CASES)
def test_event_stream_reader(stream, events):
    assert list(read_events(io.BytesIO(stream))) == events
