/*
 * Tests the post codec. MarshalCompact, AppendCompact and MarshalIndent write the eight members in
 * a fixed order; UnmarshalPost reads one post and UnmarshalBatch reads a batch. The cases pin
 * exact output text and round trips through write and read. They check lenient reading, which
 * accepts case-insensitive names, unknown members, nulls and trailing text, and they pin the exact
 * error text for each rejected input. Byte members travel as base64. Strings are written with HTML
 * characters escaped and invalid UTF-8 replaced. Timestamps print in the shortest text that reads
 * back to the same float.
 */
#include "vornax/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vesk::vornax {
namespace {

// Compact form of a default post: absent lists and byte strings print as null, empty strings as
// "". substr(11) drops the leading {"index":0, (11 characters), so a test can put another index in
// front.
constexpr char kEmptyPost[] =
    R"({"index":0,"source":"","timestamp":0,"replying_to":null,"metadata":null,"data":null,)"
    R"("tags":null,"encryption":""})";

// Wrapper so each expectation compares against the whole compact text.
std::string Compact(const Post& p) { return MarshalCompact(p); }

// Reads `json` into a new record and writes it back in the compact form.
std::string Reread(std::string_view json) {
  // A fresh default Post, so members absent from the JSON keep their default values.
  Post p;
  Status st = UnmarshalPost(json, p);
  // The error comes back as text, so a single EXPECT_EQ covers both success and failure.
  if (!st) return "error: " + st.error().message();
  return Compact(p);
}

TEST(CodecWriteTest, HelloPostByteForByte) {
  Post p;
  p.SetSource("a1");
  p.SetEncryption("aes-gcm");
  // Only source, encryption and tags are set; every other member must print in its default form.
  p.SetTags(std::vector<std::string>{"hello"});
  EXPECT_EQ(Compact(p),
            R"({"index":0,"source":"a1","timestamp":0,"replying_to":null,"metadata":null,)"
            R"("data":null,"tags":["hello"],"encryption":"aes-gcm"})");
  // A default post is the baseline that later tests patch with substr(11).
  EXPECT_EQ(Compact(Post()), kEmptyPost);
}

TEST(CodecWriteTest, EveryMemberInOrder) {
  Post p;
  // The largest uint32 must print in full, without sign or exponent.
  p.Index_ = 4294967295u;
  p.Source_ = "s";
  p.Timestamp_ = 1.5f;
  p.ReplyingTo_ = std::vector<uint32_t>{0, 7};
  // One byte becomes "aA==" and four bytes become "aGkheA==": base64 groups of three bytes, padded
  // with =.
  p.Metadata_ = "h";
  p.Data_ = "hi!x";
  p.Tags_ = std::vector<std::string>{"a", "b"};
  p.Encryption_ = "e";
  // Set here to show that flags never appear in the output.
  p.metadata_retrieved = true;  // flags are never written
  // AppendCompact appends to `out` and keeps what is already there.
  std::string out = "prefix:";
  AppendCompact(p, out);
  EXPECT_EQ(out, R"(prefix:{"index":4294967295,"source":"s","timestamp":1.5,"replying_to":[0,7],)"
                 R"("metadata":"aA==","data":"aGkheA==","tags":["a","b"],"encryption":"e"})");
}

// Absent lists and byte strings are null, empty ones [] or "", both ways.
TEST(CodecTest, EmptyAndAbsentSurviveWriteAndRead) {
  // Each case fills a post, names the member text its compact form must contain, and is then read
  // back and compared member by member.
  struct Case {
    const char* name;
    void (*fill)(Post&);
    const char* member;
  };
  const Case cases[] = {
      {"absent replies", [](Post&) {}, R"("replying_to":null)"},
      {"empty replies", [](Post& p) { p.SetReplyingTo(std::vector<uint32_t>{}); },
       R"("replying_to":[])"},
      {"absent tags", [](Post&) {}, R"("tags":null)"},
      {"empty tags", [](Post& p) { p.SetTags(std::vector<std::string>{}); }, R"("tags":[])"},
      {"tag that is empty", [](Post& p) { p.SetTags(std::vector<std::string>{""}); },
       R"("tags":[""])"},
      {"absent metadata", [](Post&) {}, R"("metadata":null)"},
      {"empty metadata", [](Post& p) { p.SetMetadata(std::string()); }, R"("metadata":"")"},
      {"empty data", [](Post& p) { p.SetData(std::string()); }, R"("data":"")"},
  };
  // SCOPED_TRACE labels every failure with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Post p;
    c.fill(p);
    // Writes the filled post; the member text is checked before reading back.
    std::string json = Compact(p);
    EXPECT_NE(json.find(c.member), std::string::npos) << json;
    Post back;
    ASSERT_TRUE(UnmarshalPost(json, back));
    EXPECT_EQ(back.ReplyingTo_, p.ReplyingTo_);
    EXPECT_EQ(back.Tags_, p.Tags_);
    EXPECT_EQ(back.Metadata_, p.Metadata_);
    EXPECT_EQ(back.Data_, p.Data_);
    // Reading never sets metadata_retrieved, in any case.
    EXPECT_FALSE(back.metadata_retrieved);
    // Writing the read post again gives identical text, so null and empty stay distinct in both
    // directions.
    EXPECT_EQ(Compact(back), json);
  }
}

