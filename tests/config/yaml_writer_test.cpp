// Writing the settings file: the exact layout, quoting, and that every text
// written reads back as the same text.
#include "config/yaml_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "config/keys.h"
#include "config/yaml_reader.h"
#include "support/golden.h"

namespace vesk::config {
namespace {

using V = Value;

// Checks WriteSettingsYaml, which turns a Value::Map into settings text with four-space indents
// and keys in natural order. It also checks that ParseSettingsYaml reads each output back to the
// same values. The store built by InitSettings is compared with a golden text, which is then
// parsed. The tables cover how text is quoted or put in blocks, how keys are quoted, how numbers
// are spelled, how lists nest, the empty tree, long keys, and the NaturalLess ordering.
TEST(YamlWriterTest, TheFileOfDefaultsIsExactlyEighteenLines) {
  Store store;
  InitSettings(store);
  EXPECT_EQ(store.ConfigText(), testing::kDefaultSettingsFile);
}

// The golden text must parse back to typed values: metrics-interval as Int 3600, output.file as
// empty text, disable as Bool, and addr as text despite its colon.
TEST(YamlWriterTest, TheFileOfDefaultsReadsBackAsTheDefaults) {
  Result<Value::Map> m = ParseSettingsYaml(testing::kDefaultSettingsFile);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("server").map.at("metrics-interval"), V::Int(3600));
  EXPECT_EQ(m->at("output").map.at("file"), V::String(""));
  EXPECT_EQ(m->at("output").map.at("disable"), V::Bool(true));
  EXPECT_EQ(m->at("blackboard").map.at("addr"), V::String("localhost:8080"));
}

// How a text value is written after "k:".
TEST(YamlWriterTest, TextsAreQuotedOnlyWhenNeeded) {
  struct Case {
    std::string text;
    std::string written;
  } cases[] = {
      {"naive", " naive\n"},
      {"localhost:8080", " localhost:8080\n"},
      {"a b", " a b\n"},
      {"x#y", " x#y\n"},
      {"a,b]", " a,b]\n"},
      {"-x", " -x\n"},
      {":x", " :x\n"},
      {"?x", " ?x\n"},
      {"caf\xc3\xa9", " caf\xc3\xa9\n"},
      {"1.2.3", " 1.2.3\n"},
      // Plain would read as something else: double quotes.
      {"", " \"\"\n"},
      {"true", " \"true\"\n"},
      {"False", " \"False\"\n"},
      {"8080", " \"8080\"\n"},
      {"0x1F", " \"0x1F\"\n"},
      {"1_000", " \"1_000\"\n"},
      {"0.5", " \"0.5\"\n"},
      {"1e5", " \"1e5\"\n"},
      {".inf", " \".inf\"\n"},
      {"null", " \"null\"\n"},
      {"~", " \"~\"\n"},
      {"y", " \"y\"\n"},
      {"Yes", " \"Yes\"\n"},
      {"NO", " \"NO\"\n"},
      {"on", " \"on\"\n"},
      {"off", " \"off\"\n"},
      {"1:20", " \"1:20\"\n"},
      {"2001-12-14", " \"2001-12-14\"\n"},
      {"2001-12-14T21:59:43.10-05:00", " \"2001-12-14T21:59:43.10-05:00\"\n"},
      {"<<", " \"<<\"\n"},
      // Escapes are needed: double quotes.
      {"tab\there", " \"tab\\there\"\n"},
      {"cr\rhere", " \"cr\\rhere\"\n"},
      {std::string("nul\0x", 5), " \"nul\\0x\"\n"},
      {"bell\x07", " \"bell\\a\"\n"},
      {"del\x7f", " \"del\\x7F\"\n"},
      {"nel\xc2\x85", " \"nel\\x85\"\n"},
      {"ls\xe2\x80\xa8", " \"ls\\L\"\n"},
      {"bom\xef\xbb\xbf", " \"bom\\uFEFF\"\n"},
      {"\"q\" \\ \t", " \"\\\"q\\\" \\\\ \\t\"\n"},
      // Plain is forbidden for other reasons: single quotes.
      {" lead", " ' lead'\n"},
      {"trail ", " 'trail '\n"},
      {"a: b", " 'a: b'\n"},
      {"a:", " 'a:'\n"},
      {"a #b", " 'a #b'\n"},
      {"#x", " '#x'\n"},
      {"- a", " '- a'\n"},
      {"-", " '-'\n"},
      {"? x", " '? x'\n"},
      {"[a]", " '[a]'\n"},
      {"{a}", " '{a}'\n"},
      {"*x", " '*x'\n"},
      {"&x", " '&x'\n"},
      {"!x", " '!x'\n"},
      {"|x", " '|x'\n"},
      {">x", " '>x'\n"},
      {"%x", " '%x'\n"},
      {"@x", " '@x'\n"},
      {"`x", " '`x'\n"},
      {"'q'", " '''q'''\n"},
      {"\"q\"", " '\"q\"'\n"},
      {"---", " '---'\n"},
      {"...x", " '...x'\n"},
      // Line breaks: a literal block, with the chomping that keeps them exact.
      {"one\ntwo", " |-\n    one\n    two\n"},
      {"one\ntwo\n", " |\n    one\n    two\n"},
      {"one\n\ntwo\n\n", " |+\n    one\n\n    two\n\n"},
      {"a\n  indented", " |-\n    a\n      indented\n"},
      {"a\n\tb", " |-\n    a\n    \tb\n"},
      // ... unless a block cannot hold them.
      {"\nlead", " \"\\nlead\"\n"},
      {" lead\nx", " \" lead\\nx\"\n"},
      {"trail \nx", " \"trail \\nx\"\n"},
      {"x\ntrail ", " \"x\\ntrail \"\n"},
      {"x\r\ny", " \"x\\r\\ny\"\n"},
      {"\n", " \"\\n\"\n"},
      // Bytes that are not UTF-8.
      {"\xff\xfe", " !!binary //4=\n"},
  };
  // Each text goes under key k, is compared with its expected spelling, and is then parsed back,
  // so every style chosen must give back exactly the same string.
  for (const Case& c : cases) {
    Value::Map root{{"k", V::String(c.text)}};
    std::string text = WriteSettingsYaml(root);
    EXPECT_EQ(text, "k:" + c.written) << "[" << c.text << "]";
    Result<Value::Map> back = ParseSettingsYaml(text);
    ASSERT_TRUE(back) << text << back.error().message();
    EXPECT_EQ(back->at("k"), V::String(c.text)) << text;
  }
}

// Keys follow the same quoting rules as text values. Equality after the read-back shows that the
// quoting never changes a key.
TEST(YamlWriterTest, KeysAreQuotedLikeTexts) {
  Value::Map root{{"8080", V::Int(1)}, {"a: b", V::Int(2)}, {"~", V::Int(3)},
                  {"x\ny", V::Int(4)}, {"true", V::Int(5)}, {"plain", V::Int(6)}};
  std::string text = WriteSettingsYaml(root);
  EXPECT_EQ(text,
            "\"~\": 3\n"
            "\"8080\": 1\n"
            "'a: b': 2\n"
            "plain: 6\n"
            "\"true\": 5\n"
            "\"x\\ny\": 4\n");
  Result<Value::Map> back = ParseSettingsYaml(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, root);
}

// A whole-number float is printed without a fraction and so reads back as Int (3600, 123456),
// while 1e6 keeps exponent form and stays Float. 0.1 + 0.2 prints its full round-trip digits, and
// the infinities and NaN use the .inf and .nan forms.
TEST(YamlWriterTest, NumbersAndBooleans) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value v;
    const char* written;
    Value read_back;
  } cases[] = {
      {V::Bool(true), "true", V::Bool(true)},
      {V::Int64(-42), "-42", V::Int(-42)},
      {V::Uint64(18446744073709551615ull), "18446744073709551615",
       V::Uint64(18446744073709551615ull)},
      {V::Float(3600), "3600", V::Int(3600)},
      {V::Float(0.5), "0.5", V::Float(0.5)},
      {V::Float(0.0001), "0.0001", V::Float(0.0001)},
      {V::Float(123456), "123456", V::Int(123456)},
      {V::Float(1e6), "1e+06", V::Float(1e6)},
      {V::Float(1e-5), "1e-05", V::Float(1e-5)},
      {V::Float(1.5e300), "1.5e+300", V::Float(1.5e300)},
      {V::Float(0.1 + 0.2), "0.30000000000000004", V::Float(0.1 + 0.2)},
      {V::Float(inf), ".inf", V::Float(inf)},
      {V::Float(-inf), "-.inf", V::Float(-inf)},
      {V::Float(std::nan("")), ".nan", V::Float(std::nan(""))},
  };
  for (const Case& c : cases) {
    std::string text = WriteSettingsYaml({{"k", c.v}});
    EXPECT_EQ(text, std::string("k: ") + c.written + "\n");
    Result<Value::Map> back = ParseSettingsYaml(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->at("k"), c.read_back) << text;
  }
}

