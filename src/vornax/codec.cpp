// The post's JSON wire forms. The writers build the text by hand (the byte
// form is exact and the compact writer runs for every post the server
// serves); the reader drives Boost.JSON's event parser with a handler that
// fills the record directly, so no document tree is built.
#include "vornax/codec.h"

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "base/text.h"

namespace vesk::vornax {
namespace {

// ---------------------------------------------------------------------------
// UTF-8

// Length of the well-formed UTF-8 sequence at p (1 to 4), or 0 when the byte at
// p does not start one: overlong forms, surrogates, values above U+10FFFF and
// cut-off sequences are not well formed.
size_t Utf8SequenceLength(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Replaces each byte of `s` that is not part of well-formed UTF-8 by U+FFFD.
void SanitizeUtf8(std::string& s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    size_t len = Utf8SequenceLength(p + i, n - i);
    if (len == 0) break;
    i += len;
  }
  if (i == n) return;  // the common case: nothing to replace
  std::string out(s, 0, i);
  while (i < n) {
    size_t len = Utf8SequenceLength(p + i, n - i);
    if (len == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  s = std::move(out);
}

// ---------------------------------------------------------------------------
// Writing

// 1 for the bytes that a JSON string cannot carry as they are: control
// characters, quote, backslash, the HTML-sensitive < > & and every non-ASCII
// byte (checked as UTF-8 for U+2028, U+2029 and malformed sequences).
constexpr std::array<uint8_t, 256> MakeSpecialTable() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  return t;
}
constexpr std::array<uint8_t, 256> kSpecial = MakeSpecialTable();

// Writes `s` as a JSON string at w and gives the end. Room for
// EscapedBound(s) bytes is needed.
char* PutJsonString(std::string_view s, char* w) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The characters with a two-character escape, and the escapes' letters.
  static constexpr std::string_view kShort = "\"\\\b\f\n\r\t", kLetter = "\"\\bfnrt";
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  *w++ = '"';
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (!kSpecial[c]) {
      *w++ = static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t len = Utf8SequenceLength(p + i, n - i);
      if (len == 0) {
        std::memcpy(w, "\\ufffd", 6);
        w += 6;
        ++i;
      } else if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8) {
        std::memcpy(w, p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        w += 6;
        i += 3;
      } else {
        std::memcpy(w, p + i, len);
        w += len;
        i += len;
      }
      continue;
    }
    if (size_t k = kShort.find(static_cast<char>(c)); k != std::string_view::npos) {
      *w++ = '\\';
      *w++ = kLetter[k];
    } else {
      // Control characters and the HTML-sensitive < > &.
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      std::memcpy(w, u, 6);
      w += 6;
    }
    ++i;
  }
  *w++ = '"';
  return w;
}

// Room that PutJsonString needs: no escape is longer than six bytes.
size_t EscapedBound(std::string_view s) {
  size_t special = 0;
  for (unsigned char c : s) special += kSpecial[c];
  return s.size() + 5 * special + 2;
}

// The shortest text that reads back as the same float32: plain notation for 0
// and magnitudes in [1e-6, 1e21), otherwise d.ddde±x with no leading zeros in
// the exponent. Returns the end of the text written into buf (32 bytes are
// enough: at most 21 integer digits or 6 leading zeros plus 9 digits).
char* FormatTimestamp(float v, char* buf) {
  char* w = buf;
  if (v == 0) {
    if (std::signbit(v)) *w++ = '-';
    *w++ = '0';
    return w;
  }
  if (v < 0) {
    *w++ = '-';
    v = -v;
  }
  // Shortest round-trip digits first, in scientific form: d[.ddd]e±XX.
  char sci[32];
  char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  char digits[16];
  int ndigits = 0;
  char* p = sci;
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits[ndigits++] = *p;
  int exp10 = 0;
  std::from_chars(p + 1 + (p[1] == '+'), end, exp10);

  // The bounds are compared as float32 values, like the value itself.
  if (v < 1e-6f || v >= 1e21f) {
    *w++ = digits[0];
    if (ndigits > 1) {
      *w++ = '.';
      std::memcpy(w, digits + 1, static_cast<size_t>(ndigits - 1));
      w += ndigits - 1;
    }
    *w++ = 'e';
    *w++ = exp10 < 0 ? '-' : '+';
    return std::to_chars(w, w + 8, exp10 < 0 ? -exp10 : exp10).ptr;
  }
  if (exp10 < 0) {
    *w++ = '0';
    *w++ = '.';
    for (int i = 0; i < -exp10 - 1; ++i) *w++ = '0';
    std::memcpy(w, digits, static_cast<size_t>(ndigits));
    return w + ndigits;
  }
  int int_digits = exp10 + 1;
  for (int i = 0; i < int_digits; ++i) *w++ = i < ndigits ? digits[i] : '0';
  if (ndigits > int_digits) {
    *w++ = '.';
    std::memcpy(w, digits + int_digits, static_cast<size_t>(ndigits - int_digits));
    w += ndigits - int_digits;
  }
  return w;
}

// Writes the eight members at a cursor into a buffer that the caller sized
// with Bound; `prefix` is null for the compact form, otherwise the prefix of
// every line after the first in the indented form.
class PostWriter {
 public:
  PostWriter(char* w, const std::string_view* prefix) : w_(w), prefix_(prefix) {}

