"""Go-betweens for fault injection: they stand between a client and a real
server on loopback and change one thing about it."""

from __future__ import annotations

import collections
import http.client
import http.server
import re
import socket
import threading
from typing import Counter, Dict, List, Optional, Tuple

Answer = Tuple[int, Dict[str, str], bytes]


class Proxy:
    """The real server behind a go-between that can change its replies:
    `answers` maps a path to the (status, headers, body) given in its place
    (the push routes of an old build, a proxy's 503); `board`, when set, is
    sent as the Vesk-Board header of every reply; with `locations`, a 201 of
    /write carries `Location: /read/N`. Counts requests by path."""

    def __init__(self, target: str, answers: Optional[Dict[str, Answer]] = None,
                 locations: bool = False) -> None:
        host, port = target.rsplit(":", 1)
        self.requests: Counter[str] = collections.Counter()
        self.answers: Dict[str, Answer] = dict(answers or {})
        self.board: Optional[str] = None
        self.locations = locations
        lock = threading.Lock()
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args: object) -> None:
                pass

            def _forward(self) -> None:
                path = self.path.split("?", 1)[0]
                with lock:
                    proxy.requests[f"{self.command} {path}"] += 1
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                if path in proxy.answers:
                    self._send(*proxy.answers[path])
                    return
                conn = http.client.HTTPConnection(host, int(port), timeout=90)
                try:
                    headers = {k: v for k, v in self.headers.items()
                               if k.lower() in ("content-type", "last-event-id")}
                    conn.request(self.command, self.path, body=body, headers=headers)
                    resp = conn.getresponse()
                    data = resp.read()
                    kept = {k: v for k, v in resp.getheaders()
                            if k.lower() in ("content-type", "location", "allow")}
                    if path == "/write" and resp.status == 201:
                        # As an older server, unless told to give Location.
                        kept.pop("Location", None)
                        if proxy.locations:
                            conn.request("GET", "/len")
                            kept["Location"] = f"/read/{int(conn.getresponse().read()) - 1}"
                    if proxy.board is not None and path == "/posts":
                        # The board the proxy stands for, in the body too.
                        data = re.sub(rb'"board":"[^"]*"',
                                      b'"board":"' + proxy.board.encode() + b'"', data)
                    self._send(resp.status, kept, data)
                finally:
                    conn.close()

            def _send(self, status: int, headers: Dict[str, str], body: bytes) -> None:
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                if proxy.board is not None:
                    self.send_header("Vesk-Board", proxy.board)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = do_HEAD = _forward

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.addr = f"127.0.0.1:{self._server.server_address[1]}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def close(self) -> None:
        self._server.shutdown()
        self._server.server_close()


# What a build without the push routes answers them: its catch-all's redirect.
DASHBOARD_REDIRECT: Answer = (302, {"Location": "/server",
                                    "Content-Type": "text/html; charset=utf-8"},
                              b'<a href="/server">Found</a>.\n')


class OldServer(Proxy):
    """The real server as a build without the push routes would answer it."""

    def __init__(self, target: str) -> None:
        super().__init__(target, {"/posts": DASHBOARD_REDIRECT, "/events": DASHBOARD_REDIRECT})


class Cutter:
    """Passes TCP connections through to the server until cut() breaks
    every open one (new connections pass again)."""

    def __init__(self, target: str) -> None:
        host, port = target.rsplit(":", 1)
        self._target = (host, int(port))
        self._lock = threading.Lock()
        self._open: List[socket.socket] = []
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self.addr = f"127.0.0.1:{self._listener.getsockname()[1]}"
        self.accepted = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self) -> None:
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(self._target)
            with self._lock:
                self.accepted += 1
                self._open += [client, upstream]
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(src: socket.socket, dst: socket.socket) -> None:
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def cut(self) -> None:
        with self._lock:
            socks, self._open = self._open, []
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def close(self) -> None:
        self._listener.close()
        self.cut()


class TlsFront:
    """HTTPS (and, with `token`, bearer tokens) in front of the real server,
    as a server configured for them answers: each request's head is checked
    (401 with WWW-Authenticate when its token is missing or wrong), then the
    request goes to the server and its reply comes back as it is, streamed.
    Records the Authorization headers it saw. Runs its own event loop in a
    thread; close() stops it."""

    def __init__(self, target: str, certfile: str, keyfile: str,
                 token: Optional[str] = None) -> None:
        import asyncio
        import ssl

        host, port = target.rsplit(":", 1)
        self._target = (host, int(port))
        self.token = token
        self.seen: List[str] = []
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(certfile, keyfile)
        self._loop = asyncio.new_event_loop()
        ready = threading.Event()

        async def serve() -> None:
            self._server = await asyncio.start_server(self._client, "127.0.0.1", 0, ssl=ctx)
            self.addr = f"127.0.0.1:{self._server.sockets[0].getsockname()[1]}"
            ready.set()

        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        asyncio.run_coroutine_threadsafe(serve(), self._loop)
        if not ready.wait(10):
            raise RuntimeError("the TLS front did not start")

    async def _client(self, reader, writer) -> None:  # type: ignore[no-untyped-def]
        import asyncio

        try:
            up_reader, up_writer = await asyncio.open_connection(*self._target)
        except OSError:
            writer.close()
            return

        async def pump() -> None:
            try:
                while True:
                    data = await up_reader.read(65536)
                    if not data:
                        break
                    writer.write(data)
                    await writer.drain()
            except (OSError, ConnectionError):
                pass
            writer.close()

        pumping = asyncio.ensure_future(pump())
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                fields = {k.strip().lower(): v.strip() for k, _, v in
                          (line.partition(":") for line in lines[1:] if line)}
                length = int(fields.get("content-length", "0"))
                body = await reader.readexactly(length) if length else b""
                auth = fields.get("authorization", "")
                self.seen.append(auth)
                if self.token is not None and auth != f"Bearer {self.token}":
                    text = b"unauthorized\n"
                    writer.write(b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\n"
                                 b"Content-Type: text/plain; charset=utf-8\r\n"
                                 b"Connection: close\r\nContent-Length: %d\r\n\r\n%s"
                                 % (len(text), text))
                    await writer.drain()
                    break
                up_writer.write(head + body)
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, OSError,
                ConnectionError):
            pass
        finally:
            up_writer.close()
            pumping.cancel()
            writer.close()

    def close(self) -> None:
        import asyncio

        async def stop() -> None:
            self._server.close()

        asyncio.run_coroutine_threadsafe(stop(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