// Items start with a dash and are indented four spaces under their key. A map or list item begins
// on the dash line after three spaces, so its later lines line up at eight spaces. Empty lists and
// maps use the flow forms [] and {}, null items are spelled null, and keys inside items are sorted
// too.
TEST(YamlWriterTest, ListsAreBlockSequences) {
  Value::Map root{
      {"l",
       V::OfList({V::String("a"), V::Int(1), V::Null(), V::String("x\ny"),
                  V::OfMap({{"b", V::Int(2)}, {"a", V::OfList({V::Int(3)})}}),
                  V::OfList({V::String("n1"), V::String("n2")}), V::OfList({}), V::OfMap({})})},
      {"empty", V::OfList({})},
  };
  std::string text = WriteSettingsYaml(root);
  EXPECT_EQ(text,
            "empty: []\n"
            "l:\n"
            "    - a\n"
            "    - 1\n"
            "    - null\n"
            "    - |-\n"
            "        x\n"
            "        y\n"
            "    -   a:\n"
            "            - 3\n"
            "        b: 2\n"
            "    -   - n1\n"
            "        - n2\n"
            "    - []\n"
            "    - {}\n");
  Result<Value::Map> back = ParseSettingsYaml(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, root);
}

// The empty tree is written as the flow mapping {}, which the reader turns back into an empty map.
TEST(YamlWriterTest, AnEmptyTreeIsAnEmptyMapping) {
  EXPECT_EQ(WriteSettingsYaml({}), "{}\n");
  Result<Value::Map> back = ParseSettingsYaml("{}\n");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

// Runs of digits compare by numeric value, even past 64 bits. On equal value the run with fewer
// leading zeros comes first, so a9 precedes a09. Digit runs on either side of a dot compare
// separately. Letters compare by byte value, so A and B precede a and b.
TEST(YamlWriterTest, NaturalOrder) {
  // Each list is in natural order.
  const std::vector<std::vector<std::string>> orders = {
      {"blackboard", "controller", "no-splash", "object-store", "output", "server"},
      {"metrics-interval", "size"},
      {"a", "ab", "abc"},
      {"a2", "a10", "a100"},
      {"a9", "a09", "a10"},
      {"a10", "a9223372036854775808", "a18446744073709551617", "a100000000000000000000"},
      {"a18446744073709551615", "a018446744073709551615", "a18446744073709551616"},
      {"a1.9223372036854775808", "a1.18446744073709551616"},
      {"1", "2", "10", "a"},
      {"a-b", "a.b", "a_b", "aa"},
      {"a1b", "a1-"},
      {"A", "B", "a", "b"},
      {"x", "\xc3\xa9"},
  };
  for (const auto& order : orders) {
    // Both directions are checked so that each adjacent pair is strictly ordered rather than
    // merely unequal.
    for (size_t i = 0; i + 1 < order.size(); ++i) {
      EXPECT_TRUE(NaturalLess(order[i], order[i + 1])) << order[i] << " < " << order[i + 1];
      EXPECT_FALSE(NaturalLess(order[i + 1], order[i])) << order[i + 1] << " !< " << order[i];
    }
    // No string may be less than itself, as a strict ordering requires.
    EXPECT_FALSE(NaturalLess(order[0], order[0]));
  }
}

// These long keys are written in the explicit form, with a question mark line for the key and a
// colon line for the value. A map value then starts on the line after the colon. The short key
// still sorts first.
TEST(YamlWriterTest, LongKeysTakeTheExplicitForm) {
  std::string long_text(3000, 'x');
  long_text += " and more words to make it wide";
  Value::Map root{{long_text, V::String(long_text)},
                  {"z" + long_text, V::OfMap({{"k", V::Int(1)}})},
                  {"short", V::Int(2)}};
  std::string text = WriteSettingsYaml(root);
  EXPECT_EQ(text, "short: 2\n? " + long_text + "\n: " + long_text + "\n? z" + long_text +
                      "\n:\n    k: 1\n");
  Result<Value::Map> back = ParseSettingsYaml(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, root);
}

}  // namespace
}  // namespace vesk::config
