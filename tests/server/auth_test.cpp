// Access tokens on a running blackboard: which routes need which token, the
// login cookie for browsers, reloading the token file, and that no token
// ever shows in a reply.
#include "http/auth.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/blackboard_server.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace vesk::server {
namespace {

using testing::Fetch;
using ::testing::HasSubstr;
using testing::HttpReply;
using testing::InProcessBlackboard;
using ::testing::Not;
using testing::TempDir;

// kSingle is configured as server.token by WithTokens; kRead and kWrite exist only in the token
// file the fixture writes.
constexpr const char* kRead = "read-2f9c1e0b7a";
constexpr const char* kWrite = "write-8d3a6c5e41";
constexpr const char* kSingle = "single-5b7e0c2d9f";
constexpr const char* kWrong = "write-8d3a6c5e42";  // one character off

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before the next line reads it, and any earlier content is replaced.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Both a token file and a single token are configured, so every test sees the two sources in
// effect together.
std::shared_ptr<const config::Config> WithTokens(const std::string& file) {
  auto c = config::DefaultConfig();
  c->ServerTokens = file;
  c->ServerToken = kSingle;
  return c;
}

// A null token sends no Authorization header at all, which is different from sending an empty
// token.
std::vector<std::string> Bearer(const char* token) {
  if (!token) return {};
  return {fmt::format("Authorization: Bearer {}", token)};
}

class AuthTest : public ::testing::Test {
 protected:
  AuthTest() {
    // The file mixes a comment line, a blank line, and a space or a tab between token and scope,
    // so Load must accept all of these. It is written before the server is made: the first GET
    // with kRead succeeds without a Reload.
    WriteFile(dir_ / "tokens",
              fmt::format("# who may do what\n{} read\n\n{}\twrite\n", kRead, kWrite));
    server_ = std::make_unique<InProcessBlackboard>(16, WithTokens(dir_ / "tokens"));
  }
  // Extra headers are appended after the Authorization header. Every reply goes into seen_, so a
  // test can later check that no token string came back anywhere.
  HttpReply Do(const std::string& method, const std::string& target, const char* token,
               std::optional<std::string> body = std::nullopt,
               std::vector<std::string> extra = {}) {
    std::vector<std::string> headers = Bearer(token);
    headers.insert(headers.end(), extra.begin(), extra.end());
    HttpReply r = Fetch(server_->port(), method, target, body, headers);
    seen_ += r.body;
    for (const auto& [name, value] : r.headers)
      if (name != "Set-Cookie") seen_ += name + ": " + value + "\n";
    return r;
  }

