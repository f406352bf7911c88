// The /mcp route of a blackboard in this process: malformed and unwelcome
// requests get their JSON-RPC or HTTP errors and the server keeps serving;
// payloads above mcp.max-text-bytes come back as a locator and a size.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "server/terminal.h"
#include "support/blackboard_server.h"
#include "support/captured_fd.h"
#include "support/case_names.h"
#include "support/http_client.h"

namespace vesk::mcp {
namespace {

namespace json = boost::json;
using testing::Fetch;
using testing::HttpReply;

// Order matters: index 0 is the Content-Type header and index 1 is the Accept header, which
// McpMalformedTest picks apart.
const std::vector<std::string> kJsonHeaders = {"Content-Type: application/json",
                                               "Accept: application/json, text/event-stream"};

// Takes `extra` by value and returns a copy of the two default headers with `extra` appended after
// them.
std::vector<std::string> With(std::vector<std::string> extra) {
  std::vector<std::string> h = kJsonHeaders;
  h.insert(h.end(), extra.begin(), extra.end());
  return h;
}

// Every POST to /mcp made through here sends both default headers ahead of the caller's own.
HttpReply PostMcp(uint16_t port, std::string_view body, std::vector<std::string> extra = {}) {
  return Fetch(port, "POST", "/mcp", body, With(std::move(extra)));
}

// Opens a session and says initialized; its id.
std::string OpenSession(uint16_t port) {
  // The handshake request; a 200 with an Mcp-Session-Id header of 32 characters is expected before
  // the id is used.
  HttpReply r = PostMcp(port, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{)"
                              R"("protocolVersion":"2025-11-25","capabilities":{},)"
                              R"("clientInfo":{"name":"gtest","version":"1"}}})");
  EXPECT_EQ(r.status, 200) << r.body;
  std::string id = r.Header("Mcp-Session-Id");
  EXPECT_EQ(id.size(), 32u);
  // A notification has no id, so 202 with no JSON-RPC reply is expected; it is sent with the new
  // session id.
  HttpReply ok = PostMcp(port, R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                         {"Mcp-Session-Id: " + id});
  EXPECT_EQ(ok.status, 202);
  return id;
}

// The result of a request in a session, or its error, as JSON.
json::object Call(uint16_t port, const std::string& session, std::string_view body) {
  // A non-200 reply is reported, but the body is still parsed as an object, so the caller gets the
  // error member when there is one.
  HttpReply r = PostMcp(port, body, {"Mcp-Session-Id: " + session});
  EXPECT_EQ(r.status, 200) << r.body;
  return json::parse(r.body).as_object();
}

// Which Mcp-Session-Id a bad case sends: none, the session opened for it, or a well-formed
// 32-character id that OpenSession did not return.
enum class Who { kNone, kSession, kUnknown };

// One malformed-request row: `headers` follow the defaults, and `status` is the HTTP status
// expected.
struct BadCase {
  const char* name;
  const char* method;
  Who who;
  std::vector<std::string> headers;
  std::string body;
  int status;
  int code;  // the JSON-RPC error code of the body; 0: no JSON-RPC body
};

// A ping whose params.pad holds `bytes` 'x' characters, so the body is `bytes` plus a short fixed
// wrapper; 10 << 20 gives 10485760 padding bytes.
std::string Padded(size_t bytes) {
  std::string b = R"({"jsonrpc":"2.0","id":9,"method":"ping","params":{"pad":")";
  b.append(bytes, 'x');
  b += "\"}}";
  return b;
}

class McpMalformedTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(McpMalformedTest, GetsItsErrorAndTheServerKeepsServing) {
  // Static, so one server serves every row in turn. A row that broke the server would make each
  // later row fail its closing ping and /len checks.
  static testing::InProcessBlackboard bb;
  const BadCase& c = GetParam();
  // Each row opens its own session, so no row depends on the session state of another.
  std::string session = OpenSession(bb.port());
  // A case's own Content-Type takes the place of the usual one.
  std::vector<std::string> headers = {kJsonHeaders[1]};
  // rfind at position 0 is a prefix test. Only the first extra header is checked, so a row's
  // Content-Type must come first to replace the default one.
  if (c.headers.empty() || c.headers[0].rfind("Content-Type:", 0) != 0) {
    headers.push_back(kJsonHeaders[0]);
  }
  // Unwelcome Origin headers are added after the session header; the order of the defaults is
  // otherwise fixed.
  if (c.who == Who::kSession) headers.push_back("Mcp-Session-Id: " + session);
  if (c.who == Who::kUnknown) headers.push_back("Mcp-Session-Id: 00000000000000000000000000000000");
  headers.insert(headers.end(), c.headers.begin(), c.headers.end());
  // Only POST sends a body. GET and DELETE pass nullopt, so those rows leave `body` empty.
  HttpReply r = Fetch(
      bb.port(), c.method, "/mcp",
      std::string_view(c.method) == "POST" ? std::optional<std::string_view>(c.body) : std::nullopt,
      headers);
  EXPECT_EQ(r.status, c.status) << r.body;
  // Rows with code 0 (the Origin rejections) are not parsed as JSON, because their reply carries
  // no JSON-RPC body.
  if (c.code != 0) {
    json::object reply = json::parse(r.body).as_object();
    EXPECT_EQ(reply.at("jsonrpc"), "2.0");
    EXPECT_EQ(reply.at("error").at("code").as_int64(), c.code) << r.body;
    EXPECT_FALSE(reply.at("error").at("message").as_string().empty());
  }
  // The session and the server are still there.
  json::object pong = Call(bb.port(), session, R"({"jsonrpc":"2.0","id":"after","method":"ping"})");
  // The whole serialized object is compared, so the reply must hold exactly jsonrpc, id and an
  // empty result, in that member order.
  EXPECT_EQ(json::serialize(pong), R"({"jsonrpc":"2.0","id":"after","result":{}})");
  // /len is a plain HTTP route, so this also shows the non-MCP side of the server still answers.
  EXPECT_EQ(Fetch(bb.port(), "GET", "/len").status, 200);
}

// Errors that reach the method layer (unknown method, bad params, a second initialize) come back
// as HTTP 200 with a JSON-RPC error. Errors in transport, framing or session come back with a 4xx
// status.
const BadCase kBadCases[] = {
    {"truncated JSON",
     "POST",
     Who::kSession,
     {},
     R"({"jsonrpc":"2.0","id":1,"method":"pi)",
     400,
     -32700},
    {"a batch",
     "POST",
     Who::kSession,
     {},
     R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
     400,
     -32600},
    {"no jsonrpc member", "POST", Who::kSession, {}, R"({"id":1,"method":"ping"})", 400, -32600},
    {"a string that is no message", "POST", Who::kSession, {}, R"("ping")", 400, -32600},
    {"request before initialize",
     "POST",
     Who::kNone,
     {},
     R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
     400,
     -32000},
    {"unknown session id",
     "POST",
     Who::kUnknown,
     {},
     R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
     404,
     -32001},
    {"wrong protocol version header",
     "POST",
     Who::kSession,
     {"MCP-Protocol-Version: 2024-01-01"},
     R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
     400,
     -32000},
    {"10 MB request", "POST", Who::kSession, {}, Padded(10 << 20), 413, -32600},
    {"unknown method",
     "POST",
     Who::kSession,
     {},
     R"({"jsonrpc":"2.0","id":1,"method":"nope"})",
     200,
     -32601},
    {"tools call without a name",
     "POST",
     Who::kSession,
     {},
     R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{}})",
     200,
     -32602},
    {"unknown tool",
     "POST",
     Who::kSession,
     {},
     R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"rm"}})",
     200,
     -32602},
    {"bad log level",
     "POST",
     Who::kSession,
     {},
     R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel","params":{"level":"loud"}})",
     200,
     -32602},
    {"second initialize",
     "POST",
     Who::kSession,
     {},
     R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})",
     200,
     -32600},
    {"text content type",
     "POST",
     Who::kSession,
     {"Content-Type: text/plain"},
     R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
     415,
     -32000},
    {"another site's origin",
     "POST",
     Who::kSession,
     {"Origin: http://evil.example"},
     R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
     403,
     0},
    {"stream of another site", "GET", Who::kSession, {"Origin: http://evil.example"}, "", 403, 0},
    {"stream without a session", "GET", Who::kNone, {}, "", 400, -32000},
    {"stream of an unknown session", "GET", Who::kUnknown, {}, "", 404, -32001},
    {"delete of an unknown session", "DELETE", Who::kUnknown, {}, "", 404, -32001},
};

