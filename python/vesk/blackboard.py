"""A connection to a blackboard server over its HTTP API."""

from __future__ import annotations

import http.client
import json
import os
import re
import threading
import time
from typing import Any, Iterator, List, NamedTuple, Optional, Sequence, Union
from urllib.parse import quote, urlencode, urlsplit

from ._errors import DecodeError, HTTPError, PostsLost, TransportError
from ._http import DEFAULT_ADDR, Reply, Transport, fetch_url
from .post import Post, _Obj, decode_value, post_from_value

__all__ = ["Blackboard", "Batch", "ADDR_ENV"]

ADDR_ENV = "BLACKBOARD.ADDR"
_OBJECT_ID = re.compile(r"[0-9a-f]{32}")
_OBJECT_PATH = re.compile(r"/obj/([^/?#]+)")
_LOST = "message not available in ring"
_MAX_LIMIT = 1000
_MAX_WAIT = 60.0
# Longest wait of one request when following the blackboard.
_FOLLOW_WAIT = 30.0
# The server writes a comment line into an idle event stream every 15 s.
_STREAM_IDLE = 45.0


class Batch(NamedTuple):
    """What `Blackboard.posts` gives.

    `posts`: the matching posts, in index order; `next`: the index to ask
    for next; `oldest`: the lowest index the blackboard still holds (when it
    is above the index asked for, the posts in between are gone).
    """

    oldest: int
    next: int
    posts: List[Post]


def _seconds(s: float) -> str:
    return ("%.3f" % s).rstrip("0").rstrip(".") or "0"


def _int_member(obj: _Obj, key: str) -> Optional[int]:
    for k, v in obj:
        if k == key and isinstance(v, str) and v.isdigit():
            return int(v)
    return None