  static size_t Bound(const Post& p, const std::string_view* prefix) {
    size_t n = 200 + EscapedBound(p.Source_) + EscapedBound(p.Encryption_);
    size_t lines = 12;
    if (p.ReplyingTo_) {
      n += p.ReplyingTo_->size() * 11;
      lines += p.ReplyingTo_->size();
    }
    if (p.Metadata_) n += text::Base64Length(p.Metadata_->size()) + 2;
    if (p.Data_) n += text::Base64Length(p.Data_->size()) + 2;
    if (p.Tags_) {
      for (const auto& t : *p.Tags_) n += EscapedBound(t) + 1;
      lines += p.Tags_->size();
    }
    if (prefix) n += lines * (prefix->size() + 8);
    return n;
  }

  char* Write(const Post& p) {
    *w_++ = '{';
    Key("index", true);
    Uint(p.Index_);
    Key("source");
    w_ = PutJsonString(p.Source_, w_);
    Key("timestamp");
    if (std::isfinite(p.Timestamp_))
      w_ = FormatTimestamp(p.Timestamp_, w_);
    else
      Raw("null");  // JSON has no text for these; the server never makes them
    Key("replying_to");
    List(p.ReplyingTo_, [this](uint32_t v) { Uint(v); });
    Key("metadata");
    Payload(p.Metadata_);
    Key("data");
    Payload(p.Data_);
    Key("tags");
    List(p.Tags_, [this](const std::string& t) { w_ = PutJsonString(t, w_); });
    Key("encryption");
    w_ = PutJsonString(p.Encryption_, w_);
    if (prefix_) NewLine(0);
    *w_++ = '}';
    return w_;
  }

 private:
  void Raw(std::string_view s) {
    std::memcpy(w_, s.data(), s.size());
    w_ += s.size();
  }

  void Uint(uint32_t v) { w_ = std::to_chars(w_, w_ + 10, v).ptr; }

  void NewLine(int level) {
    *w_++ = '\n';
    Raw(*prefix_);
    for (int i = 0; i < 2 * level; ++i) *w_++ = ' ';
  }

  void Key(std::string_view name, bool first = false) {
    if (!first) *w_++ = ',';
    if (prefix_) NewLine(1);
    *w_++ = '"';
    Raw(name);
    *w_++ = '"';
    *w_++ = ':';
    if (prefix_) *w_++ = ' ';
  }

  template <class L, class Fn>
  void List(const std::optional<L>& list, Fn element) {
    if (!list) {
      Raw("null");
      return;
    }
    *w_++ = '[';
    bool first = true;
    for (const auto& v : *list) {
      if (!first) *w_++ = ',';
      first = false;
      if (prefix_) NewLine(2);
      element(v);
    }
    if (prefix_ && !list->empty()) NewLine(1);
    *w_++ = ']';
  }

