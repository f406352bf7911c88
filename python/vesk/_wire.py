"""HTTP/1.1 as bytes: requests built and replies parsed without any I/O.

The blocking client (_http) and the asyncio client (aio) share this module;
each only moves bytes between its socket and a ReplyParser, so both speak
exactly the same HTTP: keep-alive, Content-Length and chunked bodies, bodies
that end with the connection, and the server-sent-events stream.
"""

from __future__ import annotations

from typing import Dict, List, NamedTuple, Optional, Sequence, Tuple

# A reply head longer than this is no reply of a blackboard.
_MAX_HEAD = 64 * 1024


class ProtocolError(Exception):
    """Bytes that are not an HTTP/1.1 reply, or a reply cut short."""


class ClosedBeforeReply(ProtocolError):
    """The connection ended before a single byte of the reply came."""


class Head(NamedTuple):
    """A reply's status line and headers (names in lower case; repeated
    headers joined with ", ")."""

    status: int
    reason: str
    headers: Dict[str, str]

    def get(self, name: str, default: str = "") -> str:
        return self.headers.get(name.lower(), default)


def _check_text(value: str, what: str) -> None:
    if "\r" in value or "\n" in value or "\0" in value:
        raise ValueError(f"{what} must not hold line breaks or NUL: {value[:40]!r}")


def build_request(method: str, path: str, host: str, headers: Sequence[Tuple[str, str]],
                  body: Optional[bytes]) -> bytes:
    """The whole request as one buffer (head and body), to be sent at once."""
    _check_text(path, "a request path")
    lines = [f"{method} {path} HTTP/1.1", f"Host: {host}"]
    for name, value in headers:
        _check_text(value, f"header {name}")
        lines.append(f"{name}: {value}")
    if body is not None or method in ("POST", "PUT"):
        lines.append(f"Content-Length: {len(body or b'')}")
    head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
    return head + body if body else head


