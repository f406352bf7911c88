"""The post record and its two JSON wire forms.

The compact form is the one that travels: one object, no white space, the
eight members in a fixed order, every member written (absent lists and
payloads as null), payloads in padded base64, the timestamp as the shortest
text that reads back as the same 32-bit float. The blackboard server and the
C++ writer produce exactly these bytes for the same post, so `to_json()` can
be compared with what `/read` answers.

Reading follows the server's rules: one JSON value (what follows it is not
examined), null gives an empty post, keys match exactly or else ignoring
letter case, unknown members are skipped, later duplicates win, null members
leave their field as it was; index and reply references are digits only
(0 to 4294967295); the timestamp is any number within 32-bit float range;
bytes that are not valid UTF-8 and lone surrogate escapes become U+FFFD.
"""

from __future__ import annotations

import base64
import binascii
import json
import math
import re
import struct
import sys
import threading
from decimal import Decimal
from fractions import Fraction
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

from ._errors import DecodeError, VeskError

__all__ = ["Post"]

_UINT32_MAX = 0xFFFFFFFF
_F32 = struct.Struct("<f")
_U32 = struct.Struct("<I")
_F32_MAX = _F32.unpack(b"\xff\xff\x7f\x7f")[0]
# Above this a value rounds to infinity as a float32: 2**128 - 2**103.
_F32_OVERFLOW = Fraction(2**128 - 2**103)
_F32_MIN_PLAIN = _F32.unpack(_F32.pack(1e-6))[0]
_F32_MAX_PLAIN = _F32.unpack(_F32.pack(1e21))[0]

# ---------------------------------------------------------------------------
# 32-bit floats


def _f32_of_bits(bits: int) -> float:
    return float(_F32.unpack(_U32.pack(bits))[0])


def _f32_bits_step(f: float, up: bool) -> float:
    """The float32 next to `f` (itself a float32) towards +inf or -inf."""
    if f == 0:
        return _f32_of_bits(1) * (1 if up else -1)
    bits = _U32.unpack(_F32.pack(f))[0]
    away = up == (f > 0)
    bits += 1 if away else -1
    if bits & 0x7F800000 == 0x7F800000:
        return math.inf if f > 0 else -math.inf
    return _f32_of_bits(bits)


def _f32_from_text(text: str) -> Optional[float]:
    """The float32 nearest to the decimal number `text`, or None above range.

    Rounds once, from the exact decimal value: the text is first read as a
    double, and only where that double lies exactly halfway between two
    float32 values (where rounding twice could go wrong) is the exact value
    consulted.
    """
    d = float(text)
    f: float
    if math.isinf(d):
        return None
    try:
        f = float(_F32.unpack(_F32.pack(d))[0])
    except OverflowError:
        if abs(Fraction(text)) < _F32_OVERFLOW:
            return math.copysign(_F32_MAX, d)
        return None
    if f == d:
        return f
    other = _f32_bits_step(f, d > f)
    if math.isinf(other) or (f + other) / 2 != d:
        return f
    exact = Fraction(text)
    if exact == d:
        return f  # a true tie: the float32 rounding of the double broke it to even
    return other if (exact > d) == (other > f) else f


def _to_f32(value: float) -> float:
    try:
        return float(_F32.unpack(_F32.pack(value))[0])
    except (OverflowError, struct.error):
        raise ValueError(f"timestamp {value!r} is outside the range of a 32-bit float") from None


def _shortest_digits(a: float) -> Tuple[str, int]:
    """Shortest decimal digits that read back as the positive float32 `a`.

    Among the shortest, the one nearest to `a`. Gives (digits, exponent of
    the first digit).
    """
    exact = Decimal(a)
    for p in range(1, 10):
        text = "%.*e" % (p - 1, a)
        if _f32_from_text(text) == a:
            mant, exp = text.split("e")
            return mant.replace(".", ""), int(exp)
        # Next to a power of two the interval that reads back is lopsided: a
        # neighbour of the nearest text may read back where it does not.
        mant, exp = text.split("e")
        digits = int(mant.replace(".", ""))
        e10 = int(exp) - (p - 1)
        best = None
        for cand in (digits - 1, digits + 1):
            if cand <= 0:
                continue
            ctext = f"{cand}e{e10}"
            if _f32_from_text(ctext) == a:
                dist = abs(Decimal(ctext) - exact)
                if best is None or dist < best[0]:
                    best = (dist, cand)
        if best is not None:
            s = str(best[1])
            return s.rstrip("0") or "0", e10 + len(s) - 1
    raise AssertionError(f"no decimal text reads back as {a!r}")  # cannot happen


