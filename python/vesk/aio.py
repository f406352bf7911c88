"""The clients for asyncio programs, on asyncio itself.

`vesk.aio.Blackboard` and `vesk.aio.Agent` offer the methods of their
blocking namesakes as coroutines. They speak HTTP/1.1 over asyncio streams
(the request building and reply parsing of the blocking client, in _wire):
no threads, no executor. Each Blackboard keeps a bounded pool of connections
in the running loop; a call borrows one and gives it back.

Cancelling an awaited call (a time-out of `asyncio.wait_for`, a cancelled
task, leaving an `async for`) ends it at once: the connection it held is
closed, and what its reply would have carried is not taken (an agent's
`position` moves only when a reply has been read whole).
"""

from __future__ import annotations

import asyncio
import inspect
import json
import logging
import time
from collections import deque
from typing import (Any, AsyncGenerator, AsyncIterator, Awaitable, Callable, Deque, Dict,
                    FrozenSet, Iterable, List, Optional, Sequence, Tuple, TypeVar, Union)
from urllib.parse import urlencode, urlsplit

from . import blackboard as _bb
from . import queue as _q
from ._errors import DecodeError, HTTPError, PostsLost, StaleClaim, Timeout, TransportError
from ._http import ADDR_ENV, DEFAULT_ADDR, Endpoint, Reply, setting
from ._wire import ClosedBeforeReply, Head, ProtocolError, ReplyParser
from .agent import ENCRYPTION, MAX_BATCH, matching, new_post, retried
from .blackboard import Backoff, Batch
from .post import Post, _Obj, decode_value, post_from_value

__all__ = ["Blackboard", "Agent"]

log = logging.getLogger("vesk")

Callback = TypeVar("Callback", bound=Callable[[Post], Any])
Payload = Union[bytes, str]
_RECV = 65536
# Connections a Blackboard holds at most at once (in use and idle).
DEFAULT_MAX_CONNECTIONS = 100
# A kept connection idle longer than this is not trusted with a request that
# must not be sent twice: the server may be closing it.
_STALE = 2.0


class _Deadline:
    """Cancels the running task after `seconds` (None: never); `fired` tells
    a CancelledError of its own from one that came from outside."""

    def __init__(self, seconds: Optional[float]) -> None:
        self.fired = False
        self._handle: Optional[asyncio.TimerHandle] = None
        if seconds is not None:
            task = asyncio.current_task()
            if task is not None:
                self._handle = asyncio.get_running_loop().call_later(seconds, self._fire, task)

    def _fire(self, task: "asyncio.Task[Any]") -> None:
        self.fired = True
        task.cancel()

    def done(self) -> None:
        if self._handle is not None:
            self._handle.cancel()

    def take_back(self) -> None:
        """Withdraws the cancellation it caused (Python 3.11's count of them)."""
        task = asyncio.current_task()
        uncancel = getattr(task, "uncancel", None)
        if uncancel is not None:
            uncancel()


class _Conn:
    __slots__ = ("reader", "writer", "idle_since")

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.reader = reader
        self.writer = writer
        self.idle_since = 0.0

    def usable(self) -> bool:
        return not self.reader.at_eof() and not self.writer.transport.is_closing()

    def close(self) -> None:
        try:
            self.writer.close()
        except RuntimeError:  # its loop has been closed meanwhile
            pass


class _Stream:
    """A reply read as it comes, on a connection of its own."""

    def __init__(self, transport: "AsyncTransport", conn: _Conn, parser: ReplyParser,
                 head: Head) -> None:
        self._transport = transport
        self._conn: Optional[_Conn] = conn
        self._parser = parser
        self.head = head

    async def read(self) -> bytes:
        """The next piece of the body; b"" at its end. Raises OSError or
        ProtocolError when the connection breaks."""
        assert self._conn is not None
        while True:
            piece = self._parser.body_piece()
            if piece is not None:
                return piece
            self._parser.feed(await self._conn.reader.read(_RECV))

    def close(self) -> None:
        if self._conn is not None:
            self._conn.close()
            self._conn = None
            self._transport._release()


