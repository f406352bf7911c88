"""The exceptions of the package: every failure is a VeskError."""

from __future__ import annotations

from typing import Optional


class VeskError(Exception):
    """Base class of every error that the package raises."""


class DecodeError(VeskError, ValueError):
    """Input that is not a post (or not the reply a route gives)."""


class TransportError(VeskError, ConnectionError):
    """The blackboard could not be reached, or the connection broke."""


class HTTPError(VeskError):
    """The blackboard answered with a status other than the one expected.

    `status` is the HTTP status, `text` the server's message (its plain-text
    body, without the final line break) or "" when it gave none.
    """

    def __init__(self, method: str, path: str, status: int, reason: str, text: str = "",
                 location: Optional[str] = None) -> None:
        self.method = method
        self.path = path
        self.status = status
        self.reason = reason
        self.text = text
        self.location = location
        message = f"{method} {path}: {status} {reason}".rstrip()
        if location:
            message += f" (redirected to {location}, not followed)"
        if text:
            message += f": {text}"
        super().__init__(message)


class AccessDenied(HTTPError, PermissionError):
    """The blackboard refused the request: 401 (no token, or one it does not
    know) or 403 (a read token on a route that writes)."""

    def __init__(self, method: str, path: str, status: int, reason: str, text: str = "",
                 sent_token: bool = False) -> None:
        if status == 401 and not sent_token:
            hint = ("the blackboard wants an access token: set VESK_BLACKBOARD_TOKEN "
                    "(blackboard.token) or pass token=")
        elif status == 401:
            hint = ("the blackboard does not accept the access token given (token= or "
                    "VESK_BLACKBOARD_TOKEN / blackboard.token)")
        else:
            hint = ("the access token given (token= or VESK_BLACKBOARD_TOKEN / "
                    "blackboard.token) may only read; this needs a write token")
        super().__init__(method, path, status, reason, f"{text}; {hint}" if text else hint)


class PostsLost(VeskError):
    """Posts that a reader was due to see are no longer held by the ring.

    `start` is the first index asked for, `oldest` the lowest index the
    blackboard still holds; the posts in between are gone.
    """

    def __init__(self, start: int, oldest: int) -> None:
        self.start = start
        self.oldest = oldest
        super().__init__(
            f"message not available in ring: posts {start} to {oldest - 1} are gone "
            f"(the oldest held is {oldest})")


class Timeout(VeskError, TimeoutError):
    """Nothing arrived within the time given."""


class StaleClaim(HTTPError):
    """A claim token that no longer holds its post (409): the post was
    acknowledged, released or handed to another claimant since, so this
    claimant must not settle it."""
