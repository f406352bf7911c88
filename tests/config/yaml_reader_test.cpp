// Reading the settings file: the typing of plain scalars, tags, keys, errors.
#include "config/yaml_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config/yaml_scalar.h"

namespace vesk::config {
namespace {

using V = Value;

// Checks ParseSettingsYaml, which turns the settings text into a Value::Map with keys lower-cased
// and dotted keys split into sections, and ResolvePlainScalar, which types one unquoted scalar.
// The Parse helper reports a failed parse and returns an empty map so the test can go on. The
// tables cover scalar typing, tags, the dropping of nulls, key folding and nesting, and rejected
// inputs with their messages. The last tests cover the limits on aliases and depth and the copying
// of an alias within those limits.
TEST(YamlScalarTest, PlainScalarsAreTypedTheYaml12Way) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    Value want;
  } cases[] = {
      {"", V::Null()},
      {"~", V::Null()},
      {"null", V::Null()},
      {"Null", V::Null()},
      {"NULL", V::Null()},
      {"nUll", V::String("nUll")},
      {"true", V::Bool(true)},
      {"True", V::Bool(true)},
      {"TRUE", V::Bool(true)},
      {"False", V::Bool(false)},
      {"tRUE", V::String("tRUE")},
      {"yes", V::String("yes")},
      {"on", V::String("on")},
      {"y", V::String("y")},
      {"8080", V::Int(8080)},
      {"-12", V::Int(-12)},
      {"+12", V::Int(12)},
      {"007", V::Int(7)},
      {"0x1F", V::Int(31)},
      {"0o17", V::Int(15)},
      {"0b101", V::Int(5)},
      {"-0x10", V::Int(-16)},
      {"1_000_000", V::Int(1000000)},
      {"0x_ff", V::Int(255)},
      {"1__0", V::String("1__0")},
      {"_1", V::String("_1")},
      {"1_", V::String("1_")},
      {"0x", V::String("0x")},
      {"0xZZ", V::String("0xZZ")},
      {"0o8", V::String("0o8")},
      {"9223372036854775807", V::Int(9223372036854775807)},
      {"-9223372036854775808", V::Int(std::numeric_limits<int64_t>::min())},
      {"9223372036854775808", V::Uint64(9223372036854775808ull)},
      {"18446744073709551615", V::Uint64(18446744073709551615ull)},
      {"18446744073709551616", V::Float(18446744073709551616.0)},
      {"-9223372036854775809", V::Float(-9223372036854775809.0)},
      {"0x10000000000000000", V::String("0x10000000000000000")},
      {"3600.0", V::Float(3600)},
      {"0.5", V::Float(0.5)},
      {".5", V::Float(0.5)},
      {"1.", V::Float(1)},
      {"1e5", V::Float(1e5)},
      {"1.5E-3", V::Float(1.5e-3)},
      {"+1e+06", V::Float(1e6)},
      {"1e", V::String("1e")},
      {"1e999", V::String("1e999")},
      {".", V::String(".")},
      {"1.2.3", V::String("1.2.3")},
      {".inf", V::Float(inf)},
      {"+.Inf", V::Float(inf)},
      {"-.INF", V::Float(-inf)},
      {".nan", V::Float(std::numeric_limits<double>::quiet_NaN())},
      {".NaN", V::Float(std::numeric_limits<double>::quiet_NaN())},
      {".Nan", V::String(".Nan")},
      {"inf", V::String("inf")},
      {"2001-12-14", V::String("2001-12-14")},
      {"1:20", V::String("1:20")},
      {"localhost:8080", V::String("localhost:8080")},
      {"-", V::String("-")},
  };
  // Integers within int64 become Int, those up to 18446744073709551615 become Uint64, and larger
  // decimals fall back to Float, while an over-long hex stays text. Underscores count only between
  // digits, so 1__0, _1 and 1_ are text. Case variants such as nUll, tRUE and .Nan stay text, as
  // do yes, on, y, dates, times and the overflowing 1e999.
  for (const Case& c : cases) EXPECT_EQ(ResolvePlainScalar(c.text), c.want) << c.text;
}

