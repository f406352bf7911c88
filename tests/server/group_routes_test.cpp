// The work-queue routes (/groups...) against the real server assembly on loopback.
#include "server/group_routes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/blackboard_server.h"
#include "support/case_names.h"
#include "support/http_client.h"
#include "vornax/codec.h"

namespace vesk::server {
namespace {

using testing::Fetch;
using testing::HttpReply;
using testing::InProcessBlackboard;
using V = std::vector<std::string>;

// Posts one post with these tags and source through /write. The ASSERT returns only from this
// helper, so a caller goes on after a refused write with only the failure recorded. The source
// defaults to "s" for tests that care only about tags.
void Write(uint16_t port, V tags, std::string source = "s") {
  vornax::Post p;
  p.Source_ = std::move(source);
  p.Tags_ = std::move(tags);
  HttpReply r = Fetch(port, "POST", "/write", vornax::MarshalCompact(p));
  ASSERT_EQ(r.status, 201) << r.body;
}

// Checks by Content-Type that the reply is JSON, then parses it. as_object throws when the body is
// valid JSON but not an object.
boost::json::object Object(const HttpReply& r) {
  EXPECT_EQ(r.Header("Content-Type"), "application/json") << r.body;
  return boost::json::parse(r.body).as_object();
}

// One delivery from a claim reply: the post's ring index, how often the group has delivered it so
// far, the token that settles this delivery, and the post's source.
struct Claimed {
  int64_t index;
  int64_t deliveries;
  std::string token;
  std::string source;
};

// gap_from and gap_to stay -1 unless the reply's "gap" member is an object, so -1 means no gap was
// reported.
struct ClaimReply {
  std::vector<Claimed> posts;
  int64_t gap_from = -1, gap_to = -1;
};

// Calls the claim route for `consumer`, taking up to `limit` posts and long-polling up to `wait`
// seconds. The query is formatted unescaped, so group and consumer must be URL-safe.
ClaimReply Claim(uint16_t port, std::string_view group, std::string_view consumer,
                 int64_t limit = 1, double wait = 0) {
  HttpReply r = Fetch(
      port, "POST",
      fmt::format("/groups/{}/claim?consumer={}&limit={}&wait={}", group, consumer, limit, wait));
  EXPECT_EQ(r.status, 200) << r.body;
  ClaimReply c;
  // Stopping here keeps an error body from being parsed as JSON. The caller sees an empty reply
  // and the failed expectation.
  if (r.status != 200) return c;
  boost::json::object o = Object(r);
  for (const auto& v : o.at("posts").as_array()) {
    const auto& p = v.as_object();
    c.posts.push_back({p.at("index").as_int64(), p.at("deliveries").as_int64(),
                       std::string(p.at("token").as_string()),
                       std::string(p.at("post").as_object().at("source").as_string())});
  }
  // A "gap" that is present but not an object (for example null) leaves both ends at -1.
  if (o.at("gap").is_object()) {
    c.gap_from = o.at("gap").as_object().at("from").as_int64();
    c.gap_to = o.at("gap").as_object().at("to").as_int64();
  }
  return c;
}

// Settles one delivery with `how` as ack, nack or extend, naming it by index and token. `extra` is
// appended raw to the query, so it must start with "&", as in "&delay=3600". Only the status is
// returned.
int Settle(uint16_t port, std::string_view group, std::string_view how, int64_t index,
           std::string_view token, std::string_view extra = "") {
  return Fetch(port, "POST",
               fmt::format("/groups/{}/{}?index={}&token={}{}", group, how, index, token, extra))
      .status;
}

// Creates or re-puts a group. `want` defaults to 201, the answer for a newly made group; a PUT of
// identical settings answers 200.
void Put(uint16_t port, std::string_view group, std::string_view body, int want = 201) {
  HttpReply r = Fetch(port, "PUT", fmt::format("/groups/{}", group), body);
  ASSERT_EQ(r.status, want) << r.body;
}

// On a non-200 answer this returns an empty object, so a later .at in the caller throws rather
// than reading stale data.
boost::json::object Group(uint16_t port, std::string_view group) {
  HttpReply r = Fetch(port, "GET", fmt::format("/groups/{}", group));
  EXPECT_EQ(r.status, 200) << r.body;
  return r.status == 200 ? Object(r) : boost::json::object();
}

// The dead letters of `group` (waiting up to `wait` seconds for the first).
std::vector<boost::json::object> DeadLetters(uint16_t port, std::string_view group, double wait) {
  // Dead letters are read as posts that carry both the "dead-letter" tag and the group's name,
  // scanning from index 0. `wait` long-polls for the first one.
  HttpReply r =
      Fetch(port, "GET", fmt::format("/posts?from=0&tag=dead-letter&tag={}&wait={}", group, wait));
  EXPECT_EQ(r.status, 200) << r.body;
  std::vector<boost::json::object> out;
  const boost::json::value v = boost::json::parse(r.body);
  // Parsed without the Content-Type check that Object makes.
  for (const auto& p : v.as_object().at("posts").as_array()) out.push_back(p.as_object());
  return out;
}

// PUT /groups/{name}: the answers to settings, as a table.
struct PutCase {
  const char* name;
  // The group the case PUTs after "jobs" exists. "jobs" cases test re-puts against it; other names
  // test fresh or invalid settings.
  const char* group;
  const char* body;
  int status;
  const char* message;  // the start of the 400/409 text; "" for success
};

// Every case runs after "jobs" is made with from 0, tags a and b, lease 2 and max-deliver 3. The
// tags compare as a set, so order and duplicates still match (200). A different lease or start is
// a conflict (409). An empty body takes all defaults (201).
const PutCase kPutCases[] = {
    {"same settings again", "jobs", R"({"from":0,"tags":["a","b"],"lease":2,"max-deliver":3})", 200,
     ""},
    {"same tag set in another order", "jobs",
     R"({"from":0,"tags":["b","a","a"],"lease":2,"max-deliver":3})", 200, ""},
    {"other lease", "jobs", R"({"from":0,"tags":["a","b"],"lease":3,"max-deliver":3})", 409,
     "group \"jobs\" exists with other settings"},
    {"other start", "jobs", R"({"from":"now","tags":["a","b"],"lease":2,"max-deliver":3})", 409,
     "group \"jobs\" exists"},
    {"defaults", "fresh", "", 201, ""},
    {"bad name", "a%20b", "{}", 400, "invalid group name"},
    {"name too long", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "{}",
     400, "invalid group name"},
    {"not json", "x", "{", 400, "invalid group settings"},
    {"not an object", "x", "[]", 400, "invalid group settings: want a JSON object"},
    {"negative from", "x", R"({"from":-1})", 400, "invalid from"},
    {"from a word", "x", R"({"from":"later"})", 400, "invalid from"},
    {"tags not strings", "x", R"({"tags":[1]})", 400, "invalid tags"},
    {"zero lease", "x", R"({"lease":0})", 400, "invalid lease"},
    {"zero max-deliver", "x", R"({"max-deliver":0})", 400, "invalid max-deliver"},
    {"unknown member", "x", R"({"fromm":0})", 400, "invalid group settings: unknown member"},
};

class PutGroupTest : public ::testing::TestWithParam<PutCase> {};

TEST_P(PutGroupTest, AnswersAsTheTableSays) {
  const PutCase& c = GetParam();
  // A fresh 16-slot server per case keeps the cases independent of each other.
  InProcessBlackboard bb(16);
  Put(bb.port(), "jobs", R"({"from":0,"tags":["a","b"],"lease":2,"max-deliver":3})");
  HttpReply r = Fetch(bb.port(), "PUT", fmt::format("/groups/{}", c.group), c.body);
  EXPECT_EQ(r.status, c.status) << r.body;
  if (c.status >= 400) {
    // rfind with position 0 is a starts-with test: the expected message must be a prefix of the
    // body.
    EXPECT_EQ(r.body.rfind(c.message, 0), 0u) << r.body;
  } else {
    boost::json::object o = Object(r);
    EXPECT_EQ(o.at("name").as_string(), c.group);
  }
  // A refused PUT changes nothing.
  boost::json::object jobs = Group(bb.port(), "jobs");
  // After a refused case such as "other lease", lease 2 and both tags must still be stored.
  EXPECT_EQ(jobs.at("lease").to_number<double>(), 2);
  EXPECT_EQ(jobs.at("tags").as_array().size(), 2u);
}

// Runs one instance of the test per row of kPutCases.
INSTANTIATE_TEST_SUITE_P(Table, PutGroupTest, ::testing::ValuesIn(kPutCases), testing::CaseName());

TEST(GroupRoutesTest, GroupsAreListedInspectedAndDeleted) {
  InProcessBlackboard bb(16);
  // Two writes before "zeta" is made set the ring length to 2, which becomes zeta's start.
  Write(bb.port(), {"t"});
  Write(bb.port(), {"t"});
  EXPECT_EQ(Fetch(bb.port(), "GET", "/groups/none").status, 404);
  Put(bb.port(), "zeta", R"({"tags":["t"]})");
  // alpha starts at index 1, so post 0 is never its to claim.
  Put(bb.port(), "alpha", R"({"from":1,"lease":7.5,"max-deliver":2})");
  boost::json::object list = Object(Fetch(bb.port(), "GET", "/groups"));
  const auto& groups = list.at("groups").as_array();
  ASSERT_EQ(groups.size(), 2u);
  // The list is sorted by name: alpha comes first although zeta was made first.
  EXPECT_EQ(groups[0].as_object().at("name").as_string(), "alpha");
  EXPECT_EQ(groups[1].as_object().at("name").as_string(), "zeta");

  // "now" starts at the length when made; a given start is kept.
  boost::json::object zeta = Group(bb.port(), "zeta");
  EXPECT_EQ(zeta.at("from").as_string(), "now");
  EXPECT_EQ(zeta.at("start").as_int64(), 2);
  // Unset settings take the defaults: lease 30 and max-deliver 5.
  EXPECT_EQ(zeta.at("lease").to_number<double>(), 30);
  EXPECT_EQ(zeta.at("max-deliver").as_int64(), 5);
  boost::json::object alpha = Group(bb.port(), "alpha");
  EXPECT_EQ(alpha.at("from").as_int64(), 1);
  // The cursor begins at `from`.
  EXPECT_EQ(alpha.at("cursor").as_int64(), 1);

  // The first claim takes index 1 and moves the cursor to 2.
  ClaimReply c = Claim(bb.port(), "alpha", "w1");
  ASSERT_EQ(c.posts.size(), 1u);
  alpha = Group(bb.port(), "alpha");
  const auto& pending = alpha.at("pending").as_array();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].as_object().at("index").as_int64(), 1);
  EXPECT_EQ(pending[0].as_object().at("consumer").as_string(), "w1");
  EXPECT_EQ(pending[0].as_object().at("deliveries").as_int64(), 1);
  // held is true while the delivery's lease still runs.
  EXPECT_TRUE(pending[0].as_object().at("held").as_bool());
  EXPECT_EQ(alpha.at("claimed").as_int64(), 1);
  EXPECT_EQ(alpha.at("cursor").as_int64(), 2);

