// The ring routes and the HTTP rules that reach clients, against the real
// server assembly on loopback.
#include "server/http_api.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "server/state_route.h"
#include "support/blackboard_server.h"
#include "support/http_client.h"
#include "vornax/codec.h"

namespace vesk::server {
namespace {

using testing::Conn;
using testing::Fetch;
using ::testing::HasSubstr;
using testing::HttpReply;
using testing::InProcessBlackboard;
using ::testing::StartsWith;

// The Content-Type of the server's text replies.
constexpr char kText[] = "text/plain; charset=utf-8";

// Builds compact post JSON; tags default to {"t"}.
std::string PostJson(std::string source, std::vector<std::string> tags = {"t"}) {
  vornax::Post p;
  p.Source_ = std::move(source);
  p.Tags_ = std::move(tags);
  return vornax::MarshalCompact(p);
}

void Write(uint16_t port, const std::string& source) {
  HttpReply r = Fetch(port, "POST", "/write", PostJson(source));
  ASSERT_EQ(r.status, 201) << r.body;
}

// Records a parse failure but still returns whatever was decoded.
vornax::Post Decode(const std::string& json) {
  vornax::Post p;
  EXPECT_TRUE(vornax::UnmarshalPost(json, p)) << json;
  return p;
}

TEST(HttpApiTest, FreshServer) {
  // The default ring has 8192 slots, as the expected /state below shows.
  InProcessBlackboard s;
  HttpReply len = Fetch(s.port(), "GET", "/len");
  EXPECT_EQ(len.status, 200);
  EXPECT_EQ(len.body, "0");
  EXPECT_EQ(len.Header("Content-Type"), kText);
  HttpReply read = Fetch(s.port(), "GET", "/read/0");
  EXPECT_EQ(read.status, 400);
  EXPECT_EQ(read.body, "out of bounds\n");
  EXPECT_EQ(read.Header("Content-Type"), kText);
  EXPECT_EQ(read.Header("X-Content-Type-Options"), "nosniff");
  HttpReply state = Fetch(s.port(), "GET", "/state");
  EXPECT_EQ(state.status, 200);
  std::string expected = "[\n";
  // Each empty slot is "null" on its own line, indented two spaces, with a comma after every slot
  // but the last.
  for (int i = 0; i < 8192; ++i) expected += i + 1 < 8192 ? "  null,\n" : "  null\n";
  expected += "]";
  EXPECT_EQ(state.body, expected);
  EXPECT_EQ(s.Console(), "");
}

TEST(HttpApiTest, RingOfFourAfterSixWrites) {
  InProcessBlackboard s(4);
  for (int i = 0; i < 6; ++i) Write(s.port(), fmt::format("s{}", i));
  EXPECT_EQ(Fetch(s.port(), "GET", "/len").body, "6");
  for (const char* gone : {"/read/0", "/read/1"}) {
    HttpReply r = Fetch(s.port(), "GET", gone);
    EXPECT_EQ(r.status, 400) << gone;
    // An index that has been overwritten gets its own message, distinct from "out of bounds" for
    // index 6, which is not yet written.
    EXPECT_EQ(r.body, "message not available in ring\n") << gone;
  }
  for (int i = 2; i < 6; ++i) {
    HttpReply r = Fetch(s.port(), "GET", "/read/" + std::to_string(i));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), kText);
    ASSERT_EQ(r.body.back(), '\n');
    vornax::Post p = Decode(r.body);
    EXPECT_EQ(p.Index_, static_cast<uint32_t>(i));
    EXPECT_EQ(p.Source_, "s" + std::to_string(i));
  }
  HttpReply six = Fetch(s.port(), "GET", "/read/6");
  EXPECT_EQ(six.status, 400);
  EXPECT_EQ(six.body, "out of bounds\n");

  HttpReply state = Fetch(s.port(), "GET", "/state");
  ASSERT_EQ(state.status, 200);
  EXPECT_EQ(state.Header("Content-Type"), kText);
  std::string expected = "[\n";
  std::vector<std::string> slots;
  // /state lists slots in order, with slot = index % 4, so slots 0 to 3 hold indices 4, 5, 2, 3.
  for (int i : {4, 5, 2, 3}) {
    std::string one = Fetch(s.port(), "GET", "/read/" + std::to_string(i)).body;
    slots.push_back("  " + vornax::MarshalIndent(Decode(one), "  "));
  }
  expected += slots[0] + ",\n" + slots[1] + ",\n" + slots[2] + ",\n" + slots[3] + "\n]";
  EXPECT_EQ(state.body, expected);
  EXPECT_THAT(state.body, StartsWith("[\n  {\n    \"index\": 4,\n"));
}

