"""A connection to a blackboard server over its HTTP API.

The helpers before the class judge arguments and read replies; the asyncio
client (aio) uses them too, so both clients check and answer alike.
"""

from __future__ import annotations

import json
import logging
import re
import time
from typing import Any, Callable, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union
from urllib.parse import quote, urlencode, urlsplit

from ._errors import DecodeError, HTTPError, PostsLost, TransportError
from ._http import ADDR_ENV, DEFAULT_ADDR, Reply, Transport, fetch_url, setting
from ._wire import EventParser as EventParser, ProtocolError
from .post import Post, _Obj, decode_value, post_from_value
from . import queue as _q
from ._errors import StaleClaim, Timeout

__all__ = ["Blackboard", "Batch", "ADDR_ENV"]

log = logging.getLogger("vesk")

UINT32_MAX = 0xFFFFFFFF
_OBJECT_ID = re.compile(r"[0-9a-f]{32}")
_OBJECT_PATH = re.compile(r"/obj/([^/?#]+)")
_READ_LOCATION = re.compile(r"(?:https?://[^/]+)?/read/([0-9]+)")
LOST = "message not available in ring"
MAX_LIMIT = 1000
MAX_WAIT = 60.0
# Longest wait of one request when following the blackboard.
FOLLOW_WAIT = 30.0
# The server writes a comment line into an idle event stream every 15 s.
STREAM_IDLE = 45.0
# After a server showed it lacks the push routes, they are asked again after this long.
PUSH_RETRY = 60.0


class Batch(NamedTuple):
    """What `Blackboard.posts` gives.

    `posts`: the matching posts, in index order; `next`: the index to ask
    for next; `oldest`: the lowest index the blackboard still holds (when it
    is above the index asked for, the posts in between are gone); `board`:
    the blackboard's id when the server names one (it changes when a server
    without a data directory starts anew and numbers its posts from 0).
    """

    oldest: int
    next: int
    posts: List[Post]
    board: Optional[str] = None


def seconds(s: float) -> str:
    return ("%.3f" % s).rstrip("0").rstrip(".") or "0"


def _int_member(obj: _Obj, key: str) -> Optional[int]:
    for k, v in obj:
        if k == key and isinstance(v, str) and v.isdigit():
            return int(v)
    return None


def check_index(value: Any, name: str = "index") -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not 0 <= value <= UINT32_MAX:
        raise ValueError(f"{name} {value} is outside 0..{UINT32_MAX}")
    return value


def check_posts_args(start: int, limit: int, wait: float,
                     tags: Sequence[str]) -> Tuple[int, int, float, List[str]]:
    """The arguments of posts() as the server takes them; ValueError (or
    TypeError) for what it would refuse, before anything is sent."""
    check_index(start, "start")
    if isinstance(limit, bool) or not isinstance(limit, int):
        raise TypeError(f"limit must be an int, not {type(limit).__name__}")
    if not 1 <= limit <= MAX_LIMIT:
        raise ValueError(f"limit {limit} is outside 1..{MAX_LIMIT}")
    if isinstance(wait, bool) or not isinstance(wait, (int, float)):
        raise TypeError(f"wait must be a number, not {type(wait).__name__}")
    if not 0 <= wait <= MAX_WAIT:  # also refuses NaN
        raise ValueError(f"wait {wait} is outside 0..{MAX_WAIT:g} seconds")
    if isinstance(tags, str):
        raise TypeError("tags must be a list of str, not a str")
    tags = list(tags)
    if not all(isinstance(t, str) for t in tags):
        raise TypeError("tags must be str")
    return start, limit, float(wait), tags


def posts_path(start: int, limit: int, wait: float, tags: List[str]) -> str:
    query: List[Tuple[str, Any]] = [("from", start), ("limit", limit), ("wait", seconds(wait))]
    query += [("tag", t) for t in tags]
    return "/posts?" + urlencode(query)


def events_path(start: int, tags: List[str]) -> str:
    return "/events?" + urlencode([("from", start)] + [("tag", t) for t in tags])


def parse_len(body: bytes) -> int:
    text = body.decode("ascii", "replace").strip(" \t\n\v\f\r")
    digits = text[1:] if text[:1] in "+-" else text
    if not digits.isdigit() or not digits.isascii():
        raise DecodeError(f"GET /len: not a length: {text[:80]!r}")
    return int(text)


