// The server stays up, and keeps answering others, whatever its clients send.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/blackboard_server.h"
#include "support/http_client.h"

namespace vesk::server {
namespace {

using testing::Conn;
using testing::Fetch;
using testing::HttpReply;
using testing::InProcessBlackboard;
using testing::RequestBytes;
using ::testing::StartsWith;

class RobustnessTest : public ::testing::Test {
 protected:
  // The server still serves a fresh client.
  void ExpectServing(const std::string& len) {
    HttpReply r = Fetch(server_.port(), "GET", "/len");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, len);
  }
  // Posts far above the default limit, to see large bodies stream through.
  static std::shared_ptr<const config::Config> LargePosts() {
    auto c = config::DefaultConfig();
    c->ServerMaxPostBytes = 256 << 20;
    return c;
  }
  InProcessBlackboard server_{8192, LargePosts()};
};

TEST_F(RobustnessTest, GarbageInsteadOfHttp) {
  const std::string inputs[] = {
      "hello there\r\n\r\n",
      "GET /len HTTP/2.0\r\n\r\n",
      std::string("\0\1\2\3\xff\xfe garbage\r\n\r\n", 18),
      "GET /len HTTP/1.1\r\nNo colon here\r\n\r\n",
      "POST /write HTTP/1.1\r\nContent-Length: 12x\r\n\r\n",
      "POST /write HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
  };
  for (const std::string& input : inputs) {
    Conn c(server_.port());
    ASSERT_TRUE(c.Send(input));
    auto r = c.Read();
    ASSERT_TRUE(r) << input;
    EXPECT_EQ(r->status, 400) << input;
    EXPECT_EQ(r->body, "400 Bad Request\n");
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.ClosedByPeer());
  }
  ExpectServing("0");
}

TEST_F(RobustnessTest, BadChunkFramingIsAWriteFailure) {
  Conn c(server_.port());
  ASSERT_TRUE(
      c.Send("POST /write HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
             "chunked\r\n\r\n4\r\nnull\r\nzz\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "write failed: unexpected EOF\n");
  EXPECT_TRUE(c.ClosedByPeer());
  ExpectServing("0");
}

TEST_F(RobustnessTest, ClientClosesMidBodyOrMidHead) {
  {
    Conn c(server_.port());
    ASSERT_TRUE(
        c.Send("POST /write HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nnull"));
  }
  {
    Conn c(server_.port());
    ASSERT_TRUE(c.Send("POST /write HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le"));
  }
  {
    // A length far beyond memory, then gone: nothing is reserved up front.
    Conn c(server_.port());
    ASSERT_TRUE(c.Send(
        "POST /obj HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000000000\r\n\r\nab"));
  }
  ExpectServing("0");
  EXPECT_EQ(server_.Console(), "");  // the cut-short null was not written
}

TEST_F(RobustnessTest, HundredMegabyteBody) {
  // 100 MB of blanks before a null: read to the end, decoded, stored.
  std::string body(100 << 20, ' ');
  body += "null";
  Conn c(server_.port());
  ASSERT_TRUE(c.Send(RequestBytes("POST", "/write", body)));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  ExpectServing("1");
  // The same connection goes on serving.
  EXPECT_EQ(c.Do("GET", "/len")->body, "1");
  // And 100 MB of something that is no post.
  std::string junk(100 << 20, 'x');
  auto bad = c.Do("POST", "/write", junk);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_THAT(bad->body, StartsWith("write failed: "));
  ExpectServing("1");
}

TEST_F(RobustnessTest, ThousandIdleConnections) {
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<Conn>(server_.port()));
    ASSERT_TRUE(idle.back()->ok()) << i;
  }
  ExpectServing("0");
  // Idle connections are still served when they speak up.
  for (int i : {0, 499, 999}) {
    auto r = idle[i]->Do("GET", "/len");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "0");
  }
}

TEST_F(RobustnessTest, HundredPipelinedRequests) {
  std::string batch;
  for (int i = 0; i < 50; ++i) {
    batch += RequestBytes("POST", "/write", "{\"source\":\"p" + std::to_string(i) + "\"}");
    batch += RequestBytes("GET", "/len");
  }
  Conn c(server_.port());
  ASSERT_TRUE(c.Send(batch));
  for (int i = 0; i < 50; ++i) {
    auto w = c.Read();
    ASSERT_TRUE(w) << i;
    EXPECT_EQ(w->status, 201);
    auto len = c.Read();
    ASSERT_TRUE(len) << i;
    EXPECT_EQ(len->body, std::to_string(i + 1));  // replies in request order
  }
  ExpectServing("50");
}

TEST_F(RobustnessTest, ThirtyThousandPipelinedRequestsAnsweredAtOnce) {
  // Replies made on the spot (the catch-all) lead from one request straight
  // to the next; the server must not grow its stack with them. A large head
  // first makes the read buffer large enough to hold most of them at once.
  constexpr int kCount = 30000;
  std::string batch =
      RequestBytes("GET", "/x", std::nullopt, {"X-Big: " + std::string(1000000, 'b')});
  for (int i = 1; i < kCount; ++i) batch += "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  Conn c(server_.port());
  std::thread sender([&] { EXPECT_TRUE(c.Send(batch)); });
  int found = 0;
  for (int i = 0; i < kCount; ++i) {
    auto r = c.Read();
    if (!r) break;
    found += r->status == 302;
  }
  sender.join();
  EXPECT_EQ(found, kCount);
  ExpectServing("0");
}

TEST_F(RobustnessTest, LargeHeadsUpToTheLimit) {
  std::string big(900 * 1024, 'v');
  auto ok = Fetch(server_.port(), "GET", "/len", std::nullopt, {"X-Big: " + big});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "0");
  Conn c(server_.port());
  ASSERT_TRUE(c.Send(
      RequestBytes("GET", "/len", std::nullopt, {"X-Big: " + std::string(1100 * 1024, 'v')})));
  auto too_big = c.Read();
  ASSERT_TRUE(too_big);
  EXPECT_EQ(too_big->status, 431);
  EXPECT_EQ(too_big->body, "431 Request Header Fields Too Large\n");
  ExpectServing("0");
}

}  // namespace
}  // namespace vesk::server
