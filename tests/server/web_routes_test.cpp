/*
 * Drives the router that RegisterWebRoutes fills, with no network in between. Serve builds an
 * http::Request, keeps the one reply the router hands its callback, and turns it into an Answer
 * whose header lookup ignores case. The tests compare served static files byte for byte with the
 * copies under node_modules and src/server/static. They also check redirects, the directory
 * listing, byte ranges, preconditions, the HTML pages and gzip for the plot library. Global
 * settings a test changes are reset to the defaults in TearDown.
 */
#include "server/web_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/beast/zlib/inflate_stream.hpp>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "http/router.h"

namespace vesk::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Byte size expected of the served xterm.js; the range tests below use the same length, so 289441
// also appears in their 416 Content-Range values and suffix examples.
constexpr std::size_t kXtermSize = 289441;

// A missing file is reported as a test failure but still yields an empty string, so the
// comparisons built on it fail as well.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Npm reads a file of the installed packages, Ours one of this server's own static sources, both
// under the tree named by VESK_SOURCE_DIR.
std::string Npm(const std::string& path) {
  return ReadFile(std::string(VESK_SOURCE_DIR) + "/node_modules/" + path);
}
std::string Ours(const std::string& path) {
  return ReadFile(std::string(VESK_SOURCE_DIR) + "/src/server/static/" + path);
}

struct Answer {
  int status = 0;
  std::vector<http::Header> headers;
  std::string body;  // body and shared body together

  // Returns the first header whose name matches ignoring case, or an empty string when none does;
  // the tests use that to assert a header is absent, e.g. Get("Last-Modified") == "".
  std::string Get(std::string_view name) const {
    for (const http::Header& h : headers) {
      if (h.name.size() == name.size() &&
          std::equal(h.name.begin(), h.name.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return h.value;
      }
    }
    return "";
  }
};

class WebRoutesTest : public ::testing::Test {
 protected:
  WebRoutesTest() { RegisterWebRoutes(router_); }
  // The about-page test swaps the global config; restoring the defaults keeps its address away
  // from later tests.
  void TearDown() override { config::SetGlobals(config::DefaultConfig()); }

  Answer Serve(std::string method, std::string target, std::vector<http::Header> headers = {}) {
    http::Request request;
    request.method = std::move(method);
    request.target = std::move(target);
    request.headers = std::move(headers);
    std::optional<http::Response> got;
    // The reply must come inside this call; a router that answered later would leave got empty.
    router_.Serve(request, [&](http::Response r) { got = std::move(r); });
    EXPECT_TRUE(got.has_value()) << "no reply";
    // With no reply the Answer stays default with status 0, so every later check fails too.
    if (!got) return {};
    // A status left at 0 by the handler counts as 200.
    Answer a{got->status == 0 ? 200 : got->status, got->headers, got->body};
    a.body += got->TailBody();
    return a;
  }
  Answer Get(std::string target, std::vector<http::Header> headers = {}) {
    return Serve("GET", std::move(target), std::move(headers));
  }
  Answer GetRange(std::string target, std::string range) {
    return Get(std::move(target), {{"Range", std::move(range)}});
  }

  http::Router router_;
};

// Any GET that no other route claims, the root and targets with a query included, gets a 302 to
// the dashboard with a short HTML body.
TEST_F(WebRoutesTest, OtherGetPathsRedirectToTheDashboard) {
  for (const char* target :
       {"/", "/anything", "/doc/vesk/", "/favicon.ico", "/read/", "/a/b?c=d"}) {
    SCOPED_TRACE(target);
    Answer a = Get(target);
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.Get("Location"), "/server");
    EXPECT_EQ(a.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(a.body, "<a href=\"/server\">Found</a>.\n\n");
  }
}

// HEAD keeps the GET reply's headers, Content-Type included, but no body.
TEST_F(WebRoutesTest, HeadRedirectHasNoBody) {
  Answer a = Serve("HEAD", "/anything");
  EXPECT_EQ(a.status, 302);
  EXPECT_EQ(a.Get("Location"), "/server");
  EXPECT_EQ(a.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.body, "");
}

// The catch-all takes only GET and HEAD; other methods get 405 with an Allow list.
TEST_F(WebRoutesTest, PostToRootIsMethodNotAllowed) {
  Answer a = Serve("POST", "/");
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.Get("Allow"), "GET, HEAD");
  EXPECT_EQ(a.body, "Method Not Allowed\n");
}

