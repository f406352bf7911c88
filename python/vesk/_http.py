"""HTTP/1.1 to a blackboard over sockets, with a pool of kept-alive connections.

Redirects are never followed (a mistyped path is redirected to the dashboard,
whose page is no answer to anything the client asks), and a status other
than the expected one is an HTTPError carrying the server's text. Requests
are built and replies parsed by _wire, which the asyncio client shares.
"""

from __future__ import annotations

import os
import select
import socket
import ssl
import threading
import time
from typing import Dict, Iterable, List, NamedTuple, Optional, Sequence, Tuple
from urllib.parse import urlsplit

from ._errors import AccessDenied, HTTPError, TransportError
from ._wire import ClosedBeforeReply, Head, ProtocolError, ReplyParser, build_request

DEFAULT_ADDR = "localhost:8080"
# Settings read from the environment: the dotted name first, then the form a
# shell can export.
ADDR_ENV = ("BLACKBOARD.ADDR", "VESK_BLACKBOARD_ADDR")
TOKEN_ENV = ("BLACKBOARD.TOKEN", "VESK_BLACKBOARD_TOKEN")
CA_FILE_ENV = ("CLIENT.CA-FILE", "VESK_CLIENT_CA_FILE")
# Idle connections kept per blackboard by the blocking client.
_MAX_IDLE = 8
_RECV = 65536


def setting(names: Sequence[str]) -> Optional[str]:
    for name in names:
        value = os.environ.get(name)
        if value:
            return value
    return None


class Reply(NamedTuple):
    status: int
    reason: str
    content_type: str
    body: bytes
    head: Optional[Head] = None

    def header(self, name: str) -> str:
        return self.head.get(name) if self.head is not None else ""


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


def message(reply: Reply) -> str:
    """The server's text in an error reply: plain text only, one line end dropped."""
    if not reply.content_type.startswith("text/plain"):
        if reply.content_type.startswith("text/html") and reply.body:
            return "(an HTML page)"
        return ""
    text = reply.body.decode("utf-8", "replace")
    return text[:-1] if text.endswith("\n") else text


class Endpoint:
    """What both clients need to know of one blackboard: where it is, how to
    speak to it (TLS, token), and how to judge its replies."""

    def __init__(self, addr: str, timeout: Optional[float], token: Optional[str] = None,
                 ca_file: Optional[str] = None) -> None:
        self.scheme, self.host, self.port, self.base = split_addr(addr)
        self.timeout = timeout
        if token is None:
            token = setting(TOKEN_ENV)
        self.token = token or None
        self.ssl: Optional[ssl.SSLContext] = None
        if self.scheme == "https":
            cafile = ca_file or setting(CA_FILE_ENV)
            try:
                self.ssl = ssl.create_default_context(cafile=cafile)
            except (OSError, ssl.SSLError) as e:
                raise ValueError(f"the CA file {cafile!r} cannot be used: {e}") from None
        host = f"[{self.host}]" if ":" in self.host else self.host
        default = 443 if self.scheme == "https" else 80
        self.host_header = host if self.port == default else f"{host}:{self.port}"
        #: The board id of the last reply that named one (header Vesk-Board).
        self.board: Optional[str] = None

    def request_bytes(self, method: str, path: str, body: Optional[bytes],
                      content_type: Optional[str],
                      extra: Sequence[Tuple[str, str]] = ()) -> bytes:
        headers: List[Tuple[str, str]] = []
        if content_type:
            headers.append(("Content-Type", content_type))
        if self.token:
            headers.append(("Authorization", f"Bearer {self.token}"))
        headers += extra
        return build_request(method, path, self.host_header, headers, body)

    def reply(self, method: str, path: str, head: Head, body: bytes,
              expect: Iterable[int]) -> Reply:
        """The reply as the caller gets it; raises HTTPError when the status
        is not expected (AccessDenied for 401 and 403)."""
        board = head.get("vesk-board")
        if board:
            self.board = board
        reply = Reply(head.status, head.reason, head.get("content-type"), body, head)
        if reply.status not in expect:
            raise self.error(method, path, reply)
        return reply

    def error(self, method: str, path: str, reply: Reply) -> HTTPError:
        if reply.status in (401, 403):
            return AccessDenied(method, path, reply.status, reply.reason, message(reply),
                                sent_token=self.token is not None)
        location = reply.header("Location") if 300 <= reply.status < 400 else None
        return HTTPError(method, path, reply.status, reply.reason, message(reply),
                         location or None)

    def unreachable(self, e: BaseException) -> TransportError:
        if isinstance(e, ssl.SSLCertVerificationError):
            return TransportError(
                f"the certificate of {self.base} is not trusted ({e.verify_message}): give the "
                "certificate of its authority with ca_file= or VESK_CLIENT_CA_FILE")
        return TransportError(f"cannot reach the blackboard at {self.base}: {e}")