INSTANTIATE_TEST_SUITE_P(Table, McpMalformedTest, ::testing::ValuesIn(kBadCases),
                         testing::CaseName());

// Deleting session a must not disturb session b. After the DELETE answers 200, a ping in a gets
// 404, while b still gets an empty result.
TEST(McpRouteTest, DeletedSessionIsGoneAndOthersStay) {
  testing::InProcessBlackboard bb;
  std::string a = OpenSession(bb.port());
  std::string b = OpenSession(bb.port());
  EXPECT_NE(a, b);
  // With() adds the JSON headers even to this body-less DELETE, which mirrors what a client sends.
  HttpReply del = Fetch(bb.port(), "DELETE", "/mcp", std::nullopt, With({"Mcp-Session-Id: " + a}));
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(
      PostMcp(bb.port(), R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {"Mcp-Session-Id: " + a})
          .status,
      404);
  EXPECT_EQ(Call(bb.port(), b, R"({"jsonrpc":"2.0","id":1,"method":"ping"})").at("result"),
            json::object());
}

TEST(McpRouteTest, VersionIsNegotiatedAndTheHeaderMayNameAnySpokenOne) {
  testing::InProcessBlackboard bb;
  // `offered` is what initialize proposes and `answered` is the protocolVersion expected back.
  // Offers that are too old or too new both get the newest version, 2025-11-25.
  struct {
    const char* offered;
    const char* answered;
  } cases[] = {{"2025-03-26", "2025-03-26"},
               {"2025-06-18", "2025-06-18"},
               {"2025-11-25", "2025-11-25"},
               {"2024-11-05", "2025-11-25"},
               {"2099-01-01", "2025-11-25"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    // This initialize sends no clientInfo; a 200 is still expected.
    HttpReply r = PostMcp(bb.port(), std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize",)"
                                                 R"("params":{"protocolVersion":")") +
                                         c.offered + R"(","capabilities":{}}})");
    // ASSERT rather than EXPECT, because without a 200 there is no session id for the inner pings.
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body).at("result").at("protocolVersion"), c.answered);
    std::string sid = r.Header("Mcp-Session-Id");
    // Whatever version was negotiated, each of the three versions the server speaks is accepted in
    // the MCP-Protocol-Version header of that session.
    for (const char* header : {"2025-03-26", "2025-06-18", "2025-11-25"}) {
      EXPECT_EQ(PostMcp(bb.port(), R"({"jsonrpc":"2.0","id":2,"method":"ping"})",
                        {"Mcp-Session-Id: " + sid, std::string("MCP-Protocol-Version: ") + header})
                    .status,
                200);
    }
  }
}