  // The second DELETE answers 404. After deletion, even a valid token gets 404 rather than 409.
  EXPECT_EQ(Fetch(bb.port(), "DELETE", "/groups/alpha").status, 204);
  EXPECT_EQ(Fetch(bb.port(), "DELETE", "/groups/alpha").status, 404);
  EXPECT_EQ(Fetch(bb.port(), "GET", "/groups/alpha").status, 404);
  EXPECT_EQ(Settle(bb.port(), "alpha", "ack", 1, c.posts[0].token), 404);
  EXPECT_EQ(Fetch(bb.port(), "POST", "/groups/alpha/claim?consumer=w").status, 404);
}

TEST(GroupRoutesTest, ClaimsHandOutMatchingPostsOnceEach) {
  InProcessBlackboard bb(64);
  // Written before "g" exists. g defaults to starting "now", so it never sees this post, while
  // "all" (from 0) does.
  Write(bb.port(), {"task"}, "before");
  Put(bb.port(), "g", R"({"tags":["task"]})");
  Put(bb.port(), "all", R"({"from":0})");
  Write(bb.port(), {"task", "x"}, "p1");
  Write(bb.port(), {"note"}, "p2");
  Write(bb.port(), {"x", "task"}, "p3");

  // g's tag filter takes posts 1 and 3, whose tags contain "task" in any order and alongside
  // others, and skips post 2 ("note").
  ClaimReply a = Claim(bb.port(), "g", "a", 10);
  ASSERT_EQ(a.posts.size(), 2u);
  EXPECT_EQ(a.posts[0].index, 1);
  EXPECT_EQ(a.posts[0].source, "p1");
  EXPECT_EQ(a.posts[1].index, 3);
  std::set<std::string> tokens;
  for (const Claimed& p : a.posts) {
    EXPECT_EQ(p.deliveries, 1);
    // A token is 32 lowercase hex characters. The set below checks that tokens differ between
    // deliveries.
    EXPECT_EQ(p.token.size(), 32u);
    EXPECT_EQ(p.token.find_first_not_of("0123456789abcdef"), std::string::npos);
    tokens.insert(p.token);
  }
  EXPECT_EQ(tokens.size(), 2u);
  EXPECT_EQ(a.gap_from, -1);
  // Nothing left for another claimant while they are held.
  EXPECT_TRUE(Claim(bb.port(), "g", "b", 10).posts.empty());
  // Each group reads on its own.
  ClaimReply all = Claim(bb.port(), "all", "a", 2);
  ASSERT_EQ(all.posts.size(), 2u);
  EXPECT_EQ(all.posts[0].index, 0);
  EXPECT_EQ(all.posts[1].index, 1);

  struct Bad {
    const char* target;
    int status;
  };
  // Each malformed request gets 400: a missing consumer, limit 0, a negative wait, a non-numeric
  // index, a missing token, and a non-numeric delay.
  for (const Bad& b :
       {Bad{"/groups/g/claim", 400}, Bad{"/groups/g/claim?consumer=a&limit=0", 400},
        Bad{"/groups/g/claim?consumer=a&wait=-1", 400}, Bad{"/groups/g/ack?index=x&token=t", 400},
        Bad{"/groups/g/ack?index=1", 400}, Bad{"/groups/g/nack?index=1&token=t&delay=x", 400}}) {
    EXPECT_EQ(Fetch(bb.port(), "POST", b.target).status, b.status) << b.target;
  }
}