  void Payload(const Bytes& b) {
    if (!b) {
      Raw("null");
      return;
    }
    *w_++ = '"';
    w_ = text::EncodeBase64(*b, w_);
    *w_++ = '"';
  }

  char* w_;
  const std::string_view* prefix_;
};

// Grows `out` by the writer's bound, writes in place and trims the rest.
void AppendPost(const Post& post, const std::string_view* prefix, std::string& out) {
  size_t old = out.size();
  out.resize(old + PostWriter::Bound(post, prefix));
  char* end = PostWriter(out.data() + old, prefix).Write(post);
  out.resize(static_cast<size_t>(end - out.data()));
}

// ---------------------------------------------------------------------------
// Reading

namespace json = boost::json;

enum class Field : uint8_t {
  kIndex,
  kSource,
  kTimestamp,
  kReplyingTo,
  kMetadata,
  kData,
  kTags,
  kEncryption,
  kNone,  // a member that matches no field: its value is skipped
};

struct FieldName {
  std::string_view key;
  Field field;
  const char* type;  // for error texts
};

// clang-format off
constexpr FieldName kFields[] = {
    {"index", Field::kIndex, "uint32"},
    {"source", Field::kSource, "string"},
    {"timestamp", Field::kTimestamp, "float32"},
    {"replying_to", Field::kReplyingTo, "[]uint32"},
    {"metadata", Field::kMetadata, "[]byte"},
    {"data", Field::kData, "[]byte"},
    {"tags", Field::kTags, "[]string"},
    {"encryption", Field::kEncryption, "string"},
};
// clang-format on

// Folds a key for the case-insensitive match: ASCII letters to lower case, and
// the two non-ASCII letters whose simple case folding is an ASCII letter
// (U+017F long s, U+212A Kelvin sign) to that letter. Any other non-ASCII byte
// folds to 0x80, which no field name contains.
std::string FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      out += '\x80';
    }
  }
  return out;
}

Field MatchKey(std::string_view key) {
  for (const auto& f : kFields)
    if (key == f.key) return f.field;
  if (key.size() < 4 || key.size() > 3 * 11) return Field::kNone;
  std::string folded = FoldKey(key);
  for (const auto& f : kFields)
    if (folded == f.key) return f.field;
  return Field::kNone;
}

// Digits only, 0 to 4294967295.
bool ParseUint32(std::string_view text, uint32_t& v) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Power of ten of the leading non-zero digit of a JSON number text whose value
// is not zero; large exponents are clamped, which keeps the sign right.
long long LeadingPowerOfTen(std::string_view t) {
  size_t i = t[0] == '-' ? 1 : 0;
  size_t e = t.find_first_of("eE");
  std::string_view mant = t.substr(i, e == std::string_view::npos ? e : e - i);
  size_t dot = mant.find('.');
  std::string_view int_part = mant.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
  long long lead = 0;
  if (size_t k = int_part.find_first_not_of('0'); k != std::string_view::npos) {
    lead = static_cast<long long>(int_part.size() - 1 - k);
  } else {
    size_t f = frac.find_first_not_of('0');
    lead = -static_cast<long long>(f == std::string_view::npos ? 0 : f + 1);
  }
  long long exp = 0;
  if (e != std::string_view::npos) {
    std::string_view es = t.substr(e + 1);
    bool neg = !es.empty() && es[0] == '-';
    if (!es.empty() && (es[0] == '-' || es[0] == '+')) es.remove_prefix(1);
    for (char c : es) exp = std::min(exp * 10 + (c - '0'), 1'000'000'000'000LL);
    if (neg) exp = -exp;
  }
  return lead + exp;
}

// Any JSON number, rounded to the nearest float32; fails above the float32
// range. Numbers too small for it become zero, as their nearest value.
bool ParseFloat32(std::string_view text, float& v) {
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc()) return true;
  if (r.ec != std::errc::result_out_of_range) return false;
  if (LeadingPowerOfTen(text) >= 0) return false;
  v = text[0] == '-' ? -0.0f : 0.0f;
  return true;
}