def _format_timestamp(v: float) -> str:
    if math.isnan(v) or math.isinf(v):
        return "null"
    if v == 0:
        return "-0" if math.copysign(1.0, v) < 0 else "0"
    sign = "-" if v < 0 else ""
    a = -v if v < 0 else v
    digits: str
    digits, exp10 = _shortest_digits(a)
    if a < _F32_MIN_PLAIN or a >= _F32_MAX_PLAIN:
        text = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
        return f"{sign}{text}e{'-' if exp10 < 0 else '+'}{abs(exp10)}"
    if exp10 < 0:
        return f"{sign}0.{'0' * (-exp10 - 1)}{digits}"
    whole = exp10 + 1
    if len(digits) <= whole:
        return sign + digits + "0" * (whole - len(digits))
    return f"{sign}{digits[:whole]}.{digits[whole:]}"


# ---------------------------------------------------------------------------
# Strings

# Characters that a JSON string of ours never carries as they are.
_SPECIAL = re.compile('[\x00-\x1f"\\\\<>&\u2028\u2029\ud800-\udfff]')
_SHORT = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r",
          "\t": "\\t"}


def _escape_char(m: "re.Match[str]") -> str:
    c = m.group()
    short = _SHORT.get(c)
    if short is not None:
        return short
    code = ord(c)
    if 0xD800 <= code <= 0xDFFF:
        # A lone surrogate: a byte that was not valid UTF-8 (kept by the
        # surrogateescape error handler) or an unpaired escape.
        return "\\ufffd"
    return "\\u%04x" % code


def _json_string(s: str) -> str:
    return '"' + _SPECIAL.sub(_escape_char, s) + '"'


_SURROGATE = re.compile("[\ud800-\udfff]")


def _clean_text(s: str) -> str:
    """Replaces what cannot be UTF-8 (lone surrogates) by U+FFFD."""
    return _SURROGATE.sub("\ufffd", s)


# ---------------------------------------------------------------------------
# Reading

class _Obj(List[Tuple[str, Any]]):
    """A JSON object as its list of (key, value) pairs, duplicates kept."""


class _Num(str):
    """A JSON number as its text."""


def _no_constant(name: str) -> Any:
    raise ValueError(f"invalid character {name[0]!r} looking for beginning of value")


_DECODER = json.JSONDecoder(object_pairs_hook=_Obj, parse_int=_Num, parse_float=_Num,
                            parse_constant=_no_constant, strict=True)
_WS = " \t\n\r"
_MAX_DEPTH = 1000

_FIELDS = ("index", "source", "timestamp", "replying_to", "metadata", "data", "tags",
           "encryption")
_TYPES = {"index": "uint32", "source": "string", "timestamp": "float32",
          "replying_to": "[]uint32", "metadata": "[]byte", "data": "[]byte",
          "tags": "[]string", "encryption": "string"}
# Non-ASCII letters whose simple case folding is an ASCII letter.
_FOLD = {"\u017f": "s", "\u212a": "k"}
_BASE64 = re.compile(r"(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?")


def _match_key(key: str) -> Optional[str]:
    if key in _TYPES:
        return key
    if not 4 <= len(key) <= 11:
        return None
    folded = []
    for c in key:
        if c < "\x80":
            folded.append(c.lower())
        elif c in _FOLD:
            folded.append(_FOLD[c])
        else:
            return None
    name = "".join(folded)
    return name if name in _TYPES else None


def _kind(v: Any) -> str:
    if isinstance(v, _Obj):
        return "object"
    if isinstance(v, list):
        return "array"
    if isinstance(v, bool):
        return "bool"
    if isinstance(v, _Num):
        return "number"
    if isinstance(v, str):
        return "string"
    return "null"


def _bad(v: Any, field: str, element: bool = False) -> DecodeError:
    kind = _TYPES[field][2:] if element else _TYPES[field]
    return DecodeError(f"cannot read {_kind(v)} into field {field} of type {kind}")


def _uint32(v: Any, field: str, element: bool) -> int:
    if not isinstance(v, _Num):
        raise _bad(v, field, element)
    if not v.isdigit() or not v.isascii() or int(v) > _UINT32_MAX:
        raise DecodeError(f"cannot read number {v} into field {field} of type uint32")
    return int(v)