  TempDir dir_;
  std::unique_ptr<InProcessBlackboard> server_;
  std::string seen_;  // every reply's headers (but the login cookie) and body
};

struct RouteCase {
  const char* method;
  const char* target;
  std::optional<std::string> body;
  // The status without a token, with a read token, with a write token, with a wrong one.
  int none, read, write, wrong;
};

// Reading routes take any valid token. "/" and unknown paths redirect with 302 once a token is
// given. Writes with a read token get 403. PUT on /write reaches the 405 only with a write token,
// so authorization comes before the method check. A wrong token always gets 401, except on the
// open routes.
TEST_F(AuthTest, EachRouteAnswersEachKindOfToken) {
  // One post and one object to read.
  ASSERT_EQ(Do("POST", "/write", kWrite, R"({"source":"a"})").status, 201);
  HttpReply obj = Do("POST", "/obj", kWrite, "payload");
  ASSERT_EQ(obj.status, 200);
  // The reply body of an upload is the object's id, which is used here to build a readable object
  // path.
  const std::string obj_path = "/obj/" + obj.body;
  const RouteCase cases[] = {
      {"GET", "/len", std::nullopt, 401, 200, 200, 401},
      {"HEAD", "/len", std::nullopt, 401, 200, 200, 401},
      {"GET", "/read/0", std::nullopt, 401, 200, 200, 401},
      {"GET", "/state", std::nullopt, 401, 200, 200, 401},
      {"GET", "/posts?from=0&wait=0", std::nullopt, 401, 200, 200, 401},
      {"GET", "/metrics?name=num-posts", std::nullopt, 401, 200, 200, 401},
      {"GET", obj_path.c_str(), std::nullopt, 401, 200, 200, 401},
      {"GET", "/server", std::nullopt, 401, 200, 200, 401},
      {"GET", "/doc/vesk", std::nullopt, 401, 200, 200, 401},
      {"GET", "/", std::nullopt, 401, 302, 302, 401},
      {"GET", "/no/such/page", std::nullopt, 401, 302, 302, 401},
      {"POST", "/write", R"({"source":"b"})", 401, 403, 201, 401},
      {"POST", "/obj", "bytes", 401, 403, 200, 401},
      {"PUT", "/write", "x", 401, 403, 405, 401},
      // Open to everyone.
      {"GET", "/healthz", std::nullopt, 200, 200, 200, 200},
      {"GET", "/static/server.js", std::nullopt, 200, 200, 200, 200},
      {"GET", "/login", std::nullopt, 200, 200, 200, 200},
  };
  for (const RouteCase& c : cases) {
    const char* tokens[] = {nullptr, kRead, kWrite, kWrong};
    const int want[] = {c.none, c.read, c.write, c.wrong};
    for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE(
          fmt::format("{} {} with {}", c.method, c.target, tokens[k] ? tokens[k] : "none"));
      HttpReply r = Do(c.method, c.target, tokens[k], c.body);
      EXPECT_EQ(r.status, want[k]) << r.body;
      // A 401 must carry a Bearer challenge, and a 403 must name insufficient_scope, so clients
      // can tell a missing token from a weak one.
      if (r.status == 401) {
        EXPECT_THAT(r.Header("WWW-Authenticate"), ::testing::StartsWith("Bearer"));
      }
      if (r.status == 403) {
        EXPECT_THAT(r.Header("WWW-Authenticate"), HasSubstr("insufficient_scope"));
      }
    }
  }
  // The single token of server.token writes too.
  EXPECT_EQ(Do("POST", "/write", kSingle, R"({"source":"c"})").status, 201);
  // A token's prefix, or the token with something after it, is no token.
  EXPECT_EQ(Do("GET", "/len", "write-8d3a6c5e4").status, 401);
  EXPECT_EQ(Do("GET", "/len", "write-8d3a6c5e41x").status, 401);
  // A scheme other than Bearer is not read.
  EXPECT_EQ(
      Do("GET", "/len", nullptr, std::nullopt, {fmt::format("Authorization: Basic {}", kWrite)})
          .status,
      401);
  // seen_ now holds every reply body and header of this test, and no configured token may appear
  // in any of them.
  for (const char* t : {kRead, kWrite, kSingle}) EXPECT_THAT(seen_, Not(HasSubstr(t)));
}

TEST_F(AuthTest, LoginCookieServesGetRoutesOnly) {
  // A browser's GET without a token gets the form, a program the plain reply.
  HttpReply page = Do("GET", "/server", nullptr, std::nullopt, {"Accept: text/html"});
  EXPECT_EQ(page.status, 401);
  EXPECT_THAT(page.body, HasSubstr("<form method=\"post\" action=\"/login\">"));
  EXPECT_EQ(Do("POST", "/login", nullptr, "token=nope&next=%2Fserver").status, 401);

  HttpReply login =
      Do("POST", "/login", nullptr, fmt::format("token={}&next=%2Fdoc%2Fvesk", kRead));
  // A correct login answers 303 to the decoded next path and sets the cookie; a wrong token gets
  // 401 instead.
  ASSERT_EQ(login.status, 303);
  EXPECT_EQ(login.Header("Location"), "/doc/vesk");
  const std::string set_cookie = login.Header("Set-Cookie");
  EXPECT_THAT(set_cookie, HasSubstr("HttpOnly"));
  EXPECT_THAT(set_cookie, HasSubstr("SameSite=Strict"));
  EXPECT_THAT(set_cookie, HasSubstr("Path=/"));
  // Only the name=value part before the first ';' is sent back, after another cookie, so the
  // server must pick its own cookie out of several.
  const std::string cookie = "Cookie: other=1; " + set_cookie.substr(0, set_cookie.find(';'));
  EXPECT_EQ(Do("GET", "/len", nullptr, std::nullopt, {cookie}).status, 200);
  EXPECT_EQ(Do("GET", "/server", nullptr, std::nullopt, {cookie}).status, 200);
  // Not in place of the header for anything but GET and HEAD, even with a write token.
  const std::string write_cookie = fmt::format("Cookie: {}={}", http::kTokenCookie, kWrite);
  EXPECT_EQ(Do("POST", "/write", nullptr, R"({"source":"x"})", {write_cookie}).status, 401);
  // Only a local path is a place to go on to.
  HttpReply away =
      Do("POST", "/login", nullptr, fmt::format("token={}&next=//evil.example/", kRead));
  // A next value starting with "//" is not a local path, so the redirect falls back to /server.
  EXPECT_EQ(away.Header("Location"), "/server");
  for (const char* t : {kRead, kWrite}) EXPECT_THAT(seen_, Not(HasSubstr(t)));
}

