// The --json outputs of the control commands, read back with a JSON parser.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/control_fixture.h"
#include "support/child.h"
#include "support/log_lines.h"
#include "support/net.h"
#include "vornax/codec.h"
#include "vornax/http_transporter.h"
#include "vornax/post.h"

namespace vesk::testing {
namespace {

namespace json = boost::json;
using V = std::vector<std::string>;

// Tests run against the server from ControlServerTest, using its bb client, Write, Run, addr and
// dir.
class JsonOutputTest : public ControlServerTest {
 protected:
  // The post as the blackboard holds it, in the compact form, parsed.
  json::value Held(int64_t idx) {
    // Reads the post with the client and marshals it compactly, so the command's JSON can be
    // compared as parsed values. A failed read gives null, which no expected value equals.
    auto p = bb->Read(idx);
    EXPECT_TRUE(p) << "read " << idx;
    if (!p) return nullptr;
    return json::parse(vornax::MarshalCompact(*std::dynamic_pointer_cast<vornax::Post>(*p)));
  }
};

// The three writes create posts 0, 1 and 2; index 99 does not exist.
TEST_F(JsonOutputTest, ReadPrintsOneArrayOfThePostsRead) {
  Write(V{"a"});
  Write(V{"b", "c"}, std::nullopt, std::string("payload"));
  Write(V{});
  struct Case {
    V indices;
    std::vector<int64_t> expected;  // the posts in the array, in order
    bool error_logged;
  } cases[] = {
      {{"0", "2", "1"}, {0, 2, 1}, false},
      {{"1", "99", "0"}, {1, 0}, true},  // a failed read is left out and logged
      {{"99"}, {}, true},
      {{}, {}, false},
  };
  for (const Case& c : cases) {
    V args = {"read", "--json"};
    args.insert(args.end(), c.indices.begin(), c.indices.end());
    RunResult r = Run(args);
    SCOPED_TRACE(r.out + r.err);
    EXPECT_EQ(r.status, c.error_logged ? 1 : 0);  // any failed read fails the command
    EXPECT_EQ(r.out.back(), '\n');
    boost::system::error_code ec;
    json::value got = json::parse(r.out, ec);
    ASSERT_FALSE(ec) << "not one JSON value: " << ec.message();
    ASSERT_TRUE(got.is_array());
    ASSERT_EQ(got.as_array().size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(got.as_array()[i], Held(c.expected[i]));
    }
    EXPECT_EQ(r.err.find("unable to read post 99") != std::string::npos, c.error_logged);
  }
  // The payload's locator as stored, not the payload: "http://..." in base64.
  RunResult r = Run({"read", "--json", "1"});
  std::string data(json::parse(r.out).as_array()[0].at("data").as_string());
  EXPECT_EQ(data.rfind("aHR0cDovL", 0), 0u) << data;
}

TEST_F(JsonOutputTest, ListenforPrintsTheMatchingPostAsOneLine) {
  auto lf = StartVesk({"control", "listenfor", "--json", "x", "--addr", addr}, InDir(dir));
  // Posts count only once listenfor has said hello.
  for (int i = 0; i < 1000 && *bb->Len() < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Write(V{"y"});
  Write(V{"x", "z"}, std::nullopt, std::string("hi"));
  EXPECT_EQ(lf->Wait(), 0);
  // Wait has already read the pipe to its end, so an always-true predicate just returns the
  // buffered output.
  std::string out = lf->ReadUntil([](const std::string&) { return true; });
  ASSERT_FALSE(out.empty());
  // Exactly one newline, and it is the last character: the post is printed on one line.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  EXPECT_EQ(json::parse(out), Held(2));
}

TEST_F(JsonOutputTest, PostPrintsTheIndexItWasGiven) {
  // Index 0; the four commands below then create posts 1 through 4, including the one posted
  // without --json.
  Write(V{"before"});
  struct Case {
    V args;
    std::string out;
  } cases[] = {
      {{"post", "--json", "a"}, "{\"index\":1}\n"},
      {{"post", "--json", "--data", "hi"}, "{\"index\":2}\n"},
      {{"post", "b"}, ""},  // without --json nothing, as before
      {{"post", "--json"}, "{\"index\":4}\n"},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    SCOPED_TRACE(r.err);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
  }
  // Post 2 was given only --data, so its tags are an empty array.
  EXPECT_EQ(Held(2).as_object().at("tags"), json::array());
  EXPECT_EQ(*bb->Len(), 5);
}

TEST_F(JsonOutputTest, ListenPrintsOneLinePerPost) {
  Write(V{"a"});
  Write(V{"b"}, std::nullopt, std::string("hi"));
  auto listen = StartVesk({"control", "listen", "--json", "--addr", addr}, InDir(dir));
  auto lines = [](const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  // The two existing posts must be printed before post 2 is written, so the third line is the post
  // that arrived while listening.
  listen->ReadUntil([&](const std::string& s) { return lines(s).size() >= 2; });
  Write(V{"c"});
  std::string out = listen->ReadUntil([&](const std::string& s) { return lines(s).size() >= 3; });
  std::vector<std::string> got = lines(out);
  ASSERT_EQ(got.size(), 3u) << out;
  for (int64_t i = 0; i < 3; ++i) EXPECT_EQ(json::parse(got[i]), Held(i)) << got[i];
}

}  // namespace
}  // namespace vesk::testing