def _payload(v: Any, field: str) -> bytes:
    if not isinstance(v, str) or isinstance(v, _Num):
        raise _bad(v, field)
    text = v.replace("\n", "").replace("\r", "")
    m = _BASE64.match(text)
    if m is None or m.end() != len(text):
        raise DecodeError(f"illegal base64 data in field {field}")
    try:
        return base64.b64decode(text, validate=True)
    except binascii.Error as e:  # not reached after the pattern; kept for clarity
        raise DecodeError(f"illegal base64 data in field {field}") from e


def _text(v: Any, field: str) -> str:
    if not isinstance(v, str) or isinstance(v, _Num):
        raise _bad(v, field)
    return _clean_text(v)


def _tags(v: Any) -> List[str]:
    if not isinstance(v, list) or isinstance(v, _Obj):
        raise _bad(v, "tags")
    out = []
    for t in v:
        if t is None:
            out.append("")
        elif isinstance(t, str) and not isinstance(t, _Num):
            out.append(_clean_text(t))
        else:
            raise _bad(t, "tags", element=True)
    return out


def _replies(v: Any) -> List[int]:
    if not isinstance(v, list) or isinstance(v, _Obj):
        raise _bad(v, "replying_to")
    return [0 if r is None else _uint32(r, "replying_to", True) for r in v]


def _timestamp(v: Any) -> float:
    if not isinstance(v, _Num):
        raise _bad(v, "timestamp")
    f = _f32_from_text(v)
    if f is None:
        raise DecodeError(f"cannot read number {v} into field timestamp of type float32")
    return f


_READERS: Dict[str, Callable[[Any], Any]] = {
    "index": lambda v: _uint32(v, "index", False),
    "source": lambda v: _text(v, "source"),
    "timestamp": _timestamp,
    "replying_to": _replies,
    "metadata": lambda v: _payload(v, "metadata"),
    "data": lambda v: _payload(v, "data"),
    "tags": _tags,
    "encryption": lambda v: _text(v, "encryption"),
}


def _too_deep(text: str) -> bool:
    """Whether arrays and objects nest deeper than the server allows."""
    if text.count("[") + text.count("{") <= _MAX_DEPTH:
        return False
    depth = 0
    for tok in re.finditer(r'"(?:[^"\\]|\\.)*"|[\[\]{}]', text):
        c = tok.group()
        if c in "[{":
            depth += 1
            if depth > _MAX_DEPTH:
                return True
        elif c in "]}":
            depth -= 1
    return False


def _as_text(data: Union[bytes, bytearray, memoryview, str]) -> str:
    if isinstance(data, str):
        return data
    if isinstance(data, (bytes, bytearray, memoryview)):
        # Each byte that is not part of valid UTF-8 becomes one lone
        # surrogate, and later one U+FFFD, as the server reads it.
        return bytes(data).decode("utf-8", "surrogateescape")
    raise TypeError(f"a post is read from bytes or str, not {type(data).__name__}")


def _decode_value(text: str, pos: int = 0) -> Tuple[Any, int]:
    """One JSON value of `text` from `pos`, as (value, end)."""
    n = len(text)
    while pos < n and text[pos] in _WS:
        pos += 1
    if pos == n:
        raise DecodeError("unexpected end of json input")
    if _too_deep(text[pos:]):
        raise DecodeError(f"invalid json: nested deeper than {_MAX_DEPTH} levels")
    try:
        limit = sys.getrecursionlimit()
        if limit < 2 * _MAX_DEPTH + 200 and text.count("[", pos) + text.count("{", pos) > 400:
            sys.setrecursionlimit(2 * _MAX_DEPTH + 200)
        return _DECODER.raw_decode(text, pos)
    except json.JSONDecodeError as e:
        if e.pos >= n:
            raise DecodeError("unexpected end of json input") from None
        raise DecodeError(f"invalid json at offset {e.pos}: {e.msg}") from None
    except ValueError as e:  # NaN, Infinity
        raise DecodeError(f"invalid json at offset {pos}: {e}") from None


def _post_from_value(value: Any, post: "Post") -> None:
    """Fills a new post from a decoded JSON value (null leaves it empty)."""
    if value is None:
        return
    if not isinstance(value, _Obj):
        raise DecodeError(f"cannot read {_kind(value)} into a post")
    fields = {}
    for key, v in value:
        field = _match_key(key)
        if field is None or v is None:
            continue
        fields[field] = _READERS[field](v)
    for field, v in fields.items():
        if field in ("metadata", "data"):
            setattr(post, "_" + field, v)
        else:
            setattr(post, field, v)


