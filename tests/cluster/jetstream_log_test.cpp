// The JetStream log against real nats-server nodes on loopback: a single node
// and a three-node cluster.
#include "cluster/jetstream_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "cluster/nats_util.h"
#include "support/temp_dir.h"

namespace vesk::cluster {
namespace {

using clustertest::NatsCluster;
using namespace std::chrono_literals;

// GTEST_SKIP returns from the function it expands in, so this must be written directly in a test
// body, not in a helper.
#define REQUIRE_NATS()                                                                 \
  if (clustertest::NatsServerPath().empty()) {                                         \
    GTEST_SKIP() << "nats-server is not installed (scripts/deps.sh installs it); the " \
                    "JetStream tests cannot run";                                      \
  }

// Opens the log, retrying while a fresh cluster elects its leaders.
std::unique_ptr<JetStreamLog> OpenWhenReady(JetStreamOptions o) {
  // A fresh cluster can take seconds to elect stream leaders, so failures are retried until this
  // deadline.
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    auto log = JetStreamLog::Open(o);
    if (log) return std::move(*log);
    if (std::chrono::steady_clock::now() > until) {
      // A non-fatal failure, since this function returns a value; callers assert on the null
      // pointer it returns instead.
      ADD_FAILURE() << log.error().message();
      return nullptr;
    }
    std::this_thread::sleep_for(200ms);
  }
}

// Collects what Follow delivers.
struct Followed {
  // Sink runs on whichever thread the log delivers on; this mutex guards posts against the test
  // thread reading them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<StreamedPost> posts;

  std::function<void(StreamedPost)> Sink() {
    return [this](StreamedPost p) {
      std::lock_guard lock(mu);
      posts.push_back(std::move(p));
      cv.notify_all();
    };
  }
  bool WaitFor(size_t n, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mu);
    // The predicate form covers posts that arrived before the wait began and spurious wakeups.
    return cv.wait_for(lock, limit, [&] { return posts.size() >= n; });
  }
};

// Each comma-separated URL loses everything before its '@' up to the scheme, so only the
// credentials are replaced with "***". An '@' in the path is left alone, and a URL with no scheme
// is handled too.
TEST(JetStreamLogTest, CredentialsInURLsNeverShow) {
  struct Case {
    std::string urls, want;
  } cases[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://user:pass@a:1,tls://token@b:2", "nats://***@a:1,tls://***@b:2"},
      {"tls://s3cret@h:4222/x@y", "tls://***@h:4222/x@y"},
      {"h:4222,u:p@h2:1", "h:4222,***@h2:1"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURLs(c.urls), c.want) << c.urls;
}

// A node that speaks only TLS and wants a token: reached with a tls:// URL
// carrying the token and the CA that signed its certificate; without the CA,
// with a wrong token or a CA file that is not there, a clear error that never
// shows the token.
TEST(JetStreamLogTest, ASecuredNodeIsReachedWithItsCAAndToken) {
  REQUIRE_NATS();
  testing::TempDir dir;
  const std::string cert = dir / "cert.pem", key = dir / "key.pem";
  const std::string openssl =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(openssl.c_str()), 0);
  clustertest::NatsNodeOptions secured;
  secured.config = "tls { cert_file: \"" + cert + "\", key_file: \"" + key +
                   "\" }\nauthorization { token: \"s3cret-token\" }\n";
  NatsCluster nats(1, secured);
  ASSERT_TRUE(nats.ok());
  // Keeps only host:port, so the test can put its own scheme and token in front.
  const std::string hostport = nats.URL(0).substr(nats.URL(0).find("://") + 3);
  auto log =
      OpenWhenReady({.urls = "tls://s3cret-token@" + hostport, .ca_file = cert, .max_posts = 10});
  ASSERT_TRUE(log);
  auto idx = log->AppendBlocking("secured");
  ASSERT_TRUE(idx) << idx.error().message();
  EXPECT_EQ(*idx, 0);
  // Closes the working connection before the failing cases open their own.
  log.reset();

  struct Bad {
    std::string urls, ca, message;
  } bad[] = {
      {"tls://s3cret-token@" + hostport, "", "cannot connect to nats at tls://***@"},
      {"tls://wrong@" + hostport, cert, "cannot connect to nats at tls://***@"},
      {"tls://s3cret-token@" + hostport, dir / "missing.pem",
       "nats ca file " + (dir / "missing.pem")},
  };
  for (const Bad& b : bad) {
    // A 3 s timeout keeps each failing connection attempt from running long.
    JetStreamOptions o{.urls = b.urls,
                       .ca_file = b.ca,
                       .max_posts = 10,
                       .timeout = std::chrono::milliseconds(3000)};
    auto failed = JetStreamLog::Open(o);
    ASSERT_FALSE(failed) << b.urls;
    EXPECT_NE(failed.error().message().find(b.message), std::string::npos)
        << failed.error().message();
    // Neither the right nor the wrong token may appear in any error text.
    EXPECT_EQ(failed.error().message().find("s3cret-token"), std::string::npos);
    EXPECT_EQ(failed.error().message().find("wrong"), std::string::npos);
  }
}