// The indices of the posts in a /state body, in slot order (-1 for null).
std::vector<int64_t> StateIndices(const std::string& body) {
  std::vector<int64_t> out;
  constexpr std::string_view kNull = "null", kPost = "{\n    \"index\": ";
  for (size_t at = body.find("\n  "); at != std::string::npos; at = body.find("\n  ", at + 1)) {
    if (body.compare(at + 3, kNull.size(), kNull) == 0) {
      out.push_back(-1);
    } else if (body.compare(at + 3, kPost.size(), kPost) == 0) {
      out.push_back(std::stoll(body.substr(at + 3 + kPost.size(), 20)));
    }
  }
  return out;
}

TEST(HttpApiTest, LargeStateIsStreamedWithTheSameBytes) {
  // Larger than one piece of the encoding, and wrapped round the ring.
  constexpr int kSlots = 48, kWrites = 60;
  InProcessBlackboard s(kSlots);
  Conn w(s.port());
  for (int i = 0; i < kWrites; ++i) {
    auto r = w.Do("POST", "/write", PostJson(std::to_string(i) + std::string(12000, 'x')));
    ASSERT_TRUE(r && r->status == 201);
  }
  std::string expected = "[\n";
  for (int slot = 0; slot < kSlots; ++slot) {
    // 60 writes into 48 slots: slots 0 to 11 hold indices 48 to 59, and the rest hold their own
    // index.
    int idx = slot + (slot < kWrites - kSlots ? kSlots : 0);
    auto one = w.Do("GET", "/read/" + std::to_string(idx));
    ASSERT_TRUE(one && one->status == 200);
    expected += "  " + vornax::MarshalIndent(Decode(one->body), "  ");
    expected += slot + 1 < kSlots ? ",\n" : "\n";
  }
  expected += "]";
  // Makes sure the reply spans more than two pieces of the streamed encoding.
  ASSERT_GT(expected.size(), 2 * kStatePiece);

  // HTTP/1.1: chunked, and the connection goes on.
  Conn c(s.port());
  // Two rounds on one connection prove the chunked framing ended where it should.
  for (int round = 0; round < 2; ++round) {
    auto state = c.Do("GET", "/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    EXPECT_EQ(state->Header("Content-Type"), kText);
    EXPECT_EQ(state->Header("Transfer-Encoding"), "chunked");
    EXPECT_TRUE(state->body == expected)
        << "round " << round << ": " << state->body.size() << " bytes, want " << expected.size();
  }
  auto head = c.Do("HEAD", "/state");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Type"), kText);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(c.Do("GET", "/len")->body, std::to_string(kWrites));

  // HTTP/1.0: the body ends with the connection.
  Conn old(s.port());
  // An HTTP/1.0 request gets no chunking and no Content-Length: the body ends when the connection
  // closes.
  ASSERT_TRUE(old.Send("GET /state HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
  auto state = old.Read();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  EXPECT_FALSE(state->Has("Content-Length"));
  EXPECT_TRUE(state->body == expected) << state->body.size() << " bytes";
}

TEST(HttpApiTest, StateIsAConsistentCopyWhileWritersWrite) {
  // Every copy holds a run of consecutive indices, rotated into slot order:
  // a reply read from the live ring while it wraps would not.
  constexpr int kSlots = 256, kWriters = 3, kPerWriter = 400;
  InProcessBlackboard s(kSlots);
  std::atomic<bool> writing = true;
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&] {
      Conn c(s.port());
      for (int i = 0; i < kPerWriter; ++i) {
        auto r = c.Do("POST", "/write", PostJson(std::string(2000, 'a' + i % 26)));
        EXPECT_TRUE(r && r->status == 201);
      }
    });
  }
  // Joins the writers, then clears `writing` so the copy loop ends after one more copy.
  std::thread stop([&] {
    for (auto& t : writers) t.join();
    writing = false;
  });
  Conn c(s.port());
  int copies = 0;
  do {
    auto state = c.Do("GET", "/state");
    std::vector<int64_t> indices;
    if (state && state->status == 200) indices = StateIndices(state->body);
    if (indices.size() != static_cast<size_t>(kSlots)) {
      ADD_FAILURE() << "copy " << copies << ": " << indices.size() << " slots";
      break;
    }
    int64_t lowest = INT64_MAX, highest = -1;
    for (int slot = 0; slot < kSlots; ++slot) {
      if (indices[slot] < 0) continue;
      // Each post must sit in the slot its index selects.
      EXPECT_EQ(indices[slot] % kSlots, slot);
      lowest = std::min(lowest, indices[slot]);
      highest = std::max(highest, indices[slot]);
    }
    // An all-null copy is skipped. In a do-while, continue still evaluates the loop condition.
    if (highest < 0) continue;
    int64_t held = std::count_if(indices.begin(), indices.end(), [](int64_t i) { return i >= 0; });
    // The held indices form one run with no holes. Once the ring has wrapped the run fills every
    // slot; before that it starts at 0.
    EXPECT_EQ(highest - lowest + 1, held) << "copy " << copies;
    EXPECT_EQ(held, std::min<int64_t>(highest + 1, kSlots)) << "copy " << copies;
    ++copies;
  } while (writing);
  stop.join();
  EXPECT_GT(copies, 0);
}