// Fills a post from parser events. Depth 0 is the document, 1 the post's
// object, 2 the inside of a member's value.
class PostHandler {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  explicit PostHandler(Post& post) : post_(post) {}

  bool failed() const { return failed_; }
  const Error& error() const { return error_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (Skipping()) return Enter();
    return Fail(ec, "object");
  }
  bool on_object_end(std::size_t, json::error_code&) { return Leave(); }

  bool on_array_begin(json::error_code& ec) {
    if (depth_ == 0) return Fail(ec, "array");
    if (Skipping()) return Enter();
    if (depth_ == 1 && field_ == Field::kReplyingTo) {
      post_.ReplyingTo_.emplace();
      return Enter();
    }
    if (depth_ == 1 && field_ == Field::kTags) {
      post_.Tags_.emplace().reserve(4);
      return Enter();
    }
    return Fail(ec, "array");
  }
  bool on_array_end(std::size_t, json::error_code&) { return Leave(); }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ != 1) return true;  // a key inside a skipped value
    if (text_.empty()) {
      field_ = MatchKey({s.data(), s.size()});
    } else {
      text_.append(s.data(), s.size());
      field_ = MatchKey(text_);
      text_.clear();
    }
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (!Skipping()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    if (Skipping()) return true;
    std::string_view value(s.data(), s.size());
    if (!text_.empty()) {
      text_.append(s.data(), s.size());
      value = text_;
    }
    bool ok = StringValue(value, ec);
    text_.clear();
    return ok;
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    if (!Skipping()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, json::string_view s, json::error_code& ec) { return Number(s, ec); }
  bool on_uint64(uint64_t, json::string_view s, json::error_code& ec) { return Number(s, ec); }
  bool on_double(double, json::string_view s, json::error_code& ec) { return Number(s, ec); }

  bool on_bool(bool, json::error_code& ec) { return Skipping() || Fail(ec, "bool"); }

  bool on_null(json::error_code&) {
    // null leaves the record, a field or an element untouched; an element
    // keeps the zero value it was given.
    if (depth_ == 2 && !Skipping()) {
      if (field_ == Field::kReplyingTo) post_.ReplyingTo_->push_back(0);
      if (field_ == Field::kTags) post_.Tags_->emplace_back();
    }
    return true;
  }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // Inside the value of a member that matches no field.
  bool Skipping() const { return depth_ >= 1 && field_ == Field::kNone; }

  bool Enter() {
    ++depth_;
    return true;
  }
  bool Leave() {
    --depth_;
    return true;
  }

  static const char* TypeOf(Field f) { return kFields[static_cast<int>(f)].type; }
  static std::string_view NameOf(Field f) { return kFields[static_cast<int>(f)].key; }

  bool Fail(json::error_code& ec, std::string_view kind) {
    if (depth_ == 0) return Fail(ec, Errorf("cannot read {} into a post", kind));
    return Fail(ec, Errorf("cannot read {} into field {} of type {}", kind, NameOf(field_),
                           depth_ == 2 ? TypeOf(field_) + 2 : TypeOf(field_)));
  }
  bool Fail(json::error_code& ec, Error e) {
    failed_ = true;
    error_ = std::move(e);
    ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    return false;
  }

  bool Number(json::string_view last, json::error_code& ec) {
    if (Skipping()) return true;
    std::string_view text(last.data(), last.size());
    if (!text_.empty()) {
      text_.append(last.data(), last.size());
      text = text_;
    }
    bool ok = NumberValue(text, ec);
    text_.clear();
    return ok;
  }

  bool NumberValue(std::string_view text, json::error_code& ec) {
    if (depth_ == 0) return Fail(ec, "number");
    bool element = depth_ == 2;
    if (element ? field_ == Field::kReplyingTo : field_ == Field::kIndex) {
      uint32_t v;
      if (!ParseUint32(text, v)) return BadNumber(ec, text, "uint32");
      if (element)
        post_.ReplyingTo_->push_back(v);
      else
        post_.Index_ = v;
      return true;
    }
    if (!element && field_ == Field::kTimestamp) {
      float v;
      if (!ParseFloat32(text, v)) return BadNumber(ec, text, "float32");
      post_.Timestamp_ = v;
      return true;
    }
    return Fail(ec, "number");
  }

  bool BadNumber(json::error_code& ec, std::string_view text, std::string_view type) {
    return Fail(
        ec, Errorf("cannot read number {} into field {} of type {}", text, NameOf(field_), type));
  }

  bool StringValue(std::string_view value, json::error_code& ec) {
    if (depth_ == 0) return Fail(ec, "string");
    if (depth_ == 2) {  // an element of tags
      if (field_ != Field::kTags) return Fail(ec, "string");
      post_.Tags_->emplace_back(value);
      SanitizeUtf8(post_.Tags_->back());
      return true;
    }
    switch (field_) {
      case Field::kSource:
        post_.Source_.assign(value);
        SanitizeUtf8(post_.Source_);
        return true;
      case Field::kEncryption:
        post_.Encryption_.assign(value);
        SanitizeUtf8(post_.Encryption_);
        return true;
      case Field::kMetadata:
        return Payload(value, post_.Metadata_, ec);
      case Field::kData:
        return Payload(value, post_.Data_, ec);
      default:
        return Fail(ec, "string");
    }
  }

  bool Payload(std::string_view encoded, Bytes& field, json::error_code& ec) {
    std::string bytes;
    size_t bad = 0;
    if (!text::DecodeBase64(encoded, bytes, bad))
      return Fail(ec,
                  Errorf("illegal base64 data at input byte {} in field {}", bad, NameOf(field_)));
    field = std::move(bytes);
    return true;
  }

  Post& post_;
  int depth_ = 0;
  Field field_ = Field::kNone;
  std::string text_;  // a key, string or number that arrives in parts
  bool failed_ = false;
  Error error_;
};