TEST(CodecTest, EmptyMetadataGivesEmptyBytesWithoutFetching) {
  Post p;
  // Metadata is present but empty, while data is absent.
  ASSERT_TRUE(UnmarshalPost(R"({"metadata":""})", p));
  auto m = p.Metadata();
  ASSERT_TRUE(m);
  // Metadata() succeeds with a present, empty value.
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ(**m, "");
  // Data() also succeeds, but holds no value, since data was absent.
  auto d = p.Data();
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->has_value());
}

TEST(CodecWriteTest, TimestampForms) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {0.0f, "0"},
      {-0.0f, "-0"},
      {0.1f, "0.1"},
      {1.5f, "1.5"},
      {1234.5678f, "1234.5677"},
      {3.0f, "3"},
      {-2.25f, "-2.25"},
      {1e-7f, "1e-7"},
      {1e-6f, "0.000001"},
      {1.2345e-5f, "0.000012345"},
      {1e20f, "100000000000000000000"},
      {2.5e21f, "2.5e+21"},
      {1e21f, "1e+21"},
      {-3.4028235e38f, "-3.4028235e+38"},
      {1e-45f, "1e-45"},
  };
  for (const auto& c : cases) {
    Post p;
    p.Timestamp_ = c.value;
    std::string json = Compact(p);
    // The trailing comma makes sure the whole number matched, not just a prefix of it.
    std::string want = std::string(R"("timestamp":)") + c.text + ",";
    EXPECT_NE(json.find(want), std::string::npos) << c.text << " in " << json;
    Post back;
    ASSERT_TRUE(UnmarshalPost(json, back)) << json;
    // Every form reads back to a float equal to the one written.
    EXPECT_EQ(back.Timestamp_, c.value) << c.text;
  }
}

TEST(CodecWriteTest, StringEscaping) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"\"quote\" back\\slash /", R"("\"quote\" back\\slash /")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays as it is
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"cut\xE2\x82", R"("cut\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // a surrogate in UTF-8
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(c.in, out);
    EXPECT_EQ(out, c.out);
    // What is written reads back as the text, each invalid byte as U+FFFD.
    Post p;
    // The escaped text is put in as the source member to check that reading undoes the escaping.
    ASSERT_TRUE(UnmarshalPost("{\"source\":" + out + "}", p)) << out;
    std::string again;
    AppendJsonString(p.Source(), again);
    std::string want = c.out;
    for (size_t i; (i = want.find("\\ufffd")) != std::string::npos;)
      want.replace(i, 6, "\xEF\xBF\xBD");
    EXPECT_EQ(again, want);
  }
}