// Text that fails to parse as a number gets 400 with an empty body, no Content-Type and
// Content-Length 0. A number that parses but lies outside the ring gets "out of bounds". 20 nines
// overflow int64 and fail to parse, while INT64_MAX and INT64_MIN parse.
TEST(HttpApiTest, BadIndices) {
  InProcessBlackboard s;
  for (int i = 0; i < 4; ++i) Write(s.port(), fmt::format("s{}", i));
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/read/-1", 400, "out of bounds\n"},
      {"/read/abc", 400, ""},
      {"/read/3x", 400, ""},
      {"/read/%20%33", 400, ""},
      {"/read/++3", 400, ""},
      {"/read/+-0", 400, ""},
      {"/read/+-3", 400, ""},
      {"/read/-+3", 400, ""},
      {"/read/-", 400, ""},
      {"/read/99999999999999999999", 400, ""},
      {"/read/9223372036854775807", 400, "out of bounds\n"},
      {"/read/-9223372036854775808", 400, "out of bounds\n"},
  };
  for (const Case& c : cases) {
    HttpReply r = Fetch(s.port(), "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    if (c.body.empty()) {
      EXPECT_FALSE(r.Has("Content-Type")) << c.target;
      EXPECT_EQ(r.Header("Content-Length"), "0") << c.target;
    }
  }
  // A single leading "+" is accepted, and so is its percent-encoded form %2B.
  HttpReply plus = Fetch(s.port(), "GET", "/read/+3");
  EXPECT_EQ(plus.status, 200);
  EXPECT_EQ(plus.body, Fetch(s.port(), "GET", "/read/3").body);
  EXPECT_EQ(Fetch(s.port(), "GET", "/read/%2B3").body, plus.body);
  // An empty index is no index: the catch-all takes the path.
  HttpReply empty = Fetch(s.port(), "GET", "/read/");
  // An empty index falls to the catch-all, which redirects to /server.
  EXPECT_EQ(empty.status, 302);
  EXPECT_EQ(empty.Header("Location"), "/server");
}

TEST(HttpApiTest, ServerSetsIndexAndTimestampAndKeepsTheRest) {
  InProcessBlackboard s;
  Write(s.port(), "first");
  vornax::Post mine;
  // The server replaces index 77 and timestamp 1234.5 with its own values and keeps every other
  // field.
  mine.Index_ = 77;
  mine.Timestamp_ = 1234.5f;
  mine.Source_ = "agent <&> \xe2\x80\xa8";
  mine.ReplyingTo_ = std::vector<uint32_t>{0, 5};
  mine.Metadata_ = "";
  mine.Data_ = "http://127.0.0.1:1/obj/0123";
  mine.Tags_ = std::vector<std::string>{"a", "b"};
  mine.Encryption_ = "aes-gcm";
  ASSERT_EQ(Fetch(s.port(), "POST", "/write", vornax::MarshalCompact(mine)).status, 201);
  HttpReply r = Fetch(s.port(), "GET", "/read/1");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("\"source\":\"agent \\u003c\\u0026\\u003e \\u2028\""));
  vornax::Post back = Decode(r.body);
  EXPECT_EQ(back.Index_, 1u);
  EXPECT_LT(back.Timestamp_, 100.f);
  mine.Index_ = back.Index_;
  mine.Timestamp_ = back.Timestamp_;
  // A /read body is the compact encoding plus a newline.
  EXPECT_EQ(vornax::MarshalCompact(back) + "\n", r.body);
  EXPECT_EQ(vornax::MarshalCompact(back), vornax::MarshalCompact(mine));
}

