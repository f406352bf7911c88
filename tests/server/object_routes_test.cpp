/*
 * Drives the object routes. POST /obj stores the request body and answers a 32-character lower-hex
 * id; GET /obj/<id> answers the stored bytes with a content type sniffed from them. The fixture
 * registers the routes on a Router over a store that reads the global config, serves requests in
 * process, and gathers status, response and body into an Answer. TearDown restores the default
 * config, because one test sets a zero storage target. Two loopback tests run the same routes
 * inside a full server over real sockets.
 */
#include "server/object_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "config/config.h"
#include "support/blackboard_server.h"
#include "support/http_client.h"

namespace vesk::server {
namespace {

// One reply as the tests read it.
struct Answer {
  int status = 0;
  http::Response response;
  std::string body;  // body and shared body together
};

class ObjectRoutesTest : public ::testing::Test {
 protected:
  ObjectRoutesTest() { RegisterObjectRoutes(router_, store_); }
  void TearDown() override { config::SetGlobals(config::DefaultConfig()); }

  // Router::Serve hands the reply to a callback, and the test fails if no reply came. A stored
  // object may come back in shared_body rather than body, so the two are appended into
  // Answer::body.
  Answer Serve(http::Request& request) {
    std::optional<http::Response> got;
    router_.Serve(request, [&](http::Response r) { got = std::move(r); });
    EXPECT_TRUE(got.has_value()) << "no reply";
    if (!got) return {};
    Answer a{got->status, *got, got->body};
    if (got->shared_body) a.body += *got->shared_body;
    return a;
  }
  Answer Get(std::string target) {
    http::Request request;
    request.method = "GET";
    request.target = std::move(target);
    return Serve(request);
  }
  // Setting body_ok false marks the body as one that could not be read in full.
  Answer Post(std::string body, bool body_ok = true) {
    http::Request request;
    request.method = "POST";
    request.target = "/obj";
    request.body = std::move(body);
    request.body_ok = body_ok;
    return Serve(request);
  }

  // The store is given config::GlobalsPtr, so a later config::SetGlobals changes its collection
  // threshold in the middle of a test.
  std::shared_ptr<ObjectStore> store_ = std::make_shared<ObjectStore>(config::GlobalsPtr);
  http::Router router_;
};

TEST_F(ObjectRoutesTest, UploadAnswersAFreshIdAndFetchAnswersTheBytes) {
  Answer up = Post("hello, store");
  EXPECT_EQ(up.status, 200);
  ASSERT_EQ(up.body.size(), 32u) << up.body;  // no newline
  // The body holds nothing but lower-case hex digits: it is exactly the id.
  EXPECT_TRUE(std::all_of(up.body.begin(), up.body.end(),
                          [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }));
  EXPECT_EQ(up.response.GetHeader("Content-Type"), "text/plain; charset=utf-8");

  Answer down = Get("/obj/" + up.body);
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body, "hello, store");
  EXPECT_EQ(down.response.GetHeader("Content-Type"), "text/plain; charset=utf-8");

  // The same bytes uploaded again get a fresh id.
  EXPECT_NE(Post("hello, store").body, up.body);
}

TEST_F(ObjectRoutesTest, FetchedBytesAreSniffedNotLabelled) {
  // The length 16 is passed explicitly because the bytes hold zeros, which would end a C string
  // early.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  Answer down = Get("/obj/" + Post(png).body);
  EXPECT_EQ(down.body, png);
  // The type comes from the bytes, not from the upload: recognised bytes get their type, and bytes
  // of no known form get application/octet-stream.
  EXPECT_EQ(down.response.GetHeader("Content-Type"), "image/png");
  Answer binary = Get("/obj/" + Post(std::string("\x00\x01\x02", 3)).body);
  EXPECT_EQ(binary.response.GetHeader("Content-Type"), "application/octet-stream");
}

TEST_F(ObjectRoutesTest, EmptyUploadIsFetchedAsAnEmptyBody) {
  Answer up = Post("");
  ASSERT_EQ(up.body.size(), 32u);
  Answer down = Get("/obj/" + up.body);
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body, "");
}