class _Conn:
    __slots__ = ("sock", "idle_since")

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.idle_since = 0.0

    def close(self) -> None:
        try:
            self.sock.close()
        except OSError:
            pass


class Stream:
    """A reply read as it comes, on a connection of its own; close() ends it."""

    def __init__(self, conn: _Conn, parser: ReplyParser, head: Head) -> None:
        self._conn = conn
        self._parser = parser
        self.head = head

    def read(self) -> bytes:
        """The next piece of the body; b"" at its end. Raises OSError,
        ProtocolError or socket.timeout."""
        while True:
            piece = self._parser.body_piece()
            if piece is not None:
                return piece
            self._parser.feed(self._conn.sock.recv(_RECV))

    def close(self) -> None:
        self._conn.close()


class Transport(Endpoint):
    """Requests to one blackboard over a pool of kept-alive connections.

    Thread-safe: a request borrows an idle connection (or opens one) and
    gives it back when its reply has been read. `timeout` bounds the connect
    and each wait for data, in seconds (None: no bound).
    """

    def __init__(self, addr: str, timeout: Optional[float], token: Optional[str] = None,
                 ca_file: Optional[str] = None) -> None:
        super().__init__(addr, timeout, token, ca_file)
        self._lock = threading.Lock()
        self._idle: List[_Conn] = []

    def _connect(self, timeout: Optional[float]) -> _Conn:
        try:
            sock = socket.create_connection((self.host, self.port), timeout)
        except OSError as e:
            raise self.unreachable(e) from None
        # Small requests and replies: no waiting for acknowledgements.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.ssl is not None:
            try:
                sock = self.ssl.wrap_socket(sock, server_hostname=self.host)
            except (OSError, ssl.SSLError) as e:
                sock.close()
                raise self.unreachable(e) from None
        return _Conn(sock)

    def _kept(self) -> Optional[_Conn]:
        while True:
            with self._lock:
                if not self._idle:
                    return None
                conn = self._idle.pop()
            try:
                readable, _, _ = select.select([conn.sock], [], [], 0)
            except (OSError, ValueError):
                readable = [conn.sock]
            if not readable:
                return conn
            conn.close()  # an idle connection with something to read has been closed

    def _give_back(self, conn: _Conn) -> None:
        conn.idle_since = time.monotonic()
        with self._lock:
            if len(self._idle) < _MAX_IDLE:
                self._idle.append(conn)
                return
        conn.close()

    def close(self) -> None:
        """Closes the idle connections (those in use close when their request ends)."""
        with self._lock:
            idle, self._idle = self._idle, []
        for conn in idle:
            conn.close()

    def request(self, method: str, path: str, body: Optional[bytes] = None,
                content_type: Optional[str] = None, *, expect: Iterable[int] = (200,),
                timeout: Optional[float] = -1.0, retry: bool = True) -> Reply:
        """Sends one request and reads the whole reply.

        Raises TransportError when the blackboard cannot be reached or the
        connection breaks, HTTPError when the status is not in `expect`. A
        reply the server sent before closing is read even when the request
        could not be sent in full (413, 431). `timeout` -1 means the
        transport's own. A request on a kept connection that the server
        closed meanwhile is sent again on a new one when `retry` holds
        (callers pass False where a repeat could take effect twice).
        """
        t = self.timeout if timeout == -1.0 else timeout
        data = self.request_bytes(method, path, body, content_type)
        for attempt in (0, 1):
            conn = self._kept()
            reused = conn is not None
            if conn is None:
                conn = self._connect(t)
            try:
                head, reply_body, keep = self._exchange(conn, method, data, t)
            except ClosedBeforeReply as e:
                conn.close()
                if reused and retry and attempt == 0:
                    continue
                raise TransportError(f"{method} {path}: {self.base}: {e}") from None
            except socket.timeout:
                conn.close()
                raise TransportError(f"{method} {path}: no reply from {self.base} "
                                     f"within {t} s") from None
            except (OSError, ProtocolError) as e:
                conn.close()
                if reused and retry and attempt == 0 and isinstance(e, ConnectionError):
                    continue
                raise TransportError(f"{method} {path}: {self.base}: {e!r}") from None
            if keep:
                self._give_back(conn)
            else:
                conn.close()
            return self.reply(method, path, head, reply_body, expect)
        raise AssertionError("unreachable")

    @staticmethod
    def _exchange(conn: _Conn, method: str, data: bytes,
                  t: Optional[float]) -> Tuple[Head, bytes, bool]:
        sock = conn.sock
        sock.settimeout(t)
        parser = ReplyParser(no_body=method == "HEAD")
        try:
            sock.sendall(data)
        except socket.timeout:
            raise
        except OSError as e:
            # The server may have answered and closed before taking the whole
            # request (a body over its limit): its reply is the better error.
            sent: Optional[OSError] = e
        else:
            sent = None
        try:
            while True:
                head = parser.read_head()
                if head is not None:
                    break
                parser.feed(sock.recv(_RECV))
        except (OSError, ProtocolError):
            if sent is not None:
                raise sent from None
            raise
        parts = []
        while True:
            piece = parser.body_piece()
            if piece is None:
                try:
                    parser.feed(sock.recv(_RECV))
                except ConnectionError:
                    if not parser.ends_at_close:
                        raise
                    parser.feed(b"")
            elif piece:
                parts.append(piece)
            else:
                break
        return head, b"".join(parts), parser.keep_alive and sent is None

    def open_stream(self, path: str, headers: Dict[str, str],
                    timeout: Optional[float]) -> Stream:
        """A GET whose reply is read as it comes, on a connection of its own.

        Gives the stream with its head read; the caller reads the body and
        closes it. Raises like request (an unexpected status is the caller's
        to judge).
        """
        conn = self._connect(timeout)
        data = self.request_bytes("GET", path, None, None, list(headers.items()))
        parser = ReplyParser()
        try:
            conn.sock.sendall(data)
            while True:
                head = parser.read_head()
                if head is not None:
                    break
                parser.feed(conn.sock.recv(_RECV))
        except (OSError, ProtocolError) as e:
            conn.close()
            raise TransportError(f"GET {path}: {self.base}: {e!r}") from None
        board = head.get("vesk-board")
        if board:
            self.board = board
        return Stream(conn, parser, head)


_transports: Dict[str, Transport] = {}
_transports_lock = threading.Lock()


def locator_url(locator: bytes) -> Optional[str]:
    """The URL of a payload locator, or None when the bytes are no http(s) URL."""
    try:
        url = locator.decode("ascii")
    except UnicodeDecodeError:
        return None
    if any(c.isspace() for c in url):
        return None
    parts = urlsplit(url)
    if parts.scheme.lower() not in ("http", "https") or not parts.netloc:
        return None
    return url


def fetch_url(locator: bytes) -> bytes:
    """GET of a locator's URL (http or https only); the body on status 200.

    Sends no token: the locator may name any host."""
    url = locator_url(locator)
    if url is None:
        raise TransportError(f"not an http locator: {locator[:80]!r}")
    parts = urlsplit(url)
    base = f"{parts.scheme.lower()}://{parts.netloc}"
    with _transports_lock:
        t = _transports.get(base)
        if t is None:
            t = _transports[base] = Transport(base, 30.0, token="")
    path = parts.path or "/"
    if parts.query:
        path += "?" + parts.query
    return t.request("GET", path).body
