"""An agent: a named participant of a blackboard that posts and listens."""

from __future__ import annotations

import threading
import time
from typing import Callable, FrozenSet, List, Optional, Sequence, Tuple, TypeVar, Union

from ._errors import PostsLost, Timeout
from .blackboard import Blackboard
from .post import Post

__all__ = ["Agent", "ENCRYPTION"]

#: The encryption label that agents put on their posts (carried, never acted on).
ENCRYPTION = "aes-gcm"
# Longest wait of one request while listening, so that stop() is heard.
_LISTEN_WAIT = 0.25

Callback = TypeVar("Callback", bound=Callable[[Post], object])
Payload = Union[bytes, str]


def new_post(source: str, tags: Optional[List[str]]) -> Post:
    return Post(source=source, tags=tags, encryption=ENCRYPTION)


class Agent:
    """A named agent on a blackboard.

    It reads the blackboard from `position`, the index of the next post it
    looks at: 0 at first, the blackboard's length after `hello()`.
    `listen_for` waits for the next post carrying given tags; callbacks
    registered with `on` receive every post that carries their tags once
    `run()` (blocking) or `start()` (a background thread) delivers them.

    `addr` and `timeout` are those of `Blackboard`; an existing blackboard
    may be given instead.
    """

    def __init__(self, name: str, addr: Optional[str] = None, *,
                 timeout: Optional[float] = 10.0,
                 blackboard: Optional[Blackboard] = None) -> None:
        self.name = name
        self.blackboard = blackboard if blackboard is not None else Blackboard(addr, timeout)
        #: The index of the next post that listen_for looks at.
        self.position = 0
        self._listen_lock = threading.Lock()
        self._callbacks: List[Tuple[FrozenSet[str], Callable[[Post], object]]] = []
        self._stop = threading.Event()
        self._thread: Optional[threading.Thread] = None
        self._error: Optional[BaseException] = None

    def __repr__(self) -> str:
        return f"Agent({self.name!r}, {self.blackboard!r})"

    # -- writing -----------------------------------------------------------

    def hello(self) -> None:
        """Announces the agent (a post tagged hello) and reads from now on:
        `position` becomes the blackboard's length, so the hello post is the
        first one the agent sees."""
        length = self.blackboard.len()
        self.position = length
        self.blackboard.write(new_post(self.name, ["hello"]))

    def goodbye(self) -> None:
        """Posts a goodbye (a post tagged goodbye)."""
        self.blackboard.write(new_post(self.name, ["goodbye"]))

    def post(self, data: Payload = b"", metadata: Payload = b"", tags: Sequence[str] = (),
             replying_to: Sequence[int] = ()) -> Post:
        """Writes a post with these payloads (str is sent as UTF-8), tags and
        reply references, and gives it (its payloads replaced by locators).
        Reply references are absent on the wire when there are none."""
        if isinstance(tags, str):
            raise TypeError("tags must be a list of str, not a str")
        post = Post(source=self.name, tags=list(tags), encryption=ENCRYPTION,
                    metadata=metadata, data=data, replying_to=list(replying_to) or None)
        self.blackboard.write(post)
        return post

    # -- listening ---------------------------------------------------------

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
                batch = self.blackboard.posts(self.position, limit=1, wait=wait, tags=tags)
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

    def run(self) -> None:
        """Delivers posts from `position` on to the callbacks, in index order,
        each post to every callback whose tags it carries, in the order they
        were registered; blocks until `stop()` is called. A callback's
        exception, or PostsLost, ends it."""
        self._stop.clear()
        pos = self.position
        while not self._stop.is_set():
            batch = self.blackboard.posts(pos, limit=1000, wait=_LISTEN_WAIT)
            if batch.oldest > pos:
                raise PostsLost(pos, batch.oldest)
            for post in batch.posts:
                carried = set(post.tags or ())
                for wanted, fn in list(self._callbacks):
                    if wanted <= carried:
                        fn(post)
            pos = max(pos, batch.next)

    def start(self) -> threading.Thread:
        """Runs `run()` in a daemon thread and gives the thread."""
        if self._thread is not None and self._thread.is_alive():
            raise RuntimeError("the agent is already running")
        self._error = None
        self._stop.clear()

        def body() -> None:
            try:
                self.run()
            except BaseException as e:  # handed to stop()
                self._error = e

        self._thread = threading.Thread(target=body, name=f"vesk-agent-{self.name}", daemon=True)
        self._thread.start()
        return self._thread

    def stop(self, timeout: Optional[float] = None) -> None:
        """Ends `run()` (within about a quarter of a second) and waits for the
        thread of `start()`; re-raises the exception that ended it, if any."""
        self._stop.set()
        thread = self._thread
        if thread is not None and thread is not threading.current_thread():
            thread.join(timeout)
            self._thread = None
        if self._error is not None:
            error, self._error = self._error, None
            raise error