def object_locator(base: str, body: bytes) -> str:
    oid = body.decode("ascii", "replace")
    if not _OBJECT_ID.fullmatch(oid):
        raise DecodeError(f"POST /obj: not an object id: {oid[:80]!r}")
    return f"{base}/obj/{oid}"


def object_path(locator: Union[str, bytes]) -> Optional[str]:
    """The path on this blackboard of a locator of an object store (or a bare
    object id), or None for any other URL."""
    text = locator.decode("utf-8", "replace") if isinstance(locator, bytes) else locator
    if _OBJECT_ID.fullmatch(text):
        return "/obj/" + text
    parts = urlsplit(text)
    m = _OBJECT_PATH.fullmatch(parts.path)
    if m and parts.scheme.lower() in ("http", "https") and not parts.query:
        return "/obj/" + quote(m.group(1), safe="")
    return None


def written_index(reply: Reply) -> Optional[int]:
    """The new post's index from a 201's `Location: /read/N`, when given."""
    m = _READ_LOCATION.fullmatch(reply.header("Location").strip())
    if m is None or int(m.group(1)) > UINT32_MAX:
        return None
    return int(m.group(1))


def parse_batch(reply: Reply, fetch: Optional[Callable[[bytes], bytes]]) -> Batch:
    """The 200 reply of /posts as a batch; DecodeError when it is not one."""
    value = decode_value(reply.body)
    if not isinstance(value, _Obj):
        raise DecodeError("GET /posts: not an object")
    members = dict(value)
    oldest, nxt = _int_member(value, "oldest"), _int_member(value, "next")
    posts = members.get("posts")
    if oldest is None or nxt is None or not isinstance(posts, list) or isinstance(posts, _Obj):
        raise DecodeError("GET /posts: not a batch of posts")
    board = members.get("board")
    if not isinstance(board, str) or not board:
        board = reply.header("Vesk-Board") or None
    return Batch(oldest, nxt, [post_from_value(p, fetch) for p in posts], board)


def route_missing(reply: Reply) -> bool:
    """Whether a push route's reply says the server lacks it: 404 or 405,
    or a redirect (the catch-all of builds without it sends the dashboard)."""
    return reply.status in (404, 405) or 300 <= reply.status < 400


class PushRoutes:
    """Whether to ask the push routes: yes until a server shows it lacks
    them, and again a while after that (the server may have been updated)."""

    def __init__(self) -> None:
        self.known: Optional[bool] = None
        self._retry_at = 0.0

    def worth_asking(self) -> bool:
        return self.known is not False or time.monotonic() >= self._retry_at

    def present(self) -> None:
        self.known = True

    def missing(self) -> None:
        self.known = False
        self._retry_at = time.monotonic() + PUSH_RETRY


def gap_error(data: str) -> PostsLost:
    try:
        gap = json.loads(data)
        return PostsLost(int(gap["from"]), int(gap["oldest"]))
    except (ValueError, KeyError, TypeError):
        raise DecodeError(f"GET /events: a gap event that is not one: {data[:80]!r}") from None


class Backoff:
    """Capped exponential waits with jitter between tries after failures."""

    def __init__(self, first: float = 0.05, cap: float = 5.0) -> None:
        self.first = first
        self.cap = cap
        self.failures = 0

    def next_wait(self) -> float:
        import random

        base = min(self.cap, self.first * (2 ** min(self.failures, 30)))
        self.failures += 1
        return float(base / 2 + random.uniform(0, base / 2))

    def reset(self) -> None:
        self.failures = 0


