"""The package's own HTTP/1.1: request bytes, reply parsing, the event
stream, and what both clients make of a server's refusals."""

from __future__ import annotations

import asyncio
import socket
import threading

import pytest

import vesk
import vesk.aio
from vesk._wire import (ClosedBeforeReply, EventParser, ProtocolError, ReplyParser,
                        build_request)

# raw reply -> (status, body, whether the connection may be kept)
REPLY_CASES = [
    (b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", (200, b"hello", True)),
    (b"HTTP/1.1 201 Created\r\nLocation: /read/4\r\nContent-Length: 0\r\n\r\n",
     (201, b"", True)),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"3\r\nabc\r\n1;ext=1\r\nd\r\n0\r\nTrailer: x\r\n\r\n", (200, b"abcd", True)),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi", (200, b"hi", False)),
    (b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi", (200, b"hi", False)),
    (b"HTTP/1.1 200 OK\r\n\r\nuntil the end", (200, b"until the end", False)),
    (b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 413 Payload Too Large\r\n"
     b"Content-Length: 9\r\n\r\ntoo large", (413, b"too large", True)),
    (b"HTTP/1.1 204 No Content\r\n\r\n", (204, b"", True)),
]


def parse(raw: bytes, step: int) -> tuple:
    parser = ReplyParser()
    pieces = [raw[i:i + step] for i in range(0, len(raw), step)] + [b""]
    head, body = None, []
    for piece in pieces:
        parser.feed(piece)
        if head is None:
            head = parser.read_head()
            if head is None:
                continue
        while True:
            got = parser.body_piece()
            if not got:
                break
            body.append(got)
        if got == b"":
            return head.status, b"".join(body), parser.keep_alive
    raise AssertionError("the reply never ended")


@pytest.mark.parametrize("raw,expected", REPLY_CASES)
def test_replies_parse_alike_whole_and_byte_by_byte(raw, expected):
    assert parse(raw, len(raw)) == expected
    assert parse(raw, 1) == expected


@pytest.mark.parametrize("raw,error", [
    (b"", ClosedBeforeReply),
    (b"HTTP/1.1 200 OK\r\nContent-Le", ProtocolError),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort", ProtocolError),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", ProtocolError),
    (b"SSH-2.0-OpenSSH\r\n\r\n", ProtocolError),
])
def test_broken_replies_are_protocol_errors(raw, error):
    with pytest.raises(error):
        parse(raw, len(raw) or 1)


def test_a_request_is_one_buffer_and_refuses_line_breaks():
    assert build_request("POST", "/write", "h:1", [("Content-Type", "a/b")], b"{}") == (
        b"POST /write HTTP/1.1\r\nHost: h:1\r\nContent-Type: a/b\r\nContent-Length: 2\r\n\r\n{}")
    assert build_request("GET", "/len", "h", [], None) == b"GET /len HTTP/1.1\r\nHost: h\r\n\r\n"
    for path, headers in (("/a\r\nX: y", []), ("/", [("Authorization", "Bearer a\nb")])):
        with pytest.raises(ValueError):
            build_request("GET", path, "h", headers, None)


def test_events_come_whole_however_the_stream_is_cut():
    stream = (b": hi\n\nid: 3\ndata: {\"a\":1}\n\nevent: gap\r\ndata: x\r\ndata: y\r\n\r\n"
              b"id: 9\ndata: last\n\n")
    expected = [("message", '{"a":1}', "3"), ("gap", "x\ny", "3"), ("message", "last", "9")]
    for step in (1, 7, len(stream)):
        parser = EventParser()
        got = []
        for i in range(0, len(stream), step):
            got += parser.feed(stream[i:i + step])
        assert got == expected


# -- refusals a server sends before it has read the request ----------------------


class Refuser:
    """A server that reads only a request's head, answers `status` with a
    text and closes: what a server does with a body over its limit."""

    def __init__(self, status: int, text: bytes, framed: bool) -> None:
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(8)
        self.addr = f"127.0.0.1:{self._listener.getsockname()[1]}"
        length = b"Content-Length: %d\r\n" % len(text) if framed else b""
        self._reply = (b"HTTP/1.1 %d Refused\r\nContent-Type: text/plain; charset=utf-8\r\n"
                       b"Connection: close\r\n%s\r\n%s" % (status, length, text))
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self) -> None:
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            with conn:
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                conn.sendall(self._reply)
                conn.shutdown(socket.SHUT_WR)
                conn.recv(65536)  # a little of the body, then the close resets the rest

    def close(self) -> None:
        self._listener.close()


def _put_blocking(addr: str, data: bytes) -> None:
    vesk.Blackboard(addr).put_object(data)


def _put_async(addr: str, data: bytes) -> None:
    async def main() -> None:
        async with vesk.aio.Blackboard(addr) as board:
            await board.put_object(data)
    asyncio.run(main())


@pytest.mark.parametrize("framed", [True, False], ids=["length", "to-the-close"])
@pytest.mark.parametrize("put", [_put_blocking, _put_async], ids=["blocking", "asyncio"])
def test_a_refusal_sent_before_the_body_was_taken_is_the_error(put, framed):
    refuser = Refuser(413, b"object larger than 1000 bytes\n", framed)
    try:
        with pytest.raises(vesk.HTTPError) as e:
            put(refuser.addr, b"x" * 20_000_000)
        assert (e.value.status, e.value.text) == (413, "object larger than 1000 bytes")
    finally:
        refuser.close()
