/*
 * Builds, compares, prints and converts settings values. Each factory sets the kind and one field
 * of a default Value, and the other fields keep their zero values. Each switch reads only the
 * field that matches the kind. A To function and its Converts partner go by the same rules case by
 * case: where the To function would fall back to its zero value, the Converts function returns
 * false. Integer reads of text go through TrimZeroFraction and ParseIntText, and float reads
 * through ParseFloatText.
 */
#include "config/value.h"

#include <cmath>
#include <limits>

#include "base/float_format.h"
#include "config/number_text.h"

namespace vesk::config {
namespace {

constexpr double kTwoPow63 = 9223372036854775808.0;

// Only these six spellings read as true, so ToBool gives false for "yes" or "on" as well as for
// "false".
bool IsTrueText(const std::string& s) {
  return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
}

bool IsFalseText(const std::string& s) {
  return s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False";
}

// "80.0" and "80.000" read as "80": a fraction made only of zeros is dropped
// before an integer is parsed. "80." and ".0" keep their shape (and fail).
std::string TrimZeroFraction(const std::string& s) {
  bool found_zero = false;
  for (size_t i = s.size(); i > 0; --i) {
    char c = s[i - 1];
    // Scanning from the end, the first non-zero character stops the trim: "80.50" stays as it is
    // and then fails, while "-5.00" becomes "-5".
    if (c == '.') return found_zero ? s.substr(0, i - 1) : s;
    if (c != '0') return s;
    found_zero = true;
  }
  return s;
}

// The prefixed forms are accepted too, so "0x1F" reads as 31 and "010" as 8.
std::optional<int64_t> TextToInt(const std::string& s) { return ParseIntText(TrimZeroFraction(s)); }

// The upper bound is exclusive because 2^63 itself is just beyond int64. The check comes before
// each cast, since a cast of NaN, an infinity or an out-of-range value is undefined.
bool FloatFitsInt(double f) { return std::isfinite(f) && f > -kTwoPow63 - 1 && f < kTwoPow63; }

// A value of kind `k` whose `field` holds `v`.
template <class T>
Value Holding(Value::Kind k, T Value::*field, T v) {
  Value x;
  x.kind = k;
  x.*field = std::move(v);
  return x;
}

}  // namespace

Value Value::Bool(bool v) { return Holding(Kind::kBool, &Value::b, v); }
Value Value::Int(int64_t v) { return Holding(Kind::kInt, &Value::i, v); }
Value Value::Int64(int64_t v) { return Holding(Kind::kInt64, &Value::i, v); }
Value Value::Uint64(uint64_t v) { return Holding(Kind::kUint64, &Value::u, v); }
Value Value::Float(double v) { return Holding(Kind::kFloat, &Value::f, v); }
Value Value::String(std::string v) { return Holding(Kind::kString, &Value::s, std::move(v)); }
Value Value::OfList(List v) { return Holding(Kind::kList, &Value::list, std::move(v)); }
Value Value::OfMap(Map v) { return Holding(Kind::kMap, &Value::map, std::move(v)); }

bool operator==(const Value& a, const Value& b) {
  // Int and Int64 are distinct kinds, so Int(5) and Int64(5) compare unequal.
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return a.b == b.b;
    case Value::Kind::kInt:
    case Value::Kind::kInt64:
      return a.i == b.i;
    case Value::Kind::kUint64:
      return a.u == b.u;
    case Value::Kind::kFloat:
      // Without the NaN case a value holding NaN would not equal itself; 0.0 and -0.0 still
      // compare equal.
      return a.f == b.f || (std::isnan(a.f) && std::isnan(b.f));
    case Value::Kind::kString:
      return a.s == b.s;
    case Value::Kind::kList:
      return a.list == b.list;
    case Value::Kind::kMap:
      return a.map == b.map;
  }
  return false;
}

std::string ValueText(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull:
      return "<nil>";
    case Value::Kind::kBool:
      return v.b ? "true" : "false";
    case Value::Kind::kInt:
    case Value::Kind::kInt64:
      return std::to_string(v.i);
    case Value::Kind::kUint64:
      return std::to_string(v.u);
    case Value::Kind::kFloat:
      return FormatFloatGeneral(v.f);
    case Value::Kind::kString:
      return v.s;
    case Value::Kind::kList: {
      std::string out = "[";
      for (size_t n = 0; n < v.list.size(); ++n) {
        if (n) out += ' ';
        // Items print recursively, joined by single spaces: a list of 1, "a" and the section {k:
        // v} prints as [1 a map[k:v]].
        out += ValueText(v.list[n]);
      }
      return out + "]";
    }
    case Value::Kind::kMap: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, item] : v.map) {  // std::map: already in byte order
        if (!first) out += ' ';
        first = false;
        out += key + ":" + ValueText(item);
      }
      return out + "]";
    }
  }
  return "";
}

