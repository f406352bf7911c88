// The client's time-outs against servers that stay silent: a server that
// takes a request and never answers, and one that never accepts.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/net.h"
#include "support/scripted_server.h"
#include "vornax/http_client.h"

namespace vesk::vornax {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::ScriptedReply;
using testing::ScriptedRequest;
using testing::ScriptedServer;

// Sets the process's client time-outs for one test.
class Timeouts {
 public:
  explicit Timeouts(ClientTimeouts t) : saved_(GetClientTimeouts()) { SetClientTimeouts(t); }
  ~Timeouts() { SetClientTimeouts(saved_); }

 private:
  ClientTimeouts saved_;
};

// Answers "late" after `delay`.
ScriptedServer::Handler Slow(std::chrono::milliseconds delay) {
  return [delay](const ScriptedRequest&) {
    std::this_thread::sleep_for(delay);
    return Reply(200, "late");
  };
}

TEST(HttpClientTimeoutTest, SilenceEndsTheRequest) {
  Timeouts t({5000ms, 200ms});
  ScriptedServer server(Slow(1500ms));
  HttpClient client;
  struct Case {
    const char* method;
    std::string body;
  };
  for (const Case& c : {Case{"GET", ""}, Case{"POST", "{}"}}) {
    HttpRequest request;
    request.method = c.method;
    request.url = server.Url("/len");
    request.body = c.body;
    auto r = client.Do(request);
    ASSERT_FALSE(r) << c.method;
    EXPECT_EQ(r.error().message(), std::string(c.method == std::string("GET") ? "get" : "post") +
                                       " \"" + server.Url("/len") +
                                       "\": read: no data from the server for 200ms");
  }
  // The silent connection is not reused: a request sent once only.
  EXPECT_EQ(server.requests(), 2);
}

TEST(HttpClientTimeoutTest, RequestMayWaitLongerThanTheClient) {
  Timeouts t({5000ms, 100ms});
  ScriptedServer server(Slow(400ms));
  HttpClient client;
  HttpRequest wait;
  wait.url = server.Url("/posts?wait=1");
  wait.silence_timeout = 2000ms;
  auto r = client.Do(wait);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "late");
  // And none at all.
  wait.silence_timeout = 0ms;
  r = client.Do(wait);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "late");
}

TEST(HttpClientTimeoutTest, ConnectionNeverAcceptedEndsTheRequest) {
  // A listener whose queue is full drops further connection attempts, as a
  // host that does not answer does.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(f);
  }
  std::this_thread::sleep_for(100ms);
  Timeouts t({300ms, 300ms});
  HttpClient client;
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/len";
  auto r = client.Get(url);
  for (int f : fillers) close(f);
  close(listener);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "get \"" + url + "\": connect 127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                ": no answer within 300ms");
}

}  // namespace
}  // namespace vesk::vornax
