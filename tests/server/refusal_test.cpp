// Requests the server answers before routing them: the transport's own
// refusals (framing, Host, limits, time-outs) and the guard's (Host and
// Origin). Each reply has the form of the application's error replies, each
// is counted in the request metrics, and the body limits follow the route
// whatever form the request target takes.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "http/router.h"
#include "support/blackboard_server.h"
#include "support/case_names.h"
#include "support/http_client.h"

namespace vesk::server {
namespace {

using testing::Conn;
using testing::Fetch;
using ::testing::HasSubstr;
using testing::HttpReply;
using testing::InProcessBlackboard;

// kMaxObject is four times kMaxPost (262144 against 65536 bytes), so a body of 2 * kMaxPost =
// 131072 bytes sits between the two limits, which the body-limit table below relies on.
constexpr int64_t kMaxPost = 64 * 1024;
constexpr int64_t kMaxObject = 4 * kMaxPost;

// The defaults are lowered so each refusal is cheap to reach: a short head time-out keeps the
// "head too slow" case brief, and 20 header fields is the ceiling that ManyFields(21) crosses.
std::shared_ptr<const config::Config> SmallLimits() {
  auto c = config::DefaultConfig();
  c->ServerHeadTimeout = 0.3;
  c->ServerMaxPostBytes = kMaxPost;
  c->ServerMaxObjectBytes = kMaxObject;
  c->ServerMaxHeaderFields = 20;
  return c;
}

// Joins the request line and each header line with CRLF, then adds the blank line that ends the
// head; with no lines it yields a head with no Host at all, which is the "no Host" case.
std::string Head(std::string_view method, std::string_view target,
                 const std::vector<std::string>& lines) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", method, target);
  for (const std::string& line : lines) out += line + "\r\n";
  return out + "\r\n";
}

// Produces n + 1 fields, Host plus n X- fields, so ManyFields(21) sends 22 fields against the
// limit of 20.
std::string ManyFields(int n) {
  std::vector<std::string> lines = {"Host: 127.0.0.1"};
  for (int i = 0; i < n; ++i) lines.push_back(fmt::format("X-{}: y", i));
  return Head("GET", "/len", lines);
}

// The transport's refusal bodies are the status number, its reason text and a newline, unlike the
// guard's refusals, whose bodies are written out in full in the table.
std::string TransportText(int status) {
  return fmt::format("{} {}\n", status, http::StatusText(status));
}

// One raw request, sent byte for byte, with the exact status and body it must draw.
struct Refusal {
  const char* name;
  std::string bytes;
  int status;
  std::string body;
};

TEST(RefusalTest, RefusalsLookLikeErrorRepliesAndAreCounted) {
  const std::string host = "Host: 127.0.0.1";
  // "bad framing" lacks the colon after Host; "post above its limit" sends only the head, so the
  // declared length alone must draw 413; "head too slow" omits the closing blank line, so only the
  // time-out can end it; the cross-site POST appends the two bytes its Content-Length promises.
  const Refusal cases[] = {
      {"no Host", Head("GET", "/len", {}), 400, TransportText(400)},
      {"two Hosts", Head("GET", "/len", {host, host}), 400, TransportText(400)},
      {"bad framing", "GET /len HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", 400, TransportText(400)},
      {"too many fields", ManyFields(21), 431, TransportText(431)},
      {"unknown coding", Head("POST", "/write", {host, "Transfer-Encoding: gzip"}), 501,
       TransportText(501)},
      {"post above its limit",
       Head("POST", "/write", {host, fmt::format("Content-Length: {}", kMaxPost + 1)}), 413,
       TransportText(413)},
      {"head too slow", "GET /len HTTP/1.1\r\nHost: 127.0.0.1\r\n", 408, TransportText(408)},
      {"rebound Host", Head("GET", "/len", {"Host: evil.example"}), 421,
       "misdirected request: this blackboard serves localhost only\n"},
      {"cross-site POST",
       Head("POST", "/write", {host, "Origin: http://evil.example", "Content-Length: 2"}) + "{}",
       403, "forbidden: cross-origin request\n"},
  };
  InProcessBlackboard server(16, SmallLimits());
  // The three 400 cases land in the same entry, so the scrape must show code "400" with count 3,
  // and each other status with count 1.
  std::map<int, int> refused;  // status -> count
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection per case, since every refusal must close the connection it arrived on.
    Conn conn(server.port());
    ASSERT_TRUE(conn.Send(c.bytes));
    std::optional<HttpReply> r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
    // Only the suffix is checked, because the Date value changes from run to run.
    EXPECT_THAT(r->Header("Date"), ::testing::EndsWith(" GMT"));
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(conn.ClosedByPeer());
    ++refused[c.status];
  }
  // A routed error is counted under its route, not as refused.
  ASSERT_EQ(Fetch(server.port(), "GET", "/read/99").status, 400);

