/*
 * Tests HttpClient against ScriptedServer instances on loopback. It covers connection reuse for
 * sequential and concurrent requests, what the client sends, the reply forms it must read,
 * redirects, recovery when a kept connection is closed, errors for broken replies and bad URLs,
 * and where the security token goes. The server's connection and request counters show how many
 * connections the client opened and whether a request was sent again.
 */
#include "vornax/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/net.h"
#include "support/scripted_server.h"

namespace vesk::vornax {
namespace {

using testing::Reply;
using testing::ScriptedReply;
using testing::ScriptedRequest;
using testing::ScriptedServer;

ScriptedReply Echo(const ScriptedRequest& r) {
  // The echo lets each test check method, target and body from the reply alone; a GET echoes an
  // empty body, hence the trailing space.
  return Reply(200, r.method + " " + r.target + " " + r.body);
}

TEST(HttpClientTest, KeepsOneConnectionForSequentialRequests) {
  ScriptedServer server(Echo);
  HttpClient client;
  for (int i = 0; i < 5; ++i) {
    auto r = client.Get(server.Url("/len?x=" + std::to_string(i)));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "GET /len?x=" + std::to_string(i) + " ");
  }
  EXPECT_EQ(server.requests(), 5);
  // Five requests on a single connection show the client kept it open between requests.
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClientTest, SharedByThreads) {
  ScriptedServer server(Echo);
  HttpClient client;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto r = client.Post(server.Url(path), "text/plain", "b");
        if (r && r->body == "POST " + path + " b") ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 100);
  // At most four requests are in flight at once, so reuse shows as no more than four connections.
  EXPECT_LE(server.connections(), 4);
}