class AsyncTransport(Endpoint):
    """Requests to one blackboard over at most `max_connections` connections
    of the running loop. Not thread-safe: one loop uses it (when a later
    asyncio.run uses it again, the connections of the old loop are dropped)."""

    def __init__(self, addr: str, timeout: Optional[float], token: Optional[str] = None,
                 ca_file: Optional[str] = None,
                 max_connections: int = DEFAULT_MAX_CONNECTIONS) -> None:
        super().__init__(addr, timeout, token, ca_file)
        if max_connections < 1:
            raise ValueError("max_connections must be 1 or more")
        self.max_connections = max_connections
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._idle: List[_Conn] = []
        self._held = 0  # connections in use, or slots promised to a waiter
        self._waiters: Deque["asyncio.Future[None]"] = deque()
        #: Connections opened so far.
        self.opened = 0

    def _bind(self) -> None:
        loop = asyncio.get_running_loop()
        if loop is not self._loop:
            for conn in self._idle:
                conn.close()
            self._loop, self._idle, self._held = loop, [], 0
            self._waiters = deque()

    async def _acquire(self) -> None:
        self._bind()
        if self._held < self.max_connections and not self._waiters:
            self._held += 1
            return
        fut = asyncio.get_running_loop().create_future()
        self._waiters.append(fut)
        try:
            await fut  # _release hands its slot over
        except asyncio.CancelledError:
            if fut.done() and not fut.cancelled():
                self._release()  # handed over as we were cancelled: pass it on
            else:
                self._waiters.remove(fut)
            raise

    def _release(self) -> None:
        while self._waiters:
            fut = self._waiters.popleft()
            if not fut.done():
                fut.set_result(None)
                return
        self._held -= 1

    def _kept(self, fresh_only: bool) -> Optional[_Conn]:
        now = time.monotonic()
        while self._idle:
            conn = self._idle.pop()
            if conn.usable() and not (fresh_only and now - conn.idle_since > _STALE):
                return conn
            conn.close()
        return None

    def _give_back(self, conn: _Conn) -> None:
        conn.idle_since = time.monotonic()
        self._idle.append(conn)

    async def _connect(self) -> _Conn:
        try:
            if self.ssl is not None:
                reader, writer = await asyncio.open_connection(
                    self.host, self.port, ssl=self.ssl, server_hostname=self.host)
            else:
                reader, writer = await asyncio.open_connection(self.host, self.port)
        except OSError as e:
            raise self.unreachable(e) from None
        self.opened += 1
        return _Conn(reader, writer)

    def close(self) -> None:
        """Closes the idle connections (those in use close when their call ends)."""
        idle, self._idle = self._idle, []
        for conn in idle:
            conn.close()

    async def request(self, method: str, path: str, body: Optional[bytes] = None,
                      content_type: Optional[str] = None, *, expect: Iterable[int] = (200,),
                      timeout: Optional[float] = -1.0, retry: bool = True) -> Reply:
        """As the blocking Transport.request; cancellation closes the
        connection in use and lets the call end at once."""
        t = self.timeout if timeout == -1.0 else timeout
        data = self.request_bytes(method, path, body, content_type)
        await self._acquire()
        try:
            for attempt in (0, 1):
                conn = self._kept(fresh_only=not retry)
                reused = conn is not None
                deadline = _Deadline(t)
                try:
                    if conn is None:
                        conn = await self._connect()
                    head, reply_body, keep = await self._exchange(conn, method, data)
                except asyncio.CancelledError:
                    if conn is not None:
                        conn.close()
                    if not deadline.fired:
                        raise
                    deadline.take_back()
                    raise TransportError(f"{method} {path}: no reply from {self.base} "
                                         f"within {t} s") from None
                except ClosedBeforeReply as e:
                    assert conn is not None
                    conn.close()
                    if reused and retry and attempt == 0:
                        continue
                    raise TransportError(f"{method} {path}: {self.base}: {e}") from None
                except (OSError, ProtocolError) as e:
                    if conn is not None:
                        conn.close()
                    if reused and retry and attempt == 0 and isinstance(e, ConnectionError):
                        continue
                    raise TransportError(f"{method} {path}: {self.base}: {e!r}") from None
                finally:
                    deadline.done()
                if keep:
                    self._give_back(conn)
                else:
                    conn.close()
                return self.reply(method, path, head, reply_body, expect)
            raise AssertionError("unreachable")
        finally:
            self._release()

    @staticmethod
    async def _exchange(conn: _Conn, method: str, data: bytes) -> Tuple[Head, bytes, bool]:
        # Written whole into the transport's buffer; the reply is read at once,
        # so a server that answers before taking the whole body (413) is heard.
        conn.writer.write(data)
        parser = ReplyParser(no_body=method == "HEAD")
        reader = conn.reader
        while True:
            head = parser.read_head()
            if head is not None:
                break
            parser.feed(await reader.read(_RECV))
        parts = []
        while True:
            piece = parser.body_piece()
            if piece is None:
                try:
                    parser.feed(await reader.read(_RECV))
                except ConnectionError:
                    if not parser.ends_at_close:
                        raise
                    parser.feed(b"")
            elif piece:
                parts.append(piece)
            else:
                break
        keep = parser.keep_alive and conn.writer.transport.get_write_buffer_size() == 0
        return head, b"".join(parts), keep

    async def open_stream(self, path: str, headers: Sequence[Tuple[str, str]],
                          timeout: Optional[float]) -> _Stream:
        """A GET whose reply is read as it comes, on a connection of its own
        (one of the pool's until closed); its head is read."""
        data = self.request_bytes("GET", path, None, None, headers)
        await self._acquire()
        conn: Optional[_Conn] = None
        deadline = _Deadline(timeout)
        try:
            conn = await self._connect()
            conn.writer.write(data)
            parser = ReplyParser()
            while True:
                head = parser.read_head()
                if head is not None:
                    break
                parser.feed(await conn.reader.read(_RECV))
        except BaseException as e:
            if conn is not None:
                conn.close()
            self._release()
            if isinstance(e, asyncio.CancelledError) and deadline.fired:
                deadline.take_back()
                raise TransportError(f"GET {path}: no reply from {self.base} "
                                     f"within {timeout} s") from None
            if isinstance(e, (OSError, ProtocolError)):
                raise TransportError(f"GET {path}: {self.base}: {e!r}") from None
            raise
        finally:
            deadline.done()
        board = head.get("vesk-board")
        if board:
            self.board = board
        return _Stream(self, conn, parser, head)


