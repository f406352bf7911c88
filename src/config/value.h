// A value held by the settings store, as it came from its layer: a boolean,
// an integer (read from the file, or set in the process), an unsigned integer
// too large for int64, a float, a text, a list or a section (a mapping).
//
// The free functions give the value's text and type name as the configuration
// commands print them, and the typed reads (boolean, integer, float, text)
// with the conversions that every reader of a setting relies on. All are pure
// functions, safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk::config {

struct Value {
  enum class Kind {
    kNull,  // only inside a list: an absent item keeps its place
    kBool,
    kInt,     // an integer read from the settings file (type name "int")
    kInt64,   // an integer set in the process (type name "int64")
    kUint64,  // an integer from the file beyond the int64 range
    kFloat,
    kString,
    kList,
    kMap,  // a section: lower-case keys to values
  };
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value>;

  Kind kind = Kind::kNull;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string s;
  List list;
  Map map;

  static Value Null() { return Value{}; }
  static Value Bool(bool v);
  static Value Int(int64_t v);
  static Value Int64(int64_t v);
  static Value Uint64(uint64_t v);
  static Value Float(double v);
  static Value String(std::string v);
  static Value OfList(List v);
  static Value OfMap(Map v);

  bool IsMap() const { return kind == Kind::kMap; }
  bool IsScalar() const { return kind != Kind::kList && kind != Kind::kMap && kind != Kind::kNull; }
};

// Structural equality; floats compare by value except that NaN equals NaN.
bool operator==(const Value& a, const Value& b);

// The value as "%v" prints it: text as is, integers in decimal, true/false,
// floats in the shortest general form (1e+06, 0.5, 3600, +Inf, NaN),
// lists as [a b], sections as map[k:v ...] with the keys sorted, null as <nil>.
std::string ValueText(const Value& v);

// The value's type name as "%T" prints it: string, int, int64, uint64, bool,
// float64, []interface {}, map[string]interface {}, <nil>.
std::string TypeName(const Value& v);

// Typed reads. nullopt (an absent value) gives false, 0, "" and 0.0.
bool ToBool(const std::optional<Value>& v);
int64_t ToInt(const std::optional<Value>& v);
double ToFloat(const std::optional<Value>& v);
std::string ToText(const std::optional<Value>& v);

// Whether a present value converts to the kind asked for, rather than falling
// back to the zero value (a text such as "abc" read as an integer, a section
// read as anything).
bool ConvertsToBool(const Value& v);
bool ConvertsToInt(const Value& v);
bool ConvertsToFloat(const Value& v);
bool ConvertsToText(const Value& v);

}  // namespace vesk::config