TEST_F(ObjectRoutesTest, UnreadableBodyIsRefusedAndNothingStored) {
  // The error reply is plain text with nosniff, and the store holds no objects afterwards.
  Answer up = Post("half a bo", /*body_ok=*/false);
  EXPECT_EQ(up.status, 400);
  EXPECT_EQ(up.body, "oh no\n");
  EXPECT_EQ(up.response.GetHeader("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(up.response.GetHeader("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(store_->Metrics().objects, 0);
}

TEST_F(ObjectRoutesTest, UploadMovesTheBodyIntoTheStoreAndFetchSharesIt) {
  http::Request request;
  request.method = "POST";
  request.target = "/obj";
  // The buffer's address is kept to show that the store and the fetch reply use this very memory
  // rather than copies.
  request.body.assign(100000, 'z');
  const char* buffer = request.body.data();
  Answer up = Serve(request);
  Result<ObjectBytes> stored = store_->Get(up.body);
  ASSERT_TRUE(stored);
  // The stored bytes start at the request body's buffer, so Put took the body by move.
  EXPECT_EQ((*stored)->data(), buffer);

  std::optional<http::Response> got;
  http::Request fetch;
  fetch.method = "GET";
  fetch.target = "/obj/" + up.body;
  router_.Serve(fetch, [&](http::Response r) { got = std::move(r); });
  ASSERT_TRUE(got && got->shared_body);
  EXPECT_EQ(got->shared_body->data(), buffer);
  // The fetch reply leaves body empty and points shared_body at the stored buffer.
  EXPECT_EQ(got->body, "");
}

TEST_F(ObjectRoutesTest, UnknownOrCollectedIdsAnswer404WithAnEmptyBody) {
  std::string id = Post("x").body;
  std::string upper = id;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // If the id has no letters, upper-casing changes nothing, so the first character becomes 'G',
  // which is not hex.
  if (upper == id) upper[0] = 'G';
  // All zeros, wrong case, one character too long, one too short, non-hex text and an encoded dot
  // pair: each answers 404 with no body.
  for (const std::string& oid : {std::string(32, '0'), upper, id + "0", id.substr(1),
                                 std::string("not-an-id"), std::string("%2e%2e")}) {
    SCOPED_TRACE(oid);
    Answer a = Get("/obj/" + oid);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "");
  }
  // A zero storage target makes the next upload collect every object, including the one uploaded
  // above.
  auto c = config::DefaultConfig();
  c->ObjectStoreTargetGiB = 0;
  config::SetGlobals(c);
  ::testing::internal::CaptureStderr();
  Post("collects every object");
  ::testing::internal::GetCapturedStderr();
  Answer gone = Get("/obj/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "");
}

// The same routes in the real server on loopback.
TEST(ObjectRoutesLoopbackTest, LargeUploadComesBackExactly) {
  testing::InProcessBlackboard s;
  std::string data(1 << 20, '\0');
  // Fills a mebibyte with a varying byte pattern, so a misplaced or repeated block would change
  // the bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));
  testing::HttpReply up = testing::Fetch(s.port(), "POST", "/obj", data);
  ASSERT_EQ(up.status, 200);
  ASSERT_EQ(up.body.size(), 32u);
  EXPECT_EQ(up.Header("Content-Type"), "text/plain; charset=utf-8");

  testing::HttpReply down = testing::Fetch(s.port(), "GET", "/obj/" + up.body);
  EXPECT_EQ(down.status, 200);
  // 1 << 20 is 1048576, the full length of the upload.
  EXPECT_EQ(down.Header("Content-Length"), "1048576");
  EXPECT_TRUE(down.body == data) << "bytes differ";

  testing::Conn conn(s.port());
  ASSERT_TRUE(conn.ok());
  // HEAD is sent by hand so the reader can be told to expect no body after the head.
  ASSERT_TRUE(conn.Send(testing::RequestBytes("HEAD", "/obj/" + up.body)));
  std::optional<testing::HttpReply> head = conn.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  // Only the one upload is held: 1 << 20 bytes.
  EXPECT_EQ(s.api().object_store->Metrics().bytes, 1 << 20);
}

TEST(ObjectRoutesLoopbackTest, UnknownIdsBrokenBodiesAndOtherMethods) {
  testing::InProcessBlackboard s;
  testing::HttpReply missing = testing::Fetch(s.port(), "GET", "/obj/" + std::string(32, 'a'));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  EXPECT_FALSE(missing.Has("Content-Type"));

  // A chunked body whose framing breaks off: the handler is told, nothing is stored.
  testing::Conn conn(s.port());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(
      conn.Send("POST /obj HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                "4\r\nabcd\r\nzz\r\n"));
  std::optional<testing::HttpReply> broken = conn.Read();
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 400);
  EXPECT_EQ(broken->body, "oh no\n");
  EXPECT_EQ(broken->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(s.api().object_store->Metrics().objects, 0);

  testing::HttpReply put = testing::Fetch(s.port(), "PUT", "/obj", "x");
  EXPECT_EQ(put.status, 405);
  // Allow lists each path's methods: the collection path takes POST, while a single object takes
  // only GET and HEAD.
  EXPECT_EQ(put.Header("Allow"), "GET, HEAD, POST");
  testing::HttpReply delete_one =
      testing::Fetch(s.port(), "DELETE", "/obj/" + std::string(32, 'a'));
  EXPECT_EQ(delete_one.status, 405);
  EXPECT_EQ(delete_one.Header("Allow"), "GET, HEAD");
}

}  // namespace
}  // namespace vesk::server
