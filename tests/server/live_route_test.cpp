// GET /metrics/live against the real server assembly on loopback.
#include "server/live_route.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/blackboard_server.h"
#include "support/http_client.h"
#include "vornax/codec.h"

namespace vesk::server {
namespace {

namespace json = boost::json;
using testing::Conn;
using testing::Fetch;
using testing::HttpReply;
using testing::InProcessBlackboard;

// Fetches the live route once and checks the reply's framing before parsing it: status 200, a JSON
// content type, caching disabled, and a body that ends in a newline.
json::object Live(uint16_t port) {
  HttpReply r = Fetch(port, "GET", "/metrics/live");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  EXPECT_EQ(r.body.back(), '\n');
  return json::parse(r.body).as_object();
}

// Each call makes a new request, so the value is the counter at that moment rather than one taken
// from an earlier reply.
int64_t Member(uint16_t port, const char* name) { return Live(port).at(name).to_number<int64_t>(); }

// Asks until `name` reads `want`; the count changes on a server thread shortly
// after the event that changes it.
void AwaitMember(uint16_t port, const char* name, int64_t want) {
  // Polls at most 500 times at 10 ms each, about five seconds in all. The final EXPECT then
  // reports the last value read if it never matched.
  for (int i = 0; i < 500 && Member(port, name) != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Member(port, name), want) << name;
}

// Marshals a Post with the given source and tags and uploads it. The ASSERT ends only this helper
// on failure, not the calling test.
void Write(uint16_t port, const std::string& source, std::vector<std::string> tags = {}) {
  vornax::Post p;
  p.Source_ = source;
  p.Tags_ = std::move(tags);
  HttpReply r = Fetch(port, "POST", "/write", vornax::MarshalCompact(p));
  ASSERT_EQ(r.status, 201) << r.body;
}

TEST(LiveRouteTest, FiguresAreTheCountersOfTheMoment) {
  // The blackboard is built with 4 as its argument. After six writes, the cases below expect
  // posts_written to read 6 while ring_length and ring_size both read 4.
  InProcessBlackboard s(4);
  json::object before = Live(s.port());
  // Eleven members: the eight named in the cases below, plus open_connections, uptime_seconds and
  // started_unix_ms.
  EXPECT_EQ(before.size(), 11u);
  for (int i = 0; i < 6; ++i) Write(s.port(), fmt::format("w{}", i));
  // Two uploads of 3 and 1000 bytes, so the cases expect objects 2, uploads 2 and object_bytes
  // 1003.
  for (const std::string& bytes : {std::string("abc"), std::string(1000, 'x')}) {
    ASSERT_EQ(Fetch(s.port(), "POST", "/obj", bytes).status, 200);
  }
  ASSERT_EQ(Fetch(s.port(), "GET", "/obj/0123").status, 404);  // a fetch is no upload
  json::object now = Live(s.port());
  struct Case {
    const char* member;
    int64_t want;
  } cases[] = {
      {"posts_written", 6},   {"ring_length", 4}, {"ring_size", 4},       {"objects", 2},
      {"object_bytes", 1003}, {"uploads", 2},     {"waiting_readers", 0}, {"event_streams", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(now.at(c.member).to_number<int64_t>(), c.want) << c.member;
  // The posts_written figure must equal the body that /len returns.
  EXPECT_EQ(std::to_string(now.at("posts_written").to_number<int64_t>()),
            Fetch(s.port(), "GET", "/len").body);
  // At least 1, because the connection that fetched these figures counts as open.
  EXPECT_GE(now.at("open_connections").to_number<int64_t>(), 1);
  EXPECT_GE(now.at("uptime_seconds").to_number<double>(),
            before.at("uptime_seconds").to_number<double>());
  EXPECT_EQ(before.at("posts_written").to_number<int64_t>(), 0);
  // The start time is fixed: two fetches taken at different moments report the same value.
  EXPECT_EQ(now.at("started_unix_ms"), before.at("started_unix_ms"));
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // Bounds the start time to the last minute of wall-clock time, taken in milliseconds since the
  // Unix epoch.
  EXPECT_LE(now.at("started_unix_ms").to_number<int64_t>(), now_ms);
  EXPECT_GT(now.at("started_unix_ms").to_number<int64_t>(), now_ms - 60'000);
}

TEST(LiveRouteTest, WaitingReadersCountUntilTheirReply) {
  InProcessBlackboard s;
  Conn first(s.port()), second(s.port());
  ASSERT_TRUE(first.Send(testing::RequestBytes("GET", "/posts?from=0&wait=30")));
  ASSERT_TRUE(second.Send(testing::RequestBytes("GET", "/posts?from=0&wait=30&tag=t")));
  // The two long polls are registered on a server thread after the sends return, so the count is
  // awaited rather than read once.
  AwaitMember(s.port(), "waiting_readers", 2);
  Write(s.port(), "a");  // answers the first only: the second waits for tag t
  ASSERT_TRUE(first.Read().has_value());
  AwaitMember(s.port(), "waiting_readers", 1);
  // A batch read that finds posts is answered at once and no longer counted.
  EXPECT_EQ(Fetch(s.port(), "GET", "/posts?from=0&wait=30").status, 200);
  // Read once, with no waiting: the second reader is still parked, and the batch read that was
  // answered at once added nothing to the count.
  EXPECT_EQ(Member(s.port(), "waiting_readers"), 1);
  Write(s.port(), "b", {"t"});
  ASSERT_TRUE(second.Read().has_value());
  AwaitMember(s.port(), "waiting_readers", 0);
}

TEST(LiveRouteTest, EventStreamsCountWhileTheServerFeedsThem) {
  InProcessBlackboard s;
  Conn a(s.port()), b(s.port());
  // Two streams, the second filtered to tag x. Both count as long as the server holds them,
  // whatever their filter.
  ASSERT_TRUE(a.Send(testing::RequestBytes("GET", "/events")));
  ASSERT_TRUE(b.Send(testing::RequestBytes("GET", "/events?tag=x")));
  AwaitMember(s.port(), "event_streams", 2);
  // A HEAD gets the stream's head only: nothing to feed.
  std::optional<HttpReply> head = Conn(s.port()).Do("HEAD", "/events");
  ASSERT_TRUE(head.has_value());
  // Still 2 after the HEAD reply, which opened no stream.
  EXPECT_EQ(Member(s.port(), "event_streams"), 2);
  a.Close();
  // The server lets go of a stream once it finds its reader gone, when it
  // next writes to it.
  Write(s.port(), "c");
  // Only the stream whose reader closed is dropped, and only after the write gives the server
  // something to send to it.
  AwaitMember(s.port(), "event_streams", 1);
}

// The neighbours of /metrics/live: bare /metrics without a name is a 400 with no Location, and
// other paths under /metrics/ redirect to /server. The live route itself refuses POST with 405.
TEST(LiveRouteTest, TheRoutesAroundItStayAsTheyWere) {
  InProcessBlackboard s;
  struct Case {
    const char* target;
    int status;
    const char* location;
  } cases[] = {
      {"/metrics", 400, ""},
      {"/metrics/", 302, "/server"},
      {"/metrics/live/x", 302, "/server"},
      {"/metrics/other", 302, "/server"},
  };
  for (const Case& c : cases) {
    HttpReply r = Fetch(s.port(), "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.Header("Location"), c.location) << c.target;
  }
  EXPECT_EQ(Fetch(s.port(), "POST", "/metrics/live", "").status, 405);
}

}  // namespace
}  // namespace vesk::server