class ReplyParser:
    """Parses one reply from the bytes fed to it.

    `feed(b"")` tells the end of the connection. `read_head()` gives the head
    once it is complete (skipping 1xx interim replies), else None: feed more.
    Then `body_piece()` gives the body in pieces: bytes, b"" at its end, or
    None when it needs more. `keep_alive` says whether the connection may
    carry another request once the body has ended.
    """

    def __init__(self, no_body: bool = False) -> None:
        self._buf = bytearray()
        self._eof = False
        self._no_body = no_body
        self._got_any = False
        self._mode = ""  # "length", "chunked" or "close"
        self._left = 0
        self._chunk_state = "size"  # size, data, crlf, trailers
        self.head: Optional[Head] = None
        self.keep_alive = True
        self.done = False

    def feed(self, data: bytes) -> None:
        if data:
            self._got_any = True
            self._buf += data
        else:
            self._eof = True

    def read_head(self) -> Optional[Head]:
        while self.head is None:
            end = self._buf.find(b"\r\n\r\n")
            if end < 0:
                if len(self._buf) > _MAX_HEAD:
                    raise ProtocolError("reply head too long")
                if self._eof:
                    if not self._got_any:
                        raise ClosedBeforeReply("the connection closed before a reply")
                    raise ProtocolError("the connection closed in the middle of a reply head")
                return None
            text = bytes(self._buf[:end]).decode("latin-1")
            del self._buf[:end + 4]
            head = self._parse_head(text)
            if 100 <= head.status < 200:
                continue  # an interim reply: the real one follows
            self.head = head
            self._frame(head)
        return self.head

    @staticmethod
    def _parse_head(text: str) -> Head:
        lines = text.split("\r\n")
        parts = lines[0].split(" ", 2)
        if len(parts) < 2 or not parts[0].startswith("HTTP/1.") or not parts[1].isdigit():
            raise ProtocolError(f"not an HTTP/1.1 reply: {lines[0][:80]!r}")
        headers: Dict[str, str] = {}
        for line in lines[1:]:
            name, sep, value = line.partition(":")
            if not sep:
                raise ProtocolError(f"bad header line: {line[:80]!r}")
            key = name.strip().lower()
            value = value.strip()
            headers[key] = f"{headers[key]}, {value}" if key in headers else value
        head = Head(int(parts[1]), parts[2] if len(parts) > 2 else "", headers)
        if parts[0] == "HTTP/1.0":
            headers.setdefault("connection", "close")
        return head

    def _frame(self, head: Head) -> None:
        tokens = [t.strip().lower() for t in head.get("connection").split(",")]
        if "close" in tokens:
            self.keep_alive = False
        if self._no_body or head.status in (204, 304):
            self._mode, self._left = "length", 0
        elif "chunked" in head.get("transfer-encoding").lower():
            self._mode = "chunked"
        elif head.get("content-length"):
            text = head.get("content-length").split(",")[0].strip()
            if not text.isdigit():
                raise ProtocolError(f"bad Content-Length: {text[:40]!r}")
            self._mode, self._left = "length", int(text)
        else:
            self._mode = "close"
            self.keep_alive = False

    @property
    def ends_at_close(self) -> bool:
        """Whether the body runs to the end of the connection: then a reset
        connection (the server closed before taking all of the request)
        ends it as well as a clean close."""
        return self.head is not None and self._mode == "close"

    def body_piece(self) -> Optional[bytes]:
        if self.done:
            return b""
        if self._mode == "length":
            return self._take_length()
        if self._mode == "chunked":
            return self._take_chunked()
        if self._buf:
            piece = bytes(self._buf)
            self._buf.clear()
            return piece
        if self._eof:
            self.done = True
            return b""
        return None

    def _take_length(self) -> Optional[bytes]:
        if self._left == 0:
            self.done = True
            return b""
        if not self._buf:
            if self._eof:
                raise ProtocolError("the connection closed in the middle of a reply")
            return None
        n = min(self._left, len(self._buf))
        piece = bytes(self._buf[:n])
        del self._buf[:n]
        self._left -= n
        return piece

    def _line(self) -> Optional[str]:
        end = self._buf.find(b"\r\n")
        if end < 0:
            if self._eof:
                raise ProtocolError("the connection closed in the middle of a chunked reply")
            if len(self._buf) > _MAX_HEAD:
                raise ProtocolError("chunk line too long")
            return None
        line = bytes(self._buf[:end]).decode("latin-1")
        del self._buf[:end + 2]
        return line

    def _take_chunked(self) -> Optional[bytes]:
        while True:
            if self._chunk_state == "size":
                line = self._line()
                if line is None:
                    return None
                size = line.split(";", 1)[0].strip()
                try:
                    self._left = int(size, 16)
                except ValueError:
                    raise ProtocolError(f"bad chunk size: {size[:40]!r}") from None
                self._chunk_state = "data" if self._left else "trailers"
            elif self._chunk_state == "data":
                piece = self._take_length()
                if piece is None:
                    return None
                if self._left == 0:
                    self._chunk_state = "crlf"
                if piece:
                    return piece
            elif self._chunk_state == "crlf":
                line = self._line()
                if line is None:
                    return None
                if line:
                    raise ProtocolError("chunk not followed by a line end")
                self._chunk_state = "size"
            else:  # trailers, up to an empty line
                line = self._line()
                if line is None:
                    return None
                if not line:
                    self.done = True
                    return b""


Event = Tuple[str, str, str]


class EventParser:
    """Splits a text/event-stream body into (type, data, id) events.

    Comment lines are skipped; an event's data lines are joined with line
    feeds; an event without data is not given. The id is the last one seen,
    as a browser keeps it.
    """

    def __init__(self) -> None:
        self._buf = bytearray()
        self._kind = ""
        self._data: List[str] = []
        self.last_id = ""

    def feed(self, data: bytes) -> List[Event]:
        self._buf += data
        out: List[Event] = []
        while True:
            end = self._buf.find(b"\n")
            if end < 0:
                return out
            raw = bytes(self._buf[:end])
            del self._buf[:end + 1]
            event = self._line(raw.decode("utf-8", "replace").rstrip("\r"))
            if event is not None:
                out.append(event)

    def _line(self, line: str) -> Optional[Event]:
        if not line:
            event = None
            if self._data:
                event = (self._kind or "message", "\n".join(self._data), self.last_id)
            self._kind, self._data = "", []
            return event
        if line.startswith(":"):
            return None
        field, _, value = line.partition(":")
        if value.startswith(" "):
            value = value[1:]
        if field == "data":
            self._data.append(value)
        elif field == "event":
            self._kind = value
        elif field == "id" and "\0" not in value:
            self.last_id = value
        return None
