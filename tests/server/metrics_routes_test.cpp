/*
 * Tests the /metrics?name= routes two ways: through a Router called directly by the fixture, and
 * through a full in-process server on loopback. The fixture registers the routes against metrics_
 * in its constructor, so samples appended later are visible to every later Get. Get hands Serve a
 * callback that stores the reply. A last test makes a reply large enough to still be writing when
 * the client resets, then checks the error line written to standard error through a captured
 * descriptor.
 */
#include "server/metrics_routes.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "base/time_format.h"
#include "http/listener.h"
#include "support/blackboard_server.h"
#include "support/http_client.h"

namespace vesk::server {
namespace {

namespace json = boost::json;

class MetricsRoutesTest : public ::testing::Test {
 protected:
  MetricsRoutesTest() { RegisterMetricsRoutes(router_, metrics_); }

  http::Response Get(std::string target) {
    http::Request request;
    request.method = "GET";
    request.target = std::move(target);
    std::optional<http::Response> got;
    router_.Serve(request, [&](http::Response r) { got = std::move(r); });
    EXPECT_TRUE(got.has_value()) << "no reply";
    // With no reply, a default Response is returned so the test can go on and report its own
    // mismatches.
    return got ? *got : http::Response{};
  }

  // Two samples: 12 posts, 3 objects, 96 bytes; then 0 posts and no objects.
  void AppendTwoSamples() {
    // The first sample lies 250 µs past a whole second, and the second 3999 ms after it. That
    // makes the second 3.99925 s later, which the timestamps series prints as whole seconds, 3
    // apart.
    first_time_ = std::chrono::system_clock::time_point(std::chrono::seconds(1767323045)) +
                  std::chrono::microseconds(250);
    // Fields in the order the latest record prints them: posts, objects, total bytes, average
    // size, objects per post, time, elapsed.
    metrics_->Append({12, 3, 96, 32, 0.25, first_time_, std::chrono::nanoseconds(1500)});
    metrics_->Append({13, 0, 0, 0, 0, first_time_ + std::chrono::milliseconds(3999),
                      std::chrono::nanoseconds(42)});
  }

  // Held by shared_ptr and handed to RegisterMetricsRoutes, so samples appended through this
  // pointer reach the registered handlers.
  std::shared_ptr<Metrics> metrics_ = std::make_shared<Metrics>();
  std::chrono::system_clock::time_point first_time_;
  http::Router router_;
};

TEST_F(MetricsRoutesTest, EverySeriesByName) {
  AppendTwoSamples();
  struct Case {
    const char* name;
    const char* body;
  } cases[] = {
      {"num-posts", "[12,13]\n"},
      {"num-objects", "[3,0]\n"},
      {"total-object-storage", "[96,0]\n"},
      {"avg-object-size", "[32,0]\n"},
      {"timestamps", "[1767323045,1767323048]\n"},
  };
  // Each series holds one entry per sample, in the order appended. Every series is served with a
  // plain-text content type even though its body is a JSON array.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response r = Get(std::string("/metrics?name=") + c.name);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.GetHeader("Content-Type"), "text/plain; charset=utf-8");  // sniffed
  }
}

// With no samples, each series is an empty array with status 200, unlike latest, which answers
// 503.
TEST_F(MetricsRoutesTest, EmptySeriesBeforeTheFirstSample) {
  for (const char* name :
       {"num-posts", "num-objects", "total-object-storage", "avg-object-size", "timestamps"}) {
    EXPECT_EQ(Get(std::string("/metrics?name=") + name).body, "[]\n") << name;
  }
}

TEST_F(MetricsRoutesTest, LatestIsTheLastSampleAsOneObject) {
  http::Response before = Get("/metrics?name=latest");
  EXPECT_EQ(before.status, 503);
  EXPECT_EQ(before.body, "no metrics recorded yet\n");
  EXPECT_EQ(before.GetHeader("Content-Type"), "text/plain; charset=utf-8");

  metrics_->Append({12, 3, 96, 32, 0.25,
                    std::chrono::system_clock::time_point(std::chrono::seconds(1767323045)),
                    std::chrono::nanoseconds(1500)});
  // The exact body fixes the member order. TimeStamp is formatted by Rfc3339Local with true as its
  // second argument, and Elapsed is printed as the nanosecond count, 1500.
  http::Response r = Get("/metrics?name=latest");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"NumPosts\":12,\"NumObjects\":3,\"TotalObjectStorage\":96,\"AverageObjectSize\":32,"
            "\"ObjectsPerPost\":0.25,\"TimeStamp\":\"" +
                Rfc3339Local(
                    std::chrono::system_clock::time_point(std::chrono::seconds(1767323045)), true) +
                "\",\"Elapsed\":1500}\n");