std::string TypeName(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull:
      return "<nil>";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kInt:
      return "int";
    case Value::Kind::kInt64:
      return "int64";
    case Value::Kind::kUint64:
      return "uint64";
    case Value::Kind::kFloat:
      return "float64";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kList:
      return "[]interface {}";
    case Value::Kind::kMap:
      return "map[string]interface {}";
  }
  return "";
}

bool ToBool(const std::optional<Value>& o) {
  if (!o) return false;
  const Value& v = *o;
  switch (v.kind) {
    case Value::Kind::kBool:
      return v.b;
    case Value::Kind::kInt:
    case Value::Kind::kInt64:
      return v.i != 0;
    case Value::Kind::kUint64:
      return v.u != 0;
    case Value::Kind::kFloat:
      return v.f != 0;
    case Value::Kind::kString:
      return IsTrueText(v.s);
    default:
      return false;
  }
}

int64_t ToInt(const std::optional<Value>& o) {
  if (!o) return 0;
  const Value& v = *o;
  switch (v.kind) {
    case Value::Kind::kBool:
      return v.b ? 1 : 0;
    case Value::Kind::kInt:
    case Value::Kind::kInt64:
      return v.i;
    case Value::Kind::kUint64:
      // Out of the int64 range: the zero value, as for any value that does
      // not convert (ConvertsToInt says false), never a saturated one.
      return v.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? 0
                 : static_cast<int64_t>(v.u);
    case Value::Kind::kFloat:
      return FloatFitsInt(v.f) ? static_cast<int64_t>(v.f) : 0;  // truncates toward zero
    case Value::Kind::kString:
      // Text that does not parse, such as "abc" or "1e3", gives 0, while "80.0" gives 80.
      return TextToInt(v.s).value_or(0);
    default:
      return 0;
  }
}

double ToFloat(const std::optional<Value>& o) {
  if (!o) return 0;
  const Value& v = *o;
  switch (v.kind) {
    case Value::Kind::kBool:
      return v.b ? 1 : 0;
    case Value::Kind::kInt:
    case Value::Kind::kInt64:
      return static_cast<double>(v.i);
    case Value::Kind::kUint64:
      // Values above 2^53 may round to the nearest double.
      return static_cast<double>(v.u);
    case Value::Kind::kFloat:
      return v.f;
    case Value::Kind::kString:
      // "0x10" is not decimal float text, so it gives 0 here even though ToInt reads it as 16.
      return ParseFloatText(v.s).value_or(0);
    default:
      return 0;
  }
}

std::string ToText(const std::optional<Value>& o) {
  if (!o) return "";
  const Value& v = *o;
  switch (v.kind) {
    case Value::Kind::kBool:
      return v.b ? "true" : "false";
    case Value::Kind::kInt:
    case Value::Kind::kInt64:
      return std::to_string(v.i);
    case Value::Kind::kUint64:
      return std::to_string(v.u);
    case Value::Kind::kFloat:
      return FormatFloatPlain(v.f);
    case Value::Kind::kString:
      return v.s;
    // Lists, sections and null have no text and give an empty string.
    default:
      return "";
  }
}

bool ConvertsToBool(const Value& v) {
  // Scalars other than text always convert, a number by comparing it with zero; text must be one
  // of the true or false spellings.
  if (v.kind == Value::Kind::kString) return IsTrueText(v.s) || IsFalseText(v.s);
  return v.IsScalar();
}

bool ConvertsToInt(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kBool:
    case Value::Kind::kInt:
    case Value::Kind::kInt64:
      return true;
    case Value::Kind::kUint64:
      // Mirrors ToInt: any value that ToInt maps to 0 because it lies beyond int64 reports false
      // here.
      return v.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    case Value::Kind::kFloat:
      return FloatFitsInt(v.f);
    case Value::Kind::kString:
      return TextToInt(v.s).has_value();
    default:
      return false;
  }
}

bool ConvertsToFloat(const Value& v) {
  if (v.kind == Value::Kind::kString) return ParseFloatText(v.s).has_value();
  return v.IsScalar();
}

bool ConvertsToText(const Value& v) { return v.IsScalar(); }

}  // namespace vesk::config