TEST(CodecReadTest, InvalidUtf8BecomesReplacementCharacter) {
  struct Case {
    std::string json;
    std::string source;
  };
  const Case cases[] = {
      {"{\"source\":\"a\xFF"
       "b\"}",
       "a\xEF\xBF\xBD"
       "b"},
      {"{\"source\":\"\xE2\x82\"}", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"{\"source\":\"\xED\xA0\x80\"}", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"({"source":"a\ud800b"})",
       "a\xEF\xBF\xBD"
       "b"},
      {R"({"source":"\udc00"})", "\xEF\xBF\xBD"},
      {R"({"source":"\ud800\u0041"})",
       "\xEF\xBF\xBD"
       "A"},
      {R"({"source":"\ud800\ud83d\ude00"})", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"({"source":"\\ud800"})", "\\ud800"},  // an escaped backslash, no escape
  };
  for (const auto& c : cases) {
    Post p;
    ASSERT_TRUE(UnmarshalPost(c.json, p)) << c.json;
    EXPECT_EQ(p.Source(), c.source) << c.json;
  }
  Post tags;
  // Replacement also applies inside tags and to encryption, not only to source.
  ASSERT_TRUE(UnmarshalPost("{\"tags\":[\"\xFF\"],\"encryption\":\"\xFE\"}", tags));
  EXPECT_EQ(tags.Tags(), std::vector<std::string>{"\xEF\xBF\xBD"});
  EXPECT_EQ(tags.Encryption(), "\xEF\xBF\xBD");
}

TEST(CodecReadTest, AcceptedInputs) {
  struct Case {
    std::string json;
    std::string compact;  // the record read, written back
  };
  const Case cases[] = {
      {R"({"INDEX":7,"Tags":["a"],"colour":"red"})",
       R"({"index":7,"source":"","timestamp":0,"replying_to":null,"metadata":null,"data":null,)"
       R"("tags":["a"],"encryption":""})"},
      {"null", kEmptyPost},
      {" \t\r\n null trailing garbage", kEmptyPost},
      {"{}", kEmptyPost},
      {R"({"index":1}garbage{)", R"({"index":1,)" + std::string(kEmptyPost).substr(11)},
      {R"({"index":4294967295})", R"({"index":4294967295,)" + std::string(kEmptyPost).substr(11)},
      {R"({"index":0})", kEmptyPost},
      {R"({"index":1,"index":2})", R"({"index":2,)" + std::string(kEmptyPost).substr(11)},
      {R"({"index":null,"source":null,"timestamp":null,"replying_to":null,"metadata":null,)"
       R"("data":null,"tags":null,"encryption":null})",
       kEmptyPost},
      {R"({"x":{"a":[1,{"index":5}],"index":6},"y":[[[]]],"z":true,"w":null,"v":"s",)"
       R"("u":-1.5e3,"index":2})",
       R"({"index":2,)" + std::string(kEmptyPost).substr(11)},
      {R"({"tags":["a"],"TAGS":["b","c"]})",
       R"({"index":0,"source":"","timestamp":0,"replying_to":null,"metadata":null,"data":null,)"
       R"("tags":["b","c"],"encryption":""})"},
      {R"({"tags":["a"],"tags":null})",
       R"({"index":0,"source":"","timestamp":0,"replying_to":null,"metadata":null,"data":null,)"
       R"("tags":["a"],"encryption":""})"},
      {R"({"Source":"x","source":"y","SOURCE":"z"})",
       R"({"index":0,"source":"z","timestamp":0,"replying_to":null,"metadata":null,"data":null,)"
       R"("tags":null,"encryption":""})"},
      {"{\"\xC5\xBF"
       "ource\":\"long s\"}",
       R"({"index":0,"source":"long s","timestamp":0,"replying_to":null,"metadata":null,)"
       R"("data":null,"tags":null,"encryption":""})"},
      {R"({"\u0069ndex":3})", R"({"index":3,)" + std::string(kEmptyPost).substr(11)},
      {R"({"replying_to":[1,null,4294967295],"tags":["a",null]})",
       R"({"index":0,"source":"","timestamp":0,"replying_to":[1,0,4294967295],"metadata":null,)"
       R"("data":null,"tags":["a",""],"encryption":""})"},
      {R"({"data":"aG\r\nk=\n","metadata":"","replying_to":[],"tags":[]})",
       R"({"index":0,"source":"","timestamp":0,"replying_to":[],"metadata":"","data":"aGk=",)"
       R"("tags":[],"encryption":""})"},
      {R"({"data":"aGl="})",  // bits left over in the last group are ignored
       R"({"index":0,"source":"","timestamp":0,"replying_to":null,"metadata":null,)"
       R"("data":"aGk=","tags":null,"encryption":""})"},
      {R"({"timestamp":1e-50,"source":"tiny"})",
       R"({"index":0,"source":"tiny","timestamp":0,"replying_to":null,"metadata":null,)"
       R"("data":null,"tags":null,"encryption":""})"},
      {R"({"timestamp":1234.56789})",
       R"({"index":0,"source":"","timestamp":1234.5679,"replying_to":null,"metadata":null,)"
       R"("data":null,"tags":null,"encryption":""})"},
      {R"({"timestamp":-7,"encryption":"aes-gcm"})",
       R"({"index":0,"source":"","timestamp":-7,"replying_to":null,"metadata":null,)"
       R"("data":null,"tags":null,"encryption":"aes-gcm"})"},
      // Any valid exponent: skipped in an unknown member, too small gives 0.
      {R"({"colour":1e2147483648,"source":"s"})",
       R"({"index":0,"source":"s","timestamp":0,"replying_to":null,"metadata":null,)"
       R"("data":null,"tags":null,"encryption":""})"},
      {R"({"c":[-0.5E+99999999999999999999,1e-2147483649],"d":"1e2147483648","source":"s"})",
       R"({"index":0,"source":"s","timestamp":0,"replying_to":null,"metadata":null,)"
       R"("data":null,"tags":null,"encryption":""})"},
      {R"({"timestamp":1e-2147483649})", kEmptyPost},
      {R"({"timestamp":1e-99999999999})", kEmptyPost},
      {R"({"timestamp":3.4028235e38})",
       R"({"index":0,"source":"","timestamp":3.4028235e+38,"replying_to":null,"metadata":null,)"
       R"("data":null,"tags":null,"encryption":""})"},
  };
  // Each input is read into a default post and written back compact; a rejected input would show
  // as its error text instead.
  for (const auto& c : cases) EXPECT_EQ(Reread(c.json), c.compact) << c.json;
}