  AppendTwoSamples();
  // Three samples are stored now, and latest is the last one appended: 13 posts with 42 ns
  // elapsed.
  json::object latest = json::parse(Get("/metrics?name=latest").body).as_object();
  EXPECT_EQ(latest.at("NumPosts").as_int64(), 13);
  EXPECT_EQ(latest.at("Elapsed").as_int64(), 42);
  EXPECT_EQ(latest.at("TimeStamp").as_string(),
            Rfc3339Local(first_time_ + std::chrono::milliseconds(3999), true));
}

// Names match exactly and case-sensitively. A different case, a trailing encoded space, an empty
// or missing name, another parameter, and record fields that have no series (elapsed,
// objects-per-post) are all refused.
TEST_F(MetricsRoutesTest, OtherNamesAreRefused) {
  for (const char* target :
       {"/metrics", "/metrics?name=", "/metrics?name=Latest", "/metrics?name=elapsed",
        "/metrics?name=objects-per-post", "/metrics?name=NumPosts", "/metrics?name=num-posts%20",
        "/metrics?other=num-posts"}) {
    SCOPED_TRACE(target);
    http::Response r = Get(target);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "invalid metric name\n");
    EXPECT_EQ(r.GetHeader("Content-Type"), "text/plain; charset=utf-8");
  }
}

// Only the first name value is consulted, and it is percent-decoded first, so %2d reads as '-' and
// selects num-posts.
TEST_F(MetricsRoutesTest, FirstNameValueCounts) {
  AppendTwoSamples();
  EXPECT_EQ(Get("/metrics?name=num-posts&name=bogus").body, "[12,13]\n");
  EXPECT_EQ(Get("/metrics?name=bogus&name=num-posts").status, 400);
  EXPECT_EQ(Get("/metrics?name=num%2dposts").body, "[12,13]\n");
}

TEST_F(MetricsRoutesTest, BuildDescribesThisExecutable) {
  http::Response r = Get("/metrics?name=build");
  EXPECT_EQ(r.status, 200);
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\n');
  json::object info = json::parse(r.body).as_object();

  char self[4096];
  // readlink does not add a terminating NUL, so the path is built from the returned length n.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  ASSERT_GT(n, 0);
  EXPECT_EQ(info.at("Path").as_string(), std::string(self, static_cast<size_t>(n)));
  std::string compiler(info.at("Compiler").as_string());
  EXPECT_TRUE(compiler.starts_with("gcc ") || compiler.starts_with("clang ")) << compiler;

  json::object main = info.at("Main").as_object();
  EXPECT_EQ(main.at("Path").as_string(), "vesk");
  EXPECT_EQ(main.at("Version").as_string(), "1.1.0");

  std::map<std::string, std::string> deps;
  for (const json::value& d : info.at("Deps").as_array()) {
    deps[std::string(d.at("Path").as_string())] = d.at("Version").as_string();
  }
  EXPECT_EQ(deps["boost"], "1.81.0");
  EXPECT_TRUE(deps["fmt"].starts_with("9.")) << deps["fmt"];
  EXPECT_TRUE(deps["yaml-cpp"].starts_with("0.7")) << deps["yaml-cpp"];
  EXPECT_FALSE(deps["libstdc++"].empty());

  std::map<std::string, std::string> settings;
  for (const json::value& s : info.at("Settings").as_array()) {
    settings[std::string(s.at("Key").as_string())] = s.at("Value").as_string();
  }
  EXPECT_FALSE(settings["build-type"].empty());
  EXPECT_EQ(settings["c++-standard"], "20");
  EXPECT_NE(settings["c++-flags"].find("-Wall"), std::string::npos);
}