async def _read_idle(stream: _Stream, idle: Optional[float]) -> bytes:
    """The next piece of an event stream; TransportError when the server
    stays silent for `idle` seconds."""
    deadline = _Deadline(idle)
    try:
        return await stream.read()
    except asyncio.CancelledError:
        if not deadline.fired:
            raise
        deadline.take_back()
        raise TransportError("the event stream went silent") from None
    finally:
        deadline.done()


class Blackboard:
    """A blackboard server for asyncio programs; see vesk.Blackboard.

    The same arguments, plus `max_connections`: the most connections it
    holds at once (a call that finds them all busy waits for one). Payloads
    of the posts it gives are fetched with `await bb.get_data(post)` /
    `await bb.get_metadata(post)`, or with the blocking `post.get_data()`.
    An async context manager: `async with` closes its connections.
    """

    #: Seconds between two looks at the length while waiting by polling.
    poll_interval = 0.01

    def __init__(self, addr: Optional[str] = None, timeout: Optional[float] = 10.0, *,
                 token: Optional[str] = None, ca_file: Optional[str] = None,
                 max_connections: int = DEFAULT_MAX_CONNECTIONS) -> None:
        if addr is None:
            addr = setting(ADDR_ENV) or DEFAULT_ADDR
        self._t = AsyncTransport(addr, timeout, token, ca_file, max_connections)
        self._args = (addr, timeout, token, ca_file)
        #: The address as host:port.
        self.addr = urlsplit(self._t.base).netloc
        self.timeout = timeout
        self._push = _bb.PushRoutes()
        self._sync: Optional[_bb.Blackboard] = None

    def __repr__(self) -> str:
        return f"aio.Blackboard({self._t.base!r})"

    async def __aenter__(self) -> "Blackboard":
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.aclose()

    async def aclose(self) -> None:
        """Closes the idle connections (and those of `sync`)."""
        self.close()

    def close(self) -> None:
        self._t.close()
        if self._sync is not None:
            self._sync.close()

    @property
    def sync(self) -> _bb.Blackboard:
        """A blocking client of the same blackboard (for `post.get_data()`
        outside the loop); it connects when first used."""
        if self._sync is None:
            addr, timeout, token, ca_file = self._args
            self._sync = _bb.Blackboard(addr, timeout, token=token, ca_file=ca_file)
        return self._sync

    @property
    def board_id(self) -> Optional[str]:
        return self._t.board

    def _fetch_blocking(self, locator: bytes) -> bytes:
        return self.sync.get_object(locator)

    def _post(self, value: Any) -> Post:
        return post_from_value(value, self._fetch_blocking)

    # -- the ring ----------------------------------------------------------

    async def len(self) -> int:
        return _bb.parse_len((await self._t.request("GET", "/len")).body)

    async def read(self, index: int) -> Post:
        _bb.check_index(index)
        reply = await self._t.request("GET", f"/read/{index}")
        return self._post(decode_value(reply.body))

    async def write(self, post: Post) -> Optional[int]:
        for name in ("metadata", "data"):
            payload = await self._payload(post, name)
            if payload:
                setattr(post, name, await self.put_object(payload))
        reply = await self._t.request("POST", "/write", post.to_json(), "application/json",
                                      expect=(201,), retry=False)
        index = _bb.written_index(reply)
        if index is not None:
            post.index = index
        return index

    async def state(self) -> List[Optional[Post]]:
        value = decode_value((await self._t.request("GET", "/state")).body)
        if not isinstance(value, list) or isinstance(value, _Obj):
            raise DecodeError("GET /state: not an array")
        return [None if v is None else self._post(v) for v in value]

    # -- objects -----------------------------------------------------------

    async def put_object(self, data: Union[bytes, str]) -> str:
        if isinstance(data, str):
            data = data.encode("utf-8")
        reply = await self._t.request("POST", "/obj", bytes(data), "application/octet-stream")
        return _bb.object_locator(self._t.base, reply.body)

    async def get_object(self, locator: Union[str, bytes]) -> bytes:
        path = _bb.object_path(locator)
        if path is None:
            # A URL of some other server: fetched as a stranger's, without our token.
            other = Blackboard(self._url_base(locator), 30.0, token="")
            try:
                parts = urlsplit(_text(locator))
                return (await other._t.request("GET", (parts.path or "/") +
                                               (f"?{parts.query}" if parts.query else ""))).body
            finally:
                other.close()
        return (await self._t.request("GET", path)).body

    @staticmethod
    def _url_base(locator: Union[str, bytes]) -> str:
        parts = urlsplit(_text(locator))
        if parts.scheme.lower() not in ("http", "https") or not parts.netloc:
            raise TransportError(f"not an http locator: {_text(locator)[:80]!r}")
        return f"{parts.scheme.lower()}://{parts.netloc}"

    async def _payload(self, post: Post, name: str) -> Optional[bytes]:
        value: Optional[bytes] = getattr(post, name)
        if not value or getattr(post, f"_{name}_retrieved"):
            return value
        fetched = await self.get_object(value)
        if getattr(post, name) == value:  # not replaced meanwhile
            setattr(post, name, fetched)
        return fetched

    async def get_data(self, post: Post) -> Optional[bytes]:
        """The post's data payload, fetched through its locator on first use."""
        return await self._payload(post, "data")

    async def get_metadata(self, post: Post) -> Optional[bytes]:
        return await self._payload(post, "metadata")

    async def metrics(self, name: str) -> Any:
        reply = await self._t.request("GET", "/metrics?" + urlencode({"name": name}))
        try:
            return json.loads(reply.body)
        except ValueError:
            raise DecodeError(f"GET /metrics: not JSON: {reply.body[:80]!r}") from None

    # -- waiting reads -----------------------------------------------------

    async def offers_push(self) -> bool:
        if self._push.known is None:
            await self.posts(0, limit=1)
        return bool(self._push.known)

    async def posts(self, start: int, limit: int = 100, wait: float = 0.0,
                    tags: Sequence[str] = ()) -> Batch:
        """See vesk.Blackboard.posts. Cancelling it ends the wait at once."""
        start, limit, wait, tag_list = _bb.check_posts_args(start, limit, wait, tags)
        if self._push.worth_asking():
            path = _bb.posts_path(start, limit, wait, tag_list)
            t = None if self.timeout is None else self.timeout + wait
            reply = await self._t.request("GET", path, timeout=t, expect=range(100, 600))
            if reply.status == 200:
                self._push.present()
                return _bb.parse_batch(reply, self._fetch_blocking)
            if not _bb.route_missing(reply):
                raise self._t.error("GET", path, reply)
            self._push.missing()
        return await self._poll_posts(start, limit, wait, tag_list)

    async def _poll_posts(self, start: int, limit: int, wait: float, tags: List[str]) -> Batch:
        deadline = time.monotonic() + wait
        wanted = set(tags)
        oldest = i = start
        while True:
            length = await self.len()
            found: List[Post] = []
            while i < length and len(found) < limit:
                try:
                    post = await self.read(i)
                except HTTPError as e:
                    if e.status != 400 or e.text != _bb.LOST:
                        raise
                    oldest = i = await self._oldest_held(i, length)
                    continue
                if wanted.issubset(post.tags or ()):
                    found.append(post)
                i += 1
            if found or oldest > start or time.monotonic() >= deadline:
                return Batch(oldest, i, found, self._t.board)
            await asyncio.sleep(min(self.poll_interval, max(0.0, deadline - time.monotonic())))

    async def _oldest_held(self, missing: int, length: int) -> int:
        lo, hi = missing + 1, length
        while lo < hi:
            mid = (lo + hi) // 2
            try:
                await self.read(mid)
                hi = mid
            except HTTPError as e:
                if e.status != 400 or e.text != _bb.LOST:
                    raise
                lo = mid + 1
        return lo

    # -- following ---------------------------------------------------------

    async def subscribe(self, start: Optional[int] = None,
                        tags: Sequence[str] = ()) -> AsyncIterator[Post]:
        """Every post from `start` on (default: from now) carrying `tags`, as
        an async iterator; see vesk.Blackboard.subscribe. Leaving the `async
        for` (or `aclose()`) closes its connection."""
        if isinstance(tags, str):
            raise TypeError("tags must be a list of str, not a str")
        if start is None:
            start = await self.len()
        _bb.check_index(start, "start")
        tag_list = list(tags)
        if await self.offers_push():
            follow = self._follow_events(start, tag_list)
        else:
            follow = self._follow_polling(start, tag_list)
        try:
            async for post in follow:
                yield post
        finally:
            await follow.aclose()  # closes its connection now, not when collected

    async def _backoff(self, failing_since: Optional[float], error: Exception) -> float:
        now = time.monotonic()
        if failing_since is None:
            return now
        if self.timeout is not None and now - failing_since >= self.timeout:
            raise error
        await asyncio.sleep(min(0.05 + (now - failing_since) / 4, 1.0))
        return failing_since

    async def _follow_polling(self, pos: int, tags: List[str]) -> AsyncGenerator[Post, None]:
        failing_since: Optional[float] = None
        while True:
            try:
                batch = await self.posts(pos, limit=_bb.MAX_LIMIT, wait=_bb.FOLLOW_WAIT,
                                         tags=tags)
            except TransportError as e:
                failing_since = await self._backoff(failing_since, e)
                continue
            failing_since = None
            if batch.oldest > pos:
                raise PostsLost(pos, batch.oldest)
            for post in batch.posts:
                yield post
            pos = max(pos, batch.next)

    async def _follow_events(self, pos: int, tags: List[str]) -> AsyncGenerator[Post, None]:
        last = pos - 1
        failing_since: Optional[float] = None
        idle = None if self.timeout is None else self.timeout + _bb.STREAM_IDLE
        while True:
            headers = [("Accept", "text/event-stream")]
            if last >= pos:
                headers.append(("Last-Event-ID", str(last)))
            try:
                stream = await self._t.open_stream(_bb.events_path(last + 1, tags), headers,
                                                   self.timeout)
            except TransportError as e:
                failing_since = await self._backoff(failing_since, e)
                continue
            try:
                ctype = stream.head.get("content-type")
                if stream.head.status != 200 or not ctype.startswith("text/event-stream"):
                    body = (await stream.read())[:4096]
                    raise self._t.error("GET", "/events", Reply(
                        stream.head.status, stream.head.reason, ctype, body, stream.head))
                failing_since = None
                events = _bb.EventParser()
                while True:
                    piece = await _read_idle(stream, idle)
                    if not piece:
                        break
                    for kind, data, event_id in events.feed(piece):
                        if kind == "gap":
                            raise _bb.gap_error(data)
                        if kind != "message":
                            continue
                        post = self._post(decode_value(data))
                        last = int(event_id) if event_id.isdigit() else post.index
                        yield post
            except (OSError, ProtocolError, TransportError):
                pass  # the stream broke: resume after the last post given out
            finally:
                stream.close()
            failing_since = failing_since or time.monotonic()


    # -- work queues -------------------------------------------------------

    async def make_group(self, name: str, tags: Sequence[str] = (), *,
                         start: Union[int, str] = "now", lease: float = 30.0,
                         max_deliver: int = 5) -> Dict[str, Any]:
        """See vesk.Blackboard.make_group."""
        reply = await self._t.request("PUT", _q.group_path(name),
                                      _q.group_body(tags, start, lease, max_deliver),
                                      "application/json", expect=(200, 201))
        return _q.parse_object(reply.body, "PUT /groups")

    async def group(self, name: str) -> Dict[str, Any]:
        reply = await self._t.request("GET", _q.group_path(name))
        return _q.parse_object(reply.body, "GET /groups")

    async def groups(self) -> List[Dict[str, Any]]:
        value = _q.parse_object((await self._t.request("GET", "/groups")).body, "GET /groups")
        return list(value.get("groups", []))

    async def delete_group(self, name: str) -> None:
        await self._t.request("DELETE", _q.group_path(name), expect=(204,))

    async def group_lease(self, name: str) -> float:
        cache: Dict[str, float] = self.__dict__.setdefault("_leases", {})
        if name not in cache:
            cache[name] = _q.lease_of(await self.group(name))
        return cache[name]

    async def claim_posts(self, group: str, consumer: Optional[str] = None, limit: int = 1,
                          wait: float = 0.0) -> List[_q.Claimed]:
        """See vesk.Blackboard.claim_posts. Cancelled while it waits, it
        takes nothing; a post the server handed out meanwhile goes to
        another claim once its lease runs out."""
        path = _q.claim_path(group, consumer or _q.default_consumer(), limit, wait)
        t = None if self.timeout is None else self.timeout + wait
        reply = await self._t.request("POST", path, timeout=t, retry=False)
        return _q.parse_claims(group, reply.body, self._post)

    async def _settle(self, claimed: _q.Claimed, action: str, **extra: float) -> None:
        path = _q.settle_path(claimed.group, action, claimed.index, claimed.token, **extra)
        reply = await self._t.request("POST", path, expect=(200, 409), retry=False)
        if reply.status == 409:
            e = self._t.error("POST", path, reply)
            raise StaleClaim(e.method, e.path, e.status, e.reason, e.text)

    async def ack(self, claimed: _q.Claimed) -> None:
        await self._settle(claimed, "ack")

    async def nack(self, claimed: _q.Claimed, delay: float = 0.0) -> None:
        await self._settle(claimed, "nack", delay=delay)

    async def extend(self, claimed: _q.Claimed, lease: Optional[float] = None) -> None:
        if lease is None:
            await self._settle(claimed, "extend")
        else:
            await self._settle(claimed, "extend", lease=lease)

    def claim(self, group: str, consumer: Optional[str] = None, *, wait: Optional[float] = None,
              lease: Optional[float] = None) -> "ClaimContext":
        """See vesk.Blackboard.claim: `async with board.claim(group) as task:`.
        The lease is extended by a task of the loop. A block that is
        cancelled releases the post (nack) before the cancellation goes on."""
        return ClaimContext(self, group, consumer, wait, lease)


