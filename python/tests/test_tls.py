"""https:// addresses and access tokens, blocking and asyncio, against the
real server behind a TLS front that asks for a bearer token."""

from __future__ import annotations

import asyncio
import subprocess
import threading

import pytest

import vesk
import vesk.aio
from vesk import Post

from proxies import TlsFront

TOKEN = "s3cret-token"


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A self-signed certificate for 127.0.0.1 and localhost: (cert, key)."""
    folder = tmp_path_factory.mktemp("tls")
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=IP:127.0.0.1,DNS:localhost",
                    "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True, timeout=60)
    return str(cert), str(key)


@pytest.fixture
def front(fresh_server, certificate, needs_push):
    f = TlsFront(fresh_server.addr, *certificate, token=TOKEN)
    yield f
    f.close()


def _blocking_round(url: str, **kwargs) -> list:
    board = vesk.Blackboard(url, **kwargs)
    stream = board.subscribe(tags=["t"])
    timer = threading.Timer(0.3, lambda: vesk.Blackboard(url, **kwargs).write(
        Post(source="late", tags=["t"], data=b"payload")))
    timer.start()
    waited = board.posts(board.len(), wait=10, tags=["t"])  # a long poll over TLS
    timer.join()
    event = next(stream)
    stream.close()
    post = board.read(waited.posts[0].index)
    out = [waited.posts[0].source, event.source, post.get_data()]
    board.close()
    return out


def _async_round(url: str, **kwargs) -> list:
    async def main() -> list:
        async with vesk.aio.Blackboard(url, **kwargs) as board:
            stream = board.subscribe(tags=["t"])
            first = asyncio.ensure_future(stream.__anext__())
            start = await board.len()
            waiting = asyncio.ensure_future(board.posts(start, wait=10, tags=["t"]))
            await asyncio.sleep(0.3)
            await board.write(Post(source="late", tags=["t"], data=b"payload"))
            waited = await waiting
            event = await asyncio.wait_for(first, 10)
            await stream.aclose()
            post = await board.read(waited.posts[0].index)
            return [waited.posts[0].source, event.source, await board.get_data(post)]

    return asyncio.run(main())


ROUNDS = [_blocking_round, _async_round]


@pytest.mark.parametrize("round_", ROUNDS, ids=["blocking", "asyncio"])
def test_https_with_a_token_carries_reads_writes_long_polls_and_events(front, certificate,
                                                                      round_):
    url = f"https://{front.addr}"
    assert round_(url, token=TOKEN, ca_file=certificate[0]) == ["late", "late", b"payload"]
    assert set(front.seen) == {f"Bearer {TOKEN}"}


@pytest.mark.parametrize("round_", ROUNDS, ids=["blocking", "asyncio"])
def test_the_token_and_the_ca_file_come_from_the_environment(front, certificate, monkeypatch,
                                                            round_):
    monkeypatch.setenv("VESK_BLACKBOARD_TOKEN", TOKEN)
    monkeypatch.setenv("VESK_CLIENT_CA_FILE", certificate[0])
    assert round_(f"https://{front.addr}") == ["late", "late", b"payload"]


def _len_blocking(url: str, **kwargs) -> int:
    return vesk.Blackboard(url, **kwargs).len()


def _len_async(url: str, **kwargs) -> int:
    async def main() -> int:
        async with vesk.aio.Blackboard(url, **kwargs) as board:
            return await board.len()
    return asyncio.run(main())


@pytest.mark.parametrize("length", [_len_blocking, _len_async], ids=["blocking", "asyncio"])
def test_refusals_name_what_to_set(front, certificate, monkeypatch, length):
    for name in ("VESK_BLACKBOARD_TOKEN", "BLACKBOARD.TOKEN", "VESK_CLIENT_CA_FILE"):
        monkeypatch.delenv(name, raising=False)
    url = f"https://{front.addr}"
    with pytest.raises(vesk.TransportError, match="not trusted.*VESK_CLIENT_CA_FILE"):
        length(url, token=TOKEN)
    with pytest.raises(vesk.AccessDenied, match="wants an access token.*VESK_BLACKBOARD_TOKEN") \
            as e:
        length(url, ca_file=certificate[0])
    assert e.value.status == 401 and isinstance(e.value, PermissionError)
    with pytest.raises(vesk.AccessDenied, match="does not accept the access token"):
        length(url, ca_file=certificate[0], token="wrong")
    assert TOKEN not in str(e.value)