TEST(JetStreamLogTest, AppendsAreNumberedFromZeroAndFollowedInOrder) {
  REQUIRE_NATS();
  NatsCluster nats(1);
  ASSERT_TRUE(nats.ok());
  auto log = OpenWhenReady({.urls = nats.URLs(), .max_posts = 100});
  ASSERT_TRUE(log);
  EXPECT_EQ(log->Replicas(), 1);
  for (int i = 0; i < 5; ++i) {
    auto idx = log->AppendBlocking("post " + std::to_string(i));
    ASSERT_TRUE(idx) << idx.error().message();
    EXPECT_EQ(*idx, i);
  }
  Followed f;
  // -1 starts at the oldest held post, so the five earlier appends are replayed and then the one
  // written after Follow is delivered: six in all.
  ASSERT_TRUE(log->Follow(-1, f.Sink()));
  ASSERT_TRUE(log->AppendBlocking("post 5"));
  ASSERT_TRUE(f.WaitFor(6));
  std::lock_guard lock(f.mu);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(f.posts[i].idx, i);
    EXPECT_EQ(f.posts[i].wire, "post " + std::to_string(i));
    // Delivery times are at or after the log's epoch and never go backwards along the indices.
    EXPECT_GE(f.posts[i].time_ns, log->EpochNs());
    if (i > 0) {
      EXPECT_GE(f.posts[i].time_ns, f.posts[i - 1].time_ns);
    }
  }
}

TEST(JetStreamLogTest, SecondOpenBindsToTheSameStreamAndEpoch) {
  REQUIRE_NATS();
  NatsCluster nats(1);
  ASSERT_TRUE(nats.ok());
  auto a = OpenWhenReady({.urls = nats.URLs(), .stream = "board_1", .max_posts = 10});
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->AppendBlocking("x"));
  // Another server with another ring size binds to the stream as it is.
  auto b = OpenWhenReady({.urls = nats.URLs(), .stream = "board_1", .max_posts = 99});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->EpochNs(), a->EpochNs());
  EXPECT_EQ(b->MaxPosts(), 10);
  auto idx = b->AppendBlocking("y");
  ASSERT_TRUE(idx);
  EXPECT_EQ(*idx, 1);
  // Another stream name is another blackboard.
  auto c = OpenWhenReady({.urls = nats.URLs(), .stream = "board_2"});
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->AppendBlocking("z"), 0);
}

TEST(JetStreamLogTest, StreamKeepsTheNewestPostsAndFollowStartsAtTheOldestHeld) {
  REQUIRE_NATS();
  NatsCluster nats(1);
  ASSERT_TRUE(nats.ok());
  // With a limit of 4, six appends leave indices 2 to 5: Bounds reports first 2 and next 6, one
  // past the newest.
  auto log = OpenWhenReady({.urls = nats.URLs(), .max_posts = 4});
  ASSERT_TRUE(log);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(log->AppendBlocking(std::to_string(i)));
  auto b = log->Bounds();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->first, 2);
  EXPECT_EQ(b->next, 6);
  Followed f;
  // Asking for 0 starts at 2 instead, since posts 0 and 1 are gone.
  ASSERT_TRUE(log->Follow(0, f.Sink()));
  ASSERT_TRUE(f.WaitFor(4));
  std::lock_guard lock(f.mu);
  EXPECT_EQ(f.posts.front().idx, 2);
  EXPECT_EQ(f.posts.front().wire, "2");
  EXPECT_EQ(f.posts.back().idx, 5);
}

