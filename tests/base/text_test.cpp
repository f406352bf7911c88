/*
 * Tests the text helpers: base64 encoding and decoding with caller-chosen skipping and error
 * offsets, strict signed decimal parsing, ASCII folding, and Unicode case mapping checked against
 * the system's UnicodeData.txt. It also covers letter and digit classification and padding that
 * counts characters rather than bytes. Most tests are tables of cases run through one loop, with
 * the input streamed into each failure message. The exhaustive mapping test needs the data file on
 * disk and fails, rather than skips, when it is missing.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vesk::text {
namespace {

// Six bytes give every leftover count after whole three-byte groups (0, 1 or 2). So encoded[n] has
// four characters per started group, ending in "==" after one leftover byte and "=" after two.
TEST(Base64Test, EncodesAndDecodesEveryLength) {
  // The explicit length keeps the embedded zero byte, where the plain C-string constructor would
  // stop.
  const std::string bytes = std::string("\xff\x00\x10hi!", 6);
  // Worked entry: 0xff is 111111 11, so its top six bits (63) give '/'. The last two bits, padded
  // with zeros to 110000 (48), give 'w', and two pads follow: "/w==".
  const char* const encoded[] = {"", "/w==", "/wA=", "/wAQ", "/wAQaA==", "/wAQaGk=", "/wAQaGkh"};
  for (size_t n = 0; n <= bytes.size(); ++n) {
    EXPECT_EQ(EncodeBase64(bytes.substr(0, n)), encoded[n]);
    std::string out;
    size_t bad = 0;
    ASSERT_TRUE(DecodeBase64(encoded[n], out, bad)) << encoded[n];
    EXPECT_EQ(out, bytes.substr(0, n));
  }
}

// On failure, `bad` is expected to hold the offset of the first rejected character. That is the
// space at 5 when only line breaks are skipped, the 'k' after padding at 3, the data after a
// finished group at 4, and the padding at 1 with one character before it. A group cut short with
// no padding reports 0.
TEST(Base64Test, SkipsWhatTheCallerAsksFor) {
  struct Case {
    const char* in;
    Base64Skip skip;
    bool ok;
    std::string bytes;
    size_t bad;
  };
  const Case cases[] = {
      {"/wAQ\r\naGk=", Base64Skip::kLineBreaks, true, std::string("\xff\x00\x10hi", 5), 0},
      {"/wAQ\n aGk=", Base64Skip::kLineBreaks, false, "", 5},
      {"/wAQ\n aGk=", Base64Skip::kBlanksAndLineBreaks, true, std::string("\xff\x00\x10hi", 5), 0},
      {"\taGk= ", Base64Skip::kBlanksAndLineBreaks, true, "hi", 0},
      {"aGk", Base64Skip::kLineBreaks, false, "", 0},
      {"aG=k", Base64Skip::kLineBreaks, false, "", 3},
      {"aGk=aGk=", Base64Skip::kLineBreaks, false, "", 4},
      {"a===", Base64Skip::kLineBreaks, false, "", 1},
  };
  for (const Case& c : cases) {
    // Output is compared only after a successful decode; a failing case checks only the offset.
    std::string out = "unchanged";
    size_t bad = 0;
    EXPECT_EQ(DecodeBase64(c.in, out, bad, c.skip), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.bytes) << c.in;
    } else {
      EXPECT_EQ(bad, c.bad) << c.in;
    }
  }
}

// The range is as asymmetric as int64_t: the minimum parses with its minus sign, while the same
// digits without it give kRange, not kSyntax. At most one sign is accepted, and nothing may
// precede or follow the digits.
TEST(TextTest, SignedDecimalAllowsOneOptionalSign) {
  struct Case {
    const char* in;
    DecimalStatus status;
    int64_t value;
  };
  const Case cases[] = {
      {"0", DecimalStatus::kOk, 0},
      {"+3", DecimalStatus::kOk, 3},
      {"-3", DecimalStatus::kOk, -3},
      {"-9223372036854775808", DecimalStatus::kOk, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", DecimalStatus::kRange, 0},
      {"+-3", DecimalStatus::kSyntax, 0},
      {"-+3", DecimalStatus::kSyntax, 0},
      {"++3", DecimalStatus::kSyntax, 0},
      {"+-0", DecimalStatus::kSyntax, 0},
      {"+", DecimalStatus::kSyntax, 0},
      {"", DecimalStatus::kSyntax, 0},
      {" 3", DecimalStatus::kSyntax, 0},
      {"3x", DecimalStatus::kSyntax, 0},
  };
  for (const Case& c : cases) {
    int64_t v = 0;
    EXPECT_EQ(ParseSignedDecimal(c.in, v), c.status) << c.in;
    if (c.status == DecimalStatus::kOk) {
      EXPECT_EQ(v, c.value) << c.in;
    }
  }
}

// Folding and lowering touch only the ASCII letters, so multi-byte UTF-8 passes unchanged and two
// sequences differing in one byte stay unequal. LowerFirst changes only the first character.
// HtmlEscape turns both quote kinds into numeric references.
TEST(TextTest, CaseHelpers) {
  EXPECT_TRUE(EqualFoldASCII("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualFoldASCII("\xc3\x89", "\xc3\xa9"));  // ASCII letters only
  EXPECT_FALSE(EqualFoldASCII("ab", "abc"));
  EXPECT_EQ(LowerFirst("Connection refused"), "connection refused");
  EXPECT_EQ(LowerASCII("A.PNG\xc3\x89"), "a.png\xc3\x89");
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(HtmlEscape("<a href=\"x\">'&'</a>"),
            "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

TEST(TextTest, UnicodeSimpleCaseMappings) {
  struct Case {
    const char* upper;
    const char* lower;
  };
  const Case cases[] = {
      {"SERVER.SIZE", "server.size"},
      {"U.\xc4\x8c", "u.\xc4\x8d"},              // Č č
      {"\xc5\x81", "\xc5\x82"},                  // Ł ł
      {"\xef\xbc\xa1", "\xef\xbd\x81"},          // full-width Ａ ａ
      {"\xce\xa3", "\xcf\x83"},                  // Σ σ
      {"\xd0\x81", "\xd1\x91"},                  // Ё ё
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},  // Deseret 𐐀 𐐨
  };
  // Each pair must round-trip both ways, across sequences of two, three and four bytes, so both
  // directions decode and re-encode every length.
  for (const Case& c : cases) {
    EXPECT_EQ(LowerUnicode(c.upper), c.lower) << c.upper;
    EXPECT_EQ(UpperUnicode(c.lower), c.upper) << c.lower;
  }
  // Mappings that go one way only: the simple mapping, not a language's full one.
  EXPECT_EQ(LowerUnicode("\xc4\xb0"), "i");  // İ (fully: i and a combining dot above)
  const Case upper_only[] = {
      {"\xe1\xbe\x88", "\xe1\xbe\x80"},  // ᾀ uppers to ᾈ (fully: two characters)
      {"\xe1\xbe\xaf", "\xe1\xbe\xa7"},  // ᾧ uppers to ᾯ
      {"\xe1\xbe\xbc", "\xe1\xbe\xb3"},  // ᾳ uppers to ᾼ
      {"\xe1\xbf\x8c", "\xe1\xbf\x83"},  // ῃ uppers to ῌ
      {"\xe1\xbf\xbc", "\xe1\xbf\xb3"},  // ῳ uppers to ῼ
  };
  // These lowercase forms upper-case to the listed single characters, but lowering those does not
  // give the same input back, so only one direction is checked.
  for (const Case& c : upper_only) EXPECT_EQ(UpperUnicode(c.lower), c.upper) << c.lower;
  // No simple mapping: kept (ß upper-cases to two characters only).
  EXPECT_EQ(UpperUnicode("\xc3\x9f"), "\xc3\x9f");
  // Invalid UTF-8 passes through byte for byte.
  EXPECT_EQ(LowerUnicode("A\xc4\xff\xe4\xb8"), "a\xc4\xff\xe4\xb8");
}

// Every code point maps exactly as the simple mapping fields of Unicode's own
// data file say (Debian's unicode-data, installed for the tests).
TEST(TextTest, CaseMappingsMatchUnicodeData) {
  // An absolute system path, so the test depends on the installed package; the assertion's message
  // names the script that installs it.
  std::ifstream in("/usr/share/unicode/UnicodeData.txt");
  ASSERT_TRUE(in) << "UnicodeData.txt missing: run scripts/deps.sh test";
  std::map<char32_t, std::pair<char32_t, char32_t>> mapped;  // upper, lower
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    // getline yields no trailing empty field. A line whose last (titlecase) field is empty
    // therefore has 14 fields, and indices 12 and 13 are the simple upper and lower mappings.
    for (std::string field; std::getline(ss, field, ';');) f.push_back(field);
    if (f.size() < 14) continue;
    auto cp = static_cast<char32_t>(std::stoul(f[0], nullptr, 16));
    // An empty mapping field means the code point maps to itself.
    auto or_self = [cp](const std::string& h) {
      return h.empty() ? cp : static_cast<char32_t>(std::stoul(h, nullptr, 16));
    };
    mapped[cp] = {or_self(f[12]), or_self(f[13])};
  }
  // Guards against a truncated or misparsed file passing the loop below with almost everything
  // defaulted to itself.
  ASSERT_GT(mapped.size(), 30000u);
  int wrong = 0;
  // Code points the file does not list must map to themselves. The loop stops after ten mismatches
  // so that a broken table cannot flood the output.
  for (char32_t c = 0; c < 0x110000 && wrong < 10; ++c) {
    auto it = mapped.find(c);
    char32_t upper = it == mapped.end() ? c : it->second.first;
    char32_t lower = it == mapped.end() ? c : it->second.second;
    if (SimpleUpper(c) != upper || SimpleLower(c) != lower) {
      ++wrong;
      ADD_FAILURE() << std::hex << "U+" << static_cast<uint32_t>(c) << ": upper "
                    << static_cast<uint32_t>(SimpleUpper(c)) << " want "
                    << static_cast<uint32_t>(upper) << ", lower "
                    << static_cast<uint32_t>(SimpleLower(c)) << " want "
                    << static_cast<uint32_t>(lower);
    }
  }
}

// Classification follows Unicode, not ASCII. Accented, CJK, non-Latin digit and
// supplementary-plane characters count; spaces, punctuation, currency signs, controls, separators
// and emoji do not.
TEST(TextTest, LettersAndDigitsInUnicodesSense) {
  for (char32_t c : {U'a', U'Z', U'7', U'\u00e9', U'\u4e2d', U'\u0663', U'\U00010400'})
    EXPECT_TRUE(IsLetterOrDigit(c)) << static_cast<uint32_t>(c);
  for (char32_t c : {U' ', U'-', U'\u20ac', U'\u009b', U'\u00a0', U'\u2028', U'\U0001F600'})
    EXPECT_FALSE(IsLetterOrDigit(c)) << static_cast<uint32_t>(c);
}

TEST(TextTest, PaddingCountsCharacters) {
  // Width is counted in code points, so the two three-byte characters count as 2 and width 4 adds
  // two spaces. A string already wider is returned as is.
  EXPECT_EQ(PadRight("\xe4\xb8\xad\xe6\x96\x87", 4), "\xe4\xb8\xad\xe6\x96\x87  ");  // 中文
  EXPECT_EQ(PadRight("abc", 2), "abc");
  // A byte that starts no valid sequence counts as one character: 'a', 0xff and the two-byte
  // sequence make 3.
  EXPECT_EQ(CharCount("a\xff\xc3\xa9"), 3u);
}

}  // namespace
}  // namespace vesk::text