TEST(HttpClientTest, SendsMethodHeadersAndBody) {
  ScriptedRequest seen;
  ScriptedServer server([&](const ScriptedRequest& r) {
    seen = r;
    // The extra header line carries its own CRLF; Reply adds the blank line after it.
    return Reply(201, "created", "X-Answer: yes\r\n");
  });
  HttpClient client;
  auto r = client.Post(server.Url("/write"), "application/json", "{\"a\":1}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "created");
  // Header lookup ignores case, and a missing header gives an empty string.
  EXPECT_EQ(r->Header("x-answer"), "yes");
  EXPECT_EQ(r->Header("X-Missing"), "");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/write");
  // The Host header carries the address and port from the URL.
  EXPECT_EQ(seen.headers["host"], server.Addr());
  EXPECT_EQ(seen.headers["content-type"], "application/json");
  EXPECT_EQ(seen.headers["content-length"], "7");
  EXPECT_EQ(seen.body, "{\"a\":1}");

  r = client.PostForm(server.Url("/form"), {{"name", "a b&c"}, {"age", "3"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(seen.headers["content-type"], "application/x-www-form-urlencoded");
  // Fields come out sorted by name, with spaces as + and & as %26.
  EXPECT_EQ(seen.body, "age=3&name=a+b%26c");

  HttpRequest custom;
  custom.method = "PUT";
  custom.url = server.Url("");
  custom.headers = {{"X-Tag", "t1"}};
  custom.body = "x";
  r = client.Do(custom);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(seen.method, "PUT");
  // An empty path is sent as /.
  EXPECT_EQ(seen.target, "/");
  EXPECT_EQ(seen.headers["x-tag"], "t1");
  // All three requests used the connection the first one opened.
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClientTest, ReadsEveryReplyShape) {
  // Above the parser's default body limit and over several read steps; bytes
  // that differ by position, so a block put in the wrong place shows.
  std::string big((9 << 20) + 12345, '\0');
  uint32_t x = 1;
  // Each byte is the top byte of a linear congruential step. The body is (9 << 20) + 12345 =
  // 9,449,529 bytes.
  for (char& c : big) c = static_cast<char>((x = x * 1664525 + 1013904223) >> 24);
  ScriptedServer server([&](const ScriptedRequest& r) -> ScriptedReply {
    if (r.target == "/chunked")
      return {
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
          "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"};
    // No length header, so the body ends when the server closes the connection.
    if (r.target == "/until-close") return {"HTTP/1.1 200 OK\r\n\r\nall of it", true};
    if (r.target == "/close") return Reply(200, "bye", "Connection: close\r\n");
    // The head announces 5 bytes, but a reply to HEAD has no body, so the client must not wait for
    // them.
    if (r.target == "/head") return {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"};
    // The interim 100 reply must be skipped to reach the final 202.
    if (r.target == "/continue")
      return {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 202 Accepted\r\nContent-Length: 2\r\n\r\nok"};
    if (r.target == "/big") return Reply(200, big);
    return Reply(404, "");
  });
  HttpClient client;
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string body;
    int connections_after;
  };
  // After /close the client drops that connection, so /until-close opens the second. The server
  // closes that one, so the next /chunked opens the third, which /big then reuses.
  const Case cases[] = {
      {"GET", "/chunked", 200, "hello world", 1}, {"HEAD", "/head", 200, "", 1},
      {"GET", "/continue", 202, "ok", 1},         {"GET", "/missing", 404, "", 1},
      {"GET", "/close", 200, "bye", 1},           {"GET", "/until-close", 200, "all of it", 2},
      {"GET", "/chunked", 200, "hello world", 3}, {"GET", "/big", 200, big, 3},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = c.method;
    req.url = server.Url(c.path);
    auto r = client.Do(req);
    ASSERT_TRUE(r) << c.path << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.path;
    // EXPECT_TRUE keeps a mismatch from printing the 9 MB body.
    EXPECT_TRUE(r->body == c.body) << c.path;
    EXPECT_EQ(server.connections(), c.connections_after) << c.path;
  }
}

TEST(HttpClientTest, FollowsRedirects) {
  // /r/N redirects to /r/N-1 in turns of three location forms; /r/0 answers.
  ScriptedServer server([](const ScriptedRequest& r) -> ScriptedReply {
    // Everything after "/r/" is read as the redirect count n.
    if (r.target.rfind("/r/", 0) == 0) {
      int n = std::stoi(r.target.substr(3));
      if (n == 0) return Reply(200, "arrived by " + r.method + " with '" + r.body + "'");
      std::string next = std::to_string(n - 1);
      // Chosen by n % 3: relative to the current path, an absolute path, or a full URL built from
      // the Host header. For example, /r/10 goes to /r/9, then to 8, then to the full URL of /r/7.
      const std::string forms[] = {next, "/r/" + next,
                                   "http://" + r.headers.at("host") + "/r/" + next};
      return Reply(302, "", "Location: " + forms[n % 3] + "\r\n");
    }
    if (r.target == "/see-other") return Reply(303, "", "Location: /r/0\r\n");
    if (r.target == "/temporary") return Reply(307, "", "Location: /r/0\r\n");
    if (r.target == "/permanent") return Reply(308, "", "Location: r/0\r\n");
    if (r.target == "/nowhere") return Reply(301, "no location");
    return Reply(404, "");
  });
  HttpClient client;
  // /r/10 takes exactly ten redirects to reach /r/0, all on one connection.
  auto r = client.Get(server.Url("/r/10"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "arrived by GET with ''");
  EXPECT_EQ(r->url, server.Url("/r/0"));
  EXPECT_EQ(server.connections(), 1);

  r = client.Get(server.Url("/r/11"));
  ASSERT_FALSE(r);
  // /r/11 needs eleven redirects. The error names /r/1, where the chain stands after ten.
  EXPECT_EQ(r.error().message(), "get \"" + server.Url("/r/1") + "\": stopped after 10 redirects");

  struct Case {
    const char* path;
    std::string body;
  };
  // 302 and 303 turn a POST into a GET without a body, while 307 and 308 repeat the POST with its
  // body. The Location r/0 of /permanent is relative to /, so it reaches /r/0.
  const Case cases[] = {
      {"/see-other", "arrived by GET with ''"},
      {"/r/1", "arrived by GET with ''"},
      {"/temporary", "arrived by POST with 'payload'"},
      {"/permanent", "arrived by POST with 'payload'"},
  };
  for (const auto& c : cases) {
    r = client.Post(server.Url(c.path), "text/plain", "payload");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, c.body) << c.path;
  }
  r = client.Get(server.Url("/nowhere"));
  // A redirect status without a Location is returned as an ordinary reply.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->body, "no location");
}

TEST(HttpClientTest, ReplacesConnectionsTheServerClosed) {
  ScriptedServer server(Echo);
  HttpClient client;
  ASSERT_TRUE(client.Get(server.Url("/a")));
  // Cuts the kept connection while it is idle. The next Get must open a new one, and the server
  // counts only two requests.
  server.CloseIdle();
  auto r = client.Get(server.Url("/b"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "GET /b ");
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.requests(), 2);
}

TEST(HttpClientTest, ResendsOnceWhenAKeptConnectionDiesBeforeReplying) {
  // The second request arrives on the kept connection, which the server then
  // drops without a word, as a server closing an idle connection just then.
  ScriptedServer server([](const ScriptedRequest& r) -> ScriptedReply {
    // Drops the connection without writing anything, only on the first connection, so the resend
    // on a new connection succeeds.
    if (r.connection == 1 && r.target == "/second") return {"", true};
    return Reply(200, r.target);
  });
  HttpClient client;
  ASSERT_TRUE(client.Get(server.Url("/first")));
  auto r = client.Get(server.Url("/second"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "/second");
  EXPECT_EQ(server.connections(), 2);
  // Three requests reach the server: /first, /second on the dropped connection, and /second again.
  EXPECT_EQ(server.requests(), 3);
}

TEST(HttpClientTest, BrokenRepliesAreErrors) {
  ScriptedServer server([](const ScriptedRequest& r) -> ScriptedReply {
    if (r.target == "/silent") return {"", true};
    if (r.target == "/cut") return {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true};
    if (r.target == "/junk") return {"SMTP ready\r\n\r\n", true};
    if (r.target == "/cut-late")  // breaks off after several blocks
      return {"HTTP/1.1 200 OK\r\nContent-Length: 20000000\r\n\r\n" + std::string(9 << 20, 'c'),
              true};
    if (r.target == "/huge")  // a length no memory holds
      return {"HTTP/1.1 200 OK\r\nContent-Length: 4611686018427387904\r\n\r\nabc", true};
    return Reply(200, "fine");
  });
  HttpClient client;
  struct Case {
    const char* path;
    const char* error;
  };
  const Case cases[] = {
      {"/silent", "read: end of stream"}, {"/cut", "read: partial message"},
      {"/junk", "read: bad version"},     {"/cut-late", "read: partial message"},
      {"/huge", "read: out of memory"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(client.Get(server.Url("/warm-up")));  // the broken reply comes on a kept connection
    int before = server.requests();
    // Only /silent, where no reply bytes came back, is sent a second time; any partial reply is an
    // error at once.
    auto r = client.Get(server.Url(c.path));
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), "get \"" + server.Url(c.path) + "\": " + c.error);
    // Resent only when nothing at all came back.
    EXPECT_EQ(server.requests() - before, std::string(c.path) == "/silent" ? 2 : 1) << c.path;
  }
}

TEST(HttpClientTest, FailsBeforeSendingOnBadUrls) {
  // Nothing listens on this port, so connecting to it is refused.
  uint16_t port = testing::FreePort();
  std::string refused = "http://127.0.0.1:" + std::to_string(port) + "/len";
  struct Case {
    std::string url;
    std::string error;
  };
  // No scheme or host, unsupported schemes, an empty host, a port above 65535, and a refused
  // connection for both http and https.
  const Case cases[] = {
      {"not a url", "get \"not a url\": not a valid url"},
      {"/obj/1", "get \"/obj/1\": not a valid url"},
      {"ftp://127.0.0.1/x", "get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"gopher://127.0.0.1/x",
       "get \"gopher://127.0.0.1/x\": unsupported protocol scheme \"gopher\""},
      {"https:///x", "get \"https:///x\": no host in url"},
      {"http:///x", "get \"http:///x\": no host in url"},
      {"http://127.0.0.1:99999/", "get \"http://127.0.0.1:99999/\": invalid port \"99999\" in url"},
      {refused, "get \"" + refused + "\": connect 127.0.0.1:" + std::to_string(port) +
                    ": connection refused"},
      {"https" + refused.substr(4), "get \"https" + refused.substr(4) + "\": connect 127.0.0.1:" +
                                        std::to_string(port) + ": connection refused"},
  };
  HttpClient client;
  for (const auto& c : cases) {
    auto r = client.Get(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().message(), c.error);
  }
  HttpRequest bad;
  bad.url = "http://127.0.0.1:1/";
  // The error names the header rather than a refused connect, so header values are checked before
  // connecting.
  bad.headers = {{"X-Evil", "a\r\nInjected: 1"}};
  auto r = client.Do(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "get \"http://127.0.0.1:1/\": invalid header \"X-Evil\"");
}

TEST(HttpClientTest, CloseIdleConnectionsStartsAfresh) {
  ScriptedServer server(Echo);
  HttpClient client;
  ASSERT_TRUE(client.Get(server.Url("/1")));
  // Dropping idle connections makes the next request open a new one.
  client.CloseIdleConnections();
  ASSERT_TRUE(client.Get(server.Url("/2")));
  EXPECT_EQ(server.connections(), 2);
}

TEST(HttpClientTest, HostNamesAreLookedUp) {
  ScriptedServer server(Echo);
  HttpClient client;
  // A host name instead of an address must be looked up and reach the loopback server.
  auto r = client.Get("http://localhost:" + std::to_string(server.port()) + "/x");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "GET /x ");
}

}  // namespace
}  // namespace vesk::vornax

namespace vesk::vornax {
namespace {

using testing::Reply;
using testing::ScriptedReply;
using testing::ScriptedRequest;
using testing::ScriptedServer;

TEST(HttpClientTokenTest, TokenGoesToTheFirstHostOnlyNeverAfterARedirectElsewhere) {
  std::mutex mu;
  std::vector<std::string> seen;  // "<server> <authorization>"
  // Server threads record concurrently, so the list is guarded by mu.
  auto record = [&](const char* name, const ScriptedRequest& r) {
    std::lock_guard lock(mu);
    auto it = r.headers.find("authorization");
    seen.push_back(std::string(name) + " " + (it == r.headers.end() ? "-" : it->second));
  };
  // other is declared first, so it is destroyed after first, whose handler uses it.
  ScriptedServer other([&](const ScriptedRequest& r) {
    record("other", r);
    return Reply(200, "elsewhere");
  });
  ScriptedServer first([&](const ScriptedRequest& r) {
    record("first", r);
    if (r.target == "/away") return Reply(302, "", "Location: " + other.Url("/x") + "\r\n");
    if (r.target == "/here") return Reply(302, "", "Location: /y\r\n");
    return Reply(200, "ok");
  });
  // The token is set for the whole process, so it is cleared again before the last request.
  SetClientSecurity({"tok-123", ""});
  HttpClient client;
  ASSERT_EQ(client.Get(first.Url("/away"))->body, "elsewhere");
  ASSERT_EQ(client.Get(first.Url("/here"))->body, "ok");
  // A request's own header wins.
  HttpRequest own;
  own.url = first.Url("/z");
  own.headers = {{"Authorization", "Bearer mine"}};
  ASSERT_TRUE(client.Do(own));
  SetClientSecurity({});
  ASSERT_TRUE(client.Get(first.Url("/z")));
  // Expected order: /away with the token, the redirect to other without it, /here and its
  // same-host redirect with it, the request's own header instead of the token, and nothing once
  // the token is cleared.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"first Bearer tok-123", "other -", "first Bearer tok-123",
                                      "first Bearer tok-123", "first Bearer mine", "first -"}));
}

}  // namespace
}  // namespace vesk::vornax
