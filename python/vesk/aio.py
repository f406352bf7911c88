"""The clients for asyncio programs.

`vesk.aio.Blackboard` and `vesk.aio.Agent` offer the methods of their
blocking namesakes as coroutines. Each call runs in the event loop's default
thread pool, so a waiting read never blocks the loop; each pool thread keeps
its own connection to the server.
"""

from __future__ import annotations

import asyncio
import functools
import inspect
from typing import (Any, AsyncIterator, Callable, FrozenSet, List, Optional, Sequence, Tuple,
                    TypeVar)

from . import agent as _agent
from . import blackboard as _blackboard
from ._errors import PostsLost
from .blackboard import Batch
from .post import Post

__all__ = ["Blackboard", "Agent"]

T = TypeVar("T")
Callback = TypeVar("Callback", bound=Callable[[Post], Any])


async def _off_loop(fn: Callable[..., T], *args: Any, **kwargs: Any) -> T:
    loop = asyncio.get_running_loop()
    return await loop.run_in_executor(None, functools.partial(fn, *args, **kwargs))


class Blackboard:
    """A blackboard server for asyncio programs; see vesk.Blackboard.

    Payloads of the posts it gives are fetched with the blocking
    `get_data()` / `get_metadata()`, or without blocking with
    `await bb.get_data(post)` / `await bb.get_metadata(post)`.
    """

    def __init__(self, addr: Optional[str] = None, timeout: Optional[float] = 10.0) -> None:
        #: The blocking client that does the work.
        self.sync = _blackboard.Blackboard(addr, timeout)
        self.addr = self.sync.addr

    def __repr__(self) -> str:
        return f"aio.{self.sync!r}"

    async def len(self) -> int:
        return await _off_loop(self.sync.len)

    async def read(self, index: int) -> Post:
        return await _off_loop(self.sync.read, index)

    async def write(self, post: Post) -> None:
        await _off_loop(self.sync.write, post)

    async def put_object(self, data: bytes) -> str:
        return await _off_loop(self.sync.put_object, data)

    async def get_object(self, locator: str) -> bytes:
        return await _off_loop(self.sync.get_object, locator)

    async def get_data(self, post: Post) -> Optional[bytes]:
        return await _off_loop(post.get_data)

    async def get_metadata(self, post: Post) -> Optional[bytes]:
        return await _off_loop(post.get_metadata)

    async def state(self) -> List[Optional[Post]]:
        return await _off_loop(self.sync.state)

    async def metrics(self, name: str) -> Any:
        return await _off_loop(self.sync.metrics, name)

    async def offers_push(self) -> bool:
        return await _off_loop(self.sync.offers_push)

    async def posts(self, start: int, limit: int = 100, wait: float = 0.0,
                    tags: Sequence[str] = ()) -> Batch:
        return await _off_loop(self.sync.posts, start, limit, wait, tags)

    async def subscribe(self, start: Optional[int] = None,
                        tags: Sequence[str] = ()) -> AsyncIterator[Post]:
        """Every post from `start` on (default: from now) carrying `tags`, as
        an async iterator; see vesk.Blackboard.subscribe."""
        it = await _off_loop(self.sync.subscribe, start, tags)
        done = object()
        try:
            while True:
                post = await _off_loop(next, it, done)
                if post is done:
                    return
                yield post  # type: ignore[misc]
        finally:
            # Ends the stream (and its connection) once the thread is done with it.
            asyncio.get_running_loop().run_in_executor(None, _close, it)


def _close(it: Any) -> None:
    try:
        it.close()
    except ValueError:  # still inside a wait in another thread; it ends with it
        pass


class Agent:
    """An agent for asyncio programs; see vesk.Agent.

    Callbacks registered with `on` may be plain functions or coroutine
    functions; `run()` awaits the latter.
    """

    def __init__(self, name: str, addr: Optional[str] = None, *,
                 timeout: Optional[float] = 10.0,
                 blackboard: Optional[Blackboard] = None) -> None:
        self.blackboard = blackboard if blackboard is not None else Blackboard(addr, timeout)
        #: The blocking agent that does the work.
        self.sync = _agent.Agent(name, blackboard=self.blackboard.sync)
        self._callbacks: List[Tuple[FrozenSet[str], Callable[[Post], Any]]] = []
        self._task: Optional["asyncio.Task[None]"] = None

    @property
    def name(self) -> str:
        return self.sync.name

    @property
    def position(self) -> int:
        return self.sync.position

    @position.setter
    def position(self, value: int) -> None:
        self.sync.position = value

    async def hello(self) -> None:
        await _off_loop(self.sync.hello)

    async def goodbye(self) -> None:
        await _off_loop(self.sync.goodbye)

    async def post(self, data: bytes = b"", metadata: bytes = b"", tags: Sequence[str] = (),
                   replying_to: Sequence[int] = ()) -> Post:
        return await _off_loop(self.sync.post, data, metadata, tags, replying_to)

    async def listen_for(self, *tags: str, timeout: Optional[float] = None) -> Post:
        return await _off_loop(self.sync.listen_for, *tags, timeout=timeout)

    def on(self, *tags: str) -> Callable[[Callback], Callback]:
        wanted = frozenset(tags)

        def register(fn: Callback) -> Callback:
            self._callbacks.append((wanted, fn))
            return fn

        return register

    async def run(self) -> None:
        """Delivers posts from `position` on to the callbacks until cancelled
        (or until a callback raises, or posts are lost)."""
        pos = self.position
        while True:
            batch = await self.blackboard.posts(pos, limit=1000, wait=_agent._LISTEN_WAIT)
            if batch.oldest > pos:
                raise PostsLost(pos, batch.oldest)
            for post in batch.posts:
                carried = set(post.tags or ())
                for wanted, fn in list(self._callbacks):
                    if wanted <= carried:
                        result = fn(post)
                        if inspect.isawaitable(result):
                            await result
            pos = max(pos, batch.next)

    def start(self) -> "asyncio.Task[None]":
        """Runs `run()` as a task of the running loop and gives the task."""
        self._task = asyncio.get_running_loop().create_task(self.run())
        return self._task

    async def stop(self) -> None:
        """Cancels the task of `start()`; re-raises the exception that ended it, if any."""
        task, self._task = self._task, None
        if task is None:
            return
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass
