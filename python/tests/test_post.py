"""The post record and its wire forms, without a server."""

from __future__ import annotations

import json
import math
import struct
from decimal import Decimal
from fractions import Fraction

import pytest

import vesk
from vesk import Post

HELLO = (b'{"index":0,"source":"a1","timestamp":0,"replying_to":null,"metadata":null,'
         b'"data":null,"tags":["hello"],"encryption":"aes-gcm"}')


def f32(x: float) -> float:
    return struct.unpack("<f", struct.pack("<f", x))[0]


def test_a_new_hello_post_has_the_wire_form_of_every_client():
    assert Post(source="a1", tags=["hello"], encryption="aes-gcm").to_json() == HELLO


# What the reader makes of an input, as the fields it fills (the rest stay
# zero or absent), or the start of the error it gives.
READ_CASES = [
    ("null", {}),
    ("  null trailing text", {}),
    ('{"INDEX":7,"Tags":["a"],"colour":"red"}', {"index": 7, "tags": ["a"]}),
    ('{"index":4294967295}', {"index": 4294967295}),
    ('{"index":1,"index":2}', {"index": 2}),
    ('{"index":1,"index":null}', {"index": 1}),
    ('{"tags":["a"],"tags":["b"]}', {"tags": ["b"]}),
    ('{"tags":[],"replying_to":[]}', {"tags": [], "replying_to": []}),
    ('{"tags":[null,"x"],"replying_to":[null,3]}', {"tags": ["", "x"], "replying_to": [0, 3]}),
    ('{"metadata":"","data":"aGk="}', {"metadata": b"", "data": b"hi"}),
    ('{"data":"aG\\nk=\\r\\n"}', {"data": b"hi"}),
    ('{"data":"aGk=\\n"}', {"data": b"hi"}),
    ('{"\\u017fource":"long s","\\u212aIND":1}', {"source": "long s"}),
    ('{"source":"\\ud800 lone"}', {"source": "\ufffd lone"}),
    ('{"source":"\\ud83d\\ude00"}', {"source": "\U0001F600"}),
    ('{"source":"\\\\ud800"}', {"source": "\\ud800"}),
    (b'{"source":"a\xffb\xe2\x82c"}', {"source": "a\ufffdb\ufffd\ufffdc"}),
    (b'{"tags":["\xed\xa0\x80"]}', {"tags": ["\ufffd\ufffd\ufffd"]}),
    ('{"unknown":{"deep":[1,{"x":true}]},"source":"s"}', {"source": "s"}),
    ('{"timestamp":1e-50}', {"timestamp": 0.0}),
    ('{"timestamp":1.4e-45}', {"timestamp": f32(1.4e-45)}),
    ('{"timestamp":3.402823567e38}', {"timestamp": f32(3.4028234663852886e38)}),
    ('{"timestamp":-12}', {"timestamp": -12.0}),
    ('{"timestamp":0.1}', {"timestamp": f32(0.1)}),
    ('{"source":"x"} {"source":"y"}', {"source": "x"}),
    ("[" * 999 + "]" * 999, "cannot read array into a post"),
    ('{"x":' + "[" * 998 + "]" * 998 + "}", {}),
    ("", "unexpected end of json input"),
    ("   ", "unexpected end of json input"),
    ('{"index":1', "unexpected end of json input"),
    ('{"index":-1}', "cannot read number -1 into field index"),
    ('{"index":4294967296}', "cannot read number 4294967296 into field index"),
    ('{"index":1.0}', "cannot read number 1.0 into field index"),
    ('{"index":1e2}', "cannot read number 1e2 into field index"),
    ('{"index":"1"}', "cannot read string into field index"),
    ('{"replying_to":[-1]}', "cannot read number -1 into field replying_to"),
    ('{"replying_to":3}', "cannot read number into field replying_to"),
    ('{"data":"aGk"}', "illegal base64 data in field data"),
    ('{"data":"aGk=aGk="}', "illegal base64 data in field data"),
    ('{"metadata":"a==="}', "illegal base64 data in field metadata"),
    ('{"data":"aG k="}', "illegal base64 data in field data"),
    ('{"data":["aGk="]}', "cannot read array into field data"),
    ('{"tags":[["a"]]}', "cannot read array into field tags"),
    ('{"tags":[1]}', "cannot read number into field tags of type string"),
    ('{"tags":"a"}', "cannot read string into field tags"),
    ('{"source":true}', "cannot read bool into field source"),
    ('{"source":{}}', "cannot read object into field source"),
    ('{"timestamp":1e39}', "cannot read number 1e39 into field timestamp"),
    ('{"timestamp":"1"}', "cannot read string into field timestamp"),
    ('{"timestamp":NaN}', "invalid json"),
    ('{"index":1,}', "invalid json"),
    ('{"index":1} // no comments', {"index": 1}),
    ('/* no comments */ {"index":1}', "invalid json"),
    ('{"source":"tab\there"}', "invalid json"),
    ("\ufeff{}", "invalid json"),
    ("[" * 1001 + "]" * 1001, "invalid json"),
    ("7", "cannot read number into a post"),
    ('"post"', "cannot read string into a post"),
]


@pytest.mark.parametrize("text,want", READ_CASES, ids=[repr(c[0])[:50] for c in READ_CASES])
def test_reader_accepts_and_rejects_like_the_server(text, want):
    if isinstance(want, str):
        with pytest.raises(vesk.DecodeError) as e:
            Post.from_json(text)
        assert str(e.value).startswith(want)
        return
    post = Post.from_json(text)
    expected = Post(**{k: v for k, v in want.items() if k not in ("metadata", "data")})
    expected._metadata = want.get("metadata")
    expected._data = want.get("data")
    assert post == expected
    if "timestamp" in want:
        assert math.copysign(1, post.timestamp) == math.copysign(1, want["timestamp"])


def test_decode_errors_are_value_errors_and_vesk_errors():
    with pytest.raises(ValueError):
        Post.from_json(b"{")
    assert issubclass(vesk.DecodeError, vesk.VeskError)


# float32 values of every shape: zero of both signs, the smallest subnormal,
# both sides of the notation bounds (1e-6 and 1e21, compared as float32),
# powers of two where the interval that reads back is lopsided, integers
# beyond 2**24, the largest float32, and server-like uptimes.
def _floats():
    values = [0.0, -0.0, 1e-45, 1.2e-38, 1e-7, 1e-6, 9.99999e-7, 1.0000001e-6, 0.1, 0.5, 1.0,
              1.5, 3.0, 1234.5678, 16777216.0, 16777217.0, 1e20, 1e21, 9.999999e20, 2.5e21,
              3.4028235e38, 2.0 ** -20, 2.0 ** 60, 2.0 ** 90, 8.589974e9, 0.0123, 86400.01,
              97 * 86400.0, 5e-324 * 0]
    values += [2.0 ** e for e in range(-149, 128, 7)]
    values += [-v for v in values if v]
    return [f32(v) for v in values]


def _reads_as(text: str) -> float:
    """The float32 nearest to a decimal text, by exact arithmetic."""
    exact = Fraction(text)
    if abs(exact) >= 2 ** 128 - 2 ** 103:
        return math.copysign(math.inf, exact)
    try:
        below = f32(float(exact))
    except OverflowError:
        below = math.copysign(f32(3.4028234663852886e38), exact)
    best = None
    for cand in (below, _next(below, -1), _next(below, 1)):
        if math.isinf(cand) or math.isnan(cand):
            continue
        d = abs(Fraction(cand) - exact)
        if best is None or d < best[0]:
            best = (d, cand)
    return best[1]


def _next(f: float, direction: int) -> float:
    """The float32 next to `f` upwards (1) or downwards (-1)."""
    bits = struct.unpack("<I", struct.pack("<f", f))[0]
    if f == 0:
        return f32(math.copysign(1.401298464324817e-45, direction))
    bits += direction if f > 0 else -direction
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def _digits(text: str) -> str:
    mantissa = text.lstrip("-").split("e")[0].replace(".", "")
    return mantissa.lstrip("0").rstrip("0") or "0"


@pytest.mark.parametrize("value", _floats(), ids=repr)
def test_timestamps_are_the_shortest_text_that_reads_back(value):
    text = json.loads(Post(timestamp=value).to_json(), parse_int=float)
    member = Post(timestamp=value).to_json().split(b'"timestamp":')[1].split(b",")[0].decode()
    assert text["timestamp"] == float(member)
    if value == 0:
        assert member == ("-0" if math.copysign(1, value) < 0 else "0")
        return
    assert _reads_as(member) == value
    # No text with fewer significant digits reads back as the same float32.
    n = len(_digits(member))
    if n > 1:
        shorter = "%.*e" % (n - 2, Decimal(value))
        for delta in (-1, 0, 1):
            mant, exp = shorter.split("e")
            cand = f"{int(mant.replace('.', '').replace('-', '')) + delta}e{int(exp) - (n - 2)}"
            assert _reads_as(cand) != abs(value)
    plain = f32(1e-6) <= abs(value) < f32(1e21)
    assert ("e" not in member) == plain, member
    if not plain:
        assert member.split("e")[1][0] in "+-" and not member.split("e")[1][1:].startswith("0")
    # Read back through the post reader: the same float32.
    assert Post.from_json(b'{"timestamp":%s}' % member.encode()).timestamp == value