def _text(locator: Union[str, bytes]) -> str:
    return locator.decode("utf-8", "replace") if isinstance(locator, bytes) else locator


async def _keep_lease(extend: Callable[[], Awaitable[None]], lease: float) -> None:
    """Extends a lease every third of it until cancelled or lost."""
    while True:
        await asyncio.sleep(max(lease / 3.0, 0.01))
        try:
            await extend()
        except StaleClaim:
            return
        except Exception as e:  # a dropped connection: try again next period
            log.warning("extending a lease: %s", e)


async def _release(board: "Blackboard", claimed: _q.Claimed) -> None:
    try:
        await board.nack(claimed)
    except StaleClaim:
        pass  # handed to another claimant already
    except Exception as e:
        log.warning("releasing post %d of group %s: %s", claimed.index, claimed.group, e)


class ClaimContext:
    """What `Blackboard.claim` gives (an async context manager)."""

    def __init__(self, board: "Blackboard", group: str, consumer: Optional[str],
                 wait: Optional[float], lease: Optional[float]) -> None:
        self._board = board
        self._group = _q.check_group(group)
        self._consumer = consumer or _q.default_consumer()
        self._wait = wait
        self._lease = lease
        self._claimed: Optional[_q.Claimed] = None
        self._keeper: Optional["asyncio.Task[None]"] = None

    async def __aenter__(self) -> _q.Claimed:
        board = self._board
        deadline = None if self._wait is None else time.monotonic() + self._wait
        while True:
            left = _q.MAX_CLAIM_WAIT if deadline is None else deadline - time.monotonic()
            found = await board.claim_posts(self._group, self._consumer, 1,
                                            max(0.0, min(left, _q.MAX_CLAIM_WAIT)))
            if found:
                break
            if deadline is not None and time.monotonic() >= deadline:
                raise Timeout(f"no post to claim in group {self._group!r} within {self._wait} s")
        claimed = found[0]
        try:
            lease = self._lease
            if lease is not None:
                await board.extend(claimed, lease)
            else:
                lease = await board.group_lease(self._group)
        except BaseException:
            await _release(board, claimed)
            raise
        self._claimed = claimed
        self._keeper = asyncio.get_running_loop().create_task(
            _keep_lease(lambda: board.extend(claimed, lease), lease))
        return claimed

    async def __aexit__(self, kind: Any, error: Any, tb: Any) -> None:
        assert self._claimed is not None and self._keeper is not None
        self._keeper.cancel()
        try:
            await self._keeper
        except asyncio.CancelledError:
            pass
        if kind is None:
            await self._board.ack(self._claimed)
        else:
            await _release(self._board, self._claimed)


