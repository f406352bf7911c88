/*
 * Tests three float-to-text forms: a printf-like general form, a JSON-style form, and a plain form
 * with no exponent. Each uses the shortest digits that read back as the same value. With `single`
 * set, the value is treated as a float, so a float's shortest digits are used.
 */
#include "base/float_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace vesk {
namespace {

// The exponent is used when the decimal exponent is below -4 or at least 6, and it has a sign and
// at least two digits. For example 1234567 gives 1.234567e+06, while 123456 stays plain.
// 1234.5678f prints as 1234.5677 because that is the shortest text for the nearest float.
TEST(FloatFormatTest, GeneralFormSwitchesToExponentOutsideMinusFourToSix) {
  struct Case {
    double v;
    bool single;
    const char* want;
  } cases[] = {
      {0, true, "0"},
      {3.25, true, "3.25"},
      {123456, true, "123456"},
      {1234567, true, "1.234567e+06"},
      {1e-5, true, "1e-05"},
      {0.0001, false, "0.0001"},
      {3600, false, "3600"},
      {0.5, false, "0.5"},
      {1e6, false, "1e+06"},
      {0.1f, true, "0.1"},
      {-1.5, false, "-1.5"},
      {1e100, false, "1e+100"},
      {1234.5678f, true, "1234.5677"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloatGeneral(c.v, c.single), c.want) << c.v;
}

// The exponent has no padding ("1e-7", "1e+21"). Plain decimals cover 1e-6 up to just below 1e21,
// so 1e-6 prints as 0.000001.
TEST(FloatFormatTest, JsonFormUsesExponentOnlyBelowOneMillionthOrFromTenToTheTwentyOne) {
  struct Case {
    double v;
    bool single;
    const char* want;
  } cases[] = {
      {0, true, "0"},
      {0.1f, true, "0.1"},
      {1234.5678f, true, "1234.5677"},
      {1e-7f, true, "1e-7"},
      {2.5e21f, true, "2.5e+21"},
      {1.5, true, "1.5"},
      {1e-6, false, "0.000001"},
      {1e21, false, "1e+21"},
      {1024.0, false, "1024"},
      {0.25, false, "0.25"},
      {123456789, false, "123456789"},
      {-3e-9, false, "-3e-9"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloatJson(c.v, c.single), c.want) << c.v;
}

// Large and tiny values are written out in full with zeros.
TEST(FloatFormatTest, PlainFormNeverUsesAnExponent) {
  EXPECT_EQ(FormatFloatPlain(0.5), "0.5");
  EXPECT_EQ(FormatFloatPlain(1e21), "1000000000000000000000");
  EXPECT_EQ(FormatFloatPlain(1e-7), "0.0000001");
  EXPECT_EQ(FormatFloatPlain(3600), "3600");
}

TEST(FloatFormatTest, NonFiniteValuesHaveNames) {
  EXPECT_EQ(FormatFloatGeneral(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatFloatGeneral(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(FormatFloatGeneral(std::nan("")), "NaN");
}

// Round trips include the smallest subnormal 5e-324. 16777217.0f is already the float 16777216,
// and that is the value that must come back.
TEST(FloatFormatTest, ShortestTextsReadBackAsTheSameNumber) {
  for (double v : {0.1, 1.0 / 3, 2.0 / 3e10, 123.456e-20, 9.999999e22, 5e-324}) {
    EXPECT_EQ(std::strtod(FormatFloatGeneral(v).c_str(), nullptr), v);
    EXPECT_EQ(std::strtod(FormatFloatJson(v).c_str(), nullptr), v);
  }
  for (float f : {0.1f, 1.0f / 3, 16777217.0f, 3.4e38f, 1.17e-38f}) {
    EXPECT_EQ(std::strtof(FormatFloatJson(f, true).c_str(), nullptr), f);
  }
}

}  // namespace
}  // namespace vesk