// The recorder of a real server takes its first sample at start-up.
TEST(MetricsRoutesLoopbackTest, FreshServerHasOneSampleOfNothing) {
  testing::InProcessBlackboard s;
  // The first sample is taken at once, on the recorder's thread.
  for (int i = 0; i < 500 && s.api().metrics->Size() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Exactly one sample: the loop above waits up to about five seconds for the recorder's first
  // one.
  ASSERT_EQ(s.api().metrics->Size(), 1u);
  testing::HttpReply posts = testing::Fetch(s.port(), "GET", "/metrics?name=num-posts");
  EXPECT_EQ(posts.status, 200);
  EXPECT_EQ(posts.body, "[0]\n");
  EXPECT_EQ(posts.Header("Content-Type"), "text/plain; charset=utf-8");

  testing::HttpReply latest = testing::Fetch(s.port(), "GET", "/metrics?name=latest");
  EXPECT_EQ(latest.status, 200);
  json::object record = json::parse(latest.body).as_object();
  std::vector<std::string> members;
  // The member order of the parsed object matches the order the route wrote them in.
  for (const auto& member : record) members.emplace_back(member.key());
  EXPECT_EQ(members, (std::vector<std::string>{"NumPosts", "NumObjects", "TotalObjectStorage",
                                               "AverageObjectSize", "ObjectsPerPost", "TimeStamp",
                                               "Elapsed"}));
  EXPECT_EQ(record.at("NumPosts").as_int64(), 0);
  EXPECT_EQ(record.at("AverageObjectSize").as_int64(), 0);
  // as_int64 succeeds only if the value was written as an integer, so with no posts ObjectsPerPost
  // prints as 0 rather than as a fraction.
  EXPECT_EQ(record.at("ObjectsPerPost").as_int64(), 0);

  testing::HttpReply stamps = testing::Fetch(s.port(), "GET", "/metrics?name=timestamps");
  json::array times = json::parse(stamps.body).as_array();
  ASSERT_EQ(times.size(), 1u);
  // Timestamps are written as integer seconds.
  EXPECT_TRUE(times[0].is_int64()) << stamps.body;

  testing::HttpReply wrong = testing::Fetch(s.port(), "GET", "/metrics?name=Latest");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, "invalid metric name\n");
}

TEST(MetricsRoutesWriteTest, AReplyThatCannotBeWrittenIsLoggedAtErrorLevel) {
  auto metrics = std::make_shared<Metrics>();
  // A series far larger than the socket buffers, so that the write is still
  // going on when the client resets the connection.
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1767323045));
  // 1,500,000 timestamps of ten digits plus a comma each make a body of about 16.5 MB.
  for (int i = 0; i < 1500000; ++i) metrics->Append({i, 0, 0, 0, 0, t, {}});
  auto router = std::make_shared<http::Router>();
  RegisterMetricsRoutes(*router, metrics);
  http::ListenOptions options;
  options.threads = 1;
  // Port 0 lets the system choose a free port, which is read back through Port().
  auto server = http::HttpServer::Listen("127.0.0.1:0", router, options);
  ASSERT_TRUE(server) << server.error().message();
  (*server)->Start();

  testing::CapturedFd err;
  // Standard error is pointed at the captured file, and the original descriptor is kept in saved
  // so it can be restored after Stop.
  int saved = ::dup(2);
  ::dup2(err.fd(), 2);
  {
    // Leaving this block destroys c and closes its socket. With the zero-timeout linger set below,
    // that close resets the connection while the reply is still being written.
    testing::Conn c((*server)->Port());
    ASSERT_TRUE(c.Send(testing::RequestBytes("GET", "/metrics?name=timestamps")));
    // Gives the server time to begin writing the large reply before the reset.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    linger reset{1, 0};  // close with a reset, not an orderly end
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  std::string text;
  // Polls up to 100 times at 50 ms, about five seconds, until an error-level line appears.
  for (int i = 0; i < 100 && text.find("level=error") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    text = err.Text();
  }
  (*server)->Stop();
  ::dup2(saved, 2);
  ::close(saved);
  // The reason as the system gives it: a reset or a broken pipe.
  EXPECT_TRUE(text.find("level=error msg=\"connection reset by peer\"") != std::string::npos ||
              text.find("level=error msg=\"broken pipe\"") != std::string::npos)
      << text;
}

}  // namespace
}  // namespace vesk::server