class Agent:
    """An agent for asyncio programs; see vesk.Agent.

    Callbacks registered with `on` may be plain functions or coroutine
    functions; `run()` awaits the latter. `listen_for` and `run` move
    `position` only when a reply has been read whole, so a cancelled call
    takes nothing. An async context manager: leaving `async with` stops
    `run()` and closes the connections of a blackboard it made.
    """

    def __init__(self, name: str, addr: Optional[str] = None, *,
                 timeout: Optional[float] = 10.0, blackboard: Optional[Blackboard] = None,
                 token: Optional[str] = None, ca_file: Optional[str] = None) -> None:
        self.name = name
        self._own_board = blackboard is None
        self.blackboard = (blackboard if blackboard is not None
                           else Blackboard(addr, timeout, token=token, ca_file=ca_file))
        #: The index of the next post that listen_for and run look at.
        self.position = 0
        #: The id of the board that `position` counts in (None: not known).
        self.board: Optional[str] = None
        self._callbacks: List[Tuple[FrozenSet[str], Callable[[Post], Any]]] = []
        self._workers: List[Tuple[str, Tuple[str, ...], Callable[[Post], Any]]] = []
        self._task: Optional["asyncio.Task[None]"] = None
        self._run_task: Optional["asyncio.Task[Any]"] = None
        self._waiting = False
        self._stopping = False
        self._lock: Optional[asyncio.Lock] = None
        self._lock_loop: Optional[asyncio.AbstractEventLoop] = None

    def __repr__(self) -> str:
        return f"aio.Agent({self.name!r}, {self.blackboard!r})"

    async def __aenter__(self) -> "Agent":
        return self

    async def __aexit__(self, *exc: object) -> None:
        try:
            await self.stop()
        finally:
            if self._own_board:
                await self.blackboard.aclose()

    # -- writing -----------------------------------------------------------

    async def hello(self) -> None:
        length = await self.blackboard.len()
        self.position = length
        self.board = self.blackboard.board_id
        await self.blackboard.write(new_post(self.name, ["hello"]))

    async def goodbye(self) -> None:
        await self.blackboard.write(new_post(self.name, ["goodbye"]))

    async def post(self, data: Payload = b"", metadata: Payload = b"", tags: Sequence[str] = (),
                   replying_to: Sequence[int] = ()) -> Post:
        if isinstance(tags, str):
            raise TypeError("tags must be a list of str, not a str")
        post = Post(source=self.name, tags=list(tags), encryption=ENCRYPTION,
                    metadata=metadata, data=data, replying_to=list(replying_to) or None)
        await self.blackboard.write(post)
        return post

    # -- listening ---------------------------------------------------------

    def _listen_lock(self) -> asyncio.Lock:
        loop = asyncio.get_running_loop()
        if self._lock is None or self._lock_loop is not loop:
            self._lock, self._lock_loop = asyncio.Lock(), loop
        return self._lock

    async def _ask(self, limit: int, wait: float, tags: Sequence[str]) -> Batch:
        board = self.blackboard
        batch = await board.posts(self.position, limit=limit, wait=wait, tags=tags)
        if batch.board is not None and batch.board != self.board:
            if self.board is not None:
                log.warning("agent %s: the blackboard is a new one (board %s, was %s): "
                            "reading again from its oldest post", self.name, batch.board,
                            self.board)
                oldest = (await board.posts(0, limit=1)).oldest
                again = await board.posts(oldest, limit=limit, wait=0, tags=tags)
                self.board, self.position = batch.board, oldest
                return again
            self.board = batch.board
        return batch

    async def listen_for(self, *tags: str, timeout: Optional[float] = None) -> Post:
        """See vesk.Agent.listen_for. Cancelled, it takes nothing: the post it
        was waiting for is there for the next call."""
        deadline = None if timeout is None else time.monotonic() + timeout
        async with self._listen_lock():
            while True:
                wait = _bb.FOLLOW_WAIT
                if deadline is not None:
                    wait = min(wait, max(0.0, deadline - time.monotonic()))
                batch = await self._ask(1, wait, tags)
                if batch.oldest > self.position:
                    lost = PostsLost(self.position, batch.oldest)
                    self.position = batch.oldest
                    raise lost
                if batch.posts:
                    found = batch.posts[0]
                    self.position = found.index + 1
                    return found
                self.position = max(self.position, batch.next)
                if deadline is not None and time.monotonic() >= deadline:
                    raise Timeout(f"no post tagged {list(tags)} within {timeout} s")

    def on(self, *tags: str) -> Callable[[Callback], Callback]:
        wanted = frozenset(tags)

        def register(fn: Callback) -> Callback:
            self._callbacks.append((wanted, fn))
            return fn

        return register

    def work(self, group: str, *tags: str) -> Callable[[Callback], Callback]:
        """See vesk.Agent.work; the function may be a coroutine function.
        Each worker is a task of run(): stop() or a cancelled run() cancels
        a handler in progress, which releases its post (nack)."""

        def register(fn: Callback) -> Callback:
            self._workers.append((_q.check_group(group), tags, fn))
            return fn

        return register

    async def run(self) -> None:
        """Delivers posts from `position` on to the callbacks until `stop()`
        (or until cancelled, or until a callback raises); see vesk.Agent.run
        for reconnects and lost posts. stop() ends a wait for the server at
        once, but lets a callback in progress finish."""
        self._stopping = False
        await self._run()

    async def _run(self) -> None:
        if not self._workers:
            return await self._listen()
        for group, tags, _ in self._workers:
            try:
                await self.blackboard.group(group)
            except HTTPError as e:
                if e.status != 404:
                    raise
                await self.blackboard.make_group(group, tags)
        loop = asyncio.get_running_loop()
        tasks = [loop.create_task(self._work(group, fn)) for group, _, fn in self._workers]
        tasks.append(loop.create_task(self._listen()))
        try:
            await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
        finally:
            for t in tasks:
                t.cancel()
            results = await asyncio.gather(*tasks, return_exceptions=True)
        for r in results:
            if isinstance(r, BaseException) and not isinstance(r, asyncio.CancelledError):
                raise r

    async def _work(self, group: str, fn: Callable[[Post], Any]) -> None:
        board = self.blackboard
        backoff = Backoff()
        while not self._stopping:
            try:
                found = await board.claim_posts(group, self.name, 1, _bb.FOLLOW_WAIT)
            except Exception as e:
                if not retried(e):
                    raise
                wait = backoff.next_wait()
                log.warning("agent %s: %s; trying again in %.2f s", self.name, e, wait)
                await asyncio.sleep(wait)
                continue
            backoff.reset()
            for claimed in found:
                await self._handle(claimed, fn)

    async def _handle(self, claimed: _q.Claimed, fn: Callable[[Post], Any]) -> None:
        board = self.blackboard
        try:
            lease = await board.group_lease(claimed.group)
        except BaseException:
            await _release(board, claimed)
            raise
        keeper = asyncio.get_running_loop().create_task(
            _keep_lease(lambda: board.extend(claimed), lease))
        try:
            result = fn(claimed.post)
            if inspect.isawaitable(result):
                await result
        except BaseException as e:
            keeper.cancel()
            await _release(board, claimed)
            if not isinstance(e, Exception):
                raise  # a cancellation goes on once the post is released
            log.warning("agent %s: post %d of group %s failed (%r); released", self.name,
                        claimed.index, claimed.group, e)
            return
        keeper.cancel()
        try:
            await board.ack(claimed)
        except StaleClaim as e:
            log.warning("agent %s: %s", self.name, e)

    async def _listen(self) -> None:
        self._run_task = asyncio.current_task()
        backoff = Backoff()
        try:
            while not self._stopping:
                self._waiting = True
                try:
                    batch = await self._ask(MAX_BATCH, _bb.FOLLOW_WAIT, ())
                except Exception as e:
                    if not retried(e):
                        raise
                    wait = backoff.next_wait()
                    log.warning("agent %s: %s; trying again in %.2f s", self.name, e, wait)
                    await asyncio.sleep(wait)
                    continue
                finally:
                    self._waiting = False
                if backoff.failures:
                    log.info("agent %s: the blackboard answers again", self.name)
                    backoff.reset()
                if batch.oldest > self.position:
                    log.warning("agent %s: %s", self.name,
                                PostsLost(self.position, batch.oldest))
                    self.position = batch.oldest
                for post in batch.posts:
                    if post.index < self.position:
                        continue
                    self.position = post.index + 1
                    for fn in matching(list(self._callbacks), post):
                        result = fn(post)
                        if inspect.isawaitable(result):
                            await result
                    if self._stopping:
                        return
                self.position = max(self.position, batch.next)
        except asyncio.CancelledError:
            if not self._stopping:
                raise
            task = asyncio.current_task()
            uncancel = getattr(task, "uncancel", None)
            if uncancel is not None:
                uncancel()  # the cancellation was stop()'s own
        finally:
            self._run_task = None
            self._waiting = False

    def start(self) -> "asyncio.Task[None]":
        """Runs `run()` as a task of the running loop and gives the task."""
        if self._task is not None and not self._task.done():
            raise RuntimeError("the agent is already running")
        self._stopping = False
        self._task = asyncio.get_running_loop().create_task(self._run())
        return self._task

    async def stop(self) -> None:
        """Ends `run()` (the task of `start()`, or a run() awaited elsewhere)
        and waits for it; re-raises the exception that ended it, if any."""
        self._stopping = True
        run_task = self._run_task
        if run_task is not None and self._waiting and run_task is not asyncio.current_task():
            run_task.cancel()
        task, self._task = self._task, None
        if task is None or task is asyncio.current_task():
            return
        try:
            await task
        except asyncio.CancelledError:
            if not task.cancelled():
                raise