  // The Accept header asks for the text exposition format; each expected line is wrapped in
  // newlines, so it must match a whole line of the scrape, for example route="refused",code="400"}
  // 3.
  HttpReply scrape =
      Fetch(server.port(), "GET", "/metrics", std::nullopt, {"Accept: text/plain;version=0.0.4"});
  ASSERT_EQ(scrape.status, 200);
  for (const auto& [status, n] : refused) {
    // The doubled braces are fmt escapes that become the literal braces of the label set.
    EXPECT_THAT(scrape.body, HasSubstr(fmt::format(
                                 "\nvesk_http_requests_total{{route=\"refused\",code=\"{}\"}} {}\n",
                                 status, n)));
  }
  // The single /read/99 request is counted under its route template with count 1, not under
  // "refused"; this string is not passed through fmt, so its braces stand as written.
  EXPECT_THAT(scrape.body,
              HasSubstr("\nvesk_http_requests_total{route=\"GET /read/{idx}\",code=\"400\"} 1\n"));
}

// One POST whose body size is checked against the limit of the route its target resolves to.
struct Target {
  const char* name;
  const char* method;
  std::string target;  // "{}" stands for the server's address
  int64_t body_size;
  int status;
};

class BodyLimitTargetTest : public ::testing::TestWithParam<Target> {};

TEST_P(BodyLimitTargetTest, LimitFollowsTheRouteInEveryTargetForm) {
  const Target& t = GetParam();
  InProcessBlackboard server(16, SmallLimits());
  // fmt::runtime is needed because the pattern comes from the table at run time; targets without
  // "{}" come out unchanged, since fmt ignores the unused argument.
  std::string target = fmt::format(fmt::runtime(t.target), server.Addr());
  std::string body(static_cast<size_t>(t.body_size), 'x');
  Conn conn(server.port());
  std::optional<HttpReply> r = conn.Do(t.method, target, body);
  ASSERT_TRUE(r);
  // On a mismatch the reply body is printed, so the server's stated reason shows in the failure.
  EXPECT_EQ(r->status, t.status) << r->body;
}

// An object above the post limit but within the object limit is stored under
// every form of /obj; the post limit still holds for /write in those forms.
INSTANTIATE_TEST_SUITE_P(
    Table, BodyLimitTargetTest,
    ::testing::Values(
        Target{"origin form", "POST", "/obj", kMaxPost * 2, 200},
        Target{"with query", "POST", "/obj?x=1", kMaxPost * 2, 200},
        Target{"absolute form", "POST", "http://{}/obj", kMaxPost * 2, 200},
        Target{"absolute with query", "POST", "http://{}/obj?x=1", kMaxPost * 2, 200},
        Target{"absolute above object limit", "POST", "http://{}/obj", kMaxObject + 1, 413},
        Target{"absolute write above post limit", "POST", "http://{}/write", kMaxPost + 1, 413}),
    [](const ::testing::TestParamInfo<Target>& info) {
      // Each gtest case name is built from the Target's readable name.
      return testing::CaseNameOf(info.param.name);
    });

}  // namespace
}  // namespace vesk::server