TEST(HttpApiTest, TimestampsNeverDecrease) {
  InProcessBlackboard s;
  float last = 0;
  for (int i = 0; i < 30; ++i) {
    Write(s.port(), "w");
    // The occasional 2 ms sleep lets the clock move between writes.
    if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (int i = 0; i < 30; ++i) {
    vornax::Post p = Decode(Fetch(s.port(), "GET", "/read/" + std::to_string(i)).body);
    EXPECT_GE(p.Timestamp_, last) << i;
    last = p.Timestamp_;
  }
  EXPECT_GT(last, 0.f);
}

TEST(HttpApiTest, BrokenAndNullBodies) {
  InProcessBlackboard s;
  // None of these bodies is a JSON object or null, so each is refused and nothing is stored.
  for (const std::string body : {"", "{", "{\"index\":-1}", "[1]", "nul", "\"x\""}) {
    HttpReply r = Fetch(s.port(), "POST", "/write", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_THAT(r.body, StartsWith("write failed: ")) << body;
    EXPECT_EQ(r.body.back(), '\n');
    EXPECT_EQ(r.Header("Content-Type"), kText);
  }
  EXPECT_EQ(Fetch(s.port(), "GET", "/len").body, "0");
  EXPECT_EQ(s.Console(), "");
  // null (and anything after a complete value) is a post of zero fields.
  HttpReply null = Fetch(s.port(), "POST", "/write", " null trailing junk");
  EXPECT_EQ(null.status, 201);
  EXPECT_EQ(null.body, "");
  EXPECT_FALSE(null.Has("Content-Type"));
  vornax::Post p = Decode(Fetch(s.port(), "GET", "/read/0").body);
  vornax::Post zero;
  zero.Timestamp_ = p.Timestamp_;
  // The stored post equals a default post once the server's timestamp is copied in.
  EXPECT_EQ(vornax::MarshalCompact(p), vornax::MarshalCompact(zero));
}

TEST(HttpApiTest, MethodsAndCatchAll) {
  InProcessBlackboard s;
  HttpReply put = Fetch(s.port(), "PUT", "/write", "{}");
  EXPECT_EQ(put.status, 405);
  // PUT on /write gets 405 with Allow listing GET, HEAD and POST, whereas a GET falls through to
  // the catch-all redirect.
  EXPECT_EQ(put.Header("Allow"), "GET, HEAD, POST");
  EXPECT_EQ(put.body, "Method Not Allowed\n");
  EXPECT_EQ(put.Header("Content-Type"), kText);
  EXPECT_EQ(put.Header("X-Content-Type-Options"), "nosniff");
  HttpReply get_write = Fetch(s.port(), "GET", "/write");
  EXPECT_EQ(get_write.status, 302);
  EXPECT_EQ(get_write.Header("Location"), "/server");
  EXPECT_EQ(Fetch(s.port(), "POST", "/len").Header("Allow"), "GET, HEAD");
  EXPECT_EQ(Fetch(s.port(), "GET", "/len").body, "0");
}

TEST(HttpApiTest, HeadAnswersLikeGetWithoutBody) {
  InProcessBlackboard s;
  Write(s.port(), "x");
  Conn c(s.port());
  // HEAD must match GET's status, Content-Length and Content-Type, for both successes and the
  // out-of-bounds /read/7.
  for (const char* target : {"/len", "/read/0", "/state", "/read/7"}) {
    auto get = c.Do("GET", target);
    auto head = c.Do("HEAD", target);
    ASSERT_TRUE(get && head) << target;
    EXPECT_EQ(head->status, get->status) << target;
    EXPECT_EQ(head->body, "") << target;
    EXPECT_EQ(head->Header("Content-Length"), std::to_string(get->body.size())) << target;
    EXPECT_EQ(head->Header("Content-Type"), get->Header("Content-Type")) << target;
  }
  // A handler that makes no body for HEAD: no length is stated.
  auto redirect = c.Do("HEAD", "/nothing");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 302);
  EXPECT_EQ(redirect->Header("Location"), "/server");
  EXPECT_FALSE(redirect->Has("Content-Length"));
  // Nothing of a HEAD body leaked into the connection.
  auto after = c.Do("GET", "/len");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "1");
}