TEST(GroupRoutesTest, TokensSettleOnlyTheirOwnDelivery) {
  InProcessBlackboard bb(16);
  Put(bb.port(), "g", R"({"from":0})");
  // An untagged post at index 0, which matches g because g has no tag filter.
  Write(bb.port(), {});
  ClaimReply first = Claim(bb.port(), "g", "a");
  ASSERT_EQ(first.posts.size(), 1u);
  const std::string t1 = first.posts[0].token;
  // A wrong token and a wrong index are each refused with 409; only the pair from the claim works.
  EXPECT_EQ(Settle(bb.port(), "g", "ack", 0, "0123"), 409);
  EXPECT_EQ(Settle(bb.port(), "g", "ack", 1, t1), 409);  // another index
  EXPECT_EQ(Settle(bb.port(), "g", "extend", 0, t1, "&lease=60"), 200);
  // Released at once: the next claim takes it again, with a new token.
  EXPECT_EQ(Settle(bb.port(), "g", "nack", 0, t1), 200);
  // After the nack the delivery has ended, so the same token is refused.
  EXPECT_EQ(Settle(bb.port(), "g", "nack", 0, t1), 409);
  ClaimReply second = Claim(bb.port(), "g", "b");
  ASSERT_EQ(second.posts.size(), 1u);
  EXPECT_EQ(second.posts[0].index, 0);
  // The redelivery counts 2 and carries a new token.
  EXPECT_EQ(second.posts[0].deliveries, 2);
  EXPECT_NE(second.posts[0].token, t1);
  // The first claimant's token no longer settles anything.
  for (const char* how : {"ack", "nack", "extend"}) {
    EXPECT_EQ(Settle(bb.port(), "g", how, 0, t1), 409) << how;
  }
  EXPECT_EQ(Settle(bb.port(), "g", "ack", 0, second.posts[0].token), 200);
  // An acked delivery cannot be acked twice.
  EXPECT_EQ(Settle(bb.port(), "g", "ack", 0, second.posts[0].token), 409);
  boost::json::object g = Group(bb.port(), "g");
  EXPECT_EQ(g.at("acked").as_int64(), 1);
  // claimed counts deliveries (2), of which 1 was a redelivery.
  EXPECT_EQ(g.at("claimed").as_int64(), 2);
  EXPECT_EQ(g.at("redelivered").as_int64(), 1);
  EXPECT_TRUE(g.at("pending").as_array().empty());
  // An acked post is never handed out again.
  EXPECT_TRUE(Claim(bb.port(), "g", "a").posts.empty());
}