class Blackboard:
    """A blackboard server, reached over HTTP.

    `addr` is host:port or a URL with a scheme ("http://host:port"); by
    default the environment variable BLACKBOARD.ADDR, else localhost:8080.
    `timeout` bounds, in seconds, each wait for the server (None: no bound);
    waiting reads add their own wait to it.

    Thread-safe: each thread talks over a kept-alive connection of its own.
    Every failure raises a VeskError: TransportError when the server cannot
    be reached, HTTPError (with the server's text) for an unexpected status,
    DecodeError for a reply that is not what the route gives.
    """

    #: Seconds between two looks at the length while waiting by polling.
    poll_interval = 0.01

    def __init__(self, addr: Optional[str] = None, timeout: Optional[float] = 10.0) -> None:
        if addr is None:
            addr = os.environ.get(ADDR_ENV) or DEFAULT_ADDR
        self._t = Transport(addr, timeout)
        #: The address as host:port.
        self.addr = urlsplit(self._t.base).netloc
        self.timeout = timeout
        self._push: Optional[bool] = None

    def __repr__(self) -> str:
        return f"Blackboard({self._t.base!r})"

    def __enter__(self) -> "Blackboard":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Closes the calling thread's connection; the next call opens one anew."""
        self._t.close()

    # -- the ring ----------------------------------------------------------

    def len(self) -> int:
        """The number of posts written so far: the index of the next post."""
        body = self._t.request("GET", "/len").body
        text = body.decode("ascii", "replace").strip(" \t\n\v\f\r")
        digits = text[1:] if text[:1] in "+-" else text
        if not digits.isdigit() or not digits.isascii():
            raise DecodeError(f"GET /len: not a length: {text[:80]!r}")
        return int(text)

    def read(self, index: int) -> Post:
        """The post with that index; its payloads are fetched on first use.

        HTTPError 400 when the blackboard does not hold it: text "out of
        bounds" (not written yet), "message not available in ring" (written
        over), "bb is empty" (a ring of size 0).
        """
        if isinstance(index, bool) or not isinstance(index, int):
            raise TypeError("index must be an int")
        reply = self._t.request("GET", f"/read/{index}")
        return post_from_value(decode_value(reply.body), self._fetch_locator)

    def write(self, post: Post) -> None:
        """Appends the post to the blackboard.

        Each non-empty payload is first uploaded to the object store and
        replaced in `post` by its locator (so afterwards `post.data` is the
        locator); empty and absent payloads travel as they are. The server
        sets the index and the timestamp of the stored post.
        """
        for name in ("metadata", "data"):
            payload = getattr(post, "get_" + name)()
            if payload:
                setattr(post, name, self.put_object(payload))
        # Not repeated on a broken connection: the post could be written twice.
        self._t.request("POST", "/write", post.to_json(), "application/json", expect=(201,),
                        retry=False)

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
        oid = body.decode("ascii", "replace")
        if not _OBJECT_ID.fullmatch(oid):
            raise DecodeError(f"POST /obj: not an object id: {oid[:80]!r}")
        return f"{self._t.base}/obj/{oid}"

    def get_object(self, locator: Union[str, bytes]) -> bytes:
        """The bytes behind a locator (or a bare object id).

        A locator of an object store is fetched from this blackboard, whatever
        host it names: locators carry their writer's spelling of the address,
        which may mean nothing here. Other http URLs are fetched as they are.
        HTTPError 404 when the store no longer holds the object.
        """
        text = locator.decode("utf-8", "replace") if isinstance(locator, bytes) else locator
        if _OBJECT_ID.fullmatch(text):
            return self._t.request("GET", "/obj/" + text).body
        parts = urlsplit(text)
        m = _OBJECT_PATH.fullmatch(parts.path)
        if m and parts.scheme.lower() in ("http", "https") and not parts.query:
            return self._t.request("GET", "/obj/" + quote(m.group(1), safe="")).body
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
        if self._push is None:
            self.posts(0, limit=1)
        return bool(self._push)

    def posts(self, start: int, limit: int = 100, wait: float = 0.0,
              tags: Sequence[str] = ()) -> Batch:
        """Posts from index `start` on that carry every tag of `tags`.

        At most `limit` posts (1 to 1000). When none matches, waits up to
        `wait` seconds (at most 60) for one to be written. Asks the server's
        /posts route; against a server without it, reads /len and /read
        instead, with the same result (there `oldest` is `start` unless posts
        were found missing).
        """
        if isinstance(start, bool) or not isinstance(start, int) or start < 0:
            raise ValueError("start must be an int of 0 or more")
        if isinstance(tags, str):
            raise TypeError("tags must be a list of str, not a str")
        limit = max(1, min(int(limit), _MAX_LIMIT))
        wait = max(0.0, min(float(wait), _MAX_WAIT))
        tags = list(tags)
        if self._push is not False:
            batch = self._ask_posts(start, limit, wait, tags)
            if batch is not None:
                return batch
        return self._poll_posts(start, limit, wait, tags)

    def _ask_posts(self, start: int, limit: int, wait: float, tags: List[str]) -> Optional[Batch]:
        query = [("from", start), ("limit", limit), ("wait", _seconds(wait))]
        query += [("tag", t) for t in tags]
        path = "/posts?" + urlencode(query)
        t = None if self.timeout is None else self.timeout + wait
        try:
            reply = self._t.request("GET", path, timeout=t, expect=range(100, 600))
        except TransportError:
            raise
        batch = self._batch(reply) if reply.status == 200 else None
        if batch is None:
            if self._push:
                raise HTTPError("GET", path, reply.status, reply.reason,
                                reply.body.decode("utf-8", "replace").rstrip("\n")[:200])
            self._push = False  # a server without the route: poll instead
            return None
        self._push = True
        return batch

    def _batch(self, reply: Reply) -> Optional[Batch]:
        """The reply of /posts as a batch, or None when it is not the object."""
        try:
            value = decode_value(reply.body)
        except DecodeError:
            return None
        if not isinstance(value, _Obj):
            return None
        members = dict(value)
        oldest, nxt = _int_member(value, "oldest"), _int_member(value, "next")
        posts = members.get("posts")
        if oldest is None or nxt is None or not isinstance(posts, list) or isinstance(posts, _Obj):
            return None
        return Batch(oldest, nxt, [post_from_value(p, self._fetch_locator) for p in posts])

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
                    if e.status != 400 or e.text != _LOST:
                        raise
                    oldest = i = self._oldest_held(i, length)
                    continue
                if wanted.issubset(post.tags or ()):
                    found.append(post)
                i += 1
            if found or oldest > start or time.monotonic() >= deadline:
                return Batch(oldest, i, found)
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
                if e.status != 400 or e.text != _LOST:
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
        tags = list(tags)
        if self.offers_push():
            return self._follow_events(start, tags)
        return self._follow_polling(start, tags)

    def _follow_polling(self, pos: int, tags: List[str]) -> Iterator[Post]:
        failing_since: Optional[float] = None
        while True:
            try:
                batch = self.posts(pos, limit=_MAX_LIMIT, wait=_FOLLOW_WAIT, tags=tags)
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

    def _follow_events(self, pos: int, tags: List[str]) -> Iterator[Post]:
        last = pos - 1  # the last index given out
        failing_since: Optional[float] = None
        while True:
            headers = {"Accept": "text/event-stream"}
            if last >= pos:
                headers["Last-Event-ID"] = str(last)
            query = urlencode([("from", last + 1)] + [("tag", t) for t in tags])
            idle = None if self.timeout is None else self.timeout + _STREAM_IDLE
            try:
                conn, resp = self._t.open_stream("/events?" + query, headers, idle)
            except TransportError as e:
                failing_since = self._backoff(failing_since, e)
                continue
            try:
                ctype = resp.getheader("Content-Type", "")
                if resp.status != 200 or not ctype.startswith("text/event-stream"):
                    body = resp.read(4096).decode("utf-8", "replace").rstrip("\n")
                    raise HTTPError("GET", "/events", resp.status, resp.reason,
                                    body if ctype.startswith("text/plain") else "")
                failing_since = None
                for kind, data, event_id in read_events(resp):
                    if kind == "gap":
                        gap = json.loads(data)
                        raise PostsLost(int(gap["from"]), int(gap["oldest"]))
                    if kind != "message":
                        continue
                    post = post_from_value(decode_value(data), self._fetch_locator)
                    last = int(event_id) if event_id.isdigit() else post.index
                    yield post
            except (OSError, http.client.HTTPException):
                pass  # the stream broke: resume after the last post given out
            finally:
                conn.close()
            failing_since = failing_since or time.monotonic()


def read_events(stream: Any) -> Iterator[tuple]:
    """The events of a text/event-stream body as (type, data, id) tuples.

    `stream` has readline(). Comment lines are skipped; an event's data
    lines are joined with line feeds; an event without data is not given.
    Ends at the end of the stream.
    """
    kind, data, event_id = "", [], ""
    while True:
        raw = stream.readline()
        if not raw:
            return
        line = raw.decode("utf-8", "replace").rstrip("\n")
        if line.endswith("\r"):
            line = line[:-1]
        if not line:
            if data:
                yield kind or "message", "\n".join(data), event_id
            kind, data = "", []
            continue
        if line.startswith(":"):
            continue
        field, _, value = line.partition(":")
        if value.startswith(" "):
            value = value[1:]
        if field == "data":
            data.append(value)
        elif field == "event":
            kind = value
        elif field == "id" and "\0" not in value:
            event_id = value
