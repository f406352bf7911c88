"""Byte for byte: what the package writes is what the server serves back.

Each post of the table is written through the package; the server decodes it,
stores it, and encodes it again for /read. The bytes it answers must be the
bytes that `to_json()` gives for the same post (with the index and the
timestamp that the server set).
"""

from __future__ import annotations

import http.client

import pytest

import vesk
from vesk import Post

INVALID = b"bad \xff\xfe and cut \xe2\x82 end".decode("utf-8", "surrogateescape")

# (name, post, whether the text is valid UTF-8: invalid bytes go out as \ufffd
# escapes and come back as the character itself, which the server then
# writes unescaped)
TABLE = [
    ("hello", Post(source="a1", tags=["hello"], encryption="aes-gcm"), True),
    ("html", Post(source="<script>&amp;</script>", tags=["a>b", "&"], encryption="<>"), True),
    ("controls", Post(source="".join(map(chr, range(32))) + "\x7f", tags=["\t", "\n\r"]), True),
    ("quotes", Post(source='"\\/"', tags=['\\"']), True),
    ("separators", Post(source="line\u2028para\u2029", tags=["\u2028"]), True),
    ("unicode tags", Post(source="ünï", tags=["日本", "\U0001F600", "é", "Ω"]), True),
    ("invalid utf-8", Post(source=INVALID, tags=[INVALID, "ok"], encryption=INVALID), False),
    ("lone surrogate", Post(source="x\ud800y", tags=["\udfff"]), False),
    ("absent", Post(), True),
    ("empty", Post(metadata=b"", data=b"", tags=[], replying_to=[]), True),
    ("empty tag", Post(tags=["", ""]), True),
    ("payloads", Post(metadata=b"\x00\x01binary\xff", data=b"hi", tags=["p"]), True),
    ("large payload", Post(data=bytes(range(256)) * 400), True),
    ("replies", Post(replying_to=[0, 1, 4294967295]), True),
    ("own index and time", Post(index=77, timestamp=3.5e21, source="s"), True),
    ("tiny time", Post(timestamp=1e-40), True),
]


def served(server_addr: str, index: int) -> bytes:
    """The body of /read/<index>, as it comes."""
    host, port = server_addr.rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=10)
    try:
        conn.request("GET", f"/read/{index}")
        reply = conn.getresponse()
        assert reply.status == 200
        return reply.read()
    finally:
        conn.close()


@pytest.mark.parametrize("name,post,valid", TABLE, ids=[c[0] for c in TABLE])
def test_the_server_serves_back_the_bytes_that_to_json_gives(server, bb, name, post, valid):
    bb.write(post)
    index = bb.len() - 1
    body = served(server.addr, index)
    assert body.endswith(b"\n")
    body = body[:-1]
    stored = Post.from_json(body)
    # The server sets these two; everything else is the writer's.
    post.index, post.timestamp = stored.index, stored.timestamp
    assert stored.index == index
    if valid:
        assert post.to_json() == body
    else:
        assert post.to_json() != body  # \ufffd escapes sent, the character served
    assert Post.from_json(post.to_json()).to_json() == body
    assert stored.to_json() == body


def test_the_indented_form_matches_the_state_route(fresh_server):
    board = vesk.Blackboard(fresh_server.addr)
    for _, post, _ in TABLE[:6]:
        board.write(post)
    host, port = fresh_server.addr.rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=10)
    conn.request("GET", "/state")
    state = conn.getresponse().read().decode("utf-8")
    conn.close()
    for i in range(6):
        indented = board.read(i).to_json(indent=True).decode("utf-8")
        assert ("  " + indented.replace("\n", "\n  ")) in state