TEST(GroupRoutesTest, DelayedNackKeepsThePostBackUntilItsTime) {
  InProcessBlackboard bb(16);
  Put(bb.port(), "g", R"({"from":0})");
  Write(bb.port(), {});
  ClaimReply c = Claim(bb.port(), "g", "a");
  ASSERT_EQ(c.posts.size(), 1u);
  EXPECT_EQ(Settle(bb.port(), "g", "nack", 0, c.posts[0].token, "&delay=3600"), 200);
  // With a 3600-second delay the post stays pending but is not due, so b's claim comes back empty.
  EXPECT_TRUE(Claim(bb.port(), "g", "b").posts.empty());
  boost::json::object g = Group(bb.port(), "g");
  ASSERT_EQ(g.at("pending").as_array().size(), 1u);
  // held false separates a post waiting out a nack delay from one whose lease is still running.
  EXPECT_FALSE(g.at("pending").as_array()[0].as_object().at("held").as_bool());
}

TEST(GroupRoutesTest, AWorkerThatNeverAcknowledgesLosesThePostToAnother) {
  InProcessBlackboard bb(16);
  // A 0.2-second lease, so the unacknowledged delivery expires quickly.
  Put(bb.port(), "g", R"({"from":0,"lease":0.2})");
  Write(bb.port(), {}, "job");
  ClaimReply a = Claim(bb.port(), "g", "dead-worker");
  ASSERT_EQ(a.posts.size(), 1u);
  // The second claimant waits until the lease runs out.
  ClaimReply b = Claim(bb.port(), "g", "b", 1, 30);
  ASSERT_EQ(b.posts.size(), 1u);
  EXPECT_EQ(b.posts[0].index, 0);
  EXPECT_EQ(b.posts[0].deliveries, 2);
  EXPECT_EQ(b.posts[0].source, "job");
  // The expired delivery's token no longer settles anything.
  EXPECT_EQ(Settle(bb.port(), "g", "ack", 0, a.posts[0].token), 409);
  EXPECT_EQ(Settle(bb.port(), "g", "ack", 0, b.posts[0].token), 200);
}