TEST(McpRouteTest, PayloadsAboveTheLimitComeBackAsLocatorAndSize) {
  auto settings = std::make_shared<config::Config>();
  // With a limit of 16 bytes, the 100-byte text goes over it, while the 5-byte metadata "small"
  // stays inline.
  settings->McpMaxTextBytes = 16;
  testing::InProcessBlackboard bb(64, settings);
  std::string s = OpenSession(bb.port());
  const std::string big(100, 'z');
  json::object posted = Call(bb.port(), s,
                             R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)"
                             R"("post","arguments":{"text":")" +
                                 big + R"(","metadata":"small","tags":["t"]}}})");
  json::object written = posted.at("result").at("structuredContent").as_object();
  ASSERT_EQ(written.at("index"), 0) << json::serialize(posted);
  std::string locator(written.at("data_locator").as_string());
  // The post's payload is replaced by a locator whose path is /obj/ followed by 32 lowercase hex
  // digits.
  EXPECT_THAT(locator, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:0/obj/[0-9a-f]{32}"));

  json::object read = Call(
      bb.port(), s,
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"read","arguments":{"index":0}}})");
  json::object post = read.at("result").at("structuredContent").as_object();
  // The read shows the payload as {locator, size}, where size 100 is big.size(), and not as text.
  EXPECT_EQ(post.at("data"), (json::object{{"locator", locator}, {"size", 100}}));
  EXPECT_EQ(post.at("metadata"), (json::object{{"text", "small"}, {"size", 5}}));
  EXPECT_EQ(post.at("tags"), (json::array{"t"}));
  EXPECT_EQ(post.at("source"), "gtest");  // the client's name, as none was given
  // The locator's object holds the whole payload.
  std::string path = locator.substr(locator.find("/obj/"));
  EXPECT_EQ(Fetch(bb.port(), "GET", path).body, big);
}

// Bad tool arguments must yield a normal result with isError true and a message holding the row's
// phrase, not a JSON-RPC error.
TEST(McpRouteTest, ToolFailuresAreResultsWithIsError) {
  testing::InProcessBlackboard bb;
  std::string s = OpenSession(bb.port());
  struct {
    const char* arguments;
    const char* says;
  } cases[] = {
      {R"({"name":"read","arguments":{"index":5}})", "out of bounds"},
      {R"({"name":"read","arguments":{}})", "index is required"},
      {R"({"name":"read","arguments":{"index":"five"}})", "index must be a whole number"},
      {R"({"name":"post","arguments":{"text":"a","data_base64":"YQ=="}})", "not both"},
      {R"({"name":"post","arguments":{"data_base64":"!!"}})", "not base64"},
      {R"({"name":"post","arguments":{"replying_to":[-1]}})", "replying_to"},
      {R"({"name":"wait_for","arguments":{"tags":["x"],"timeout_seconds":61}})", "timeout_seconds"},
      {R"({"name":"wait_for","arguments":{}})", "tags is required"},
      {R"({"name":"recent","arguments":{"limit":0}})", "limit must lie between 1 and 100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    json::object r =
        Call(bb.port(), s,
             std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)") +
                 c.arguments + "}");
    const json::object& result = r.at("result").as_object();
    // Checked for every row, including both "post" rows, so neither of them may count as a write
    // (see the /len check below).
    EXPECT_EQ(result.at("isError"), true);
    EXPECT_THAT(std::string(result.at("content").at(0).at("text").as_string()),
                ::testing::HasSubstr(c.says));
  }
  EXPECT_EQ(Fetch(bb.port(), "GET", "/len").body, "0");  // nothing was written
}

}  // namespace
}  // namespace vesk::mcp

