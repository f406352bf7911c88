/*
 * Tests the metrics exposition. AcceptedExposition picks a format from an Accept header, and
 * Exposition renders a ServerFigures in Prometheus text or OpenMetrics. RequestStats::Record fills
 * duration histograms that Snapshot hands to ServerFigures::requests. ScrapeTest starts an
 * in-process server, drives its routes over HTTP, then reads /metrics and checks the counters, the
 * negotiated Content-Type and the output's validity under promtool.
 */
#include "server/exposition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/blackboard_server.h"
#include "support/captured_fd.h"
#include "support/http_client.h"

namespace vesk::server {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Prometheus' own header ranks OpenMetrics at q=0.5 above text 0.0.4 at q=0.3, so a scrape sending
// it should get OpenMetrics.
const std::string kPrometheusAccept =
    "Accept: application/openmetrics-text;version=1.0.0;q=0.5,"
    "application/openmetrics-text;version=0.0.1;q=0.4,text/plain;version=0.0.4;q=0.3,*/*;q=0.2";
// Names text version 0.0.4 exactly, which the first table shows is the only plain-text form that
// selects Prometheus text.
const std::string kTextAccept = "Accept: text/plain;version=0.0.4";

TEST(ExpositionTest, AcceptHeaderChoosesTheFormat) {
  using F = ExpositionFormat;
  struct Case {
    const char* accept;
    F want;
  } cases[] = {
      {"", F::kNone},
      {"*/*", F::kNone},
      {"text/plain", F::kNone},
      {"text/plain;version=0.0.3", F::kNone},
      {"application/json", F::kNone},
      {"text/plain;version=0.0.4", F::kPrometheusText},
      {"text/plain; version=0.0.4; charset=utf-8", F::kPrometheusText},
      {"TEXT/Plain;Version=\"0.0.4\"", F::kPrometheusText},
      {"application/openmetrics-text", F::kOpenMetrics},
      {"application/openmetrics-text;version=1.0.0", F::kOpenMetrics},
      // Prometheus' own header: the highest quality wins.
      {"application/openmetrics-text;version=1.0.0;q=0.5,text/plain;version=0.0.4;q=0.3,*/*;q=0.2",
       F::kOpenMetrics},
      {"application/openmetrics-text;q=0.2,text/plain;version=0.0.4;q=0.9", F::kPrometheusText},
      {"text/plain;version=0.0.4,application/openmetrics-text", F::kPrometheusText},  // tie: first
      {"application/openmetrics-text;q=0,text/plain;version=0.0.4;q=0.1", F::kPrometheusText},
      {"application/openmetrics-text;q=0", F::kNone},
  };
  for (const Case& c : cases) {
    // Streaming the header names the failing case in the report.
    EXPECT_EQ(AcceptedExposition(c.accept), c.want) << c.accept;
  }
}

TEST(ExpositionTest, LabelValuesAreEscapedAndCountersNamedPerFormat) {
  ServerFigures f;
  f.posts_written = 3;
  f.requests["GET /a\"b\\c\nd"].by_status[200] = 1;
  f.requests["GET /a\"b\\c\nd"].count = 1;
  f.build = {{"version", "1.1.0"}};
  std::string text = Exposition(f, ExpositionFormat::kPrometheusText);
  // Text format names the counter's TYPE line with _total.
  EXPECT_THAT(
      text, HasSubstr("vesk_http_requests_total{route=\"GET /a\\\"b\\\\c\\nd\",code=\"200\"} 1\n"));
  EXPECT_THAT(text,
              HasSubstr("# TYPE vesk_posts_written_total counter\nvesk_posts_written_total 3\n"));
  EXPECT_THAT(text, HasSubstr("vesk_build_info{version=\"1.1.0\"} 1\n"));
  EXPECT_THAT(text, Not(HasSubstr("# EOF")));

  std::string om = Exposition(f, ExpositionFormat::kOpenMetrics);
  // OpenMetrics drops _total from the TYPE and HELP family name but keeps it on the sample. It
  // writes bucket bounds like le="1.0" and must end with # EOF, which text never carries.
  EXPECT_THAT(om, HasSubstr("# TYPE vesk_posts_written counter\nvesk_posts_written_total 3\n"));
  EXPECT_THAT(om, HasSubstr("# TYPE vesk_http_request_duration_seconds histogram\n"));
  EXPECT_THAT(om, HasSubstr("le=\"1.0\"} "));
  EXPECT_THAT(om, EndsWith("\n# EOF\n"));
}

TEST(ExpositionTest, HistogramBucketsAreCumulativeAndEndInInf) {
  RequestStats stats;
  using std::chrono::microseconds;
  // Two 50 µs requests fall under the 0.0001 s bound. 300 µs first counts at 0.0005, and 7 s lies
  // past the 5.0 bound, so only +Inf reaches all four.
  for (auto d : {microseconds(50), microseconds(50), microseconds(300), microseconds(7'000'000)}) {
    stats.Record("GET /len", 200, d);
  }
  ServerFigures f;
  f.requests = stats.Snapshot();
  std::string text = Exposition(f, ExpositionFormat::kPrometheusText);
  for (const char* line : {
           "vesk_http_request_duration_seconds_bucket{route=\"GET /len\",le=\"0.0001\"} 2\n",
           "vesk_http_request_duration_seconds_bucket{route=\"GET /len\",le=\"0.00025\"} 2\n",
           "vesk_http_request_duration_seconds_bucket{route=\"GET /len\",le=\"0.0005\"} 3\n",
           "vesk_http_request_duration_seconds_bucket{route=\"GET /len\",le=\"5.0\"} 3\n",
           "vesk_http_request_duration_seconds_bucket{route=\"GET /len\",le=\"+Inf\"} 4\n",
           "vesk_http_request_duration_seconds_count{route=\"GET /len\"} 4\n",
           "vesk_http_requests_total{route=\"GET /len\",code=\"200\"} 4\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  // The sum is checked numerically: 0.00005 + 0.00005 + 0.0003 + 7 = 7.0004 seconds.
  const std::string sum = "vesk_http_request_duration_seconds_sum{route=\"GET /len\"} ";
  size_t at = text.find(sum);
  ASSERT_NE(at, std::string::npos);
  // strtod stops at the newline after the value.
  EXPECT_NEAR(std::strtod(text.c_str() + at + sum.size(), nullptr), 7.0004, 1e-9);
}

// The figures of a running server, as a scrape sees them.
class ScrapeTest : public ::testing::Test {
 protected:
  // Sends the given Accept line as the only extra header.
  testing::HttpReply Scrape(const std::string& accept) {
    return testing::Fetch(server_.port(), "GET", "/metrics", std::nullopt, {accept});
  }
  testing::InProcessBlackboard server_{4};
};

// Six writes give posts_written 6. The 5-byte "12345" body gives one object of 5 bytes. /read/99
// is counted under its route pattern, and the 405 for DELETE /len under "unmatched".
TEST_F(ScrapeTest, CountsPostsObjectsRequestsAndConnections) {
  const int port = server_.port();
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(testing::Fetch(port, "POST", "/write", R"({"tags":["t"]})").status, 201);
  }
  ASSERT_EQ(testing::Fetch(port, "POST", "/obj", "12345").status, 200);
  ASSERT_EQ(testing::Fetch(port, "GET", "/read/99").status, 400);
  ASSERT_EQ(testing::Fetch(port, "DELETE", "/len").status, 405);
  testing::Conn idle(port);  // held open across the scrape
  ASSERT_TRUE(idle.ok());
  // A completed request shows the connection is established before the scrape counts it.
  ASSERT_EQ(idle.Do("GET", "/len")->status, 200);

  testing::HttpReply r = Scrape(kTextAccept);
  ASSERT_EQ(r.status, 200) << r.body;
  // Asking for text 0.0.4 is answered with that version plus a charset.
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  for (const char* line : {
           "\nvesk_posts_written_total 6\n",
           "\nvesk_ring_length 4\n",
           "\nvesk_ring_size 4\n",
           "\nvesk_objects 1\n",
           "\nvesk_object_bytes 5\n",
           "\nvesk_object_collections_total 0\n",
           "\nvesk_http_requests_total{route=\"POST /write\",code=\"201\"} 6\n",
           "\nvesk_http_requests_total{route=\"POST /obj\",code=\"200\"} 1\n",
           "\nvesk_http_requests_total{route=\"GET /read/{idx}\",code=\"400\"} 1\n",
           "\nvesk_http_requests_total{route=\"unmatched\",code=\"405\"} 1\n",
           "\nvesk_http_request_duration_seconds_count{route=\"POST /write\"} 6\n",
           // the idle connection and the scrape's own
           "\nvesk_http_open_connections 2\n",
       }) {
    EXPECT_THAT(r.body, HasSubstr(line));
  }
  // Only the version label is pinned, so other build labels may follow.
  EXPECT_THAT(r.body, HasSubstr("\nvesk_build_info{version=\"1.1.0\""));
  EXPECT_THAT(r.body, HasSubstr("\nvesk_uptime_seconds "));

  // The scrape itself is counted once it has been answered.
  EXPECT_THAT(Scrape(kTextAccept).body,
              HasSubstr("\nvesk_http_requests_total{route=\"GET /metrics\",code=\"200\"} 1\n"));
}

// Two held connections plus the scrape's own give 3.
TEST_F(ScrapeTest, ClosedConnectionsLeaveTheCount) {
  {
    testing::Conn a(server_.port()), b(server_.port());
    ASSERT_EQ(a.Do("GET", "/len")->status, 200);
    ASSERT_EQ(b.Do("GET", "/len")->status, 200);
    EXPECT_THAT(Scrape(kTextAccept).body, HasSubstr("\nvesk_http_open_connections 3\n"));
  }
  // The server notices the closes on its own time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string body;
  do {
    body = Scrape(kTextAccept).body;
    if (body.find("\nvesk_http_open_connections 1\n") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_THAT(body, HasSubstr("\nvesk_http_open_connections 1\n"));
}

// Scrape output should start with the posts_written family, and its end marker proves the
// OpenMetrics format was chosen.
TEST_F(ScrapeTest, PrometheusAskingGetsOpenMetrics) {
  testing::HttpReply r = Scrape(kPrometheusAccept);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_THAT(r.body, StartsWith("# HELP vesk_posts_written "));
  EXPECT_THAT(r.body, EndsWith("\n# EOF\n"));
}

// An Accept that selects no format makes /metrics take its non-exposition path. Without a known
// name query it answers 400, and with one a plain 200. Neither case produces exposition text.
TEST_F(ScrapeTest, OtherMetricsRequestsBehaveAsBefore) {
  struct Case {
    const char* target;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"/metrics", {}, 400},
      {"/metrics", {"Accept: */*"}, 400},
      {"/metrics", {"Accept: text/plain"}, 400},
      {"/metrics", {"Accept: application/json"}, 400},
      {"/metrics?name=num-posts", {kTextAccept}, 200},
      {"/metrics?name=bogus", {kTextAccept}, 400},
  };
  for (const Case& c : cases) {
    testing::HttpReply r = testing::Fetch(server_.port(), "GET", c.target, std::nullopt, c.headers);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_THAT(r.body, Not(HasSubstr("# HELP"))) << c.target;
  }
  // A request with no Accept header at all gets the refusal text checked below.
  testing::HttpReply refused = testing::Fetch(server_.port(), "GET", "/metrics");
  EXPECT_EQ(refused.body, "invalid metric name\n");
}

TEST_F(ScrapeTest, PromtoolFindsNoProblem) {
  // The test is skipped rather than failed when promtool is not on the PATH.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool not found (Debian package prometheus): scrape not checked";
  }
  // A write and a redirect response add series to the scrape, so the check covers more than a
  // fresh server.
  ASSERT_EQ(testing::Fetch(server_.port(), "POST", "/write", R"({"tags":["t"]})").status, 201);
  ASSERT_EQ(testing::Fetch(server_.port(), "GET", "/nothing/here").status, 302);
  testing::HttpReply r = Scrape(kTextAccept);
  ASSERT_EQ(r.status, 200);

  // promtool reads the scrape on standard input; its findings land in a file
  // that is removed however the test ends.
  struct TempFile {
    // The process id keeps parallel test binaries from sharing one findings file.
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("vesk-promtool-" + std::to_string(getpid()));
    ~TempFile() { std::filesystem::remove(path); }
  } findings;
  // Both promtool's output and its errors go to the file, so every finding reaches the failure
  // message.
  std::string command = "promtool check metrics >" + findings.path.string() + " 2>&1";
  FILE* pipe = popen(command.c_str(), "w");
  ASSERT_NE(pipe, nullptr);
  fwrite(r.body.data(), 1, r.body.size(), pipe);
  // pclose closes promtool's input, ending the scrape, and returns its exit status.
  int status = pclose(pipe);
  std::ifstream in(findings.path);
  std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(status, 0) << said << "\n--- scrape ---\n" << r.body;
  // promtool should also print nothing, so warnings count as failures even when it exits 0.
  EXPECT_EQ(said, "");
}

// /healthz answers plain "ok" and also accepts HEAD.
TEST_F(ScrapeTest, HealthzAnswersOk) {
  testing::HttpReply r = testing::Fetch(server_.port(), "GET", "/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(testing::Fetch(server_.port(), "HEAD", "/healthz").status, 200);
}

}  // namespace
}  // namespace vesk::server
