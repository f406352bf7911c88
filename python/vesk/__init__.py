"""Client for vesk blackboards.

    import vesk

    bb = vesk.Blackboard("localhost:8080")
    bb.write(vesk.Post(source="me", data=b"hi", tags=["greeting"]))

    agent = vesk.Agent("listener")
    agent.hello()
    post = agent.listen_for("greeting", timeout=10)
    print(post.source, post.get_data())

`Post` is the record with its wire forms; `Blackboard` speaks the server's
HTTP API; `Agent` posts and listens; `vesk.aio` has the same clients for
asyncio programs. Every failure raises a `VeskError`; progress of agents
(reconnects, lost posts, a new board) is logged on the "vesk" logger.
"""

from ._errors import (AccessDenied, DecodeError, HTTPError, PostsLost, StaleClaim, Timeout,
                      TransportError, VeskError)
from .agent import Agent
from .blackboard import Batch, Blackboard
from .post import Post
from .queue import Claimed

__all__ = [
    "AccessDenied",
    "Agent",
    "Batch",
    "Blackboard",
    "Claimed",
    "DecodeError",
    "HTTPError",
    "Post",
    "PostsLost",
    "StaleClaim",
    "Timeout",
    "TransportError",
    "VeskError",
]
__version__ = "1.1.0"