TEST(GroupRoutesTest, AWaitingClaimIsAnsweredByTheNextMatchingPost) {
  InProcessBlackboard bb(16);
  Put(bb.port(), "g", R"({"tags":["task"]})");
  // A long-polling claim for up to 5 posts, run on another thread.
  auto waiting = std::async(std::launch::async, [&] { return Claim(bb.port(), "g", "a", 5, 30); });
  // The claim waits through posts that do not match.
  while (Group(bb.port(), "g").at("cursor").as_int64() == 0 &&
         waiting.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    // Keeps writing non-matching posts until the cursor moves past 0. That shows the claim has
    // read and skipped them, proving it is already waiting. The loop also stops if the claim has
    // ended early.
    Write(bb.port(), {"other"});
  }
  Write(bb.port(), {"task"}, "wanted");
  ClaimReply c = waiting.get();
  // Only one post comes back although limit is 5: the waiting claim answers as soon as it has a
  // match.
  ASSERT_EQ(c.posts.size(), 1u);
  EXPECT_EQ(c.posts[0].source, "wanted");

  // A group deleted under a waiting claim answers it 404.
  auto gone = std::async(std::launch::async, [&] {
    return Fetch(bb.port(), "POST", "/groups/g/claim?consumer=a&wait=30").status;
  });
  // The 100 ms pause gives the claim time to start waiting before the group is deleted.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Fetch(bb.port(), "DELETE", "/groups/g").status, 204);
  EXPECT_EQ(gone.get(), 404);
}

TEST(GroupRoutesTest, PostsThatLeftTheRingAreReportedAsAGap) {
  // A 4-slot ring takes 10 writes, so indices 0 to 5 are overwritten and only 6 to 9 remain.
  InProcessBlackboard bb(4);
  Put(bb.port(), "g", R"({"from":0})");
  for (int i = 0; i < 10; ++i) Write(bb.port(), {}, fmt::format("p{}", i));
  ClaimReply c = Claim(bb.port(), "g", "a", 10);
  EXPECT_EQ(c.gap_from, 0);
  // The gap runs from 0 up to 6, with 6 exclusive: the six lost posts, which also show in the
  // group's "gaps" counter.
  EXPECT_EQ(c.gap_to, 6);
  ASSERT_EQ(c.posts.size(), 4u);
  EXPECT_EQ(c.posts[0].index, 6);
  EXPECT_EQ(c.posts[3].source, "p9");
  boost::json::object g = Group(bb.port(), "g");
  EXPECT_EQ(g.at("gaps").as_int64(), 6);
  // Reported once: the next claim has no gap.
  EXPECT_EQ(Claim(bb.port(), "g", "a", 10).gap_from, -1);
}