namespace vesk::mcp {
namespace {

// Waiting readers hold no I/O thread: with one I/O thread, many wait_for
// calls wait at once while other requests are answered, and one write
// answers them all.
TEST(McpRouteTest, WaitForHoldsNoThreadWhileItWaits) {
  // Builds the server by hand, not through InProcessBlackboard, so that ListenOptions can limit it
  // to a single I/O thread.
  server::BlackboardOptions options;
  options.settings = config::FixedConfig();
  // The console table writes to a captured descriptor rather than the test's own output.
  testing::CapturedFd console;
  options.console = std::make_shared<server::ConsoleTable>(console.fd());
  auto api = server::NewHTTPBlackboard("127.0.0.1:0", options);
  ASSERT_TRUE(api);
  http::ListenOptions one;
  one.threads = 1;
  auto server = (*api)->Start("127.0.0.1:0", one);
  ASSERT_TRUE(server);
  const uint16_t port = (*server)->Port();
  std::string s = OpenSession(port);

  // Eight waiters against one I/O thread: if each held the thread, the ping below could not be
  // answered.
  constexpr int kWaiters = 8;
  std::vector<std::unique_ptr<testing::Conn>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    // Each waiter has its own connection and only sends. Its reply stays unread until after the
    // post, so all eight are pending at once.
    waiters.push_back(std::make_unique<testing::Conn>(port));
    std::string body =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait_for",)"
        R"("arguments":{"tags":["go"],"from":0,"timeout_seconds":60}}})";
    ASSERT_TRUE(waiters.back()->Send(
        testing::RequestBytes("POST", "/mcp", body, With({"Mcp-Session-Id: " + s}))));
  }
  // Answered while every waiter waits.
  EXPECT_EQ(Call(port, s, R"({"jsonrpc":"2.0","id":2,"method":"ping"})").at("result"),
            json::object());
  // The board is still empty, so no waiter can have been answered yet.
  EXPECT_EQ(Fetch(port, "GET", "/len").body, "0");
  json::object posted =
      Call(port, s,
           R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"post",)"
           R"("arguments":{"tags":["go"],"text":"now"}}})");
  // Index 0 is the first post, and every waiter asked from 0 with tag "go"; each one then expects
  // `next` to be 1, that is, the index plus one.
  EXPECT_EQ(posted.at("result").at("structuredContent").at("index"), 0);
  for (auto& w : waiters) {
    // Blocks until this waiter's reply arrives; a missing reply fails the test instead of hanging
    // past the read.
    std::optional<HttpReply> r = w->Read();
    ASSERT_TRUE(r);
    json::object found = json::parse(r->body).at("result").at("structuredContent").as_object();
    EXPECT_EQ(found.at("found"), true);
    EXPECT_EQ(found.at("post").at("data").at("text"), "now");
    EXPECT_EQ(found.at("next"), 1);
  }
  (*server)->Stop();
}

}  // namespace
}  // namespace vesk::mcp

namespace vesk::mcp {
namespace {

TEST(McpRouteTest, AtTheSessionLimitTheSessionUnusedLongestMakesRoom) {
  auto settings = std::make_shared<config::Config>();
  // Room for two sessions, so opening a third must evict one of them.
  settings->McpMaxSessions = 2;
  testing::InProcessBlackboard bb(64, settings);
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  std::string a = OpenSession(bb.port());
  std::string b = OpenSession(bb.port());
  EXPECT_EQ(PostMcp(bb.port(), ping, {"Mcp-Session-Id: " + a}).status, 200);  // b is now older
  // Opening c goes over the limit. b, the session unused longest, is dropped, so it gets 404 while
  // a and c still answer.
  std::string c = OpenSession(bb.port());
  EXPECT_EQ(PostMcp(bb.port(), ping, {"Mcp-Session-Id: " + b}).status, 404);
  EXPECT_EQ(PostMcp(bb.port(), ping, {"Mcp-Session-Id: " + a}).status, 200);
  EXPECT_EQ(PostMcp(bb.port(), ping, {"Mcp-Session-Id: " + c}).status, 200);
}

}  // namespace
}  // namespace vesk::mcp