// EXPECT rather than ASSERT lets the caller continue. On failure the caller gets an empty map, so
// a later at() throws and gtest reports the test as failed.
Value::Map Parse(std::string_view text) {
  Result<Value::Map> r = ParseSettingsYaml(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message());
  return r ? *r : Value::Map{};
}

// Quoted and block scalars are never typed, so "8080" and 'true' stay text. The literal block
// keeps its line breaks and the final newline. The folded block with strip chomping joins its
// lines with a space and drops the end. Double-quoted escapes are decoded into UTF-8.
TEST(YamlReaderTest, QuotedAndBlockScalarsAreText) {
  Value::Map m = Parse(
      "a: \"8080\"\n"
      "b: 'true'\n"
      "c: \"\"\n"
      "d: |\n  x\n  y\n"
      "e: >-\n  x\n  y\n"
      "f: \"tab\\there \\u00e9 \\x41\"\n");
  EXPECT_EQ(m.at("a"), V::String("8080"));
  EXPECT_EQ(m.at("b"), V::String("true"));
  EXPECT_EQ(m.at("c"), V::String(""));
  EXPECT_EQ(m.at("d"), V::String("x\ny\n"));
  EXPECT_EQ(m.at("e"), V::String("x y"));
  EXPECT_EQ(m.at("f"), V::String("tab\there \xc3\xa9 A"));
}

// Standard tags force a type, and a !!null value is dropped like any other null. !!binary is
// base64-decoded into text, an unknown local tag leaves the plain text, and an empty !!str gives
// an empty string.
TEST(YamlReaderTest, TagsAreHonoured) {
  Value::Map m = Parse(
      "s: !!str 12\n"
      "i: !!int \"12\"\n"
      "f: !!float 3\n"
      "b: !!bool \"true\"\n"
      "n: !!null \"\"\n"
      "x: !!binary aGk=\n"
      "l: !local plain\n"
      "e: !!str\n");
  EXPECT_EQ(m.at("s"), V::String("12"));
  EXPECT_EQ(m.at("i"), V::Int(12));
  EXPECT_EQ(m.at("f"), V::Float(3));
  EXPECT_EQ(m.at("b"), V::Bool(true));
  EXPECT_EQ(m.count("n"), 0u);
  EXPECT_EQ(m.at("x"), V::String("hi"));
  EXPECT_EQ(m.at("l"), V::String("plain"));
  EXPECT_EQ(m.at("e"), V::String(""));
}

// A key whose value is null, in any of these spellings, is left out of the map entirely.
TEST(YamlReaderTest, NullValuesAreAbsent) {
  Value::Map m = Parse("a:\nb: ~\nc: null\nd: 1\n");
  EXPECT_EQ(m, (Value::Map{{"d", V::Int(1)}}));
}

// The dotted SERVER.GC is split and merged into the server section that an earlier block opened. A
// quoted numeric key stays the text key 8080.
TEST(YamlReaderTest, KeysAreLowerCasedAndDottedKeysNest) {
  Value::Map m = Parse(
      "Server:\n    Size: 10\n"
      "SERVER.GC: 5\n"
      "\"8080\": port\n"
      "list:\n    - Name: X\n");
  Value::Map server{{"size", V::Int(10)}, {"gc", V::Int(5)}};
  EXPECT_EQ(m.at("server"), V::OfMap(server));
  EXPECT_EQ(m.at("8080"), V::String("port"));
  // Mappings inside lists are data: their keys fold but do not split.
  EXPECT_EQ(m.at("list"), V::OfList({V::OfMap({{"name", V::String("X")}})}));
}

// Inside a list, nulls and nested lists are kept as items. Only null values of map keys are
// dropped.
TEST(YamlReaderTest, ListsKeepTheirItems) {
  Value::Map m = Parse("l: [1, two, ~, [3]]\n");
  EXPECT_EQ(m.at("l"), V::OfList({V::Int(1), V::String("two"), V::Null(), V::OfList({V::Int(3)})}));
}

// Text that is empty, only a comment, a bare null, a lone document start or an empty flow mapping
// all parse successfully to no keys.
TEST(YamlReaderTest, EmptyDocumentsGiveAnEmptyTree) {
  for (const char* text : {"", "\n", "# only a comment\n", "~\n", "null", "---\n", "{}"}) {
    Result<Value::Map> r = ParseSettingsYaml(text);
    ASSERT_TRUE(r) << text;
    EXPECT_TRUE(r->empty()) << text;
  }
}