// The parser rejects a \u escape of a lone UTF-16 surrogate; such an escape
// stands for U+FFFD here, like an invalid UTF-8 byte. Outside strings a
// backslash is a syntax error anyway, so every backslash starts an escape.
// Calls `fix(pos)` for the offset of each lone surrogate escape.
template <class Fix>
void FindLoneSurrogates(std::string_view in, Fix fix) {
  auto hex4 = [&](size_t i, unsigned& v) {
    if (i + 6 > in.size() || in[i + 1] != 'u') return false;
    auto r = std::from_chars(in.data() + i + 2, in.data() + i + 6, v, 16);
    return r.ec == std::errc() && r.ptr == in.data() + i + 6;
  };
  size_t i = 0;
  while ((i = in.find('\\', i)) != std::string_view::npos) {
    unsigned v = 0;
    if (!hex4(i, v) || v < 0xD800 || v > 0xDFFF) {
      i += 2;
      continue;
    }
    unsigned low = 0;
    if (v < 0xDC00 && in.size() > i + 6 && in[i + 6] == '\\' && hex4(i + 6, low) && low >= 0xDC00 &&
        low <= 0xDFFF) {
      i += 12;  // a well-formed pair
      continue;
    }
    fix(i);
    i += 6;
  }
}

constexpr size_t kMaxDepth = 1000;
constexpr std::string_view kExponentOverflow = "exponent overflow";

// Rewrites each exponent of eight or more digits outside strings whose value
// passes 99999999 as that value, with leading zeros to keep the length: as far
// beyond every floating-point range, and within the parser's. Records each
// change as (new digits, old digits).
void ClampLongExponents(std::string& in,
                        std::vector<std::pair<std::string, std::string>>& changed) {
  constexpr std::string_view kClamp = "99999999";
  bool in_string = false;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if ((c != 'e' && c != 'E') || i == 0 ||
        !((in[i - 1] >= '0' && in[i - 1] <= '9') || in[i - 1] == '.'))
      continue;
    size_t d = i + 1;
    if (d < in.size() && (in[d] == '+' || in[d] == '-')) ++d;
    size_t end = d;
    while (end < in.size() && in[end] >= '0' && in[end] <= '9') ++end;
    std::string_view digits = std::string_view(in).substr(d, end - d);
    size_t first = digits.find_first_not_of('0');
    if (first == std::string_view::npos) continue;
    std::string_view significant = digits.substr(first);
    if (significant.size() < kClamp.size() ||
        (significant.size() == kClamp.size() && significant <= kClamp))
      continue;
    std::string now = std::string(digits.size() - kClamp.size(), '0') + std::string(kClamp);
    changed.emplace_back(now, std::string(digits));
    in.replace(d, digits.size(), now);
    i = end - 1;
  }
}

