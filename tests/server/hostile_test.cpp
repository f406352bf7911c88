// Clients that try to exhaust, freeze or fool the server: each attack is
// made on many connections at once, and while it lasts the server's resident
// memory stays within what its limits allow and a well-behaved client keeps
// getting answers.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/state_route.h"
#include "support/blackboard_server.h"
#include "support/captured_fd.h"
#include "support/http_client.h"

namespace vesk::server {
namespace {

using testing::Conn;
using testing::Fetch;
using testing::HttpReply;
using testing::InProcessBlackboard;
using testing::RequestBytes;

constexpr int64_t kMaxPost = 64 * 1024;

std::shared_ptr<const config::Config> ShortLimits() {
  auto c = config::DefaultConfig();
  c->ServerHeadTimeout = 0.4;
  c->ServerBodyTimeout = 0.4;
  c->ServerIdleTimeout = 0.6;
  c->ServerMaxPostBytes = kMaxPost;
  c->ServerMaxObjectBytes = 4 * kMaxPost;
  return c;
}

// Resident memory of this process (which runs the server), in bytes.
int64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

std::string Head(std::string_view method, std::string_view target,
                 const std::vector<std::string>& lines) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", method, target);
  for (const std::string& line : lines) out += line + "\r\n";
  return out + "\r\n";
}

std::string ManyFields(int n) {
  std::string out = "GET /len HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < n; ++i) out += fmt::format("X-{}: y\r\n", i);
  return out + "\r\n";
}

std::string Ranges(int n, int step) {
  std::string out = "Range: bytes=";
  for (int i = 0; i < n; ++i) out += fmt::format("{}{}-{}", i ? "," : "", i * step, i * step + 1);
  return out;
}

struct Attack {
  const char* name;
  std::string bytes;  // sent on every connection, then nothing more
  int connections;
  int status;  // the reply each connection gets; 0: closed without one
  // What the server may hold for each connection while the attack lasts.
  int64_t held_per_connection = 64 * 1024;
  // How long to keep watching memory and the well-behaved client, for an
  // attack that the server answers in the background.
  std::chrono::milliseconds watch{0};
};

TEST(HostileClientTest, AttacksAreRefusedWithinBoundedMemoryWhileOthersAreServed) {
  const std::string host = "Host: 127.0.0.1";
  const Attack attacks[] = {
      {"absurd Content-Length",
       Head("POST", "/write", {host, "Content-Length: 18446744073709551615"}) + "ab", 200, 413},
      {"absurd Content-Length of an object",
       Head("POST", "/obj", {host, "Content-Length: 1000000000000000"}) + "ab", 200, 413},
      {"body above the post limit, declared",
       Head("POST", "/write", {host, fmt::format("Content-Length: {}", kMaxPost + 1)}), 50, 413},
      {"body above the post limit, chunked",
       Head("POST", "/write", {host, "Transfer-Encoding: chunked"}) +
           fmt::format("{:x}\r\n", kMaxPost + 1) + std::string(kMaxPost + 1, 'x'),
       20, 413},
      {"slow head", "GET /len HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", 200, 408},
      {"slow body", Head("POST", "/write", {host, "Content-Length: 100"}) + "{\"so", 200, 0},
      {"idle connection", "", 200, 0},
      {"header bomb", ManyFields(101), 50, 431},
      {"many ranges", Head("GET", "/static/server.js", {host, Ranges(17, 10)}), 20, 200},
      {"overlapping ranges", Head("GET", "/static/server.js", {host, "Range: bytes=0-9,5-14"}), 20,
       200},
      {"cross-site POST",
       Head("POST", "/write", {host, "Origin: http://evil.example", "Content-Length: 2"}) + "{}",
       20, 403},
      {"rebound Host", Head("GET", "/len", {"Host: evil.example:8080"}), 20, 421},
      {"no Host", Head("GET", "/len", {}), 20, 400},
      {"two Hosts", Head("GET", "/len", {host, host}), 20, 400},
      {"unknown transfer coding",
       Head("POST", "/write", {host, "Transfer-Encoding: gzip, chunked"}) + "2\r\n{}\r\n0\r\n\r\n",
       20, 501},
      // Each reads nothing of a /state of several MiB: the server holds a
      // piece of it per connection, not the whole reply.
      {"stalled reader of /state", Head("GET", "/state", {host}), 30, 200,
       2 * kStatePiece + 64 * 1024, std::chrono::milliseconds(1500)},
  };
  InProcessBlackboard server(8192, ShortLimits());
  {
    Conn writer(server.port());
    const std::string post = R"({"source":"filler)" + std::string(4000, 'x') + R"("})";
    for (int i = 0; i < 2048; ++i) {
      auto r = writer.Do("POST", "/write", post);
      ASSERT_TRUE(r && r->status == 201);
    }
  }
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.name);
    const int64_t before = ResidentBytes();
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < a.connections; ++i) {
      // An attacker that reads nothing lets little wait in its own buffer.
      conns.push_back(std::make_unique<Conn>(server.port(), 16 * 1024));
      ASSERT_TRUE(conns.back()->ok());
      ASSERT_TRUE(conns.back()->Send(a.bytes));
    }
    int64_t highest = 0;
    const auto until = std::chrono::steady_clock::now() + a.watch;
    do {
      HttpReply len = Fetch(server.port(), "GET", "/len");
      EXPECT_EQ(len.status, 200);
      EXPECT_EQ(Fetch(server.port(), "POST", "/write", R"({"source":"ok"})").status, 201);
      highest = std::max(highest, ResidentBytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    // A connection that the server holds costs it a few KiB, whatever the
    // attack (a stalled /state a piece of the reply); 256 KiB each would
    // have been the cost before the limits, the whole reply before streaming.
    EXPECT_LT(highest - before, a.connections * a.held_per_connection + (8 << 20));
    for (auto& c : conns) {
      std::optional<HttpReply> r = c->Read();
      EXPECT_EQ(r ? r->status : 0, a.status);
      if (a.status != 200) {
        EXPECT_TRUE(c->ClosedByPeer());
      }
    }
  }
}

