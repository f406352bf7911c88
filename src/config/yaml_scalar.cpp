/*
 * Turns unquoted YAML scalar text into a typed Value: null, bool, signed or unsigned integer,
 * float, or the text itself. ResolvePlainScalar checks fixed word lists first. Text starting with
 * a digit, sign or dot is then tried as a special float, then as an integer and then as a float,
 * both after underscores are removed. Anything else stays text. ResolveIntScalar uses the same
 * integer path but refuses results that became floats. No state is shared.
 */
#include "config/yaml_scalar.h"

#include <cmath>
#include <limits>
#include <string>

#include "config/number_text.h"

namespace vesk::config {
namespace {

bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Removes the underscores of a number such as 1_000 or 0x_FF_FF. An underscore
// must stand between two digit characters (or right after a base prefix);
// otherwise the text is not a number and nullopt comes back.
std::optional<std::string> StripUnderscores(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '_') {
      out += c;
      continue;
    }
    // Digits and letters count on both sides, so "0x_FF" passes because 'x' is a letter, while
    // "1__0" fails at its first underscore.
    bool before = i > 0 && IsAlnum(text[i - 1]);
    bool after = i + 1 < text.size() && IsAlnum(text[i + 1]);
    if (!before || !after) return std::nullopt;
  }
  return out;
}

bool OneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (s == w) return true;
  return false;
}

// Integer text without underscores: sign, optional 0x/0o/0b prefix, digits.
bool ResolveInt(std::string_view s, Value& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The size must exceed 2, so a bare "0x" stays base 10 and then fails as digits.
  if (s.size() > 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') base = 16;
    if (p == 'o' || p == 'O') base = 8;
    if (p == 'b' || p == 'B') base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  // Rejects a second sign, as in "+-5" or "0x-1".
  if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  std::optional<uint64_t> magnitude = ParseDigits(s, base);
  const uint64_t int_max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!magnitude) {
    // Decimal digits beyond 64 bits still form a number: a float.
    if (base != 10) return false;
    for (char c : s)
      if (c < '0' || c > '9') return false;
    std::optional<double> f = ParseFloatText(s);
    if (!f) return false;
    out = Value::Float(negative ? -*f : *f);
    return true;
  }
  if (negative) {
    // int_max + 1 is 2^63, the size of INT64_MIN; the unsigned subtraction wraps to its
    // two's-complement bit pattern, so the cast gives -9223372036854775808.
    if (*magnitude <= int_max + 1) {
      out = Value::Int(static_cast<int64_t>(0 - *magnitude));
      return true;
    }
    // A negative hex, octal or binary value beyond int64 is not a number, so the caller keeps it
    // as text.
    if (base != 10) return false;
    out = Value::Float(-static_cast<double>(*magnitude));
    return true;
  }
  // Magnitudes from 2^63 to 2^64 - 1, such as 18446744073709551615, become Kind::kUint64.
  out = *magnitude <= int_max ? Value::Int(static_cast<int64_t>(*magnitude))
                              : Value::Uint64(*magnitude);
  return true;
}

bool ResolveSpecialFloat(std::string_view s, Value& out) {
  if (OneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    out = Value::Float(std::numeric_limits<double>::infinity());
    return true;
  }
  if (OneOf(s, {"-.inf", "-.Inf", "-.INF"})) {
    out = Value::Float(-std::numeric_limits<double>::infinity());
    return true;
  }
  if (OneOf(s, {".nan", ".NaN", ".NAN"})) {
    out = Value::Float(std::numeric_limits<double>::quiet_NaN());
    return true;
  }
  return false;
}

bool ResolveFloat(std::string_view s, Value& out) {
  std::optional<double> f = ParseFloatText(s);
  if (!f) return false;
  out = Value::Float(*f);
  return true;
}

}  // namespace

bool ResolveIntScalar(std::string_view text, Value& out) {
  std::optional<std::string> plain = StripUnderscores(text);
  // A decimal run too large for 64 bits came back as a float, which an !!int tag does not accept.
  return plain && ResolveInt(*plain, out) && out.kind != Value::Kind::kFloat;
}

Value ResolvePlainScalar(std::string_view text) {
  if (OneOf(text, {"", "~", "null", "Null", "NULL"})) return Value::Null();
  if (OneOf(text, {"true", "True", "TRUE"})) return Value::Bool(true);
  if (OneOf(text, {"false", "False", "FALSE"})) return Value::Bool(false);
  // Indexing is sound because the empty text returned Null above.
  char c = text[0];
  if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
    Value out;
    if (ResolveSpecialFloat(text, out)) return out;
    if (std::optional<std::string> plain = StripUnderscores(text)) {
      // Integers are tried before floats, so "42" stays an integer.
      if (ResolveInt(*plain, out)) return out;
      if (ResolveFloat(*plain, out)) return out;
    }
  }
  return Value::String(std::string(text));
}

}  // namespace vesk::config
