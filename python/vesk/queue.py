"""Work queues: posts claimed by one worker at a time.

A group on the server hands each post that passes its tag filter to one
claimant under a lease; the claimant acknowledges it when done, releases it
(nack) when it failed, or extends the lease while it works. A lease that
runs out hands the post to another claimant. See docs/queues.md.

The helpers here make the requests' paths and read the replies; both
clients (blocking and asyncio) use them.
"""

from __future__ import annotations

import json
import os
import socket
import threading
from typing import Any, Dict, List, Optional, Sequence, Union
from urllib.parse import quote, urlencode

from ._errors import DecodeError, StaleClaim
from .post import Post, decode_value

__all__ = ["Claimed", "StaleClaim", "default_consumer"]

#: The longest wait of one claim request (the server's bound).
MAX_CLAIM_WAIT = 60.0


def default_consumer() -> str:
    """A consumer name for this process: host and process id."""
    return f"{socket.gethostname()}-{os.getpid()}"


def check_group(name: str) -> str:
    if not isinstance(name, str) or not name:
        raise ValueError("a group name is a non-empty str")
    return name


def group_path(name: str, action: str = "") -> str:
    path = "/groups/" + quote(check_group(name), safe="")
    return path + "/" + action if action else path


def group_body(tags: Sequence[str], start: Union[int, str], lease: float,
               max_deliver: int) -> bytes:
    if isinstance(tags, str):
        raise TypeError("tags must be a list of str, not a str")
    if start != "now" and (not isinstance(start, int) or start < 0):
        raise ValueError('start is "now" or a post index')
    return json.dumps({"from": start, "tags": list(tags), "lease": lease,
                       "max-deliver": max_deliver}).encode()


def claim_path(group: str, consumer: str, limit: int, wait: float) -> str:
    query = urlencode({"consumer": consumer, "limit": limit, "wait": "%.3f" % wait})
    return f"{group_path(group, 'claim')}?{query}"


def settle_path(group: str, action: str, index: int, token: str, **extra: float) -> str:
    query: Dict[str, Any] = {"index": index, "token": token}
    query.update({k: "%.3f" % v for k, v in extra.items()})
    return f"{group_path(group, action)}?{urlencode(query)}"


def parse_object(body: bytes, what: str) -> Dict[str, Any]:
    try:
        value = json.loads(body)
    except ValueError:
        raise DecodeError(f"{what}: not JSON: {body[:80]!r}") from None
    if not isinstance(value, dict):
        raise DecodeError(f"{what}: not a JSON object")
    return value


class Claimed:
    """A post this claimant holds: `group`, `index`, `deliveries` (1 the
    first time it is handed out), `token` (what settles it) and `post`."""

    def __init__(self, group: str, index: int, deliveries: int, token: str, post: Post) -> None:
        self.group = group
        self.index = index
        self.deliveries = deliveries
        self.token = token
        self.post = post

    def __repr__(self) -> str:
        return f"Claimed({self.group!r}, index={self.index}, deliveries={self.deliveries})"


def parse_claims(group: str, body: bytes, post_of: Any) -> List[Claimed]:
    """The claimed posts of a claim's reply; `post_of` makes a post of a
    value that decode_value gave."""
    out = []
    try:
        value = dict(decode_value(body))
        for item in value["posts"]:
            members = dict(item)
            out.append(Claimed(group, int(members["index"]), int(members["deliveries"]),
                               str(members["token"]), post_of(members["post"])))
    except (KeyError, TypeError, ValueError) as e:
        raise DecodeError(f"POST {group_path(group, 'claim')}: bad reply: {e}") from None
    return out


def lease_of(group_info: Dict[str, Any]) -> float:
    try:
        return float(group_info["lease"])
    except (KeyError, TypeError, ValueError):
        raise DecodeError("GET /groups: no lease in the group") from None


class Keeper:
    """Extends a claim's lease every third of it, on a daemon thread, until
    stopped; remembers a lease that was lost (StaleClaim) or could not be
    renewed."""

    def __init__(self, extend: Any, lease: float) -> None:
        self._extend = extend
        self._period = max(lease / 3.0, 0.01)
        self._stop = threading.Event()
        self.lost: Optional[BaseException] = None
        self._thread = threading.Thread(target=self._run, name="vesk-lease", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stop.wait(self._period):
            try:
                self._extend()
                self.lost = None
            except StaleClaim as e:
                self.lost = e
                return
            except Exception as e:  # a dropped connection: try again next period
                self.lost = e

    def stop(self) -> None:
        self._stop.set()
        if self._thread is not threading.current_thread():
            self._thread.join()
