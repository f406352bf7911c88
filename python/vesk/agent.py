"""An agent: a named participant of a blackboard that posts and listens."""

from __future__ import annotations

import logging
import threading
import time
from typing import Callable, FrozenSet, List, Optional, Sequence, Tuple, TypeVar, Union

from . import queue as _q
from ._errors import HTTPError, PostsLost, StaleClaim, Timeout, TransportError
from .blackboard import Backoff, Batch, Blackboard
from .post import Post

__all__ = ["Agent", "ENCRYPTION"]

log = logging.getLogger("vesk")

#: The encryption label that agents put on their posts (carried, never acted on).
ENCRYPTION = "aes-gcm"
# Longest wait of one request while listening, so that stop() is heard.
_LISTEN_WAIT = 0.25
# Statuses that a later try may not meet: a server starting or stopping (or a
# proxy in front of one), a time-out, a token the server may yet be given.
# run() tries again after them as after a dropped connection.
RETRIED_STATUSES = (401, 403, 408, 429)

Callback = TypeVar("Callback", bound=Callable[[Post], object])
Payload = Union[bytes, str]


def new_post(source: str, tags: Optional[List[str]]) -> Post:
    return Post(source=source, tags=tags, encryption=ENCRYPTION)


def retried(error: Exception) -> bool:
    """Whether run() rides out this failure (and tries again after a while)."""
    if isinstance(error, TransportError):
        return True
    return isinstance(error, HTTPError) and (error.status >= 500 or
                                             error.status in RETRIED_STATUSES)


def matching(callbacks: Sequence[Tuple[FrozenSet[str], Callable[[Post], object]]],
             post: Post) -> List[Callable[[Post], object]]:
    carried = set(post.tags or ())
    return [fn for wanted, fn in callbacks if wanted <= carried]


