/*
 * Implements the text helpers: case mapping by binary search over sorted run tables, UTF-8
 * decoding and encoding, HTML escaping, decimal parsing and base64. Unicode lowering and uppering
 * decode each character with DecodeUtf8, map it through MapCase and re-encode it with AppendUtf8,
 * copying bytes that do not decode unchanged. Base64 decoding looks characters up in a 256-entry
 * table built from the encoding alphabet at compile time. It takes whole groups of four on a fast
 * path, then falls back to a character-by-character pass for line breaks, padding and errors. No
 * function keeps state between calls.
 */
#include "base/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace vesk::text {
namespace {

// Code points first..last, every `stride`-th, map to themselves plus `delta`.
struct CaseRun {
  char32_t first, last;
  // With stride 2 and first 10, code point 12 maps and 11 stays.
  int stride, delta;
};
struct CodeRange {
  char32_t first, last;
};

#include "base/unicode_tables.inc"

template <size_t N>
char32_t MapCase(const CaseRun (&runs)[N], char32_t c) {
  // upper_bound finds the first run that starts after c, so the run before it is the only one that
  // can hold c; the runs must be sorted by first.
  auto it = std::upper_bound(std::begin(runs), std::end(runs), c,
                             [](char32_t v, const CaseRun& r) { return v < r.first; });
  if (it == std::begin(runs)) return c;
  const CaseRun& r = *--it;
  // Only points a whole number of strides past first map; e.g. first 10, last 20, stride 2: 14
  // maps, while 15 and 21 stay as they are.
  if (c > r.last || (c - r.first) % static_cast<char32_t>(r.stride) != 0) return c;
  // Widened to signed 64 bits so that a negative delta subtracts rather than wrapping in char32_t.
  return static_cast<char32_t>(static_cast<int64_t>(c) + r.delta);
}

// Picks one to four bytes by the size of c; e.g. 0xE9 takes the two-byte branch, 0xC0|3 then
// 0x80|0x29, giving C3 A9.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

template <class Map>
std::string MapEach(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  // Advances by the decoded length, or copies a single undecodable byte as it is and moves one
  // step, so invalid input survives unchanged.
  for (size_t i = 0; i < s.size();) {
    if (auto ch = DecodeUtf8(s, i)) {
      AppendUtf8(out, map(ch->cp));
      i += ch->len;
    } else {
      out += s[i++];
    }
  }
  return out;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  // Each alphabet character's entry is its index; every other byte stays kInvalid, which no
  // six-bit index can equal.
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

}  // namespace

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Adding 32 turns 'A'..'Z' into 'a'..'z'; every other byte, UTF-8 bytes included, is compared as
  // it is.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string LowerASCII(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

DecimalStatus ParseSignedDecimal(std::string_view s, int64_t& value) {
  std::string_view digits = s;
  // The sign is stripped only for the syntax check, so "+", "-" and "+-1" all fail as kSyntax
  // before from_chars runs.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return DecimalStatus::kSyntax;
  // from_chars takes a minus sign but not a plus.
  const char* begin = s[0] == '+' ? s.data() + 1 : s.data();
  // from_chars handles the minus itself, so "-9223372036854775808" fits while
  // "9223372036854775808" gives kRange.
  auto [end, ec] = std::from_chars(begin, s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) return DecimalStatus::kRange;
  return ec == std::errc() && end == s.data() + s.size() ? DecimalStatus::kOk
                                                         : DecimalStatus::kSyntax;
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r: returns the message, which may or may not be `buf`.
  return LowerFirst(::strerror_r(err, buf, sizeof buf));
}

char32_t SimpleLower(char32_t c) { return MapCase(kLowerRuns, c); }
char32_t SimpleUpper(char32_t c) { return MapCase(kUpperRuns, c); }

std::string LowerUnicode(std::string_view s) { return MapEach(s, SimpleLower); }
std::string UpperUnicode(std::string_view s) { return MapEach(s, SimpleUpper); }

bool IsLetterOrDigit(char32_t c) {
  auto it = std::upper_bound(std::begin(kWordRanges), std::end(kWordRanges), c,
                             [](char32_t v, const CodeRange& r) { return v < r.first; });
  // Same search as MapCase: the range starting at or before c holds it only if c is not past its
  // last; the table must be sorted by first.
  return it != std::begin(kWordRanges) && c <= (it - 1)->last;
}

// Requires i < s.size(); a sequence cut off by the end of s is refused rather than read past.
std::optional<Utf8Char> DecodeUtf8(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char a = byte(i);
  if (a < 0x80) return Utf8Char{a, 1};
  // A lead byte from 0x80 to 0xBF is a continuation byte; it gets length 0 and fails.
  size_t len = a >= 0xF0 ? 4 : a >= 0xE0 ? 3 : a >= 0xC0 ? 2 : 0;
  if (len == 0 || a > 0xF4 || i + len > s.size()) return std::nullopt;
  // 0x7F >> len keeps the lead byte's payload bits: five for two bytes, four for three, three for
  // four.
  char32_t cp = a & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
    cp = cp << 6 | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms (C0 80 decodes to 0, below the two-byte minimum 0x80), values past
  // U+10FFFF and UTF-16 surrogates.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Utf8Char{cp, len};
}

size_t CharCount(std::string_view s) {
  size_t n = 0;
  // Each step counts one character, moving past a decoded one or past a single bad byte.
  for (size_t i = 0; i < s.size(); ++n) {
    auto ch = DecodeUtf8(s, i);
    i += ch ? ch->len : 1;
  }
  return n;
}

std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  // Width counts characters, so "é" (two bytes) padded to 3 gains two blanks.
  for (size_t n = CharCount(s); n < width; ++n) out += ' ';
  return out;
}