TEST(CodecTest, PayloadsOfEveryLengthRoundTrip) {
  for (size_t n = 0; n < 70; ++n) {
    std::string bytes;
    // Bytes vary with both position and length. Lengths 0 through 69 cover all three remainders
    // mod 3, and so every base64 padding case.
    for (size_t i = 0; i < n; ++i) bytes += static_cast<char>(i * 37 + n);
    Post p;
    p.Data_ = bytes;
    std::string json = Compact(p);
    Post back;
    // Round trip without line breaks first.
    ASSERT_TRUE(UnmarshalPost(json, back)) << json;
    EXPECT_EQ(back.Data_, Bytes(bytes)) << n;
    // Line breaks anywhere in the base64 text are ignored.
    size_t start = json.find("\"data\":\"") + 8, end = json.find('"', start);
    // Inserts an escaped CRLF every three characters, walking backwards so the earlier offsets
    // stay valid. For 8 base64 characters it inserts at start+8, start+5 and start+2.
    for (size_t i = end; i > start; i -= std::min<size_t>(3, i - start)) json.insert(i, "\\r\\n");
    Post broken;
    ASSERT_TRUE(UnmarshalPost(json, broken)) << json;
    EXPECT_EQ(broken.Data_, Bytes(bytes)) << json;
  }
}

TEST(CodecReadTest, EveryEscape) {
  Post p;
  ASSERT_TRUE(UnmarshalPost(R"({"source":"\"\\\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00\u0000"})", p));
  // The explicit length 18 keeps the trailing NUL in the expected string.
  EXPECT_EQ(p.Source(), std::string("\"\\/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\0", 18));
}

TEST(CodecReadTest, LongStringsArriveWhole) {
  // 200,000 plain characters around one escape. A result of 200,001 bytes with the newline at
  // index 100000 shows nothing was lost or moved.
  std::string big(100000, 'x');
  big += "\\n";
  big += std::string(100000, 'y');
  Post p;
  // The same long text also arrives whole inside a list.
  ASSERT_TRUE(UnmarshalPost("{\"source\":\"" + big + "\",\"tags\":[\"" + big + "\"]}", p));
  EXPECT_EQ(p.Source().size(), 200001u);
  EXPECT_EQ(p.Source()[100000], '\n');
  EXPECT_EQ(p.Tags()->at(0), p.Source());
}