class Blackboard:
    """A blackboard server, reached over HTTP or HTTPS.

    `addr` is host:port or a URL with a scheme ("https://host:port"); by
    default the environment's BLACKBOARD.ADDR, else VESK_BLACKBOARD_ADDR,
    else localhost:8080. `timeout` bounds, in seconds, each wait for the
    server (None: no bound); waiting reads add their own wait to it. `token`
    is sent as `Authorization: Bearer` (default: BLACKBOARD.TOKEN or
    VESK_BLACKBOARD_TOKEN); `ca_file` names the certificates that an https
    server's is checked against (default: VESK_CLIENT_CA_FILE, else the
    system's).

    Thread-safe: calls borrow kept-alive connections from a pool. A context
    manager: leaving the `with` block closes them. Every failure raises a
    VeskError: TransportError when the server cannot be reached,
    HTTPError (with the server's text) for an unexpected status,
    AccessDenied for 401/403, DecodeError for a reply that is not what the
    route gives.
    """

    #: Seconds between two looks at the length while waiting by polling.
    poll_interval = 0.01

    def __init__(self, addr: Optional[str] = None, timeout: Optional[float] = 10.0, *,
                 token: Optional[str] = None, ca_file: Optional[str] = None) -> None:
        if addr is None:
            addr = setting(ADDR_ENV) or DEFAULT_ADDR
        self._t = Transport(addr, timeout, token, ca_file)
        #: The address as host:port.
        self.addr = urlsplit(self._t.base).netloc
        self.timeout = timeout
        self._push = PushRoutes()

    def __repr__(self) -> str:
        return f"Blackboard({self._t.base!r})"

    def __enter__(self) -> "Blackboard":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Closes the idle connections; the next call opens one anew."""
        self._t.close()

    @property
    def board_id(self) -> Optional[str]:
        """The id the server last gave for its blackboard (None: it gives none)."""
        return self._t.board

    # -- the ring ----------------------------------------------------------

    def len(self) -> int:
        """The number of posts written so far: the index of the next post."""
        return parse_len(self._t.request("GET", "/len").body)

    def read(self, index: int) -> Post:
        """The post with that index; its payloads are fetched on first use.

        ValueError for an index outside 0..2^32-1. HTTPError 400 when the
        blackboard does not hold it: text "out of bounds" (not written yet),
        "message not available in ring" (written over), "bb is empty" (a
        ring of size 0).
        """
        check_index(index)
        reply = self._t.request("GET", f"/read/{index}")
        return post_from_value(decode_value(reply.body), self._fetch_locator)

    def write(self, post: Post) -> Optional[int]:
        """Appends the post to the blackboard and gives its index.

        Each non-empty payload is first uploaded to the object store and
        replaced in `post` by its locator (so afterwards `post.data` is the
        locator); empty and absent payloads travel as they are. The server
        sets the index and the timestamp of the stored post; the index is
        given (and set in `post`) when the server tells it, else None.
        """
        for name in ("metadata", "data"):
            payload = getattr(post, "get_" + name)()
            if payload:
                setattr(post, name, self.put_object(payload))
        # Not repeated on a broken connection: the post could be written twice.
        reply = self._t.request("POST", "/write", post.to_json(), "application/json",
                                expect=(201,), retry=False)
        index = written_index(reply)
        if index is not None:
            post.index = index
        return index

    def state(self) -> List[Optional[Post]]:
        """Every slot of the ring, in slot order: a post, or None when empty."""
        value = decode_value(self._t.request("GET", "/state").body)
        if not isinstance(value, list) or isinstance(value, _Obj):
            raise DecodeError("GET /state: not an array")
        return [None if v is None else post_from_value(v, self._fetch_locator) for v in value]

    # -- objects -----------------------------------------------------------

    def put_object(self, data: Union[bytes, str]) -> str:
        """Stores bytes in the object store and gives their locator, a URL."""
        if isinstance(data, str):
            data = data.encode("utf-8")
        body = self._t.request("POST", "/obj", bytes(data), "application/octet-stream").body
        return object_locator(self._t.base, body)

    def get_object(self, locator: Union[str, bytes]) -> bytes:
        """The bytes behind a locator (or a bare object id).

        A locator of an object store is fetched from this blackboard, whatever
        host it names: locators carry their writer's spelling of the address,
        which may mean nothing here. Other http URLs are fetched as they are.
        HTTPError 404 when the store no longer holds the object.
        """
        path = object_path(locator)
        if path is not None:
            return self._t.request("GET", path).body
        text = locator.decode("utf-8", "replace") if isinstance(locator, bytes) else locator
        return fetch_url(text.encode("utf-8"))

    def _fetch_locator(self, locator: bytes) -> bytes:
        return self.get_object(locator)

    # -- metrics -----------------------------------------------------------

    def metrics(self, name: str) -> Any:
        """One metric series (a list) or record (a dict) by name: num-posts,
        num-objects, total-object-storage, avg-object-size, timestamps,
        latest or build."""
        reply = self._t.request("GET", "/metrics?" + urlencode({"name": name}))
        try:
            return json.loads(reply.body)
        except ValueError:
            raise DecodeError(f"GET /metrics: not JSON: {reply.body[:80]!r}") from None

    # -- waiting reads -----------------------------------------------------

    def offers_push(self) -> bool:
        """Whether the server answers the waiting read /posts (asked once)."""
        if self._push.known is None:
            self.posts(0, limit=1)
        return bool(self._push.known)

    def posts(self, start: int, limit: int = 100, wait: float = 0.0,
              tags: Sequence[str] = ()) -> Batch:
        """Posts from index `start` on that carry every tag of `tags`.

        At most `limit` posts (1 to 1000). When none matches, waits up to
        `wait` seconds (0 to 60) for one to be written; the request's own
        time-out is `timeout` beyond the wait. Arguments the server would
        refuse raise ValueError before anything is sent. Asks the server's
        /posts route; against a server without it (404, 405 or the
        dashboard's redirect), reads /len and /read instead, with the same
        result (there `oldest` is `start` unless posts were found missing),
        and asks /posts again a minute later.
        """
        start, limit, wait, tags = check_posts_args(start, limit, wait, tags)
        if self._push.worth_asking():
            batch = self._ask_posts(start, limit, wait, tags)
            if batch is not None:
                return batch
        return self._poll_posts(start, limit, wait, tags)

    def _ask_posts(self, start: int, limit: int, wait: float, tags: List[str]) -> Optional[Batch]:
        path = posts_path(start, limit, wait, tags)
        t = None if self.timeout is None else self.timeout + wait
        reply = self._t.request("GET", path, timeout=t, expect=range(100, 600))
        if reply.status != 200:
            if route_missing(reply):
                self._push.missing()
                return None
            raise self._t.error("GET", path, reply)
        self._push.present()
        return parse_batch(reply, self._fetch_locator)

    def _poll_posts(self, start: int, limit: int, wait: float, tags: List[str]) -> Batch:
        deadline = time.monotonic() + wait
        wanted = set(tags)
        oldest = start
        i = start
        while True:
            length = self.len()
            found: List[Post] = []
            while i < length and len(found) < limit:
                try:
                    post = self.read(i)
                except HTTPError as e:
                    if e.status != 400 or e.text != LOST:
                        raise
                    oldest = i = self._oldest_held(i, length)
                    continue
                if wanted.issubset(post.tags or ()):
                    found.append(post)
                i += 1
            if found or oldest > start or time.monotonic() >= deadline:
                return Batch(oldest, i, found, self._t.board)
            time.sleep(min(self.poll_interval, max(0.0, deadline - time.monotonic())))

    def _oldest_held(self, missing: int, length: int) -> int:
        """The lowest index above `missing` that the ring holds (or `length`)."""
        lo, hi = missing + 1, length
        while lo < hi:
            mid = (lo + hi) // 2
            try:
                self.read(mid)
                hi = mid
            except HTTPError as e:
                if e.status != 400 or e.text != LOST:
                    raise
                lo = mid + 1
        return lo

    # -- following ---------------------------------------------------------

    def subscribe(self, start: Optional[int] = None,
                  tags: Sequence[str] = ()) -> Iterator[Post]:
        """Every post from index `start` on (default: from now) that carries
        every tag of `tags`, as they are written; never ends by itself.

        Follows the server's event stream, resuming where it left off when
        the connection drops; against a server without it, polls. Raises
        PostsLost when posts it was due to give are gone from the ring, and
        TransportError when the server stays unreachable for `timeout`
        seconds. Closing the iterator closes its connection.
        """
        if isinstance(tags, str):
            raise TypeError("tags must be a list of str, not a str")
        if start is None:
            start = self.len()
        check_index(start, "start")
        tag_list = list(tags)
        if self.offers_push():
            return self._follow_events(start, tag_list)
        return self._follow_polling(start, tag_list)

    def _follow_polling(self, pos: int, tags: List[str]) -> Iterator[Post]:
        failing_since: Optional[float] = None
        while True:
            try:
                batch = self.posts(pos, limit=MAX_LIMIT, wait=FOLLOW_WAIT, tags=tags)
            except TransportError as e:
                failing_since = self._backoff(failing_since, e)
                continue
            failing_since = None
            if batch.oldest > pos:
                raise PostsLost(pos, batch.oldest)
            for post in batch.posts:
                yield post
            pos = max(pos, batch.next)

    def _backoff(self, failing_since: Optional[float], error: Exception) -> float:
        """Waits before a retry; raises `error` once failures have lasted `timeout`."""
        now = time.monotonic()
        if failing_since is None:
            return now
        if self.timeout is not None and now - failing_since >= self.timeout:
            raise error
        time.sleep(min(0.05 + (now - failing_since) / 4, 1.0))
        return failing_since

    # -- work queues -------------------------------------------------------

    def make_group(self, name: str, tags: Sequence[str] = (), *, start: Union[int, str] = "now",
                   lease: float = 30.0, max_deliver: int = 5) -> Dict[str, Any]:
        """Makes work group `name` (nothing happens when it exists with the
        same settings; HTTPError 409 when with others) and gives it as the
        server describes it. `start`: the first index it reads, or "now"."""
        reply = self._t.request("PUT", _q.group_path(name),
                                _q.group_body(tags, start, lease, max_deliver),
                                "application/json", expect=(200, 201))
        return _q.parse_object(reply.body, "PUT /groups")

    def group(self, name: str) -> Dict[str, Any]:
        """The group as the server describes it (HTTPError 404: none)."""
        return _q.parse_object(self._t.request("GET", _q.group_path(name)).body, "GET /groups")

    def groups(self) -> List[Dict[str, Any]]:
        """Every group, by name."""
        value = _q.parse_object(self._t.request("GET", "/groups").body, "GET /groups")
        return list(value.get("groups", []))

    def delete_group(self, name: str) -> None:
        self._t.request("DELETE", _q.group_path(name), expect=(204,))

    def group_lease(self, name: str) -> float:
        """The group's lease in seconds (asked once, then remembered)."""
        cache = self.__dict__.setdefault("_leases", {})
        if name not in cache:
            cache[name] = _q.lease_of(self.group(name))
        return float(cache[name])

    def claim_posts(self, group: str, consumer: Optional[str] = None, limit: int = 1,
                    wait: float = 0.0) -> List[_q.Claimed]:
        """Claims up to `limit` posts of `group`, waiting up to `wait`
        seconds (at most 60) when there are none; [] when none came."""
        path = _q.claim_path(group, consumer or _q.default_consumer(), limit, wait)
        t = None if self.timeout is None else self.timeout + wait
        reply = self._t.request("POST", path, timeout=t, retry=False)
        return _q.parse_claims(group, reply.body,
                               lambda v: post_from_value(v, self._fetch_locator))

    def _settle(self, claimed: _q.Claimed, action: str, **extra: float) -> None:
        path = _q.settle_path(claimed.group, action, claimed.index, claimed.token, **extra)
        reply = self._t.request("POST", path, expect=(200, 409), retry=False)
        if reply.status == 409:
            e = self._t.error("POST", path, reply)
            raise StaleClaim(e.method, e.path, e.status, e.reason, e.text)

    def ack(self, claimed: _q.Claimed) -> None:
        """The post is done. StaleClaim when the token no longer holds it."""
        self._settle(claimed, "ack")

    def nack(self, claimed: _q.Claimed, delay: float = 0.0) -> None:
        """Releases the post, to be handed out again after `delay` seconds."""
        self._settle(claimed, "nack", delay=delay)

    def extend(self, claimed: _q.Claimed, lease: Optional[float] = None) -> None:
        """Renews the lease: `lease` seconds from now (default: the group's)."""
        if lease is None:
            self._settle(claimed, "extend")
        else:
            self._settle(claimed, "extend", lease=lease)

    def claim(self, group: str, consumer: Optional[str] = None, *, wait: Optional[float] = None,
              lease: Optional[float] = None) -> ClaimContext:
        """A context manager that claims one post of `group` and gives it
        as a `Claimed` (its `.post` is the post):

            with board.claim("workers") as task:
                handle(task.post)

        Entering waits for a post (`wait` seconds at most, then Timeout;
        None: as long as it takes). While the block runs, the lease is
        extended in the background (to `lease` seconds each time; default
        the group's). A block that ends normally acknowledges the post
        (StaleClaim when the lease was lost and another claimant has it);
        one that raises releases it for another try and lets the exception
        through."""
        return ClaimContext(self, group, consumer, wait, lease)

    def _follow_events(self, pos: int, tags: List[str]) -> Iterator[Post]:
        last = pos - 1  # the last index given out
        failing_since: Optional[float] = None
        while True:
            headers = {"Accept": "text/event-stream"}
            if last >= pos:
                headers["Last-Event-ID"] = str(last)
            idle = None if self.timeout is None else self.timeout + STREAM_IDLE
            path = events_path(last + 1, tags)
            try:
                stream = self._t.open_stream(path, headers, idle)
            except TransportError as e:
                failing_since = self._backoff(failing_since, e)
                continue
            try:
                ctype = stream.head.get("content-type")
                if stream.head.status != 200 or not ctype.startswith("text/event-stream"):
                    body = stream.read()[:4096]
                    raise self._t.error("GET", "/events", Reply(
                        stream.head.status, stream.head.reason, ctype, body, stream.head))
                failing_since = None
                events = EventParser()
                while True:
                    piece = stream.read()
                    if not piece:
                        break
                    for kind, data, event_id in events.feed(piece):
                        if kind == "gap":
                            raise gap_error(data)
                        if kind != "message":
                            continue
                        post = post_from_value(decode_value(data), self._fetch_locator)
                        last = int(event_id) if event_id.isdigit() else post.index
                        yield post
            except (OSError, ProtocolError):
                pass  # the stream broke: resume after the last post given out
            finally:
                stream.close()
            failing_since = failing_since or time.monotonic()


class ClaimContext:
    """What `Blackboard.claim` gives: entering claims a post (waiting for
    one), leaving acknowledges it, or releases it when the block raised.
    While the block runs, a daemon thread extends the lease every third of
    it."""

    def __init__(self, board: "Blackboard", group: str, consumer: Optional[str],
                 wait: Optional[float], lease: Optional[float]) -> None:
        self._board = board
        self._group = _q.check_group(group)
        self._consumer = consumer or _q.default_consumer()
        self._wait = wait
        self._lease = lease
        self._claimed: Optional[_q.Claimed] = None
        self._keeper: Optional[_q.Keeper] = None

    def __enter__(self) -> _q.Claimed:
        board = self._board
        deadline = None if self._wait is None else time.monotonic() + self._wait
        while True:
            left = _q.MAX_CLAIM_WAIT if deadline is None else deadline - time.monotonic()
            found = board.claim_posts(self._group, self._consumer, 1,
                                      max(0.0, min(left, _q.MAX_CLAIM_WAIT)))
            if found:
                break
            if deadline is not None and time.monotonic() >= deadline:
                raise Timeout(f"no post to claim in group {self._group!r} within {self._wait} s")
        claimed = found[0]
        self._claimed = claimed
        lease = self._lease
        if lease is not None:
            board.extend(claimed, lease)
        else:
            lease = board.group_lease(self._group)
        self._keeper = _q.Keeper(lambda: board.extend(claimed, lease), lease)
        return claimed

    def __exit__(self, kind: Any, error: Any, tb: Any) -> None:
        assert self._claimed is not None and self._keeper is not None
        self._keeper.stop()
        if kind is None:
            self._board.ack(self._claimed)
            return
        try:
            self._board.nack(self._claimed)
        except StaleClaim:
            pass  # handed to another claimant already: nothing to release
        except Exception as e:
            log.warning("releasing post %d of group %s: %s", self._claimed.index, self._group, e)


def read_events(stream: Any) -> Iterator[Tuple[str, str, str]]:
    """The events of a text/event-stream body as (type, data, id) tuples.

    `stream` has read(n). Comment lines are skipped; an event's data lines
    are joined with line feeds; an event without data is not given. Ends at
    the end of the stream.
    """
    parser = EventParser()
    while True:
        data = stream.read(4096)
        if not data:
            return
        yield from parser.feed(data)