# ---------------------------------------------------------------------------
# The record

Fetcher = Callable[[bytes], bytes]


def _bytes_or_none(value: Any, name: str) -> Optional[bytes]:
    if value is None:
        return None
    if isinstance(value, str):
        return value.encode("utf-8")
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    raise TypeError(f"{name} must be bytes, str or None, not {type(value).__name__}")


def _index(value: Any, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not 0 <= value <= _UINT32_MAX:
        raise ValueError(f"{name} {value} is outside 0..{_UINT32_MAX}")
    return value


class Post:
    """One post: the only message of a vesk blackboard.

    Fields, in wire order: `index` (set by the server), `source` (the writer's
    name), `timestamp` (seconds since the blackboard started, a 32-bit float,
    set by the server), `replying_to` (indices this post answers), `metadata`
    and `data` (the two payloads), `tags` and `encryption` (a label carried
    unchanged). `None` is an absent list or payload, `[]` and `b""` empty
    ones; the difference shows only on the wire (null against [] or "").

    A post made here holds its payloads themselves. A post read from a
    blackboard holds locators (URLs of the object store) in their place;
    `get_data()` and `get_metadata()` fetch the bytes on first use, once, also
    when several threads ask at the same time. The `data` and `metadata`
    attributes give the field as it stands: payload or locator. Assigning one
    stores a payload.
    """

    __slots__ = ("index", "source", "_timestamp", "replying_to", "_metadata", "_data", "tags",
                 "encryption", "_metadata_retrieved", "_data_retrieved", "_lock", "_fetch")

    def __init__(self, *, index: int = 0, source: str = "", timestamp: float = 0.0,
                 replying_to: Optional[Sequence[int]] = None,
                 metadata: Union[bytes, str, None] = None, data: Union[bytes, str, None] = None,
                 tags: Optional[Sequence[str]] = None, encryption: str = "") -> None:
        self.index = _index(index, "index")
        if not isinstance(source, str) or not isinstance(encryption, str):
            raise TypeError("source and encryption must be str")
        self.source = source
        self.timestamp = timestamp
        self.replying_to = (None if replying_to is None
                            else [_index(r, "replying_to element") for r in replying_to])
        self._metadata = _bytes_or_none(metadata, "metadata")
        self._data = _bytes_or_none(data, "data")
        if isinstance(tags, str):
            raise TypeError("tags must be a list of str, not a str")
        self.tags = None if tags is None else list(tags)
        if self.tags is not None and not all(isinstance(t, str) for t in self.tags):
            raise TypeError("tags must be str")
        self.encryption = encryption
        self._metadata_retrieved = True
        self._data_retrieved = True
        self._lock = threading.Lock()
        self._fetch: Optional[Fetcher] = None

    # -- fields ------------------------------------------------------------

    @property
    def timestamp(self) -> float:
        """Seconds since the blackboard started, as a 32-bit float."""
        return self._timestamp

    @timestamp.setter
    def timestamp(self, value: float) -> None:
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise TypeError("timestamp must be a number")
        if math.isnan(value) or math.isinf(value):
            raise ValueError("timestamp must be finite: JSON cannot carry it otherwise")
        self._timestamp = _to_f32(float(value))

    @property
    def metadata(self) -> Optional[bytes]:
        """The metadata field as it stands: the payload, or its locator."""
        return self._metadata

    @metadata.setter
    def metadata(self, value: Union[bytes, str, None]) -> None:
        with self._lock:
            self._metadata = _bytes_or_none(value, "metadata")
            self._metadata_retrieved = True

    @property
    def data(self) -> Optional[bytes]:
        """The data field as it stands: the payload, or its locator."""
        return self._data

    @data.setter
    def data(self, value: Union[bytes, str, None]) -> None:
        with self._lock:
            self._data = _bytes_or_none(value, "data")
            self._data_retrieved = True

    # -- payloads ----------------------------------------------------------

    def get_metadata(self) -> Optional[bytes]:
        """The metadata payload, fetched through its locator on first use.

        An absent or empty field is given as it is, without fetching. A failed
        fetch raises and leaves the post as it was, so a later call tries
        again.
        """
        return self._payload("metadata")

    def get_data(self) -> Optional[bytes]:
        """The data payload, fetched through its locator on first use."""
        return self._payload("data")

    def _payload(self, name: str) -> Optional[bytes]:
        value: Optional[bytes] = getattr(self, "_" + name)
        if not value or getattr(self, f"_{name}_retrieved"):
            return value
        with self._lock:
            value = getattr(self, "_" + name)
            if not value or getattr(self, f"_{name}_retrieved"):
                return value
            fetch = self._fetch or _fetch_url
            fetched = fetch(value)
            setattr(self, "_" + name, fetched)
            setattr(self, f"_{name}_retrieved", True)
            return fetched

    def _holds_locators(self, fetch: Optional[Fetcher]) -> "Post":
        """Marks the payload fields that hold an http(s) URL as locators,
        fetched with `fetch`; any other payload is kept as the bytes it is."""
        self._metadata_retrieved = not _is_locator(self._metadata)
        self._data_retrieved = not _is_locator(self._data)
        self._fetch = fetch
        return self

    # -- wire forms --------------------------------------------------------

    def to_json(self, indent: bool = False) -> bytes:
        """The compact wire form, or with `indent=True` the indented form.

        The indented form puts each member on a line of its own with two
        spaces per level; nothing follows its closing brace.
        """
        members = (
            ("index", str(self.index)),
            ("source", _json_string(self.source)),
            ("timestamp", _format_timestamp(self._timestamp)),
            ("replying_to", _list(self.replying_to, str, indent)),
            ("metadata", _b64(self._metadata)),
            ("data", _b64(self._data)),
            ("tags", _list(self.tags, _json_string, indent)),
            ("encryption", _json_string(self.encryption)),
        )
        if indent:
            body = ",\n".join(f'  "{k}": {v}' for k, v in members)
            return ("{\n" + body + "\n}").encode("utf-8")
        return ("{" + ",".join(f'"{k}":{v}' for k, v in members) + "}").encode("utf-8")

    @classmethod
    def from_json(cls, data: Union[bytes, bytearray, memoryview, str]) -> "Post":
        """Reads one post from its JSON form (either form; what follows the
        value is not examined). Raises DecodeError on input that is not a post.

        A payload field that holds an http or https URL is taken for a
        locator: `get_data()` and `get_metadata()` fetch it by URL. Any other
        payload (one a client put inline) is kept as the bytes it is.
        """
        value, _ = _decode_value(_as_text(data))
        post = cls()
        _post_from_value(value, post)
        return post._holds_locators(None)

    # -- plumbing ----------------------------------------------------------

    def _fields(self) -> Tuple[Any, ...]:
        return (self.index, self.source, self._timestamp, self.replying_to, self._metadata,
                self._data, self.tags, self.encryption)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Post):
            return NotImplemented
        return self._fields() == other._fields()

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        parts = ", ".join(f"{k}={v!r}" for k, v in zip(_FIELDS, self._fields()))
        return f"Post({parts})"


