"""HTTP/1.1 to a blackboard: one kept-alive connection per thread.

Redirects are never followed (a mistyped path is redirected to the dashboard,
whose page is no answer to anything the client asks), and a status other
than the expected one is an HTTPError carrying the server's text.
"""

from __future__ import annotations

import http.client
import select
import socket
import threading
from typing import Dict, Iterable, NamedTuple, Optional, Tuple
from urllib.parse import urlsplit

from ._errors import HTTPError, TransportError

DEFAULT_ADDR = "localhost:8080"


class Reply(NamedTuple):
    status: int
    reason: str
    content_type: str
    body: bytes


def split_addr(addr: str) -> Tuple[str, str, int, str]:
    """(scheme, host, port, base URL) of a blackboard address.

    Takes host:port, or a URL with an http or https scheme (a trailing slash
    is allowed). The base URL keeps the host as written: it goes into the
    locators that this client makes, like the C++ client's.
    """
    text = addr.strip()
    if "://" not in text:
        text = "http://" + text
    parts = urlsplit(text)
    scheme = parts.scheme.lower()
    if scheme not in ("http", "https"):
        raise ValueError(f"blackboard address {addr!r}: only http and https are spoken")
    if parts.path not in ("", "/") or parts.query or parts.fragment:
        raise ValueError(f"blackboard address {addr!r} must be host:port, without a path")
    try:
        port = parts.port or (443 if scheme == "https" else 80)
    except ValueError:
        raise ValueError(f"blackboard address {addr!r}: bad port") from None
    host = parts.hostname or "localhost"  # ":8080" means this machine, as for the server
    return scheme, host, port, f"{scheme}://{parts.netloc}"


def _message(reply: Reply) -> str:
    """The server's text in an error reply: plain text only, one line end dropped."""
    if not reply.content_type.startswith("text/plain"):
        if reply.content_type.startswith("text/html") and reply.body:
            return "(an HTML page)"
        return ""
    text = reply.body.decode("utf-8", "replace")
    return text[:-1] if text.endswith("\n") else text


class Transport:
    """Requests to one host and port, on a connection kept per thread.

    Thread-safe: each thread has its own connection. `timeout` bounds the
    connect and each wait for data, in seconds (None: no bound).
    """

    def __init__(self, addr: str, timeout: Optional[float]) -> None:
        self.scheme, self.host, self.port, self.base = split_addr(addr)
        self.timeout = timeout
        self._local = threading.local()

    def _new_connection(self, timeout: Optional[float]) -> http.client.HTTPConnection:
        cls = (http.client.HTTPSConnection if self.scheme == "https"
               else http.client.HTTPConnection)
        conn = cls(self.host, self.port, timeout=timeout)
        try:
            conn.connect()
        except OSError as e:
            conn.close()
            raise TransportError(f"cannot reach the blackboard at {self.base}: {e}") from None
        # Small requests and replies: no waiting for acknowledgements.
        conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return conn

    def _kept(self) -> Optional[http.client.HTTPConnection]:
        conn = getattr(self._local, "conn", None)
        if conn is None or conn.sock is None:
            return None
        try:
            readable, _, _ = select.select([conn.sock], [], [], 0)
        except (OSError, ValueError):
            readable = [True]
        if readable:  # an idle connection with something to read has been closed
            conn.close()
            self._local.conn = None
            return None
        return conn

    def close(self) -> None:
        """Closes this thread's connection (others close when their thread ends)."""
        conn = getattr(self._local, "conn", None)
        if conn is not None:
            conn.close()
            self._local.conn = None

    def request(self, method: str, path: str, body: Optional[bytes] = None,
                content_type: Optional[str] = None, *, expect: Iterable[int] = (200,),
                timeout: Optional[float] = -1.0, retry: bool = True) -> Reply:
        """Sends one request and reads the whole reply.

        Raises TransportError when the blackboard cannot be reached or the
        connection breaks, HTTPError when the status is not in `expect`.
        `timeout` -1 means the transport's own. A request on a kept connection
        that the server closed meanwhile is sent again on a new one when
        `retry` holds (callers pass False where a repeat could take effect
        twice).
        """
        t = self.timeout if timeout == -1.0 else timeout
        headers = {"Host": self._host_header()}
        if content_type:
            headers["Content-Type"] = content_type
        for attempt in (0, 1):
            conn = self._kept()
            reused = conn is not None
            if conn is None:
                conn = self._new_connection(t)
                self._local.conn = conn
            try:
                conn.sock.settimeout(t)
                conn.request(method, path, body=body, headers=headers)
                resp = conn.getresponse()
                data = resp.read()
            except (OSError, http.client.HTTPException) as e:
                conn.close()
                self._local.conn = None
                if reused and retry and attempt == 0 and not isinstance(e, socket.timeout):
                    continue
                if isinstance(e, socket.timeout):
                    raise TransportError(f"{method} {path}: no reply from {self.base} "
                                         f"within {t} s") from None
                raise TransportError(f"{method} {path}: {self.base}: {e!r}") from None
            if resp.will_close:
                conn.close()
                self._local.conn = None
            reply = Reply(resp.status, resp.reason, resp.getheader("Content-Type", ""), data)
            if reply.status not in expect:
                raise HTTPError(method, path, reply.status, reply.reason, _message(reply),
                                resp.getheader("Location") if 300 <= reply.status < 400 else None)
            return reply
        raise AssertionError("unreachable")

    def open_stream(self, path: str, headers: Dict[str, str],
                    timeout: Optional[float]) -> Tuple[http.client.HTTPConnection,
                                                       http.client.HTTPResponse]:
        """A GET whose reply is read as it comes, on a connection of its own.

        Returns the connection and the response with its headers read; the
        caller reads the body and closes the connection. Raises like request.
        """
        conn = self._new_connection(timeout)
        try:
            conn.request("GET", path, headers={"Host": self._host_header(), **headers})
            resp = conn.getresponse()
        except (OSError, http.client.HTTPException) as e:
            conn.close()
            raise TransportError(f"GET {path}: {self.base}: {e!r}") from None
        return conn, resp

    def _host_header(self) -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        default = 443 if self.scheme == "https" else 80
        return host if self.port == default else f"{host}:{self.port}"


_transports: Dict[str, Transport] = {}
_transports_lock = threading.Lock()


def fetch_url(locator: bytes) -> bytes:
    """GET of a locator's URL (http or https only); the body on status 200."""
    try:
        url = locator.decode("utf-8")
    except UnicodeDecodeError:
        raise TransportError("a payload locator is not a URL") from None
    parts = urlsplit(url)
    if parts.scheme.lower() not in ("http", "https") or not parts.netloc:
        # Anything else (a file: URL, a payload some client put inline) is no
        # locator to follow.
        raise TransportError(f"not an http locator: {url[:80]!r}")
    base = f"{parts.scheme.lower()}://{parts.netloc}"
    with _transports_lock:
        t = _transports.get(base)
        if t is None:
            t = _transports[base] = Transport(base, 30.0)
    path = parts.path or "/"
    if parts.query:
        path += "?" + parts.query
    return t.request("GET", path).body