TEST(CodecReadTest, RejectedInputs) {
  struct Case {
    std::string json;
    std::string error;
  };
  // Empty or cut-off input is an unexpected end. index accepts only plain non-negative integers
  // that fit in uint32, with no fraction, exponent or -0. A type mismatch names the JSON kind and
  // the field type. Base64 errors give an input byte offset. A top-level value that is not an
  // object or null is refused. Syntax errors give a byte offset.
  const Case cases[] = {
      {"", "unexpected end of json input"},
      {"   ", "unexpected end of json input"},
      {R"({"index":1)", "unexpected end of json input"},
      {"nul", "unexpected end of json input"},
      {R"({"index":-1})", "cannot read number -1 into field index of type uint32"},
      {R"({"index":4294967296})", "cannot read number 4294967296 into field index of type uint32"},
      {R"({"index":1.0})", "cannot read number 1.0 into field index of type uint32"},
      {R"({"index":1e2})", "cannot read number 1e2 into field index of type uint32"},
      {R"({"index":-0})", "cannot read number -0 into field index of type uint32"},
      {R"({"index":"7"})", "cannot read string into field index of type uint32"},
      {R"({"index":true})", "cannot read bool into field index of type uint32"},
      {R"({"replying_to":[1,-2]})", "cannot read number -2 into field replying_to of type uint32"},
      {R"({"replying_to":["1"]})", "cannot read string into field replying_to of type uint32"},
      {R"({"replying_to":7})", "cannot read number into field replying_to of type []uint32"},
      {R"({"timestamp":1e39})", "cannot read number 1e39 into field timestamp of type float32"},
      {R"({"timestamp":1e2147483648})",
       "cannot read number 1e2147483648 into field timestamp of type float32"},
      {R"({"index":1e-2147483649})",
       "cannot read number 1e-2147483649 into field index of type uint32"},
      {R"({"timestamp":"0"})", "cannot read string into field timestamp of type float32"},
      {R"({"source":1})", "cannot read number into field source of type string"},
      {R"({"source":{}})", "cannot read object into field source of type string"},
      {R"({"encryption":["a"]})", "cannot read array into field encryption of type string"},
      {R"({"tags":"a"})", "cannot read string into field tags of type []string"},
      {R"({"tags":[1]})", "cannot read number into field tags of type string"},
      {R"({"tags":[["a"]]})", "cannot read array into field tags of type string"},
      {R"({"tags":[{}]})", "cannot read object into field tags of type string"},
      {R"({"metadata":5})", "cannot read number into field metadata of type []byte"},
      {R"({"data":"aGk"})", "illegal base64 data at input byte 0 in field data"},
      {R"({"data":"aGkx aGk="})", "illegal base64 data at input byte 4 in field data"},
      {R"({"data":"aGk=aGk="})", "illegal base64 data at input byte 4 in field data"},
      {R"({"metadata":"a==="})", "illegal base64 data at input byte 1 in field metadata"},
      {R"({"data":"aG="})", "illegal base64 data at input byte 3 in field data"},
      {"[]", "cannot read array into a post"},
      {"7", "cannot read number into a post"},
      {R"("post")", "cannot read string into a post"},
      {"true", "cannot read bool into a post"},
      {R"({"index":1,})", "invalid json at offset 11: syntax error"},
      {R"({index:1})", "invalid json at offset 1: syntax error"},
      {"garbage", "invalid json at offset 0: syntax error"},
  };
  // Each rejected input must give exactly this message, behind the "error: " prefix that Reread
  // adds.
  for (const auto& c : cases) EXPECT_EQ(Reread(c.json), "error: " + c.error) << c.json;
}