TEST(JetStreamLogTest, FollowFromAnIndexSkipsTheEarlierPosts) {
  REQUIRE_NATS();
  NatsCluster nats(1);
  ASSERT_TRUE(nats.ok());
  auto log = OpenWhenReady({.urls = nats.URLs()});
  ASSERT_TRUE(log);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(log->AppendBlocking(std::to_string(i)));
  Followed f;
  ASSERT_TRUE(log->Follow(3, f.Sink()));
  ASSERT_TRUE(f.WaitFor(2));
  // The pause gives any wrongly delivered earlier post time to arrive, so the exact count of 2
  // proves 0 to 2 were skipped.
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(f.mu);
  ASSERT_EQ(f.posts.size(), 2u);
  EXPECT_EQ(f.posts[0].idx, 3);
}

TEST(JetStreamLogTest, ObjectsRoundTripWholeAtEverySize) {
  REQUIRE_NATS();
  NatsCluster nats(1);
  ASSERT_TRUE(nats.ok());
  // The 64 MiB object limit is large enough to hold every case below, so nothing is discarded
  // during the test.
  auto log = OpenWhenReady({.urls = nats.URLs(), .object_bytes = 64 << 20});
  ASSERT_TRUE(log);
  struct Case {
    const char* id;
    size_t size;
  };
  // Empty, small, exactly around one message, and several chunks.
  for (Case c : {Case{"e0", 0}, Case{"s1", 1024}, Case{"m1", 1 << 20}, Case{"l3", (5 << 20) + 7}}) {
    std::string bytes(c.size, '\0');
    // The pattern depends on both position and size, so shifted, reordered or mixed-up chunks
    // would change the bytes compared below.
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<char>((i * 131 + c.size) % 251);
    ASSERT_TRUE(log->PutObject(c.id, bytes)) << c.id;
    auto got = log->GetObject(c.id);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->has_value()) << c.id;
    // EXPECT_TRUE on the comparison keeps a failure from printing megabytes of data; only the
    // returned size is printed.
    EXPECT_TRUE(**got == bytes) << c.id << ": " << (*got)->size() << " bytes back";
  }
}

TEST(JetStreamLogTest, UnknownOrMalformedObjectIdsAreAbsent) {
  REQUIRE_NATS();
  NatsCluster nats(1);
  ASSERT_TRUE(nats.ok());
  auto log = OpenWhenReady({.urls = nats.URLs(), .object_bytes = 1 << 20});
  ASSERT_TRUE(log);
  // Unknown ids and ids containing '.', wildcards, spaces or nothing are answered as absent with
  // success, not as errors.
  for (const char* id : {"0123456789abcdef0123456789abcdef", "a.b", "*", ">", "", "a b"}) {
    auto got = log->GetObject(id);
    ASSERT_TRUE(got) << id << ": " << got.error().message();
    EXPECT_FALSE(got->has_value()) << id;
  }
  // Storing under such an id is refused.
  EXPECT_FALSE(log->PutObject("a.b", "x"));
}

TEST(JetStreamLogTest, ObjectsBeyondTheByteLimitAreDiscardedOldestFirst) {
  REQUIRE_NATS();
  NatsCluster nats(1);
  ASSERT_TRUE(nats.ok());
  // Five 1 MiB objects against a 3 MiB limit: only the two ends are checked, the oldest gone and
  // the newest kept.
  auto log = OpenWhenReady({.urls = nats.URLs(), .object_bytes = 3 << 20});
  ASSERT_TRUE(log);
  const std::string mib(1 << 20, 'x');
  for (const char* id : {"o1", "o2", "o3", "o4", "o5"}) ASSERT_TRUE(log->PutObject(id, mib));
  EXPECT_FALSE(log->GetObject("o1")->has_value());
  EXPECT_TRUE(log->GetObject("o5")->has_value());
}

TEST(JetStreamLogTest, OpenFailsClearly) {
  REQUIRE_NATS();
  struct Case {
    JetStreamOptions options;
    std::string error_start;
  };
  // The free port has no node listening on it, so connecting there fails.
  const std::string closed = fmt::format("nats://127.0.0.1:{}", clustertest::FreePort());
  // The bad stream name is reported even with an unreachable URL, so names are checked before any
  // connection is tried.
  const Case cases[] = {
      {{.urls = closed, .stream = "a.b"}, "invalid stream name \"a.b\""},
      {{.urls = "", .stream = "vesk"}, "no nats url given"},
      {{.urls = closed, .timeout = 500ms}, "cannot connect to nats at " + closed},
  };
  for (const Case& c : cases) {
    auto log = JetStreamLog::Open(c.options);
    ASSERT_FALSE(log) << c.error_start;
    // rfind at position 0 checks that the message starts with the expected text.
    EXPECT_EQ(log.error().message().rfind(c.error_start, 0), 0u) << log.error().message();
  }
}