def test_the_indented_form_lays_out_each_member_and_element_on_its_own_line():
    cases = [
        Post(source="s", tags=["a", "b"], replying_to=[1], data=b"x", encryption="e"),
        Post(tags=[], replying_to=[]),
        Post(),
    ]
    for post in cases:
        indented = post.to_json(indent=True).decode()
        assert json.loads(indented) == json.loads(post.to_json())
        lines = indented.split("\n")
        assert lines[0] == "{" and lines[-1] == "}"
        members = [ln for ln in lines if ln.startswith('  "')]
        assert [m.split('"')[1] for m in members] == [
            "index", "source", "timestamp", "replying_to", "metadata", "data", "tags",
            "encryption"]
        for name in ("tags", "replying_to"):
            value = getattr(post, name)
            line = next(m for m in members if m.startswith(f'  "{name}"'))
            if not value:
                assert line.endswith("null," if value is None else "[],")
            else:
                at = lines.index(line)
                assert line.endswith("[")
                assert all(ln.startswith("    ") for ln in lines[at + 1:at + 1 + len(value)])
                assert lines[at + 1 + len(value)] in ("  ]", "  ],")


def test_strings_escape_what_the_server_escapes():
    # Every character below U+0020, the HTML-sensitive three, quote,
    # backslash, the two line separators, and text that is not UTF-8.
    controls = "".join(chr(c) for c in range(0x20))
    post = Post(source=controls + '<>&"\\\u2028\u2029 é\U0001F600',
                tags=[b"a\xffb".decode("utf-8", "surrogateescape")])
    wire = post.to_json().decode("utf-8")
    src = wire.split('"source":')[1].split(',"timestamp"')[0]
    assert src == ('"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n'
                   '\\u000b\\f\\r\\u000e\\u000f' + "".join("\\u%04x" % c for c in range(16, 32))
                   + '\\u003c\\u003e\\u0026\\"\\\\\\u2028\\u2029 é\U0001F600"')
    assert '"tags":["a\\ufffdb"]' in wire


def test_absent_and_empty_payloads_and_lists_differ_only_on_the_wire():
    absent, empty = Post(), Post(metadata=b"", data=b"", tags=[], replying_to=[])
    assert b'"replying_to":null,"metadata":null,"data":null,"tags":null' in absent.to_json()
    assert b'"replying_to":[],"metadata":"","data":"","tags":[]' in empty.to_json()
    for post in (absent, empty):
        back = Post.from_json(post.to_json())
        assert back == post
        assert back.get_data() == post.data and back.get_metadata() == post.metadata


def test_a_post_made_here_gives_its_payloads_and_never_fetches():
    post = Post(data=b"http://127.0.0.1:1/obj/x", metadata="text")
    assert post.get_data() == b"http://127.0.0.1:1/obj/x"
    assert post.get_metadata() == b"text"


# A payload read from the wire: an http(s) URL is a locator to fetch, anything
# else is a payload some client put inline and is given as it is.
INLINE_CASES = [b"hi", b"file:///etc/passwd", b"inline payload", b"\xff\xfe",
                b"http://", b"http:// spaced", b"ftp://host/obj/x"]


@pytest.mark.parametrize("payload", INLINE_CASES)
def test_a_payload_that_is_not_an_http_url_is_kept_inline(payload):
    post = Post.from_json(Post(data=payload, metadata=payload).to_json())
    assert (post.get_data(), post.get_metadata()) == (payload, payload)


def test_a_payload_that_is_an_http_url_is_fetched_and_a_failure_leaves_it():
    for locator in (b"http://127.0.0.1:1/obj/x", b"HTTPS://127.0.0.1:1/obj/x"):
        post = Post.from_json(Post(data=locator).to_json())
        with pytest.raises(vesk.TransportError):
            post.get_data()
        assert post.data == locator  # unchanged: a later call tries again


@pytest.mark.parametrize("kwargs,error", [
    ({"index": -1}, ValueError),
    ({"index": 2 ** 32}, ValueError),
    ({"index": True}, TypeError),
    ({"replying_to": [2 ** 32]}, ValueError),
    ({"timestamp": 1e39}, ValueError),
    ({"timestamp": math.nan}, ValueError),
    ({"timestamp": math.inf}, ValueError),
    ({"tags": "ab"}, TypeError),
    ({"tags": [1]}, TypeError),
    ({"data": 5}, TypeError),
    ({"source": b"x"}, TypeError),
])
def test_a_post_refuses_what_the_wire_cannot_carry(kwargs, error):
    with pytest.raises(error):
        Post(**kwargs)


def test_assigned_payloads_are_payloads_even_on_a_post_read_from_the_wire():
    post = Post.from_json(b'{"data":"aGk="}')
    post.data = b"http://127.0.0.1:1/obj/abc"
    assert post.get_data() == b"http://127.0.0.1:1/obj/abc"


def test_posts_compare_by_their_eight_fields():
    a = Post(source="s", data=b"d")
    b = Post.from_json(a.to_json())
    assert a == b and a != Post(source="s", data=b"e")
    with pytest.raises(TypeError):
        hash(a)
