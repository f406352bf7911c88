/*
 * Tests the HTTP router against the server's route table and against small tables built in each
 * test. Each test builds a Request by hand and calls Serve, whose callback must fire exactly once.
 * Handlers made by Named echo their pattern and path values, so the body shows which route won.
 * The tests cover pattern precedence, 405 replies with sorted Allow lists, redirects to cleaned or
 * slash-ended paths, and pattern validation. They also cover target decoding, filling in status
 * and Content-Type, late replies, and the observer's per-answer reports.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vesk::http {
namespace {

// A handler that answers with the pattern's name and its path values.
Handler Named(std::string name) {
  // Each path value is appended as " name=value" in the request's order, so a route without
  // wildcards answers with its bare name.
  return [name](Request& req, Reply reply) {
    Response r;
    r.body = name;
    for (const auto& [k, v] : req.path_values) r.body += " " + k + "=" + v;
    reply(std::move(r));
  };
}

// Fails the test unless exactly one reply arrived. A missing reply yields a default Response so
// the caller's checks still run.
Response Serve(const Router& router, std::string method, std::string target) {
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  std::optional<Response> out;
  int replies = 0;
  router.Serve(req, [&](Response r) {
    ++replies;
    out = std::move(r);
  });
  EXPECT_EQ(replies, 1);
  return out.value_or(Response{});
}

// The server's own table of routes, with handlers that name themselves.
class RouterTest : public ::testing::Test {
 protected:
  // Registers the server's twelve patterns, including the catch-all GET /, so an unmatched GET
  // path reaches it instead of a 404.
  void SetUp() override {
    for (const char* p : {"GET /static/{file...}", "GET /read/{idx}", "POST /write", "GET /len",
                          "GET /obj/{oid}", "POST /obj", "GET /doc/vesk", "GET /doc/vornax",
                          "GET /state", "GET /metrics", "GET /server", "GET /"}) {
      router_.Handle(p, Named(p));
    }
  }
  Router router_;
};

// Literal and single-wildcard routes match only their exact segment count, so /read/ and /read/1/2
// fall to the catch-all. %2F is decoded after splitting, giving idx=a/b in one segment. The query
// and an absolute-form scheme and host are ignored, and HEAD is served by GET routes.
TEST_F(RouterTest, MostSpecificPatternWins) {
  struct Case {
    std::string method, target, body;
  } cases[] = {
      {"GET", "/len", "GET /len"},
      {"GET", "/read/42", "GET /read/{idx} idx=42"},
      {"GET", "/read/-1", "GET /read/{idx} idx=-1"},
      {"GET", "/read/%33", "GET /read/{idx} idx=3"},
      {"GET", "/read/a%2Fb", "GET /read/{idx} idx=a/b"},
      {"GET", "/read/", "GET /"},
      {"GET", "/read/1/", "GET /"},
      {"GET", "/read/1/2", "GET /"},
      {"GET", "/write", "GET /"},
      {"GET", "/obj", "GET /"},
      {"GET", "/obj/abc", "GET /obj/{oid} oid=abc"},
      {"POST", "/obj", "POST /obj"},
      {"POST", "/write", "POST /write"},
      {"GET", "/static/", "GET /static/{file...} file="},
      {"GET", "/static/a/b.css", "GET /static/{file...} file=a/b.css"},
      {"GET", "/doc/vesk/", "GET /"},
      {"GET", "/favicon.ico", "GET /"},
      {"GET", "/", "GET /"},
      {"GET", "/len?x=1", "GET /len"},
      {"GET", "http://example.com/len", "GET /len"},
      {"HEAD", "/len", "GET /len"},
      {"HEAD", "/anything", "GET /"},
  };
  for (const Case& c : cases) {
    Response r = Serve(router_, c.method, c.target);
    EXPECT_EQ(r.status, 200) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
}

// Allow is built from every pattern that matches the path, the catch-all included. For DELETE
// /obj, POST /obj adds POST and GET / adds GET, and HEAD comes with GET.
TEST_F(RouterTest, MethodNotAllowedListsSortedMethods) {
  struct Case {
    std::string method, target, allow;
  } cases[] = {
      {"PUT", "/write", "GET, HEAD, POST"}, {"DELETE", "/obj", "GET, HEAD, POST"},
      {"POST", "/", "GET, HEAD"},           {"POST", "/len", "GET, HEAD"},
      {"PUT", "/read/1", "GET, HEAD"},
  };
  for (const Case& c : cases) {
    Response r = Serve(router_, c.method, c.target);
    EXPECT_EQ(r.status, 405) << c.method << " " << c.target;
    EXPECT_EQ(r.GetHeader("Allow"), c.allow) << c.method << " " << c.target;
    EXPECT_EQ(r.body, "Method Not Allowed\n");
    EXPECT_EQ(r.GetHeader("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.GetHeader("X-Content-Type-Options"), "nosniff");
  }
}

// The path is cleaned as CleanPath does and the query is reattached unchanged; the HTML link
// escapes the query's &.
TEST_F(RouterTest, UncleanPathRedirectsToCleanFormKeepingQuery) {
  struct Case {
    std::string target, location;
  } cases[] = {
      {"//len", "/len"},
      {"/read/../len", "/len"},
      {"/./len?a=1+2&b", "/len?a=1+2&b"},
      {"/read//3", "/read/3"},
      {"/doc/vesk/.", "/doc/vesk"},
      {"/..", "/"},
      {"/a/b/../../..//static/x", "/static/x"},
  };
  for (const Case& c : cases) {
    Response r = Serve(router_, "GET", c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.GetHeader("Location"), c.location) << c.target;
    EXPECT_EQ(r.GetHeader("Content-Type"), "text/html; charset=utf-8");
    std::string href = c.location;
    // Only the first & is replaced, which is enough because no row holds more than one.
    if (size_t amp = href.find('&'); amp != std::string::npos) href.replace(amp, 1, "&amp;");
    EXPECT_EQ(r.body, "<a href=\"" + href + "\">Moved Permanently</a>.\n\n");
  }
  // Cleaning comes before the method check, and a POST gets no body.
  Response post = Serve(router_, "POST", "//write");
  EXPECT_EQ(post.status, 301);
  EXPECT_EQ(post.GetHeader("Location"), "/write");
  // Unlike the GET redirects above, the POST redirect also carries no Content-Type.
  EXPECT_EQ(post.body, "");
  EXPECT_EQ(post.GetHeader("Content-Type"), "");
}

// A subtree pattern such as GET /static/{file...} makes the bare /static redirect to /static/,
// keeping the query.
TEST_F(RouterTest, SubtreeBarePathRedirectsToSlashForm) {
  Response r = Serve(router_, "GET", "/static?v=2");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.GetHeader("Location"), "/static/?v=2");
  EXPECT_EQ(r.body, "<a href=\"/static/?v=2\">Moved Permanently</a>.\n\n");
  // The redirect escapes HTML in the link and non-ASCII bytes in the header.
  Router router;
  // The pattern holds raw UTF-8 bytes while the request sends them percent-encoded, so matching
  // works on the decoded path.
  router.Handle("GET /d\xc3\xa9/{rest...}", Named("d"));
  Response odd = Serve(router, "GET", "/d%C3%A9?a=\"<x>");
  EXPECT_EQ(odd.GetHeader("Location"), "/d%C3%A9/?a=\"<x>");
  EXPECT_EQ(odd.body, "<a href=\"/d%C3%A9/?a=&#34;&lt;x&gt;\">Moved Permanently</a>.\n\n");
}

// Without a catch-all, an unmatched path gets the plain 404 text, while a known path with the
// wrong method still gets 405 with its Allow list.
TEST(RouterNoCatchAll, UnknownPathIsNotFound) {
  Router router;
  router.Handle("GET /len", Named("len"));
  Response r = Serve(router, "GET", "/nope");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(r.GetHeader("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Serve(router, "POST", "/len").GetHeader("Allow"), "GET, HEAD");
}

// A method-specific pattern beats a methodless one on the same path, so DELETE falls back to any
// while GET and HEAD use get. {$} matches only the slash-ended path, and its bare form redirects.
// GET /tree/ takes any deeper path the two-wildcard route does not fit exactly. Where both lit
// patterns fit, the one with the literal end segment wins.
TEST(RouterPatterns, WildcardsSlashesAndMethodlessPatterns) {
  Router router;
  router.Handle("/any/{x}", Named("any"));
  router.Handle("GET /any/{x}", Named("get"));
  router.Handle("GET /exact/{$}", Named("exact"));
  router.Handle("GET /tree/", Named("tree"));
  router.Handle("GET /tree/{a}/{b}", Named("ab"));
  router.Handle("GET /lit/{x}/end", Named("lit-end"));
  router.Handle("GET /lit/{x}/{y...}", Named("lit-rest"));
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/any/1", 200, "get x=1"},
      {"DELETE", "/any/1", 200, "any x=1"},
      {"HEAD", "/any/1", 200, "get x=1"},
      {"GET", "/exact/", 200, "exact"},
      {"GET", "/exact/more", 404, "404 page not found\n"},
      {"GET", "/exact", 301, "<a href=\"/exact/\">Moved Permanently</a>.\n\n"},
      {"GET", "/tree/x", 200, "tree"},
      {"GET", "/tree/x/y", 200, "ab a=x b=y"},
      {"GET", "/tree/x/y/z", 200, "tree"},
      {"GET", "/lit/1/end", 200, "lit-end x=1"},
      {"GET", "/lit/1/end/2", 200, "lit-rest x=1 y=end/2"},
      {"GET", "/lit/1/%41", 200, "lit-rest x=1 y=A"},
  };
  for (const Case& c : cases) {
    Response r = Serve(router, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
}

TEST(RouterPatterns, MalformedOrDuplicatePatternsAbort) {
  for (const char* bad : {"GET len", "GET /a/{x", "GET /a/{x...}/b", "GET /{$}/a", "GET /a/{}",
                          "GET /a/{1x}", "GET /{x}/{x}", "GET //a", "GET /a/../b", "G(T /a"}) {
    // Each bad pattern must abort with "router: pattern". The cases are a missing leading slash,
    // an unclosed brace, a rest or {$} wildcard not last, empty or digit-led names, a repeated
    // name, empty or dot-dot segments, and a bad method token.
    EXPECT_DEATH(Router().Handle(bad, Named("x")), "router: pattern") << bad;
  }
  // Patterns that match the same paths abort as duplicates, whether they differ only in wildcard
  // names or are a slash subtree and a rest wildcard.
  EXPECT_DEATH(
      {
        Router r;
        r.Handle("GET /a/{x}", Named("x"));
        r.Handle("GET /a/{y}", Named("y"));
      },
      "registered twice");
  EXPECT_DEATH(
      {
        Router r;
        r.Handle("GET /a/", Named("x"));
        r.Handle("GET /a/{rest...}", Named("y"));
      },
      "registered twice");
}

TEST(RouterTargets, BadTargetsAreBadRequests) {
  Router router;
  router.Handle("GET /", Named("all"));
  // A target that is not an origin path, is empty, or holds a malformed percent escape gets 400,
  // even though the catch-all would match any path.
  for (const char* target : {"*", "len", "", "/a%zz", "/a%4", "/%"}) {
    Response r = Serve(router, "GET", target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.GetHeader("Content-Type"), "text/plain; charset=utf-8") << target;
  }
}

TEST(RouterTargets, RequestFieldsAreSet) {
  Router router;
  Request seen;
  router.Handle("GET /x/{name}", [&](Request& req, Reply reply) {
    seen.path = req.path;
    seen.raw_query = req.raw_query;
    seen.path_values = req.path_values;
    seen.body = req.QueryValue("a") + "|" + req.QueryValue("b") + "|" + req.QueryValue("none");
    reply(Response{});
  });
  // The path is percent-decoded and the raw query is kept as sent. QueryValue returns the first
  // value, decoded with + as space, so a is "x y&", b is "1", and a missing key gives an empty
  // string.
  Serve(router, "GET", "/x/h%C3%A9llo%20w?b=1&a=x+y%26&a=second");
  EXPECT_EQ(seen.path, "/x/h\xc3\xa9llo w");
  EXPECT_EQ(seen.raw_query, "b=1&a=x+y%26&a=second");
  EXPECT_EQ(seen.PathValue("name"), "h\xc3\xa9llo w");
  EXPECT_EQ(seen.PathValue("other"), "");
  EXPECT_EQ(seen.body, "x y&|1|");
}

// A status of 0 becomes 200. With no Content-Type set and a non-empty body, one is sniffed: digits
// and JSON count as plain text, a doctype as HTML, control bytes as binary, and a shared_body is
// sniffed too. Empty bodies get no type, and neither does a 204 even with a body.
TEST(RouterReplies, StatusImpliedAndContentSniffed) {
  struct Case {
    std::string name;
    Response in;
    int status;
    std::string type;
  };
  auto with = [](int status, std::string body, std::string type = "") {
    Response r;
    r.status = status;
    r.body = std::move(body);
    if (!type.empty()) r.SetHeader("Content-Type", type);
    return r;
  };
  Response shared;
  shared.shared_body = std::make_shared<const std::string>("\x89PNG\r\n\x1a\n....");
  std::vector<Case> cases = {
      {"Decimal", with(0, "42"), 200, "text/plain; charset=utf-8"},
      {"Json", with(0, "{\"a\":1}\n"), 200, "text/plain; charset=utf-8"},
      {"Html", with(0, "<!DOCTYPE html><html>"), 200, "text/html; charset=utf-8"},
      {"Binary", with(0, std::string("\0\1\2", 3)), 200, "application/octet-stream"},
      {"Created", with(201, ""), 201, ""},
      {"EmptyBody", with(0, ""), 200, ""},
      {"OwnType", with(200, "{}", "application/json"), 200, "application/json"},
      {"NoContent", with(204, "x"), 204, ""},
      {"Shared", shared, 200, "image/png"},
  };
  for (Case& c : cases) {
    Router router;
    Response in = c.in;
    router.Handle("GET /", [in](Request&, Reply reply) { reply(in); });
    Response r = Serve(router, "GET", "/");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.GetHeader("Content-Type"), c.type) << c.name;
  }
}

// The Reply can be kept past the handler's return and called from another thread; status and
// Content-Type are filled in only at that call.
TEST(RouterReplies, HandlerMayReplyLaterFromAnotherThread) {
  Router router;
  Reply saved;
  router.Handle("GET /later", [&](Request&, Reply reply) { saved = std::move(reply); });
  Request req;
  req.method = "GET";
  req.target = "/later";
  std::optional<Response> out;
  router.Serve(req, [&](Response r) { out = std::move(r); });
  EXPECT_FALSE(out);
  Response r;
  r.body = "7";
  std::thread([&] { saved(std::move(r)); }).join();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 200);
  // The header is looked up with a lower-case name here, so lookup ignores case.
  EXPECT_EQ(out->GetHeader("content-type"), "text/plain; charset=utf-8");
}

// Dot-dot at the root is dropped, a trailing slash survives, and names that only start with dots,
// such as ... or .b, are kept.
TEST(CleanPathTest, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "/"},           {"/", "/"},         {"//", "/"},
      {"/a", "/a"},        {"a", "/a"},        {"/a/", "/a/"},
      {"/a//b", "/a/b"},   {"/a/./b", "/a/b"}, {"/a/../b", "/b"},
      {"/../a", "/a"},     {"/a/..", "/"},     {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"}, {"/a/.", "/a"},     {"/a/./", "/a/"},
      {"/...", "/..."},    {"/a/.b", "/a/.b"}, {"/a/b/../../../c/", "/c/"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(ResponseTest, ErrorAndHeaders) {
  Response r = Response::Error(400, "out of bounds");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "out of bounds\n");
  r.SetHeader("content-type", "x/y");
  EXPECT_EQ(r.GetHeader("Content-Type"), "x/y");
  EXPECT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(StatusText(405), "Method Not Allowed");
  // A code with no known text gives an empty string.
  EXPECT_EQ(StatusText(799), "");
}

// Each Serve yields one report. Replies the router makes itself (405, 301, 400) carry an empty
// pattern, while HEAD reports the GET route that served it.
TEST_F(RouterTest, ObserverHearsOfEveryAnswerWithItsRouteAndStatus) {
  std::vector<RequestReport> reports;
  std::vector<std::string> routes;  // the views, copied while the router lives
  router_.Observe([&](const RequestReport& r) {
    reports.push_back(r);
    routes.emplace_back(r.pattern);
  });
  struct Case {
    std::string method, target, route;
    int status;
  } cases[] = {
      {"GET", "/len", "GET /len", 200},
      {"GET", "/read/7", "GET /read/{idx}", 200},
      {"HEAD", "/state", "GET /state", 200},
      {"GET", "/anything", "GET /", 200},  // the catch-all is a route like any other
      {"DELETE", "/len", "", 405},
      {"GET", "//len", "", 301},
      {"GET", "/static", "", 301},
      {"GET", "/read/%zz", "", 400},
      {"GET", "nopath", "", 400},
  };
  for (const Case& c : cases) Serve(router_, c.method, c.target);
  ASSERT_EQ(reports.size(), std::size(cases));
  for (size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(cases[i].method + " " + cases[i].target);
    EXPECT_EQ(routes[i], cases[i].route);
    EXPECT_EQ(reports[i].status, cases[i].status);
    EXPECT_GE(reports[i].duration.count(), 0);
  }
}

// A report is made when the reply is called, not when the handler returns, so its duration covers
// the 20 ms the reply was held.
TEST(RouterObserverTest, LateRepliesAreTimedUntilTheyArrive) {
  Router router;
  Reply held;
  router.Handle("POST /write", [&](Request&, Reply reply) { held = std::move(reply); });
  router.Handle("GET /missing", [](Request&, Reply reply) {
    Response r;
    r.status = 404;
    reply(std::move(r));
  });
  std::vector<RequestReport> reports;
  router.Observe([&](const RequestReport& r) { reports.push_back(r); });

  Request req;
  req.method = "POST";
  req.target = "/write";
  int replies = 0;
  router.Serve(req, [&](Response) { ++replies; });
  EXPECT_TRUE(reports.empty()) << "reported before the handler replied";
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Response created;
  created.status = 201;
  held(std::move(created));
  EXPECT_EQ(replies, 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].pattern, "POST /write");
  EXPECT_EQ(reports[0].status, 201);
  EXPECT_GE(reports[0].duration, std::chrono::milliseconds(20));

  // A handler's own 404 counts for its route, not as unmatched.
  Serve(router, "GET", "/missing");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].pattern, "GET /missing");
  EXPECT_EQ(reports[1].status, 404);
}

}  // namespace
}  // namespace vesk::http