TEST(CodecReadTest, DeepNestingIsAnErrorNotACrash) {
  // Arrays and objects nested 100,000 deep inside a skipped member must fail with the depth
  // message rather than crash.
  for (const std::string& open : {std::string("["), std::string("{\"a\":")}) {
    std::string json = "{\"skip\":";
    for (int i = 0; i < 100000; ++i) json += open;
    Post p;
    Status st = UnmarshalPost(json, p);
    ASSERT_FALSE(st);
    // The depth error is reported as invalid json at an offset.
    EXPECT_EQ(st.error().message().find("invalid json at offset"), 0u) << st.error().message();
    EXPECT_NE(st.error().message().find("nested deeper than 1000 levels"), std::string::npos);
  }
  // 900 levels stay under the 1000-level limit, and the member after them is still read.
  std::string ok = "{\"skip\":" + std::string(900, '[') + std::string(900, ']') + ",\"index\":9}";
  EXPECT_EQ(Reread(ok), R"({"index":9,)" + std::string(kEmptyPost).substr(11));
}

TEST(CodecIndentTest, Layout) {
  Post p;
  p.Index_ = 3;
  p.Source_ = "a<1";
  p.Timestamp_ = 0.5f;
  p.ReplyingTo_ = std::vector<uint32_t>{1, 2};
  p.Data_ = "hi";
  p.Tags_ = std::vector<std::string>{"x", "y"};
  p.Metadata_ = "";
  p.Encryption_ = "aes-gcm";
  // Default indent is two spaces per level. List items go one level deeper on lines of their own,
  // and there is no newline after the closing brace.
  EXPECT_EQ(MarshalIndent(p),
            "{\n"
            "  \"index\": 3,\n"
            "  \"source\": \"a\\u003c1\",\n"
            "  \"timestamp\": 0.5,\n"
            "  \"replying_to\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"metadata\": \"\",\n"
            "  \"data\": \"aGk=\",\n"
            "  \"tags\": [\n"
            "    \"x\",\n"
            "    \"y\"\n"
            "  ],\n"
            "  \"encryption\": \"aes-gcm\"\n"
            "}");
  Post q;
  q.Tags_ = std::vector<std::string>{};
  // A second argument is put before every line except the first, and an empty list stays [] on one
  // line.
  EXPECT_EQ(MarshalIndent(q, ">>"),
            "{\n"
            ">>  \"index\": 0,\n"
            ">>  \"source\": \"\",\n"
            ">>  \"timestamp\": 0,\n"
            ">>  \"replying_to\": null,\n"
            ">>  \"metadata\": null,\n"
            ">>  \"data\": null,\n"
            ">>  \"tags\": [],\n"
            ">>  \"encryption\": \"\"\n"
            ">>}");
  Post back;
  // Indented output reads back to the same post.
  ASSERT_TRUE(UnmarshalPost(MarshalIndent(p, "  "), back));
  EXPECT_EQ(Compact(back), Compact(p));
}

TEST(CodecBatchTest, ReadsABatchAndRejectsAnythingElse) {
  // Members other than oldest, next and posts are ignored, and a trailing newline is accepted.
  auto batch = UnmarshalBatch(
      "{\"oldest\":2,\"next\":9,\"posts\":[{\"index\":3,\"source\":\"s\",\"tags\":[\"x\"]},"
      "{\"index\":5,\"data\":\"aGk=\"}],\"extra\":true}\n");
  ASSERT_TRUE(batch) << batch.error().message();
  EXPECT_EQ(batch->oldest, 2);
  EXPECT_EQ(batch->next, 9);
  ASSERT_EQ(batch->posts.size(), 2u);
  EXPECT_EQ(batch->posts[0]->Index_, 3u);
  EXPECT_EQ(batch->posts[0]->Source_, "s");
  EXPECT_EQ(batch->posts[1]->Data_, Bytes("hi"));
  // Anything that is not an object with numeric oldest and next and a posts array gives the same
  // message.
  for (const char* bad :
       {"", "<!DOCTYPE html>", "[]", "null", "{\"oldest\":0,\"next\":1}",
        "{\"oldest\":\"0\",\"next\":1,\"posts\":[]}", "{\"oldest\":0,\"next\":1,\"posts\":{}}"}) {
    auto r = UnmarshalBatch(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "not a batch of posts") << bad;
  }
  // An error inside one post keeps its own message instead of the generic batch message.
  auto broken = UnmarshalBatch("{\"oldest\":0,\"next\":1,\"posts\":[{\"data\":\"!!\"}]}");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message(), "not a batch of posts");
}

}  // namespace
}  // namespace vesk::vornax