TEST(GroupRoutesTest, MaxDeliverWritesOneDeadLetter) {
  InProcessBlackboard bb(64);
  // A 0.1-second lease and max-deliver 2, so the second expiry dead-letters the post.
  Put(bb.port(), "g", R"({"from":0,"lease":0.1,"max-deliver":2})");
  Write(bb.port(), {}, "doomed");
  ClaimReply first = Claim(bb.port(), "g", "a");
  ASSERT_EQ(first.posts.size(), 1u);
  ClaimReply second = Claim(bb.port(), "g", "b", 1, 30);  // after the first lease
  ASSERT_EQ(second.posts.size(), 1u);
  EXPECT_EQ(second.posts[0].deliveries, 2);
  // The second lease runs out too: a dead letter, and the post never comes back.
  std::vector<boost::json::object> dead = DeadLetters(bb.port(), "g", 30);
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].at("replying_to").as_array().size(), 1u);
  // replying_to names the index of the dead post.
  EXPECT_EQ(dead[0].at("replying_to").as_array()[0].as_int64(), 0);
  // Group "g" has no tags and starts at 0, yet the dead letter itself is not handed out to it.
  ClaimReply after = Claim(bb.port(), "g", "c", 10, 0.5);
  EXPECT_TRUE(after.posts.empty());  // neither the post nor its dead letter
  EXPECT_EQ(DeadLetters(bb.port(), "g", 0).size(), 1u);
  EXPECT_EQ(Settle(bb.port(), "g", "ack", 0, second.posts[0].token), 409);
  boost::json::object g = Group(bb.port(), "g");
  EXPECT_EQ(g.at("dead").as_int64(), 1);
  EXPECT_TRUE(g.at("pending").as_array().empty());

  // A nack of the last delivery dead-letters at once.
  Put(bb.port(), "once", R"({"from":0,"max-deliver":1,"tags":["x"]})");
  Write(bb.port(), {"x"});
  ClaimReply x = Claim(bb.port(), "once", "a");
  ASSERT_EQ(x.posts.size(), 1u);
  EXPECT_EQ(Settle(bb.port(), "once", "nack", x.posts[0].index, x.posts[0].token), 200);
  EXPECT_EQ(DeadLetters(bb.port(), "once", 0).size(), 1u);
}

// Several claimants with short leases: leases run out under them, posts are
// handed out again, and still every post is acknowledged exactly once.
TEST(GroupRoutesTest, ConcurrentClaimantsAcknowledgeEveryPostExactlyOnce) {
  constexpr int kPosts = 400;
  constexpr int kWorkers = 4;
  InProcessBlackboard bb(1024);
  // Such a large max-deliver keeps repeated lease expiries from ever dead-lettering a post.
  Put(bb.port(), "g", R"({"from":0,"lease":0.5,"max-deliver":1000000})");
  for (int i = 0; i < kPosts; ++i) Write(bb.port(), {});
  std::mutex mu;
  std::map<int64_t, int> acked;
  // Counts successful acks; workers stop once it reaches kPosts.
  std::atomic<int> done{0};
  // Guarded by mu, like acked.
  int stale = 0;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      int n = 0;
      while (done.load() < kPosts) {
        // Each round claims up to 3 posts and long-polls for 0.2 seconds.
        ClaimReply c = Claim(bb.port(), "g", fmt::format("w{}", w), 3, 0.2);
        for (const Claimed& p : c.posts) {
          // Every few posts the worker is slow, and its lease runs out.
          if (++n % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(600));
          int status = Settle(bb.port(), "g", "ack", p.index, p.token);
          std::lock_guard lock(mu);
          if (status == 200) {
            ++acked[p.index];
            done.fetch_add(1);
          } else {
            EXPECT_EQ(status, 409);
            ++stale;
          }
        }
      }
    });
  }
  for (std::thread& t : workers) t.join();
  // Every index was acked, each exactly once (checked on the next line).
  ASSERT_EQ(acked.size(), static_cast<size_t>(kPosts));
  for (const auto& [idx, n] : acked) EXPECT_EQ(n, 1) << "post " << idx;
  boost::json::object g = Group(bb.port(), "g");
  EXPECT_EQ(g.at("acked").as_int64(), kPosts);
  EXPECT_TRUE(g.at("pending").as_array().empty());
  EXPECT_EQ(g.at("dead").as_int64(), 0);
  // Subtracting redeliveries leaves one first delivery per post.
  EXPECT_EQ(g.at("claimed").as_int64() - g.at("redelivered").as_int64(), kPosts);
  std::cout << "stale acknowledgements refused: " << stale << "\n";
}

}  // namespace
}  // namespace vesk::server