_LOCATOR = re.compile(rb"(?i)https?://[^\s/?#]+[^\s]*")


def _is_locator(value: Optional[bytes]) -> bool:
    return bool(value) and _LOCATOR.fullmatch(value or b"") is not None


def _b64(value: Optional[bytes]) -> str:
    if value is None:
        return "null"
    return '"' + base64.b64encode(value).decode("ascii") + '"'


def _list(values: Optional[List[Any]], element: Callable[[Any], str], indent: bool) -> str:
    if values is None:
        return "null"
    if not values:
        return "[]"
    if indent:
        return "[\n" + ",\n".join("    " + element(v) for v in values) + "\n  ]"
    return "[" + ",".join(element(v) for v in values) + "]"


def _fetch_url(locator: bytes) -> bytes:
    """Fetches a locator that no blackboard of ours made: by its URL."""
    from ._http import fetch_url  # the codec itself needs no network

    return fetch_url(locator)


def decode_value(data: Union[bytes, str]) -> Any:
    """One JSON value with the post reader's rules (objects as _Obj pairs,
    numbers as _Num texts). For replies that hold posts."""
    value, _ = _decode_value(_as_text(data))
    return value


def post_from_value(value: Any, fetch: Optional[Fetcher]) -> Post:
    """A post from a value that decode_value gave."""
    post = Post()
    _post_from_value(value, post)
    return post._holds_locators(fetch)


_ = VeskError  # re-exported through the package
