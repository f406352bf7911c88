// `vesk control claim`, `ack` and `nack` against a real server.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/control_fixture.h"
#include "support/http_client.h"

namespace vesk::testing {
namespace {

using ClaimCommandTest = ControlServerTest;

// The one line of compact JSON a command printed, as an object.
boost::json::object JsonLine(const RunResult& r) {
  // Checks exit status zero and that the output is one line: the first newline must be its last
  // character (empty output makes both sides npos, and the parse check catches it instead). A
  // parse failure or a non-object gives an empty object, so the caller's `at` lookups throw rather
  // than read a wrong field.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r.out, ec);
  EXPECT_FALSE(ec) << r.out;
  return ec || !v.is_object() ? boost::json::object() : v.as_object();
}

TEST_F(ClaimCommandTest, ClaimsReleasesAndAcknowledges) {
  // The group takes tag "job" from index 0, so of the posts 0, 1 and 2 written next, post 0
  // ("note") is never offered and posts 1 and 2 are.
  ASSERT_EQ(Fetch(server->port(), "PUT", "/groups/jobs", R"({"from":0,"tags":["job"]})").status,
            201);
  Write({{"note"}});
  Write({{"job"}});
  Write({{"job", "x"}});

  // The first claim gets the lowest matching post, 1, on its first delivery; its source is
  // "tester", the name the fixture gave the writing transporter.
  boost::json::object first = JsonLine(Run({"claim", "--group", "jobs", "--json"}));
  EXPECT_EQ(first.at("group").as_string(), "jobs");
  EXPECT_EQ(first.at("index").as_int64(), 1);
  EXPECT_EQ(first.at("deliveries").as_int64(), 1);
  EXPECT_EQ(first.at("post").as_object().at("source").as_string(), "tester");
  const std::string token(first.at("token").as_string());
  EXPECT_EQ(token.size(), 32u);

  RunResult second = Run({"claim", "--group", "jobs", "--lease", "600"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out.rfind("claimed post 2 of group jobs (delivery 1)\ntoken: ", 0), 0u)
      << second.out;
  // Posts 1 and 2 are both pending now; an expiry above 60 seconds on the second entry shows the
  // 600-second lease took effect.
  HttpReply group = Fetch(server->port(), "GET", "/groups/jobs");
  const boost::json::value g = boost::json::parse(group.body);
  const auto& pending = g.as_object().at("pending").as_array();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_GT(pending[1].as_object().at("expires_in").to_number<double>(), 60);  // --lease

  boost::json::object released = JsonLine(Run({"nack", "jobs", "1", token, "--json"}));
  EXPECT_EQ(released.at("index").as_int64(), 1);
  EXPECT_TRUE(released.at("nacked").as_bool());
  // The nack released the claim, so the same token is stale and the server answers 409.
  RunResult stale = Run({"nack", "jobs", "1", token});
  EXPECT_EQ(stale.status, 1);
  EXPECT_NE(stale.err.find("409"), std::string::npos) << stale.err;

  // Post 2 is still claimed, so the released post 1 comes back, now on delivery 2 with a new token
  // that one ack accepts and a second ack refuses.
  boost::json::object again = JsonLine(Run({"claim", "--group", "jobs", "--json"}));
  EXPECT_EQ(again.at("index").as_int64(), 1);
  EXPECT_EQ(again.at("deliveries").as_int64(), 2);
  const std::string token2(again.at("token").as_string());
  EXPECT_NE(token2, token);
  RunResult ack = Run({"ack", "jobs", "1", token2});
  EXPECT_EQ(ack.status, 0) << ack.err;
  EXPECT_EQ(ack.out, "acknowledged post 1 of group jobs\n");
  EXPECT_EQ(Run({"ack", "jobs", "1", token2}).status, 1);

  struct Bad {
    std::vector<std::string> args;
    const char* message;
  };
  // Usage errors are reported by the command itself; the unknown group reaches the server and
  // fails with its 404.
  for (const Bad& b : {Bad{{"claim"}, "claim needs --group"},
                       Bad{{"claim", "--group", "jobs", "--lease", "0"}, "--lease must be"},
                       Bad{{"ack", "jobs", "x", token2}, "INDEX must be a post index"},
                       Bad{{"ack", "jobs"}, "ack takes GROUP INDEX TOKEN"},
                       Bad{{"nack", "nogroup", "1", token2}, "404"}}) {
    RunResult r = Run(b.args);
    EXPECT_EQ(r.status, 1) << b.args[0];
    EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
  }
}

TEST_F(ClaimCommandTest, TagsMakeTheGroupFromNowOn) {
  Write({{"job"}});  // before the group: not its
  // Started in the background, since the claim blocks until a matching post arrives.
  auto claim = StartVesk({"control", "claim", "--group", "fresh", "--json", "job", "--addr", addr},
                         InDir(dir));
  // The group exists once the command made it; then a post for it.
  for (int i = 0; i < 400 && Fetch(server->port(), "GET", "/groups/fresh").status != 200; ++i) {
    // Polls for up to 400 × 25 ms = 10 s; a post written before the group exists would never be
    // offered to it.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  Write({{"job"}});
  ASSERT_EQ(claim->Wait(), 0) << claim->Err();
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(claim->Out(), ec);
  ASSERT_FALSE(ec) << claim->Out();
  // Index 1 is the post written after the group appeared, not post 0.
  EXPECT_EQ(v.as_object().at("index").as_int64(), 1);
}

}  // namespace
}  // namespace vesk::testing
