// GET /posts and GET /events against the real server assembly on loopback.
#include "server/push_routes.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/sqlite_storage.h"
#include "server/terminal.h"
#include "support/blackboard_server.h"
#include "support/captured_fd.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "vornax/codec.h"

namespace vesk::server {
namespace {

using testing::Conn;
using testing::Fetch;
using testing::HttpReply;
using testing::InProcessBlackboard;
using V = std::vector<std::string>;

// Writes one post with these tags through POST /write, encoded by vornax::MarshalCompact, and
// requires 201.
void Write(uint16_t port, V tags, std::string source = "s") {
  vornax::Post p;
  p.Source_ = std::move(source);
  p.Tags_ = std::move(tags);
  HttpReply r = Fetch(port, "POST", "/write", vornax::MarshalCompact(p));
  ASSERT_EQ(r.status, 201) << r.body;
}

// The compact form /read gives for `idx`, without its newline.
std::string ReadBody(uint16_t port, int64_t idx) {
  HttpReply r = Fetch(port, "GET", "/read/" + std::to_string(idx));
  EXPECT_EQ(r.status, 200) << r.body;
  // Drops the newline that ends the body.
  if (!r.body.empty()) r.body.pop_back();
  return r.body;
}

struct Batch {
  // Both stay -1 when no reply came to parse.
  int64_t oldest = -1, next = -1;
  std::vector<int64_t> indices;
  std::vector<std::string> posts;  // as sent
};

// Splits the reply of /posts into its members, checking the exact layout.
Batch ParseBatch(const HttpReply& r) {
  Batch b;
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body.back(), '\n');
  boost::json::value v = boost::json::parse(r.body);
  const auto& o = v.as_object();
  // Exactly four members: oldest, next, posts and board.
  EXPECT_EQ(o.size(), 4u);
  EXPECT_EQ(o.at("board").as_string().size(), 16u);  // the last member
  b.oldest = o.at("oldest").as_int64();
  b.next = o.at("next").as_int64();
  // rfind at position 0 checks that the body begins with oldest, next and posts in that order; {{
  // in fmt gives a literal brace.
  EXPECT_EQ(
      r.body.rfind(fmt::format("{{\"oldest\":{},\"next\":{},\"posts\":[", b.oldest, b.next), 0), 0u)
      << r.body;
  for (const auto& p : o.at("posts").as_array()) {
    b.indices.push_back(p.as_object().at("index").as_int64());
  }
  // Each post exactly as /read gives it: the array is the posts joined by commas.
  size_t open = r.body.find(",\"posts\":[") + 10;
  // Ends at the bracket before board, which must be the last member.
  std::string inner = r.body.substr(open, r.body.rfind("],\"board\":") - open);
  // posts holds at most one string, the raw array contents, which tests compare with Joined; an
  // empty array leaves posts empty.
  if (!inner.empty()) b.posts.push_back(inner);
  return b;
}

Batch Posts(uint16_t port, const std::string& query) {
  return ParseBatch(Fetch(port, "GET", "/posts?" + query));
}

// Joins each index's /read body with commas, the form the posts array must have.
std::string Joined(uint16_t port, const std::vector<int64_t>& indices) {
  std::string out;
  for (int64_t i : indices) {
    if (!out.empty()) out += ',';
    out += ReadBody(port, i);
  }
  return out;
}

TEST(PostsRouteTest, BatchWithAndWithoutTags) {
  InProcessBlackboard s;
  Write(s.port(), {"a"});
  Write(s.port(), {"a", "b"});
  Write(s.port(), {"b"});
  // Four posts, 0 to 3, tagged a; a,b; b; and none.
  Write(s.port(), {});
  struct Case {
    std::string query;
    std::vector<int64_t> want;
  } cases[] = {
      {"from=0", {0, 1, 2, 3}},       {"from=2", {2, 3}},
      {"from=0&tag=a", {0, 1}},       {"from=0&tag=b&tag=a", {1}},
      {"from=0&tag=a&tag=a", {0, 1}}, {"from=0&tag=c", {}},
      {"from=0&tag=A", {}},           {"from=0&other=1", {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    Batch b = Posts(s.port(), c.query);
    EXPECT_EQ(b.indices, c.want) << c.query;
    // next is the length here, since each query reads to the end.
    EXPECT_EQ(b.oldest, 0) << c.query;
    EXPECT_EQ(b.next, 4) << c.query;
    EXPECT_EQ(b.posts.empty() ? "" : b.posts[0], Joined(s.port(), c.want)) << c.query;
  }
}

TEST(PostsRouteTest, LimitAndNextAcrossFilteredGaps) {
  InProcessBlackboard s;
  // Posts 0 and 3 carry x; posts 1, 2, 4 and 5 carry y.
  for (const char* t : {"x", "y", "y", "x", "y", "y"}) Write(s.port(), {t});
  struct Case {
    std::string query;
    std::vector<int64_t> want;
    int64_t next;
  } cases[] = {
      {"from=0&limit=2", {0, 1}, 2},
      {"from=0&limit=1&tag=x", {0}, 1},
      {"from=1&limit=1&tag=x", {3}, 4},  // posts 1 and 2 examined once, skipped
      {"from=4&tag=x", {}, 6},
      {"from=0&limit=5000", {0, 1, 2, 3, 4, 5}, 6},  // at most 1000, so all six
      {"from=0&limit=%2B2", {0, 1}, 2},
  };
  for (const Case& c : cases) {
    Batch b = Posts(s.port(), c.query);
    EXPECT_EQ(b.indices, c.want) << c.query;
    EXPECT_EQ(b.next, c.next) << c.query;
  }
  // The default limit is 100.
  for (int i = 0; i < 120; ++i) Write(s.port(), {"z"});
  Batch b = Posts(s.port(), "from=0");
  EXPECT_EQ(b.indices.size(), 100u);
  EXPECT_EQ(b.next, 100);
}

TEST(PostsRouteTest, OldestAfterTheRingWraps) {
  // A ring of four keeps only the last four of six posts, so oldest is 2 and from=0 starts there.
  InProcessBlackboard s(4);
  for (int i = 0; i < 6; ++i) Write(s.port(), {"t"});
  Batch b = Posts(s.port(), "from=0");
  EXPECT_EQ(b.oldest, 2);
  EXPECT_EQ(b.indices, (std::vector<int64_t>{2, 3, 4, 5}));
  EXPECT_EQ(b.next, 6);
  b = Posts(s.port(), "from=3&limit=1");
  EXPECT_EQ(b.oldest, 2);
  EXPECT_EQ(b.indices, (std::vector<int64_t>{3}));
}

// Sends a waiting request on its own connection; the reply is read later.
struct Pending {
  Pending(uint16_t port, const std::string& query) : conn(port) {
    EXPECT_TRUE(conn.Send(testing::RequestBytes("GET", "/posts?" + query)));
  }
  Batch Get() {
    std::optional<HttpReply> r = conn.Read();
    EXPECT_TRUE(r.has_value());
    return r ? ParseBatch(*r) : Batch{};
  }
  // True when no reply has come within `ms`.
  bool StillWaiting(int ms = 200) {
    pollfd p{conn.fd(), POLLIN, 0};
    // poll answers 0 on timeout, so any readable data or a closed connection counts as no longer
    // waiting.
    return poll(&p, 1, ms) == 0;
  }
  Conn conn;
};

TEST(PostsRouteTest, WaitingIsWokenByAMatchingWrite) {
  InProcessBlackboard s;
  Write(s.port(), {"x"});
  // from=1 equals the length, so each request waits for a new post. The third has a half-second
  // wait for a tag never written.
  Pending any(s.port(), "from=1&wait=30");
  Pending tagged(s.port(), "from=1&wait=30&tag=b");
  Pending other(s.port(), "from=1&wait=0.5&tag=c");
  ASSERT_TRUE(any.StillWaiting());
  Write(s.port(), {"a"});
  Batch b = any.Get();
  EXPECT_EQ(b.indices, (std::vector<int64_t>{1}));
  EXPECT_EQ(b.next, 2);
  EXPECT_EQ(b.posts[0], ReadBody(s.port(), 1));
  ASSERT_TRUE(tagged.StillWaiting());
  Write(s.port(), {"a", "b"});
  b = tagged.Get();
  EXPECT_EQ(b.indices, (std::vector<int64_t>{2}));
  EXPECT_EQ(b.next, 3);  // post 1 was examined and passed over
  // The third never matched: its wait runs out with next at the length.
  b = other.Get();
  EXPECT_TRUE(b.indices.empty());
  // The third wait ran out after both writes, so next is the length, 3.
  EXPECT_EQ(b.next, 3);
  EXPECT_EQ(b.oldest, 0);
}

TEST(PostsRouteTest, OneWriteWakesEveryMatchingWaiter) {
  InProcessBlackboard s;
  std::vector<std::unique_ptr<Pending>> waiting;
  for (int i = 0; i < 50; ++i) {
    // 50 long polls on their own connections, all from index 0 with a 30 s wait.
    waiting.push_back(std::make_unique<Pending>(s.port(), "from=0&wait=30"));
  }
  ASSERT_TRUE(waiting.back()->StillWaiting());
  Write(s.port(), {"t"});
  // The single write answers every waiter with post 0.
  for (auto& w : waiting) EXPECT_EQ(w->Get().indices, (std::vector<int64_t>{0}));
}

TEST(PostsRouteTest, TimeOutAnswersEmptyAtTheLength) {
  InProcessBlackboard s;
  for (int i = 0; i < 3; ++i) Write(s.port(), {"t"});
  // from equals the length, so no posts come back and next stays 3.
  Batch b = Posts(s.port(), "from=3&wait=0.2");
  EXPECT_TRUE(b.indices.empty());
  EXPECT_EQ(b.next, 3);
  // No post has tag none; all three are examined and passed over, so next moves to 3.
  b = Posts(s.port(), "from=0&wait=0.2&tag=none");
  EXPECT_TRUE(b.indices.empty());
  EXPECT_EQ(b.next, 3);
  // Beyond the length, the reader keeps its place.
  b = Posts(s.port(), "from=7&wait=0.2");
  EXPECT_TRUE(b.indices.empty());
  EXPECT_EQ(b.next, 7);
}

TEST(PostsRouteTest, IndexBeyondTheLengthWaitsForThatIndex) {
  InProcessBlackboard s;
  // Waits for index 2 while the board is empty; the writes of posts 0 and 1 do not answer it.
  Pending p(s.port(), "from=2&wait=30");
  Write(s.port(), {"t"});
  Write(s.port(), {"t"});
  ASSERT_TRUE(p.StillWaiting());
  Write(s.port(), {"t"});
  Batch b = p.Get();
  EXPECT_EQ(b.indices, (std::vector<int64_t>{2}));
  EXPECT_EQ(b.next, 3);
}

TEST(PostsRouteTest, BadParametersAnswer400) {
  InProcessBlackboard s;
  struct Case {
    std::string query, message;
  } cases[] = {
      {"", "missing from"},
      {"limit=3", "missing from"},
      {"from=", "invalid from \"\": want a whole number of at least 0"},
      {"from=-1", "invalid from \"-1\": want a whole number of at least 0"},
      {"from=abc", "invalid from \"abc\": want a whole number of at least 0"},
      {"from=1.5", "invalid from \"1.5\": want a whole number of at least 0"},
      {"from=+1", "invalid from \" 1\": want a whole number of at least 0"},
      {"from=0&limit=0", "invalid limit \"0\": want a whole number of at least 1"},
      {"from=0&limit=-4", "invalid limit \"-4\": want a whole number of at least 1"},
      {"from=0&limit=ten", "invalid limit \"ten\": want a whole number of at least 1"},
      {"from=0&wait=-1", "invalid wait \"-1\": want a number of seconds of at least 0"},
      {"from=0&wait=soon", "invalid wait \"soon\": want a number of seconds of at least 0"},
      {"from=0&wait=nan", "invalid wait \"nan\": want a number of seconds of at least 0"},
      {"from=0&wait=inf", "invalid wait \"inf\": want a number of seconds of at least 0"},
  };
  for (const Case& c : cases) {
    HttpReply r = Fetch(s.port(), "GET", "/posts?" + c.query);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(r.body, c.message + "\n") << c.query;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << c.query;
  }
  // .1 and 0 are valid waits, and %2B0 is read as +0.
  for (const char* ok : {"from=0&wait=0.25", "from=0&wait=.1", "from=0&wait=0", "from=%2B0"}) {
    EXPECT_EQ(Fetch(s.port(), "GET", std::string("/posts?") + ok).status, 200) << ok;
  }
}

TEST(PostsRouteTest, RingOfSizeZeroAnswersAfterTheWait) {
  // A ring of size zero holds no posts, so every reply is empty with oldest and next both 0.
  InProcessBlackboard s(0);
  for (const char* q : {"from=0", "from=0&wait=0.3", "from=9&wait=0.3&tag=a"}) {
    const auto start = std::chrono::steady_clock::now();
    HttpReply r = Fetch(s.port(), "GET", std::string("/posts?") + q);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 200) << q;
    EXPECT_EQ(r.body,
              "{\"oldest\":0,\"next\":0,\"posts\":[],\"board\":\"" + s.api().board + "\"}\n")
        << q;
    // A reader polling with a wait must not be answered at once, or it spins.
    if (std::string_view(q).find("wait") != std::string_view::npos) {
      // Requires at least 250 ms of the 0.3 s wait to have passed.
      EXPECT_GE(waited, std::chrono::milliseconds(250)) << q;
    }
  }
}

TEST(PostsRouteTest, FromBeyondTheLargestIndexIs400) {
  InProcessBlackboard s;
  // One past the largest allowed index, and the int64 maximum, are both refused even with a wait.
  for (const char* from : {"4611686018427387905", "9223372036854775807"}) {
    HttpReply r = Fetch(s.port(), "GET", std::string("/posts?wait=1&from=") + from);
    EXPECT_EQ(r.status, 400) << from;
    EXPECT_EQ(r.body,
              fmt::format("invalid from \"{}\": want a post index of at most 4611686018427387904\n",
                          from));
  }
  // The largest allowed index itself is accepted and answered with next equal to it.
  Batch b = Posts(s.port(), "from=4611686018427387904");
  EXPECT_EQ(b.next, 4611686018427387904);
}

// Several writers, and readers with and without tags that follow `next` with
// waits so short that they often run out while posts arrive: every reader sees
// every matching index exactly once, in order, on every kind of ring.
class FollowNextTest : public ::testing::TestWithParam<bool> {};

TEST_P(FollowNextTest, EveryReaderSeesEveryMatchingPostOnce) {
  // true runs with SQLite storage in a temporary directory, false with memory only.
  const bool durable = GetParam();
  testing::TempDir dir;
  testing::CapturedFd console;
  BlackboardOptions options;
  // 8192 slots hold all 1200 posts, so no post is lost to wrap-around.
  options.ring_size = 8192;
  // Console output goes to a captured descriptor instead of the test's own output.
  options.console = std::make_shared<ConsoleTable>(console.fd());
  if (durable) {
    SQLiteOptions sqlite;
    sqlite.dir = dir.path();
    auto storage = OpenSQLiteStorage(sqlite);
    ASSERT_TRUE(storage) << storage.error().message();
    options.storage = *storage;
  }
  auto api = NewHTTPBlackboard("127.0.0.1:0", options);
  ASSERT_TRUE(api) << api.error().message();
  // Port 0 lets the system choose a port, which is then read back with Port().
  auto server = std::move(*(*api)->Start("127.0.0.1:0"));
  const uint16_t port = server->Port();

  constexpr int kWriters = 3, kEach = 400;
  // Writer w cycles through these tag shapes, shifted by w.
  const std::vector<V> shapes = {{"a"}, {"b"}, {"a", "b"}, {}};
  const std::vector<std::string> filters = {"", "&tag=a", "&tag=b", "&tag=a&tag=b"};
  std::atomic<bool> written{false};
  // Two readers per filter: even-numbered ones wait 0.5 ms, odd-numbered ones 2 ms.
  std::vector<std::vector<int64_t>> seen(filters.size() * 2);
  std::vector<std::thread> readers;
  for (size_t r = 0; r < seen.size(); ++r) {
    readers.emplace_back([&, r] {
      Conn conn(port);
      int64_t next = 0;
      const std::string wait = r % 2 ? "0.002" : "0.0005";
      for (;;) {
        // Read before the request is sent. A round that started after all writes finished and came
        // back empty at the end proves nothing more will come.
        const bool last_round = written.load();
        auto reply = conn.Do("GET", fmt::format("/posts?from={}&wait={}{}", next, wait,
                                                filters[r % filters.size()]));
        ASSERT_TRUE(reply.has_value());
        Batch b = ParseBatch(*reply);
        for (int64_t i : b.indices) seen[r].push_back(i);
        // next never moves backward.
        ASSERT_GE(b.next, next);
        next = b.next;
        if (last_round && b.indices.empty() && next >= kWriters * kEach) break;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      Conn conn(port);
      for (int i = 0; i < kEach; ++i) {
        vornax::Post p;
        p.Source_ = "w" + std::to_string(w);
        p.Tags_ = shapes[static_cast<size_t>(i + w) % shapes.size()];
        auto reply = conn.Do("POST", "/write", vornax::MarshalCompact(p));
        ASSERT_TRUE(reply && reply->status == 201);
        // A short sleep every fourth write lets readers' waits run out between posts.
        if (i % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
  }
  for (auto& t : writers) t.join();
  written = true;
  for (auto& t : readers) t.join();

  // What each filter should have seen, from the posts as stored.
  std::vector<V> tags_of;
  // Reads every post back in pages of 1000, following next, to learn each index's tags.
  for (int64_t from = 0; from < kWriters * kEach;) {
    HttpReply r = Fetch(port, "GET", fmt::format("/posts?from={}&limit=1000", from));
    boost::json::value v = boost::json::parse(r.body);
    for (const auto& p : v.as_object().at("posts").as_array()) {
      V t;
      // A post without tags may have no tags member.
      if (const auto* arr = p.as_object().if_contains("tags"); arr && arr->is_array()) {
        for (const auto& x : arr->as_array()) t.emplace_back(x.as_string());
      }
      tags_of.push_back(t);
    }
    from = v.as_object().at("next").as_int64();
  }
  ASSERT_EQ(tags_of.size(), static_cast<size_t>(kWriters * kEach));
  for (size_t r = 0; r < seen.size(); ++r) {
    const std::string& f = filters[r % filters.size()];
    std::vector<int64_t> want;
    for (size_t i = 0; i < tags_of.size(); ++i) {
      const V& t = tags_of[i];
      auto has = [&](const char* x) { return std::find(t.begin(), t.end(), x) != t.end(); };
      // A filter naming a tag passes only posts that carry it; with both tags named, both
      // conditions must hold.
      bool a = f.find("tag=a") == std::string::npos || has("a");
      bool b = f.find("tag=b") == std::string::npos || has("b");
      if (a && b) want.push_back(static_cast<int64_t>(i));
    }
    // Exact equality shows no index was missed, repeated or delivered out of order.
    EXPECT_EQ(seen[r], want) << "reader " << r << " (" << f << ")";
  }
  server->Stop();
}

INSTANTIATE_TEST_SUITE_P(Rings, FollowNextTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Durable" : "Memory"; });

// ---- the event stream ----

struct Event {
  std::string id, event, data, retry;
};

// A client of /events on a socket of its own, decoding the chunked body as it
// comes. `receive_buffer` > 0 shrinks the socket's receive buffer, so that a
// reader that does not read holds the server up early.
class EventReader {
 public:
  EventReader(uint16_t port, const std::string& target, const std::vector<std::string>& extra = {},
              int receive_buffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // A small receive buffer makes the server's writes block sooner once the test stops reading.
    if (receive_buffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    // Receives time out after 20 seconds, so a silent stream ends the read instead of hanging.
    timeval tv{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If connect fails, no request is sent, and Head and Next then find nothing to read.
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    std::string req = testing::RequestBytes("GET", target, std::nullopt, extra);
    (void)!send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~EventReader() { close(fd_); }

  // The status and head of the reply.
  std::string Head() {
    // Reads until the blank line that ends the head; whatever follows stays in raw_ as chunked
    // body.
    while (raw_.find("\r\n\r\n") == std::string::npos) {
      if (!Fill()) return "";
    }
    size_t end = raw_.find("\r\n\r\n");
    std::string head = raw_.substr(0, end);
    // +4 also drops the blank line.
    raw_.erase(0, end + 4);
    // Every stream opens with where it starts: the retry time and the id of
    // the post before its first.
    if (head.rfind("HTTP/1.1 200", 0) == 0 && head.find("text/event-stream") != std::string::npos) {
      // The opening event is consumed here, so Next starts with the first post.
      if (std::optional<Event> e = Next()) start_ = *e;
    }
    return head;
  }

  // The stream's opening event (no data: an id and the retry time).
  const Event& start() const { return start_; }

  // The next event; comment lines are kept in comments(). nullopt when the
  // stream ends or stays silent for 20 seconds.
  std::optional<Event> Next() {
    for (;;) {
      // Events end at a blank line. A block holding only comments yields no event, and the loop
      // moves to the next block.
      size_t end = body_.find("\n\n");
      if (end != std::string::npos) {
        std::string block = body_.substr(0, end);
        body_.erase(0, end + 2);
        Event e;
        bool any = false;
        size_t pos = 0;
        // pos may equal block.size(), so a last line with no newline is still parsed; npos moves
        // pos past the end to finish.
        while (pos <= block.size()) {
          size_t nl = block.find('\n', pos);
          std::string line = block.substr(pos, nl == std::string::npos ? nl : nl - pos);
          pos = nl == std::string::npos ? block.size() + 1 : nl + 1;
          // Lines starting with a colon are comments and are kept apart from events.
          if (line.rfind(":", 0) == 0) {
            comments_.push_back(line);
          } else if (line.rfind("id: ", 0) == 0) {
            e.id = line.substr(4), any = true;
          } else if (line.rfind("event: ", 0) == 0) {
            e.event = line.substr(7), any = true;
          } else if (line.rfind("data: ", 0) == 0) {
            e.data = line.substr(6), any = true;
          } else if (line.rfind("retry: ", 0) == 0) {
            e.retry = line.substr(7), any = true;
          }
        }
        if (any) return e;
        continue;
      }
      // More body is needed: decode one more chunk, or report that the stream ended.
      if (!Dechunk()) return std::nullopt;
    }
  }

  const std::vector<std::string>& comments() const { return comments_; }

 private:
  bool Fill() {
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    // A closed connection, an error or the 20-second timeout ends the stream.
    if (n <= 0) return false;
    raw_.append(buf, static_cast<size_t>(n));
    return true;
  }
  // Moves one whole chunk from raw_ to body_.
  bool Dechunk() {
    for (;;) {
      size_t line = raw_.find("\r\n");
      if (line != std::string::npos) {
        // Chunk sizes are hex; a size of 0 ends the chunked body.
        size_t size = std::stoul(raw_.substr(0, line), nullptr, 16);
        if (size == 0) return false;
        // Waits until the size line, the data and its trailing CRLF are all in raw_.
        if (raw_.size() >= line + 2 + size + 2) {
          body_ += raw_.substr(line + 2, size);
          raw_.erase(0, line + 2 + size + 2);
          return true;
        }
      }
      if (!Fill()) return false;
    }
  }

  int fd_ = -1;
  // raw_ holds bytes as received; body_ holds decoded chunk data not yet split into events.
  std::string raw_, body_;
  std::vector<std::string> comments_;
  Event start_;
};

TEST(EventsRouteTest, StreamOpensWithItsStartingPointSoAReconnectResumesThere) {
  InProcessBlackboard s;
  Write(s.port(), {"t"});
  Write(s.port(), {"t"});
  struct Case {
    std::string target;
    std::vector<std::string> extra;
    std::string start_id;
  } cases[] = {
      {"/events", {}, "1"},
      {"/events?from=0", {}, "-1"},
      {"/events?from=5", {}, "4"},
      {"/events", {"Last-Event-ID: 0"}, "0"},
      {"/events", {"Last-Event-ID: -1"}, "-1"},
  };
  for (const Case& c : cases) {
    EventReader r(s.port(), c.target, c.extra);
    ASSERT_THAT(r.Head(), ::testing::StartsWith("HTTP/1.1 200")) << c.target;
    EXPECT_EQ(r.start().id, c.start_id) << c.target;
    EXPECT_EQ(r.start().retry, "1000") << c.target;
    EXPECT_EQ(r.start().data, "") << c.target;
  }
  // A browser that lost its stream before any event reconnects with that id,
  // and gets the posts written in between.
  std::string id;
  {
    EventReader r(s.port(), "/events");
    r.Head();
    id = r.start().id;
  }
  Write(s.port(), {"during"});
  EventReader again(s.port(), "/events", {"Last-Event-ID: " + id});
  again.Head();
  std::optional<Event> e = again.Next();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->id, "2");
  EXPECT_EQ(e->data, ReadBody(s.port(), 2));
  // And one that started at 0 resumes at 0.
  EventReader zero(s.port(), "/events", {"Last-Event-ID: -1"});
  zero.Head();
  e = zero.Next();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->id, "0");
}

TEST(EventsRouteTest, StreamsPostsWrittenFromNowOnWithTheirIndices) {
  InProcessBlackboard s;
  Write(s.port(), {"old"});
  Write(s.port(), {"old"});
  EventReader r(s.port(), "/events");
  std::string head = r.Head();
  EXPECT_THAT(head, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(head, ::testing::HasSubstr("Content-Type: text/event-stream\r\n"));
  EXPECT_THAT(head, ::testing::HasSubstr("Transfer-Encoding: chunked"));
  // The stream has started once the head is out; a write now is the first event.
  for (int i = 0; i < 3; ++i) Write(s.port(), {"new"});
  for (int i = 2; i < 5; ++i) {
    std::optional<Event> e = r.Next();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->id, std::to_string(i));
    // Posts are sent as events with no event name.
    EXPECT_EQ(e->event, "");
    EXPECT_EQ(e->data, ReadBody(s.port(), i));
  }
}

TEST(EventsRouteTest, FromAndLastEventIdChooseWhereToStart) {
  InProcessBlackboard s;
  for (int i = 0; i < 5; ++i) Write(s.port(), {"t"});
  struct Case {
    std::string target;
    std::vector<std::string> extra;
    std::string first;
  } cases[] = {
      {"/events?from=1", {}, "1"},
      {"/events?from=0", {"Last-Event-ID: 2"}, "3"},
      {"/events", {"Last-Event-ID: 0"}, "1"},
  };
  for (const Case& c : cases) {
    EventReader r(s.port(), c.target, c.extra);
    ASSERT_THAT(r.Head(), ::testing::StartsWith("HTTP/1.1 200")) << c.target;
    int want = std::stoi(c.first);
    for (int i = want; i < 5; ++i) {
      std::optional<Event> e = r.Next();
      ASSERT_TRUE(e.has_value()) << c.target;
      EXPECT_EQ(e->id, std::to_string(i)) << c.target;
    }
  }
  // A negative from, a non-numeric from and a non-numeric Last-Event-ID are each refused with 400.
  for (const auto& [target, extra] : std::vector<std::pair<std::string, std::string>>{
           {"/events?from=-1", ""}, {"/events?from=x", ""}, {"/events", "Last-Event-ID: y"}}) {
    HttpReply bad = Fetch(s.port(), "GET", target, std::nullopt,
                          extra.empty() ? std::vector<std::string>{} : V{extra});
    EXPECT_EQ(bad.status, 400) << target << extra;
  }
}

TEST(EventsRouteTest, GapEventComesFirstWhenPostsAreGone) {
  InProcessBlackboard s(4);
  // A ring of four after ten writes keeps only posts 6 to 9.
  for (int i = 0; i < 10; ++i) Write(s.port(), {"t"});
  EventReader r(s.port(), "/events?from=1");
  r.Head();
  std::optional<Event> gap = r.Next();
  ASSERT_TRUE(gap.has_value());
  EXPECT_EQ(gap->event, "gap");
  EXPECT_EQ(gap->id, "");
  // Post 1 is gone. The gap event has no id and names where the reader asked to start and the
  // oldest post still held.
  EXPECT_EQ(gap->data, "{\"from\":1,\"oldest\":6}");
  for (int i = 6; i < 10; ++i) {
    std::optional<Event> e = r.Next();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->id, std::to_string(i));
  }
}

TEST(EventsRouteTest, TagFilterPassesOnlyPostsWithEveryTag) {
  InProcessBlackboard s;
  // Opened before any write, so the stream starts at index 0.
  EventReader r(s.port(), "/events?tag=a&tag=b");
  r.Head();
  Write(s.port(), {"a"});
  Write(s.port(), {"b", "a", "c"});
  Write(s.port(), {"b"});
  Write(s.port(), {"a", "b"});
  // Posts 1 (b, a, c) and 3 (a, b) carry both tags; the order of tags and any extra tags do not
  // matter.
  for (const char* want : {"1", "3"}) {
    std::optional<Event> e = r.Next();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->id, want);
  }
}

// A reader that does not read while the ring turns over many times: the
// server holds back (its buffering is bounded), and once the reader reads
// again it learns by a gap event what it missed, with every event in order.
TEST(EventsRouteTest, SlowReaderGetsAGapAndTheRestInOrder) {
  InProcessBlackboard s(32);
  // A 4096-byte receive buffer against posts carrying a 2000-byte tag, so the socket fills after a
  // few events.
  EventReader r(s.port(), "/events?from=0", {}, 4096);
  r.Head();
  const std::string big(2000, 'x');
  const int total = 3000;
  // 3000 writes pass through a ring of 32 while the reader is idle.
  for (int i = 0; i < total; ++i) Write(s.port(), {big});
  int64_t expect = 0;
  int gaps = 0;
  while (expect < total) {
    std::optional<Event> e = r.Next();
    ASSERT_TRUE(e.has_value()) << "after " << expect;
    if (e->event == "gap") {
      boost::json::object g = boost::json::parse(e->data).as_object();
      // Each gap starts where the reader stands and jumps forward to the oldest index still held.
      EXPECT_EQ(g.at("from").as_int64(), expect);
      EXPECT_GT(g.at("oldest").as_int64(), expect);
      expect = g.at("oldest").as_int64();
      ++gaps;
      continue;
    }
    // ASSERT_EQ stops the test at the first out-of-order event.
    ASSERT_EQ(e->id, std::to_string(expect));
    ++expect;
  }
  EXPECT_GE(gaps, 1);
}

TEST(EventsRouteTest, HeadAnswersWithoutAStream) {
  InProcessBlackboard s;
  Conn c(s.port());
  // HEAD answers with the head of an event stream and no body.
  std::optional<HttpReply> r = c.Do("HEAD", "/events");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Type"), "text/event-stream");
  // The connection goes on with the next request.
  r = c.Do("GET", "/len");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "0");
}

}  // namespace
}  // namespace vesk::server