TEST(JetStreamClusterTest, ThreeNodesGiveThreeReplicasAndTwoServersShareTheLog) {
  REQUIRE_NATS();
  NatsCluster nats(3);
  ASSERT_TRUE(nats.ok());
  auto a = OpenWhenReady({.urls = nats.URL(0)});
  ASSERT_TRUE(a);
  // Three nodes give the stream three replicas; a and b connect through different nodes.
  EXPECT_EQ(a->Replicas(), 3);
  auto b = OpenWhenReady({.urls = nats.URL(2)});
  ASSERT_TRUE(b);
  Followed on_b;
  ASSERT_TRUE(b->Follow(-1, on_b.Sink()));
  ASSERT_TRUE(a->AppendBlocking("from a"));
  ASSERT_TRUE(b->AppendBlocking("from b"));
  ASSERT_TRUE(a->PutObject("shared", "bytes"));
  ASSERT_TRUE(on_b.WaitFor(2));
  {
    std::lock_guard lock(on_b.mu);
    EXPECT_EQ(on_b.posts[0].wire, "from a");
    EXPECT_EQ(on_b.posts[1].wire, "from b");
  }
  // An object stored through one node's connection is read through the other's.
  EXPECT_EQ(**b->GetObject("shared"), "bytes");
}

TEST(JetStreamClusterTest, LosingOneNodeDuringWritesLosesNoAcknowledgedPost) {
  REQUIRE_NATS();
  NatsCluster nats(3);
  ASSERT_TRUE(nats.ok());
  // The limit is high enough that no acknowledged post is discarded during the run.
  auto log = OpenWhenReady({.urls = nats.URLs(), .max_posts = 100000});
  ASSERT_TRUE(log);
  std::mutex mu;
  std::map<int64_t, std::string> acked;  // index -> what was appended
  std::atomic<int> failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !stop; ++i) {
        std::string wire = fmt::format("w{}-{}", w, i);
        auto idx = log->AppendBlocking(wire);
        if (!idx) {
          // Only the first failure is printed, since failed++ yields 0 just once.
          if (failed++ == 0)
            std::printf("first failed append: %s\n", idx.error().message().c_str());
          continue;
        }
        std::lock_guard lock(mu);
        // Keyed by the index the log returned, so the check below proves both presence and content
        // at that index.
        acked.emplace(*idx, wire);
      }
    });
  }
  std::this_thread::sleep_for(500ms);
  // The node is killed while all four writers are appending, and they keep going for two more
  // seconds.
  nats.Kill(0);
  std::this_thread::sleep_for(2s);
  stop = true;
  for (auto& t : writers) t.join();
  ASSERT_GT(acked.size(), 0u);

  // A fresh reader through a surviving node finds every acknowledged post.
  auto reader = OpenWhenReady({.urls = nats.URL(1)});
  ASSERT_TRUE(reader);
  Followed f;
  Status following = reader->Follow(-1, f.Sink());
  ASSERT_TRUE(following) << following.error().message();
  const int64_t last = acked.rbegin()->first;
  // Everything up to the highest acknowledged index should be replayed; unacknowledged appends may
  // fill some indices but cannot lower that count.
  ASSERT_TRUE(f.WaitFor(static_cast<size_t>(last + 1)));
  std::lock_guard lock(f.mu);
  std::map<int64_t, std::string> held;
  for (const StreamedPost& p : f.posts) held.emplace(p.idx, p.wire);
  int lost = 0;
  for (const auto& [idx, wire] : acked) {
    auto it = held.find(idx);
    // A post counts as lost if its index is missing or holds something other than what was
    // acknowledged there.
    if (it == held.end() || it->second != wire) ++lost;
  }
  EXPECT_EQ(lost, 0) << acked.size() << " acknowledged";
  std::printf("node loss: %zu appends acknowledged, %d lost, %d failed\n", acked.size(), lost,
              failed.load());
}

}  // namespace
}  // namespace vesk::cluster