TEST(HttpApiTest, UncleanPathsRedirect) {
  InProcessBlackboard s;
  struct Case {
    std::string target, location;
  } cases[] = {{"//len", "/len"},
               {"/read/../len?x=1", "/len?x=1"},
               {"/./state", "/state"},
               {"/static", "/static/"}};
  // Unclean paths get 301 to the cleaned path with the query kept; "/static" gains a trailing
  // slash.
  for (const Case& c : cases) {
    HttpReply r = Fetch(s.port(), "GET", c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.Header("Location"), c.location) << c.target;
  }
  // Before any handler: a write to an unclean path stores nothing.
  EXPECT_EQ(Fetch(s.port(), "POST", "//write", PostJson("a")).status, 301);
  EXPECT_EQ(Fetch(s.port(), "GET", "/len").body, "0");
}

TEST(HttpApiTest, RingSizeZero) {
  InProcessBlackboard s(0);
  HttpReply w = Fetch(s.port(), "POST", "/write", PostJson("a"));
  // A zero-slot ring refuses writes with 500 and an empty body; reads get "bb is empty" and /state
  // is "[]".
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "");
  HttpReply r = Fetch(s.port(), "GET", "/read/0");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "bb is empty\n");
  EXPECT_EQ(Fetch(s.port(), "GET", "/len").body, "0");
  EXPECT_EQ(Fetch(s.port(), "GET", "/state").body, "[]");
  EXPECT_EQ(s.Console(), "");
}

// An assembly owns its threads: the ring worker, the metrics recorder, the
// I/O threads and /state's encoders all end when it goes.
TEST(HttpApiTest, AssembliesMadeAndDestroyedLeaveNoThreadBehind) {
  // Counts this process's threads by the entries of Linux's /proc/self/task.
  auto thread_count = [] {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
      ++n;
    return n;
  };
  const int before = thread_count();
  for (int i = 0; i < 5; ++i) {
    testing::InProcessBlackboard s(16);
    ASSERT_EQ(Fetch(s.port(), "POST", "/write", R"({"source":"a"})").status, 201);
    // These requests start the long poll, the /state encoders and the metrics reader, so their
    // threads exist before teardown.
    EXPECT_EQ(Fetch(s.port(), "GET", "/posts?from=1&wait=0.01").status, 200);
    EXPECT_EQ(Fetch(s.port(), "GET", "/state").status, 200);
    EXPECT_EQ(Fetch(s.port(), "GET", "/metrics?name=num-posts").status, 200);
  }
  EXPECT_EQ(thread_count(), before);
}

TEST(HttpApiTest, NegativeRingSizeFails) {
  BlackboardOptions options;
  options.ring_size = -3;
  auto api = NewHTTPBlackboard("127.0.0.1:0", options);
  ASSERT_FALSE(api);
  // The negative size is rejected at construction, with the value quoted in the message.
  EXPECT_EQ(api.error().message(), "invalid ring size -3: it must not be negative");
}