// Each case only checks that the message contains the given fragment. Besides syntax errors, the
// cases cover a top level that is not a mapping and keys that repeat or that differ only in case,
// including non-ASCII keys and mappings inside lists. They also cover extra documents, non-scalar
// keys, values that do not fit their tag, bad base64, undefined aliases and keys with empty dotted
// parts, such as ~ read as the empty key.
TEST(YamlReaderTest, BadInputFailsWithAReason) {
  struct Case {
    const char* text;
    const char* error_has;
  } cases[] = {
      {"just text", "top level is not a mapping"},
      {"- a\n- b\n", "top level is not a mapping"},
      {"8080", "top level is not a mapping"},
      {"\"\"", "top level is not a mapping"},
      {"a: [1\n", "yaml: "},
      {"a: b: c\n", "yaml: "},
      {"a: 1\na: 2\n", "mapping key \"a\" already defined"},
      {"a: 1\nA: 2\n", "mapping keys \"a\" and \"A\" differ only in case"},
      {"Server:\n  size: 1\nserver:\n  port: 2\n",
       "mapping keys \"Server\" and \"server\" differ only in case"},
      {"s:\n  \xc4\x8c: 1\n  \xc4\x8d: 2\n", "differ only in case"},
      {"l:\n  - {k: 1, K: 2}\n", "differ only in case"},
      {"a: 1\n---\nb: 2\n", "the file holds more than one YAML document"},
      {"---\na: 1\n---\n", "the file holds more than one YAML document"},
      {"? [a]\n: 1\n", "a mapping key is not a scalar"},
      {"i: !!int abc\n", "cannot read \"abc\" as !!int"},
      {"f: !!float abc\n", "cannot read \"abc\" as !!float"},
      {"b: !!bool yes\n", "cannot read \"yes\" as !!bool"},
      {"x: !!binary \"@@@\"\n", "invalid base64"},
      {"x: !!binary \xd7Gk=\n", "invalid base64"},
      {"x: !!binary aGk\n", "invalid base64"},
      {"x: !!binary a=k=\n", "invalid base64"},
      {"a: *nowhere\n", "yaml: "},
      {"\"\": 1\n", "invalid key \"\": a key is a dotted name without empty parts"},
      {"~: 1\n", "invalid key \"\""},
      {"a..b: 1\n", "invalid key \"a..b\""},
      {".: 1\n", "invalid key \".\""},
      {"s:\n    x.: 1\n", "invalid key \"x.\""},
  };
  for (const Case& c : cases) {
    Result<Value::Map> r = ParseSettingsYaml(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message().find(c.error_has), std::string::npos)
        << c.text << ": " << r.error().message();
  }
}

// A self-referencing alias trips the depth limit and the alias bomb trips the node limit. 300
// nested flow lists are refused as well.
TEST(YamlReaderTest, RunawayInputsAreRefused) {
  // An alias that refers to its own sequence makes a cycle.
  Result<Value::Map> cycle = ParseSettingsYaml("a: &x [*x]\n");
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().message(), "nested too deeply");

  // Nine levels of ten aliases each: a billion nodes if expanded.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each letter from b to j holds ten aliases of the previous letter's list, so full expansion
  // multiplies the node count by ten at each level.
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int k = 0; k < 10; ++k) bomb += (k ? ", *" : "*") + prev;
    bomb += "]\n";
  }
  Result<Value::Map> r = ParseSettingsYaml(bomb);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "too many nodes");

  std::string deep = "a: " + std::string(300, '[') + std::string(300, ']') + "\n";
  EXPECT_FALSE(ParseSettingsYaml(deep));
}

// An alias within the limits produces a copy of the anchored map under the new key.
TEST(YamlReaderTest, AliasesWithinTheLimitsAreCopied) {
  Value::Map m = Parse("a: &x {k: 1}\nb: *x\n");
  EXPECT_EQ(m.at("b"), V::OfMap({{"k", V::Int(1)}}));
}

}  // namespace
}  // namespace vesk::config