// Every file of the static set, byte for byte, with the media type of its name.
TEST_F(WebRoutesTest, ServesTheStaticFiles) {
  const std::string js = "text/javascript; charset=utf-8";
  const std::string css = "text/css; charset=utf-8";
  struct Case {
    const char* name;
    std::string bytes;
    std::string type;
    std::size_t size;  // 0: our own file, whose size may change
  } cases[] = {
      {"bash.min.js", Npm("@highlightjs/cdn-assets/languages/bash.min.js"), js, 3187},
      {"default.min.css", Npm("@highlightjs/cdn-assets/styles/default.min.css"), css, 1144},
      {"go.min.js", Npm("@highlightjs/cdn-assets/languages/go.min.js"), js, 1523},
      {"highlight.min.js", Npm("@highlightjs/cdn-assets/highlight.min.js"), js, 127496},
      {"local.css", Ours("local.css"), css, 0},
      {"plotly.min.js", Npm("plotly.js-dist-min/plotly.min.js"), js, 4837708},
      {"python.min.js", Npm("@highlightjs/cdn-assets/languages/python.min.js"), js, 3590},
      {"server.js", Ours("server.js"), js, 0},
      {"xterm.css", Npm("@xterm/xterm/css/xterm.css"), css, 5559},
      {"xterm.js", Npm("@xterm/xterm/lib/xterm.js"), js, kXtermSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Get(std::string("/static/") + c.name);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Get("Content-Type"), c.type);
    EXPECT_EQ(a.Get("Accept-Ranges"), "bytes");
    // No Last-Modified header is sent for static files.
    EXPECT_EQ(a.Get("Last-Modified"), "");
    EXPECT_TRUE(a.body == c.bytes) << "bytes differ";
    // A non-zero size also pins the installed package file to the length the test expects.
    if (c.size != 0) {
      EXPECT_EQ(a.body.size(), c.size);
    }
  }
}

TEST_F(WebRoutesTest, UnknownStaticFileIsNotFound) {
  // Only the flat static set is served: a page reached through a subdirectory and a name missing
  // its extension are both not found.
  for (const char* target : {"/static/nothing.js", "/static/pages/vesk.html", "/static/xterm"}) {
    SCOPED_TRACE(target);
    Answer a = Get(target);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.body, "404 page not found\n");
  }
}

// The directory without its trailing slash is redirected permanently to the slashed form.
TEST_F(WebRoutesTest, BareStaticRedirectsToTheDirectory) {
  Answer a = Get("/static");
  EXPECT_EQ(a.status, 301);
  EXPECT_EQ(a.Get("Location"), "/static/");
}

// The Location is relative: from /static/xterm.js/, ../xterm.js resolves to /static/xterm.js.
TEST_F(WebRoutesTest, FileAskedAsDirectoryRedirectsToTheFile) {
  Answer a = Get("/static/xterm.js/");
  EXPECT_EQ(a.status, 301);
  EXPECT_EQ(a.Get("Location"), "../xterm.js");
}

// Each link's href equals its text, and the names come sorted, the same ten files as the static
// table.
TEST_F(WebRoutesTest, DirectoryListsTheFilesInNameOrder) {
  Answer a = Get("/static/");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(a.body, HasSubstr("<pre>\n"));
  std::vector<std::string> names;
  std::regex link("<a href=\"([^\"]+)\">([^<]+)</a>");
  for (auto it = std::sregex_iterator(a.body.begin(), a.body.end(), link);
       it != std::sregex_iterator(); ++it) {
    EXPECT_EQ((*it)[1], (*it)[2]);
    names.push_back((*it)[2]);
  }
  EXPECT_THAT(names, ::testing::ElementsAre("bash.min.js", "default.min.css", "go.min.js",
                                            "highlight.min.js", "local.css", "plotly.min.js",
                                            "python.min.js", "server.js", "xterm.css", "xterm.js"));
}

