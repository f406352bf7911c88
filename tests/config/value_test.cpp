// Typed reads of settings values and the texts the configuration commands print.
#include "config/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vesk::config {
namespace {

using V = Value;
// Checks the Value conversions that the settings commands rely on. ValueText and TypeName give the
// printed form and the type label. ToBool, ToInt, ToFloat and ToText read a value that may be
// absent, and the matching ConvertsTo functions tell whether that read succeeds. Each table pairs
// a value with its expected result. Absent values read as the zero value, and they are passed only
// to the To functions because the Converts functions take a present Value.
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Floats print in shortest form and switch to exponent notation from 1e6 up and below 1e-4, so
// 123456 and 0.0001 stay plain while 1e-5 gives 1e-05. Lists print bracketed with space-separated
// items, and maps print sorted by key.
TEST(ValueTest, TextAndTypeNameAsTheCommandsPrintThem) {
  struct Case {
    Value v;
    const char* text;
    const char* type;
  } cases[] = {
      {V::String("localhost:8080"), "localhost:8080", "string"},
      {V::String(""), "", "string"},
      {V::Int(3600), "3600", "int"},
      {V::Int64(-7), "-7", "int64"},
      {V::Uint64(18446744073709551615ull), "18446744073709551615", "uint64"},
      {V::Bool(true), "true", "bool"},
      {V::Float(0.5), "0.5", "float64"},
      {V::Float(3600), "3600", "float64"},
      {V::Float(123456), "123456", "float64"},
      {V::Float(1e6), "1e+06", "float64"},
      {V::Float(1e-5), "1e-05", "float64"},
      {V::Float(0.0001), "0.0001", "float64"},
      {V::Float(kInf), "+Inf", "float64"},
      {V::Float(kNaN), "NaN", "float64"},
      {V::OfList({V::String("a"), V::Int(1), V::Null()}), "[a 1 <nil>]", "[]interface {}"},
      {V::OfMap({{"size", V::Int(1)}, {"gc", V::Bool(false)}}), "map[gc:false size:1]",
       "map[string]interface {}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValueText(c.v), c.text);
    EXPECT_EQ(TypeName(c.v), c.type) << c.text;
  }
}

// Numbers are true when non-zero, so 0.1 is true. Strings convert only in listed spellings such as
// 1, t, T, True, TRUE, F and 0. Mixed case like tRue and words like yes fail to convert and read
// as false.
TEST(ValueTest, BooleanReads) {
  struct Case {
    std::optional<Value> v;
    bool want;
    bool converts;
  } cases[] = {
      {std::nullopt, false, true},       {V::Bool(true), true, true},
      {V::Int(0), false, true},          {V::Int(2), true, true},
      {V::Float(0.0), false, true},      {V::Float(0.1), true, true},
      {V::String("1"), true, true},      {V::String("t"), true, true},
      {V::String("T"), true, true},      {V::String("True"), true, true},
      {V::String("TRUE"), true, true},   {V::String("F"), false, true},
      {V::String("0"), false, true},     {V::String("yes"), false, false},
      {V::String("tRue"), false, false}, {V::OfList({V::Bool(true)}), false, false},
  };
  for (const Case& c : cases) {
    std::string what = c.v ? ValueText(*c.v) : "absent";
    EXPECT_EQ(ToBool(c.v), c.want) << what;
    if (c.v) {
      EXPECT_EQ(ConvertsToBool(*c.v), c.converts) << what;
    }
  }
}

// Floats truncate toward zero, so 2.9 gives 2 and -2.9 gives -2. NaN, the infinities and values
// outside int64 fail and give 0. Strings take a sign and a 0x, 0o or 0b prefix, and a leading 0
// means octal, so 010 is 8 and 08 fails. A fraction of only zeros is accepted (80.000 is 80),
// while 80.5, 80. and a leading space fail.
TEST(ValueTest, IntegerReads) {
  struct Case {
    std::optional<Value> v;
    int64_t want;
    bool converts;
  } cases[] = {
      {std::nullopt, 0, true},
      {V::Bool(true), 1, true},
      {V::Int(8192), 8192, true},
      // Out of range: the zero value that the warning names, never a saturated one.
      {V::Uint64(18446744073709551615ull), 0, false},
      {V::Uint64(9223372036854775808ull), 0, false},
      {V::Uint64(9223372036854775807ull), std::numeric_limits<int64_t>::max(), true},
      {V::Float(2.9), 2, true},
      {V::Float(-2.9), -2, true},
      {V::Float(kNaN), 0, false},
      {V::Float(1e300), 0, false},
      {V::Float(-1e300), 0, false},
      {V::Float(9223372036854775808.0), 0, false},
      {V::Float(-9223372036854775808.0), 0, false},
      {V::Float(kInf), 0, false},
      {V::String("42"), 42, true},
      {V::String("+7"), 7, true},
      {V::String("-7"), -7, true},
      {V::String("010"), 8, true},
      {V::String("0x1F"), 31, true},
      {V::String("0o17"), 15, true},
      {V::String("0b101"), 5, true},
      {V::String("80.0"), 80, true},
      {V::String("80.000"), 80, true},
      {V::String("80.5"), 0, false},
      {V::String("80."), 0, false},
      {V::String("abc"), 0, false},
      {V::String(""), 0, false},
      {V::String(" 1"), 0, false},
      {V::String("08"), 0, false},
      {V::String("9223372036854775807"), std::numeric_limits<int64_t>::max(), true},
      {V::String("-9223372036854775808"), std::numeric_limits<int64_t>::min(), true},
      {V::String("9223372036854775808"), 0, false},
      {V::OfMap({}), 0, false},
  };
  for (const Case& c : cases) {
    std::string what = c.v ? ValueText(*c.v) : "absent";
    EXPECT_EQ(ToInt(c.v), c.want) << what;
    if (c.v) {
      EXPECT_EQ(ConvertsToInt(*c.v), c.converts) << what;
    }
  }
}

// Strings parse only as decimal floats: hex, inf and the overflowing 1e999 fail and give 0. Uint64
// 2^63 converts to exactly 9223372036854775808.0.
TEST(ValueTest, FloatReads) {
  struct Case {
    std::optional<Value> v;
    double want;
    bool converts;
  } cases[] = {
      {std::nullopt, 0, true},
      {V::Bool(true), 1, true},
      {V::Int(3600), 3600, true},
      {V::Uint64(1ull << 63), 9223372036854775808.0, true},
      {V::Float(0.25), 0.25, true},
      {V::String("0.5"), 0.5, true},
      {V::String("-1.5e3"), -1500, true},
      {V::String(".5"), 0.5, true},
      {V::String("3600"), 3600, true},
      {V::String("1e999"), 0, false},
      {V::String("inf"), 0, false},
      {V::String("0x10"), 0, false},
      {V::String("abc"), 0, false},
      {V::OfList({}), 0, false},
  };
  for (const Case& c : cases) {
    std::string what = c.v ? ValueText(*c.v) : "absent";
    EXPECT_EQ(ToFloat(c.v), c.want) << what;
    if (c.v) {
      EXPECT_EQ(ConvertsToFloat(*c.v), c.converts) << what;
    }
  }
}

// Unlike ValueText, ToText never uses exponent form: 1e21 spells out all 22 digits and 1e-5 gives
// 0.00001. Lists and maps have no text form and read as empty.
TEST(ValueTest, TextReads) {
  struct Case {
    std::optional<Value> v;
    const char* want;
  } cases[] = {
      {std::nullopt, ""},
      {V::Bool(false), "false"},
      {V::Int(-3), "-3"},
      {V::Uint64(18446744073709551615ull), "18446744073709551615"},
      {V::Float(1e21), "1000000000000000000000"},
      {V::Float(0.00001), "0.00001"},
      {V::String("x y"), "x y"},
      {V::OfList({V::String("a")}), ""},
      {V::OfMap({{"a", V::Int(1)}}), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ToText(c.v), c.want);
  EXPECT_FALSE(ConvertsToText(V::OfList({})));
  EXPECT_TRUE(ConvertsToText(V::Float(1)));
}

}  // namespace
}  // namespace vesk::config