TEST(HostileClientTest, OversizedBodyIsRefusedBeforeItIsSent) {
  InProcessBlackboard server(8192, ShortLimits());
  Conn c(server.port());
  ASSERT_TRUE(c.Send(Head("POST", "/write",
                          {"Host: 127.0.0.1", "Expect: 100-continue",
                           fmt::format("Content-Length: {}", kMaxPost + 1)})));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "413 Request Entity Too Large\n");
  EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
  // A body just within the limit is taken.
  std::string post = R"({"source":")" + std::string(kMaxPost - 20, 'a') + R"("})";
  EXPECT_EQ(Fetch(server.port(), "POST", "/write", post).status, 201);
}

TEST(HostileClientTest, LoopbackNamesAndSameOriginPostsAreServed) {
  InProcessBlackboard server(8192, ShortLimits());
  for (const char* h : {"localhost", "localhost:8080", "127.0.0.1", "127.0.0.1:1", "[::1]",
                        "[::1]:8080", "LOCALHOST"}) {
    Conn c(server.port());
    ASSERT_TRUE(c.Send(Head("GET", "/len", {fmt::format("Host: {}", h)})));
    auto r = c.Read();
    ASSERT_TRUE(r) << h;
    EXPECT_EQ(r->status, 200) << h;
  }
  HttpReply same = Fetch(server.port(), "POST", "/write", R"({"source":"dashboard"})",
                         {"Origin: http://127.0.0.1"});
  EXPECT_EQ(same.status, 201);
}

TEST(HostileClientTest, KeptAliveConnectionsServeWithinTheirTimeOuts) {
  InProcessBlackboard server(8192, ShortLimits());
  Conn c(server.port());
  // Each pause is shorter than the idle time-out, the whole far longer.
  for (int i = 0; i < 4; ++i) {
    auto r = c.Do("GET", "/len");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // A head sent in pieces, each within the time, still arrives.
  ASSERT_TRUE(c.Send("GET /len HTTP/1.1\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(c.Send("Host: 127.0.0.1\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace vesk::server