// Reload reads the file as it is now. kRead, gone from the file, gets 401; the new token works;
// and kSingle still writes because it comes from the config, not the file. A bad file makes Reload
// fail with file and line but without the token, and the previous set stays in force.
TEST_F(AuthTest, ReloadTakesTheFileAsItIsNowAndKeepsTheOldOnError) {
  EXPECT_EQ(Do("GET", "/len", kRead).status, 200);
  WriteFile(dir_ / "tokens", "new-token-1 write\n");
  ASSERT_TRUE(server_->api().tokens->Reload());
  EXPECT_EQ(Do("GET", "/len", kRead).status, 401);
  EXPECT_EQ(Do("POST", "/write", "new-token-1", R"({"source":"n"})").status, 201);
  EXPECT_EQ(Do("POST", "/write", kSingle, R"({"source":"s"})").status, 201);

  WriteFile(dir_ / "tokens", "secret-in-a-bad-line admin\n");
  Status bad = server_->api().tokens->Reload();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            fmt::format("server.tokens {}: line 1: the scope after the token must be read or write",
                        dir_ / "tokens"));
  EXPECT_EQ(Do("GET", "/len", "new-token-1").status, 200);
}

TEST(AccessTokensTest, FilesThatCannotBeUsedAreRefusedWithoutShowingTokens) {
  TempDir dir;
  struct Case {
    const char* text;
    const char* error;  // after "server.tokens <file>: "
  } cases[] = {
      {"tok-1 read\ntok-2\n", "line 2: the scope after the token must be read or write"},
      {"tok-1 Write\n", "line 1: the scope after the token must be read or write"},
      {"tok;1 read\n", "line 1: a token may hold only letters, digits and - . _ ~ + / ="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(dir / "t", c.text);
    auto t = http::AccessTokens::Load(dir / "t", "");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), fmt::format("server.tokens {}: {}", dir / "t", c.error));
  }
  auto missing = http::AccessTokens::Load(dir / "none", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            fmt::format("server.tokens {}: no such file or directory", dir / "none"));
  // Neither file nor token: open to all.
  auto open = http::AccessTokens::Load("", "");
  ASSERT_TRUE(open);
  EXPECT_FALSE((*open)->Enabled());
  EXPECT_EQ((*open)->Check(""), http::Scope::kNone);
}

// Lengths that differ compare unequal, and differences in the first or the last byte are both
// caught. The string_views with explicit lengths carry embedded NULs, so comparison cannot stop at
// the first zero byte.
TEST(AccessTokensTest, ConstantTimeEqualComparesEveryByte) {
  EXPECT_TRUE(http::ConstantTimeEqual("abc", "abc"));
  EXPECT_TRUE(http::ConstantTimeEqual("", ""));
  EXPECT_FALSE(http::ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(http::ConstantTimeEqual("abc", "bbc"));
  EXPECT_FALSE(http::ConstantTimeEqual("abc", "ab"));
  EXPECT_FALSE(http::ConstantTimeEqual(std::string_view("a\0c", 3), std::string_view("a\0d", 3)));
}

}  // namespace
}  // namespace vesk::server