// Writes exactly Base64Length(in.size()) bytes; each three input bytes form a 24-bit value, which
// is cut into four six-bit indexes.
char* EncodeBase64(std::string_view in, char* w) {
  size_t n = in.size();
  auto* p = reinterpret_cast<const uint8_t*>(in.data());
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    *w++ = kAlphabet[v >> 18];
    *w++ = kAlphabet[(v >> 12) & 63];
    *w++ = kAlphabet[(v >> 6) & 63];
    *w++ = kAlphabet[v & 63];
  }
  if (size_t rest = n - i; rest > 0) {
    // A tail of one or two bytes is zero-filled to 24 bits; e.g. the single byte 0x4D gives
    // indexes 19 and 16, "TQ==".
    uint32_t v = uint32_t{p[i]} << 16 | (rest == 2 ? uint32_t{p[i + 1]} << 8 : 0);
    *w++ = kAlphabet[v >> 18];
    *w++ = kAlphabet[(v >> 12) & 63];
    *w++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *w++ = '=';
  }
  return w;
}

void AppendBase64(std::string_view in, std::string& out) {
  size_t pos = out.size();
  // Grows out once to the exact encoded length and encodes in place after its old contents.
  out.resize(pos + Base64Length(in.size()));
  EncodeBase64(in, out.data() + pos);
}

std::string EncodeBase64(std::string_view in) {
  std::string out;
  AppendBase64(in, out);
  return out;
}

// out is replaced only on success; on failure it keeps its old value.
bool DecodeBase64(std::string_view in, std::string& out, size_t& bad, Base64Skip skip) {
  const size_t n = in.size();
  auto* p = reinterpret_cast<const uint8_t*>(in.data());
  auto skipped = [skip](char c) {
    if (c == '\n' || c == '\r') return true;
    return skip == Base64Skip::kBlanksAndLineBreaks && (c == ' ' || c == '\t');
  };
  // Every four characters give at most three bytes.
  std::string bytes(n / 4 * 3 + 3, '\0');
  char* w = bytes.data();
  auto put3 = [&w](uint32_t group) {
    *w++ = static_cast<char>(group >> 16);
    *w++ = static_cast<char>(group >> 8);
    *w++ = static_cast<char>(group);
  };
  size_t i = 0;
  // The common case first: whole groups of four alphabet characters.
  for (; i + 4 <= n; i += 4) {
    uint8_t a = kDecode[p[i]], b = kDecode[p[i + 1]], c = kDecode[p[i + 2]], d = kDecode[p[i + 3]];
    // OR of four valid six-bit values stays below 64, and any invalid one makes it 0xff, so one
    // test catches a line break, padding or a bad byte; the slow pass then starts again at that
    // group.
    if ((a | b | c | d) == kInvalid) break;
    put3(uint32_t{a} << 18 | uint32_t{b} << 12 | uint32_t{c} << 6 | d);
  }
  // The rest one character at a time: skipped characters, padding and errors.
  auto skip_over = [&] {
    while (i < n && skipped(in[i])) ++i;
  };
  auto finish = [&] {
    bytes.resize(static_cast<size_t>(w - bytes.data()));
    out = std::move(bytes);
    return true;
  };
  // Each turn gathers four alphabet characters across skipped ones and emits three bytes, or ends
  // at end of input, at padding or at an error.
  while (true) {
    uint32_t group = 0;
    size_t got = 0;          // characters of the current group read so far
    size_t group_start = i;  // where the group began, for the error offset
    while (got < 4) {
      skip_over();
      if (i == n) {
        // End of input between groups is success; inside a group, bad is where the group began,
        // e.g. 4 for "QUJDQQ".
        if (got == 0) return finish();
        bad = group_start;
        return false;
      }
      if (got == 0) group_start = i;
      char c = in[i++];
      if (c == '=') {
        // Padding is allowed only as the last one or two characters of a group.
        if (got < 2) {
          bad = i - 1;
          return false;
        }
        // Two characters before padding need a second '=', possibly after skipped characters.
        if (got == 2) {
          skip_over();
          if (i == n || in[i] != '=') {
            bad = i;
            return false;
          }
          ++i;
        }
        // Only skipped characters may follow padding, so "QQ==QQ==" fails at offset 4.
        skip_over();
        if (i < n) {
          bad = i;
          return false;
        }
        // Moves the partial group into the top bits as if zero-filled; e.g. "QQ==" gives 0x410000
        // and the one byte 0x41, dropping the last character's low bits.
        group <<= 6 * (4 - got);
        *w++ = static_cast<char>(group >> 16);
        if (got == 3) *w++ = static_cast<char>(group >> 8);
        return finish();
      }
      uint8_t v = kDecode[static_cast<uint8_t>(c)];
      if (v == kInvalid) {
        bad = i - 1;
        return false;
      }
      group = group << 6 | v;
      ++got;
    }
    put3(group);
  }
}

}  // namespace vesk::text