Status Parse(std::string_view in, Post& post) {
  json::parse_options opt;
  opt.max_depth = kMaxDepth;      // the parser recurses; this bounds its stack use
  opt.allow_invalid_utf8 = true;  // such bytes become U+FFFD in the handler
  json::basic_parser<PostHandler> parser(opt, post);
  json::error_code ec;
  size_t n = parser.write_some(false, in.data(), in.size(), ec);
  if (parser.handler().failed()) return parser.handler().error();
  if (!ec) return Ok();
  if (ec == json::error::incomplete) return Error("unexpected end of json input");
  if (ec == json::error::too_deep)
    return Errorf("invalid json at offset {}: nested deeper than {} levels", n, kMaxDepth);
  return Errorf("invalid json at offset {}: {}", n, ec.message());
}

}  // namespace

void AppendJsonString(std::string_view s, std::string& out) {
  size_t old = out.size();
  out.resize(old + EscapedBound(s));
  char* end = PutJsonString(s, out.data() + old);
  out.resize(static_cast<size_t>(end - out.data()));
}

void AppendCompact(const Post& post, std::string& out) { AppendPost(post, nullptr, out); }

std::string MarshalCompact(const Post& post) {
  std::string out;
  AppendPost(post, nullptr, out);
  return out;
}

std::string MarshalIndent(const Post& post, std::string_view prefix) {
  std::string out;
  AppendPost(post, &prefix, out);
  return out;
}

Status UnmarshalPost(std::string_view json, Post& post) {
  bool lone = false;
  FindLoneSurrogates(json, [&](size_t) { lone = true; });
  std::string fixed;
  if (lone) {
    // Same length, so error offsets still point into the caller's text.
    fixed.assign(json);
    FindLoneSurrogates(json, [&](size_t i) { fixed.replace(i + 2, 4, "fffd"); });
    json = fixed;
  }
  Status s = Parse(json, post);
  if (s || s.error().message().find(kExponentOverflow) == std::string::npos) return s;
  // JSON allows any exponent; the parser only those of an int. Rewrite the
  // long ones in place (same length) to ones that are still out of every
  // range, and say the caller's text again in any error.
  std::string clamped(json);
  std::vector<std::pair<std::string, std::string>> changed;  // clamped, original
  ClampLongExponents(clamped, changed);
  s = Parse(clamped, post);
  if (s) return s;
  std::string message = s.error().message();
  for (const auto& [now, was] : changed) {
    for (size_t at = message.find(now); at != std::string::npos; at = message.find(now, at))
      message.replace(at, now.size(), was), at += was.size();
  }
  return Error(message);
}

Result<PostBatchRecord> UnmarshalBatch(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  const Error not_batch("not a batch of posts");
  if (ec || !v.is_object()) return not_batch;
  const boost::json::object& o = v.get_object();
  const boost::json::value* oldest = o.if_contains("oldest");
  const boost::json::value* next = o.if_contains("next");
  const boost::json::value* posts = o.if_contains("posts");
  if (!oldest || !next || !posts || !oldest->is_int64() || !next->is_int64() ||
      !posts->is_array()) {
    return not_batch;
  }
  PostBatchRecord batch;
  batch.oldest = oldest->get_int64();
  batch.next = next->get_int64();
  for (const boost::json::value& element : posts->get_array()) {
    auto post = std::make_shared<Post>();
    if (Status s = UnmarshalPost(boost::json::serialize(element), *post); !s) return s.error();
    batch.posts.push_back(std::move(post));
  }
  return batch;
}

}  // namespace vesk::vornax