// With n = 289441: -5 is a suffix, the last 5 bytes from 289436; 289400-999999999 clamps its end
// to n-1, giving 41 bytes; a suffix longer than the file gives all of it; "1000000-, 3-4" keeps
// only 3-4, so the answer stays single-part; spaces around the numbers are allowed.
TEST_F(WebRoutesTest, SingleRangesAnswerPartialContent) {
  const std::string xterm = Npm("@xterm/xterm/lib/xterm.js");
  const std::size_t n = xterm.size();
  struct Case {
    std::string range;
    std::size_t start, length;
  } cases[] = {
      {"bytes=0-9", 0, 10},
      {"bytes=100-100", 100, 1},
      {"bytes=-5", n - 5, 5},
      {"bytes=289436-", n - 5, 5},
      {"bytes=289400-999999999", 289400, n - 289400},
      {"bytes=-999999", 0, n},
      {"bytes=1000000-, 3-4", 3, 2},  // a range past the end is dropped
      {"bytes= 7 - 8 ", 7, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Answer a = GetRange("/static/xterm.js", c.range);
    EXPECT_EQ(a.status, 206);
    EXPECT_EQ(a.Get("Content-Type"), "text/javascript; charset=utf-8");
    // The end is inclusive, so bytes=0-9 gives "bytes 0-9/289441".
    EXPECT_EQ(a.Get("Content-Range"), "bytes " + std::to_string(c.start) + "-" +
                                          std::to_string(c.start + c.length - 1) + "/" +
                                          std::to_string(n));
    EXPECT_TRUE(a.body == xterm.substr(c.start, c.length)) << "bytes differ";
  }
}

// Three ranges, the last a 3-byte suffix, come back as parts in request order.
TEST_F(WebRoutesTest, SeveralRangesAnswerMultipartByteranges) {
  const std::string css = Npm("@xterm/xterm/css/xterm.css");
  Answer a = GetRange("/static/xterm.css", "bytes=0-4,100-109,-3");
  EXPECT_EQ(a.status, 206);
  const std::string type = a.Get("Content-Type");
  ASSERT_THAT(type, StartsWith("multipart/byteranges; boundary="));
  const std::string boundary = type.substr(type.find('=') + 1);
  ASSERT_FALSE(boundary.empty());
  auto part = [&](std::size_t start, std::size_t length) {
    // Each part is a boundary line, its own Content-Range and Content-Type, a blank line, then the
    // bytes.
    return "--" + boundary + "\r\nContent-Range: bytes " + std::to_string(start) + "-" +
           std::to_string(start + length - 1) + "/" + std::to_string(css.size()) +
           "\r\nContent-Type: text/css; charset=utf-8\r\n\r\n" + css.substr(start, length);
  };
  // Parts are joined by CRLF, and the body ends with the boundary followed by "--".
  EXPECT_EQ(a.body, part(0, 5) + "\r\n" + part(100, 10) + "\r\n" + part(css.size() - 3, 3) +
                        "\r\n--" + boundary + "--\r\n");
}

TEST_F(WebRoutesTest, UnsatisfiableRangesAnswer416) {
  struct Case {
    const char* range;
    const char* body;
    const char* content_range;
  } cases[] = {
      {"bytes=289441-", "invalid range: failed to overlap\n", "bytes */289441"},
      {"bytes=300000-300010,400000-", "invalid range: failed to overlap\n", "bytes */289441"},
      {"bytes=-0", "invalid range: failed to overlap\n", "bytes */289441"},
      {"bytes=abc", "invalid range\n", ""},
      {"bytes=5-3", "invalid range\n", ""},
      {"bytes=-", "invalid range\n", ""},
      {"bytes=1-2,x-3", "invalid range\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Answer a = GetRange("/static/xterm.js", c.range);
    EXPECT_EQ(a.status, 416);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.Get("Content-Range"), c.content_range);
  }
}

// These fall back to a 200 with the whole file: another unit, a list with no ranges, ranges
// totalling more than the file (2002 bytes against 1523), and an If-Range, which cannot match
// because the files carry no tags.
TEST_F(WebRoutesTest, IgnoredRangesServeTheWholeFile) {
  const std::string js = Npm("@highlightjs/cdn-assets/languages/go.min.js");
  struct Case {
    const char* what;
    std::vector<http::Header> headers;
  } cases[] = {
      {"other unit", {{"Range", "items=0-4"}}},
      {"empty list", {{"Range", "bytes=,"}}},
      {"more than the file", {{"Range", "bytes=0-1000,0-1000"}}},
      {"with If-Range", {{"Range", "bytes=0-4"}, {"If-Range", "\"v1\""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = Get("/static/go.min.js", c.headers);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Get("Content-Range"), "");
    EXPECT_TRUE(a.body == js) << "bytes differ";
  }
}

// The files carry no entity tag, so only * matches: If-None-Match * gives 304, and If-Match with a
// named tag gives 412.
TEST_F(WebRoutesTest, PreconditionsOnFilesWithoutTags) {
  EXPECT_EQ(Get("/static/local.css", {{"If-None-Match", "*"}}).status, 304);
  EXPECT_EQ(Get("/static/local.css", {{"If-None-Match", "\"x\""}}).status, 200);
  EXPECT_EQ(Get("/static/local.css", {{"If-Match", "\"x\""}}).status, 412);
  EXPECT_EQ(Get("/static/local.css", {{"If-Match", "*"}}).status, 200);
}

// Each page is its file unchanged; the absence of "{{" shows no template placeholder is left, and
// each page links to the other two.
TEST_F(WebRoutesTest, PagesAreTheirTextsUnchanged) {
  struct Case {
    const char* target;
    const char* file;
    const char* plain;  // the title item shown as text
    std::vector<const char*> links;
  } cases[] = {
      {"/doc/vesk", "pages/vesk.html", "/Vesk/", {"/doc/vornax", "/server"}},
      {"/doc/vornax", "pages/vornax.html", "> Vornax/", {"/doc/vesk", "/server"}},
      {"/server", "pages/server.html", "/Server</h1>", {"/doc/vornax", "/doc/vesk"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = Get(c.target);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(a.body, Ours(c.file));
    EXPECT_THAT(a.body, StartsWith("<!DOCTYPE html>"));
    EXPECT_THAT(a.body, HasSubstr("<meta charset=\"utf-8\">"));
    EXPECT_THAT(a.body, HasSubstr("<link rel=\"stylesheet\" href=\"/static/local.css\">"));
    EXPECT_THAT(a.body, HasSubstr("<h1><span class=\"blink-me\">&gt;</span> "));
    EXPECT_THAT(a.body, HasSubstr(c.plain));
    for (const char* link : c.links) {
      EXPECT_THAT(a.body, HasSubstr(std::string("<a href=\"") + link + "\">"));
    }
    EXPECT_THAT(a.body, Not(HasSubstr("{{")));
  }
}

// Changing BlackboardHTTPAddress leaves the page byte for byte the same, and it holds no
// localhost:8080.
TEST_F(WebRoutesTest, AboutPageIsTheSameWhateverTheAddress) {
  const std::string before = Get("/doc/vesk").body;
  auto c = config::DefaultConfig();
  c->BlackboardHTTPAddress = "example.test:9999";
  config::SetGlobals(c);
  EXPECT_EQ(Get("/doc/vesk").body, before);
  EXPECT_THAT(before, Not(HasSubstr("localhost:8080")));
}

// The three panels appear in this order, and xterm.js is loaded before server.js.
TEST_F(WebRoutesTest, DashboardLoadsItsScriptsInOrder) {
  const std::string page = Get("/server").body;
  for (const char* id : {"latest-div", "bb-terminal", "plotly-div"}) {
    EXPECT_THAT(page, HasSubstr(std::string("id=\"") + id + "\"")) << id;
  }
  EXPECT_LT(page.find("id=\"latest-div\""), page.find("id=\"bb-terminal\""));
  EXPECT_LT(page.find("id=\"bb-terminal\""), page.find("id=\"plotly-div\""));
  const std::size_t xterm = page.find("<script src=\"/static/xterm.js\"></script>");
  const std::size_t script = page.find("<script src=\"/static/server.js\"></script>");
  ASSERT_NE(xterm, std::string::npos);
  ASSERT_NE(script, std::string::npos);
  EXPECT_LT(xterm, script);
  // The plot library comes from this server, checked against its hash.
  EXPECT_THAT(page, HasSubstr("src=\"/static/plotly.min.js\""));
  EXPECT_THAT(page, HasSubstr("integrity=\"sha384-b615/33arFxgOfVR7Fn47ze+11VNUsLGSgYGHI1HKz2FI6+"
                              "X9kzDrTmE4iwXsbTg\""));
  // With no absolute http or https URL, the page loads nothing from other hosts.
  EXPECT_THAT(page, Not(HasSubstr("https://")));
  EXPECT_THAT(page, Not(HasSubstr("http://")));
}

// The gzip bytes of `gz` inflated; "" when they are no single gzip member.
std::string Gunzip(const std::string& gz) {
  // Header: magic, method 8, flags 0 (as gzip -n writes it), then 6 bytes.
  if (gz.size() < 18 || gz.compare(0, 4, std::string("\x1f\x8b\x08\x00", 4)) != 0) return "";
  boost::beast::zlib::inflate_stream inflate;
  // 8 << 20 is 8388608 bytes, above the plot library's 4837708, so its whole inflated form fits.
  std::string out(8 << 20, '\0');
  boost::beast::zlib::z_params p;
  p.next_in = gz.data() + 10;
  // The 18 bytes left out are the 10-byte header and the 8-byte trailer; the trailer's CRC and
  // length are not read, and comparing the result with the source file checks it instead.
  p.avail_in = gz.size() - 18;
  p.next_out = out.data();
  p.avail_out = out.size();
  boost::system::error_code ec;
  inflate.write(p, boost::beast::zlib::Flush::finish, ec);
  // end_of_stream marks a finished stream, so it counts as success.
  if (ec && ec != boost::beast::zlib::error::end_of_stream) return "";
  out.resize(p.total_out);
  return out;
}

// Encoding names match ignoring case, x-gzip and * count as gzip, and q=0 refuses gzip even after
// a *. When gzip is chosen, the body is under half the file's size, and Vary: Accept-Encoding is
// sent either way.
TEST_F(WebRoutesTest, PlotLibraryIsCompressedForClientsThatAcceptGzip) {
  const std::string plotly = Npm("plotly.js-dist-min/plotly.min.js");
  struct Case {
    const char* accept_encoding;
    bool gzip;
  } cases[] = {
      {"gzip, deflate, br", true},
      {"GZIP", true},
      {"x-gzip", true},
      {"*", true},
      {"br;q=1, gzip;q=0.5", true},
      {"", false},
      {"identity", false},
      {"deflate, br", false},
      {"gzip;q=0", false},
      {"*, gzip;q=0", false},
      {"gzip;q=0.0, br", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept_encoding);
    Answer a = Get("/static/plotly.min.js", {{"Accept-Encoding", c.accept_encoding}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Get("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(a.Get("Vary"), "Accept-Encoding");
    if (c.gzip) {
      EXPECT_EQ(a.Get("Content-Encoding"), "gzip");
      EXPECT_LT(a.body.size(), plotly.size() / 2);
      EXPECT_TRUE(Gunzip(a.body) == plotly) << "inflated bytes differ";
    } else {
      EXPECT_EQ(a.Get("Content-Encoding"), "");
      EXPECT_TRUE(a.body == plotly) << "bytes differ";
    }
  }
  // A range addresses the plain bytes, whatever the client accepts.
  Answer part = Get("/static/plotly.min.js", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.Get("Content-Encoding"), "");
  EXPECT_EQ(part.body, plotly.substr(0, 10));
  // Files without a compressed form are sent as they are.
  Answer xterm = Get("/static/xterm.js", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(xterm.Get("Content-Encoding"), "");
  // A file with no compressed form gets no Vary header either.
  EXPECT_EQ(xterm.Get("Vary"), "");
  EXPECT_EQ(xterm.body.size(), kXtermSize);
}

}  // namespace
}  // namespace vesk::server