TEST(HttpApiTest, ConcurrentWritersGetConsecutiveIndicesAndOneRowEach) {
  InProcessBlackboard s(8192);
  // 6 threads of 50 writes each give 300 writes.
  constexpr int kThreads = 6, kPerThread = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Conn c(s.port());
      for (int i = 0; i < kPerThread; ++i) {
        auto r = c.Do("POST", "/write", PostJson(fmt::format("w{}-{}", t, i)));
        EXPECT_TRUE(r && r->status == 201);
      }
    });
  }
  for (auto& t : threads) t.join();
  constexpr int kTotal = kThreads * kPerThread;
  EXPECT_EQ(Fetch(s.port(), "GET", "/len").body, std::to_string(kTotal));
  std::set<std::string> sources;
  Conn c(s.port());
  for (int i = 0; i < kTotal; ++i) {
    auto r = c.Do("GET", "/read/" + std::to_string(i));
    ASSERT_TRUE(r && r->status == 200) << i;
    vornax::Post p = Decode(r->body);
    EXPECT_EQ(p.Index_, static_cast<uint32_t>(i));
    sources.insert(p.Source_);
  }
  // 300 distinct sources across indices 0 to 299 show that no write was lost or stored twice.
  EXPECT_EQ(sources.size(), static_cast<size_t>(kTotal));  // every write stored once
  std::istringstream lines(s.Console());
  std::string line;
  // Skips the console's first three lines. Each following line starts with the index, zero-padded
  // to 8 digits, then three spaces (11 characters).
  for (int i = 0; i < 3; ++i) std::getline(lines, line);
  for (int i = 0; i < kTotal; ++i) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line.substr(0, 11), fmt::format("{:08d}   ", i));
  }
  // One console line per write and none after.
  EXPECT_FALSE(std::getline(lines, line));
}

TEST(HttpApiTest, ConnectionHandling) {
  InProcessBlackboard s;
  {
    Conn c(s.port());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(c.Do("GET", "/len")->body, "0");  // keep-alive
    // After "Connection: close" the server echoes the header and closes the connection.
    auto closing = c.Do("GET", "/len", std::nullopt, {"Connection: close"});
    ASSERT_TRUE(closing);
    EXPECT_EQ(closing->Header("Connection"), "close");
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {
    Conn c(s.port());
    // HTTP/1.0 without keep-alive is answered, without any Host header, and then closed.
    ASSERT_TRUE(c.Send("GET /len HTTP/1.0\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "0");
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {
    Conn c(s.port());
    ASSERT_TRUE(c.Send("GET /len HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("Connection"), "keep-alive");
    EXPECT_EQ(c.Do("GET", "/len")->body, "0");
  }
  {
    // A chunked body, and a client that waits for 100 Continue.
    Conn c(s.port());
    std::string json = PostJson("chunked");
    ASSERT_TRUE(
        c.Send(fmt::format("POST /write HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
                           "chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                           json.size(), json)));
    EXPECT_EQ(c.Read()->status, 201);
    ASSERT_TRUE(
        c.Send(fmt::format("POST /write HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: "
                           "100-continue\r\nContent-Length: {}\r\n\r\n",
                           json.size())));
    // With "Expect: 100-continue", the server sends an interim 100 before the client sends its
    // body.
    auto go_on = c.Read();
    ASSERT_TRUE(go_on);
    EXPECT_EQ(go_on->status, 100);
    ASSERT_TRUE(c.Send(json));
    EXPECT_EQ(c.Read()->status, 201);
    EXPECT_EQ(c.Do("GET", "/len")->body, "2");
  }
}

TEST(HttpApiTest, StartServerLogsAndFailsOnATakenAddress) {
  InProcessBlackboard taken;
  std::string addr = "127.0.0.1:" + std::to_string(taken.port());
  // Constructing on a taken address succeeds; the bind error surfaces only from ListenAndServe.
  auto api = NewHTTPBlackboard(addr);
  ASSERT_TRUE(api);
  Status served = (*api)->ListenAndServe();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message(), "listen tcp " + addr + ": bind: address already in use");
  auto no_port = http::HttpServer::Listen("localhost", (*api)->router);
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().message(), "listen tcp localhost: missing port in address");
  // Ports above 65535, including ones too long for any integer, all give the same "invalid port"
  // message.
  for (const char* port : {"65536", "99999", "123456789012345678901234567890"}) {
    std::string out_of_range = std::string("127.0.0.1:") + port;
    auto r = http::HttpServer::Listen(out_of_range, (*api)->router);
    ASSERT_FALSE(r) << port;
    EXPECT_EQ(r.error().message(),
              "listen tcp " + out_of_range + ": address " + port + ": invalid port");
  }
  // (A port name that the services table lacks: no name server is asked.)
  auto bad_port = http::HttpServer::Listen("127.0.0.1:no-such-service", (*api)->router);
  ASSERT_FALSE(bad_port);
  EXPECT_THAT(bad_port.error().message(),
              StartsWith("listen tcp 127.0.0.1:no-such-service: lookup 127.0.0.1: "));
}

}  // namespace
}  // namespace vesk::server