class Agent:
    """A named agent on a blackboard.

    It reads the blackboard from `position`, the index of the next post it
    looks at: 0 at first, the blackboard's length after `hello()`.
    `listen_for` waits for the next post carrying given tags; callbacks
    registered with `on` receive every post that carries their tags once
    `run()` (blocking) or `start()` (a background thread) delivers them.
    Both move `position` past what they took, so a later call goes on where
    the last one ended. When the server names its board and the name
    changes (a server without a data directory started anew), the agent
    logs it and starts again from the new board's oldest post.

    `addr`, `timeout`, `token` and `ca_file` are those of `Blackboard`; an
    existing blackboard may be given instead. A context manager: leaving the
    `with` block stops `run()` and closes the connections.
    """

    def __init__(self, name: str, addr: Optional[str] = None, *,
                 timeout: Optional[float] = 10.0,
                 blackboard: Optional[Blackboard] = None, token: Optional[str] = None,
                 ca_file: Optional[str] = None) -> None:
        self.name = name
        self._own_board = blackboard is None
        self.blackboard = (blackboard if blackboard is not None
                           else Blackboard(addr, timeout, token=token, ca_file=ca_file))
        #: The index of the next post that listen_for and run look at.
        self.position = 0
        #: The id of the board that `position` counts in (None: not known).
        self.board: Optional[str] = None
        self._listen_lock = threading.Lock()
        self._callbacks: List[Tuple[FrozenSet[str], Callable[[Post], object]]] = []
        self._workers: List[Tuple[str, Tuple[str, ...], Callable[[Post], object]]] = []
        self._worker_error: Optional[BaseException] = None
        self._stop = threading.Event()
        self._thread: Optional[threading.Thread] = None
        self._error: Optional[BaseException] = None

    def __repr__(self) -> str:
        return f"Agent({self.name!r}, {self.blackboard!r})"

    def __enter__(self) -> "Agent":
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        thread = self._thread
        if thread is not None and thread is not threading.current_thread():
            thread.join()
            self._thread = None
        if self._own_board:
            self.blackboard.close()

    # -- writing -----------------------------------------------------------

    def hello(self) -> None:
        """Announces the agent (a post tagged hello) and reads from now on:
        `position` becomes the blackboard's length, so the hello post is the
        first one the agent sees."""
        length = self.blackboard.len()
        self.position = length
        self.board = self.blackboard.board_id
        self.blackboard.write(new_post(self.name, ["hello"]))

    def goodbye(self) -> None:
        """Posts a goodbye (a post tagged goodbye)."""
        self.blackboard.write(new_post(self.name, ["goodbye"]))

    def post(self, data: Payload = b"", metadata: Payload = b"", tags: Sequence[str] = (),
             replying_to: Sequence[int] = ()) -> Post:
        """Writes a post with these payloads (str is sent as UTF-8), tags and
        reply references, and gives it (its payloads replaced by locators,
        its `index` the one the server gave when the server tells it).
        Reply references are absent on the wire when there are none."""
        if isinstance(tags, str):
            raise TypeError("tags must be a list of str, not a str")
        post = Post(source=self.name, tags=list(tags), encryption=ENCRYPTION,
                    metadata=metadata, data=data, replying_to=list(replying_to) or None)
        self.blackboard.write(post)
        return post

    # -- listening ---------------------------------------------------------

    def _ask(self, limit: int, wait: float, tags: Sequence[str]) -> Batch:
        """A batch from `position` on, after a look at the board's id."""
        batch = self.blackboard.posts(self.position, limit=limit, wait=wait, tags=tags)
        if batch.board is not None and batch.board != self.board:
            if self.board is not None:
                log.warning("agent %s: the blackboard is a new one (board %s, was %s): "
                            "reading again from its oldest post", self.name, batch.board,
                            self.board)
                self.board = batch.board
                self.position = self.blackboard.posts(0, limit=1).oldest
                return self.blackboard.posts(self.position, limit=limit, wait=0, tags=tags)
            self.board = batch.board
        return batch

    def listen_for(self, *tags: str, timeout: Optional[float] = None) -> Post:
        """The next post from `position` on that carries every one of `tags`.

        Posts passed over on the way are not looked at again by listen_for.
        Raises Timeout when none arrives within `timeout` seconds (None: waits
        for ever), PostsLost when posts it was due to look at are gone from
        the ring (`position` then moves to the oldest one held).
        """
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._listen_lock:
            while True:
                wait = 30.0
                if deadline is not None:
                    wait = min(wait, max(0.0, deadline - time.monotonic()))
                batch = self._ask(1, wait, tags)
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
        """Registers the decorated function for every post that carries all
        of `tags` (no tags: every post)."""
        wanted = frozenset(tags)

        def register(fn: Callback) -> Callback:
            self._callbacks.append((wanted, fn))
            return fn

        return register

    def work(self, group: str, *tags: str) -> Callable[[Callback], Callback]:
        """Registers the decorated function as a worker of work group
        `group`: while `run()` (or `start()`) runs, a thread claims the
        group's posts one at a time as consumer `name`, calls the function
        with each, extends the lease while it runs, acknowledges the post
        when it returns and releases it (nack: another try, by this worker
        or another) when it raises. The group is made with `tags` as its
        filter, reading from the moment it is made, unless it exists."""

        def register(fn: Callback) -> Callback:
            self._workers.append((_q.check_group(group), tags, fn))
            return fn

        return register

    def run(self) -> None:
        """Delivers posts from `position` on to the callbacks, in index order,
        each post to every callback whose tags it carries, in the order they
        were registered; blocks until `stop()` is called.

        `position` moves past each post before its callbacks run, so after
        stop() a new run() goes on with the next post and gives none twice.
        A dropped connection, a server that is restarting (or answers 5xx,
        408, 429, 401 or 403) is tried again after a wait that doubles up to
        5 s (with jitter), logged on the "vesk" logger; posts gone from the
        ring meanwhile are logged and skipped. A callback's own exception ends
        run(), raised from it; so does a reply that no retry can mend (a 400:
        a server that does not take this client's requests).
        """
        self._stop.clear()
        self._run()

    def _run(self) -> None:
        if not self._workers:
            return self._listen()
        self._worker_error = None
        threads = []
        for group, tags, fn in self._workers:
            try:
                self.blackboard.group(group)
            except HTTPError as e:
                if e.status != 404:
                    raise
                self.blackboard.make_group(group, tags)
            threads.append(threading.Thread(target=self._work_body, args=(group, fn), daemon=True,
                                             name=f"vesk-worker-{self.name}-{group}"))
        for t in threads:
            t.start()
        try:
            if self._callbacks:
                self._listen()
            else:
                self._stop.wait()
        finally:
            self._stop.set()
            for t in threads:
                t.join()
        if self._worker_error is not None:
            error, self._worker_error = self._worker_error, None
            raise error

    def _work_body(self, group: str, fn: Callable[[Post], object]) -> None:
        try:
            self._work(group, fn)
        except BaseException as e:  # ends run(), raised from it
            self._worker_error = e
            self._stop.set()

    def _work(self, group: str, fn: Callable[[Post], object]) -> None:
        board = self.blackboard
        backoff = Backoff()
        while not self._stop.is_set():
            try:
                found = board.claim_posts(group, self.name, 1, _LISTEN_WAIT)
            except Exception as e:
                if not retried(e):
                    raise
                wait = backoff.next_wait()
                log.warning("agent %s: %s; trying again in %.2f s", self.name, e, wait)
                self._stop.wait(wait)
                continue
            backoff.reset()
            for claimed in found:
                self._handle(claimed, fn)

    def _handle(self, claimed: _q.Claimed, fn: Callable[[Post], object]) -> None:
        board = self.blackboard
        keeper = _q.Keeper(lambda: board.extend(claimed), board.group_lease(claimed.group))
        try:
            fn(claimed.post)
        except Exception as e:
            keeper.stop()
            log.warning("agent %s: post %d of group %s failed (%r); released", self.name,
                        claimed.index, claimed.group, e)
            try:
                board.nack(claimed)
            except StaleClaim:
                pass
            return
        keeper.stop()
        try:
            board.ack(claimed)
        except StaleClaim as e:
            log.warning("agent %s: %s", self.name, e)

    def _listen(self) -> None:
        backoff = Backoff()
        while not self._stop.is_set():
            try:
                batch = self._ask(MAX_BATCH, _LISTEN_WAIT, ())
            except Exception as e:
                if not retried(e):
                    raise
                wait = backoff.next_wait()
                log.warning("agent %s: %s; trying again in %.2f s", self.name, e, wait)
                self._stop.wait(wait)
                continue
            if backoff.failures:
                log.info("agent %s: the blackboard answers again", self.name)
                backoff.reset()
            if batch.oldest > self.position:
                log.warning("agent %s: %s", self.name, PostsLost(self.position, batch.oldest))
                self.position = batch.oldest
            for post in batch.posts:
                if post.index < self.position:
                    continue
                self.position = post.index + 1
                for fn in matching(list(self._callbacks), post):
                    fn(post)
                if self._stop.is_set():
                    return
            self.position = max(self.position, batch.next)

    def start(self) -> threading.Thread:
        """Runs `run()` in a daemon thread and gives the thread."""
        if self._thread is not None and self._thread.is_alive():
            raise RuntimeError("the agent is already running")
        self._error = None
        self._stop.clear()

        def body() -> None:
            try:
                self._run()
            except BaseException as e:  # handed to stop()
                self._error = e

        self._thread = threading.Thread(target=body, name=f"vesk-agent-{self.name}", daemon=True)
        self._thread.start()
        return self._thread

    def stop(self, timeout: Optional[float] = None) -> None:
        """Ends `run()` (within about a quarter of a second, or once the
        callback in progress returns) and waits for the thread of `start()`;
        re-raises the exception that ended it, if any."""
        self._stop.set()
        thread = self._thread
        if thread is not None and thread is not threading.current_thread():
            thread.join(timeout)
            self._thread = None
        if self._error is not None:
            error, self._error = self._error, None
            raise error


MAX_BATCH = 1000
