// Two vesk servers on one JetStream stream of a three-node NATS cluster, all
// on loopback: one blackboard served by both, through node and server losses.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "cluster/nats_util.h"
#include "cluster/vesk_util.h"
#include "vornax/http_client.h"
#include "vornax/http_transporter.h"

namespace vesk::clustertest {
namespace {

using namespace std::chrono_literals;

// An event stream without its opening block ("retry: ..." and the id where
// it starts, no data).
std::string AfterOpening(const std::string& events) {
  if (events.rfind("retry: ", 0) != 0) return events;
  const size_t end = events.find("\n\n");
  return end == std::string::npos ? "" : events.substr(end + 2);
}

class ClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (NatsServerPath().empty()) return;
    nats_ = new NatsCluster(3);
  }
  static void TearDownTestSuite() {
    delete nats_;
    nats_ = nullptr;
  }
  void SetUp() override {
    if (!nats_) {
      GTEST_SKIP() << "nats-server is not installed (scripts/deps.sh installs it); the cluster "
                      "tests cannot run";
    }
    ASSERT_TRUE(nats_->ok());
  }
  // A stream of its own for each test: a blackboard of its own.
  static std::string Stream() {
    return std::string("t_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // Waits until the server at `url` reports at least `n` posts.
  bool WaitForLen(const std::string& url, int64_t n,
                  std::chrono::seconds patience = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
      auto r = client_.Get(url + "/len");
      if (r && r->status == 200 && std::stoll(r->body) >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static NatsCluster* nats_;
  vornax::HttpClient client_;
};

NatsCluster* ClusterTest::nats_ = nullptr;

TEST_F(ClusterTest, TwoServersAnswerAsOneBlackboard) {
  VeskServer a(nats_->URLs(), Stream()), b(nats_->URLs(), Stream());
  ASSERT_TRUE(a.ok()) << a.Output();
  ASSERT_TRUE(b.ok()) << b.Output();
  const std::string post =
      R"({"index":7,"source":"agent-1","timestamp":99,"data":"aGk=","tags":["t"]})";
  auto w = client_.Post(a.Url("/write"), "application/json", post);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->status, 201);
  EXPECT_EQ(w->Header("Location"), "/read/0");  // the log's index, not the one sent
  ASSERT_TRUE(WaitForLen("http://" + b.addr(), 1));

  auto via_a = client_.Get(a.Url("/read/0"));
  auto via_b = client_.Get(b.Url("/read/0"));
  ASSERT_TRUE(via_a && via_b);
  EXPECT_EQ(via_b->status, 200);
  // One blackboard, one board id, whichever server answers.
  EXPECT_EQ(via_a->Header("Vesk-Board").size(), 16u);
  EXPECT_EQ(via_b->Header("Vesk-Board"), via_a->Header("Vesk-Board"));
  EXPECT_EQ(via_b->body, via_a->body);  // same index, same timestamp
  EXPECT_NE(via_b->body.find(R"("index":0,"source":"agent-1")"), std::string::npos) << via_b->body;
  EXPECT_EQ(via_b->body.find(R"("timestamp":99)"), std::string::npos) << via_b->body;

  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* reply_start;
  };
  const Case cases[] = {
      {"GET", "/len", "", 200, "1"},
      {"GET", "/read/1", "", 400, "out of bounds\n"},
      {"GET", "/read/-1", "", 400, "out of bounds\n"},
      {"GET", "/read/abc", "", 400, ""},
      {"POST", "/write", "{broken", 400, "write failed: "},
      {"GET", "/obj/0123456789abcdef0123456789abcdef", "", 404, ""},
  };
  for (const VeskServer* s : {&a, &b}) {
    for (const Case& c : cases) {
      vornax::HttpRequest req{c.method, s->Url(c.path), {}, c.body, {}};
      auto r = client_.Do(req);
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
      EXPECT_EQ(r->body.rfind(c.reply_start, 0), 0u) << c.path << ": " << r->body;
      if (std::string_view(c.reply_start).empty() && c.status != 200) {
        EXPECT_EQ(r->body, "") << c.path;
      }
    }
  }
  // An object stored through one server is fetched through the other.
  auto id = client_.Post(a.Url("/obj"), "application/octet-stream", "object bytes");
  ASSERT_TRUE(id);
  ASSERT_EQ(id->body.size(), 32u) << id->body;
  auto obj = client_.Get(b.Url("/obj/" + id->body));
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->status, 200);
  EXPECT_EQ(obj->body, "object bytes");
  // Both print the row of the post written through one of them.
  EXPECT_NE(a.Output().find("00000000   agent-1"), std::string::npos) << a.Output();
  EXPECT_NE(b.Output().find("00000000   agent-1"), std::string::npos) << b.Output();
}

TEST_F(ClusterTest, AnAgentGivenBothAddressesFailsOverWhenOneServerStops) {
  VeskServer a(nats_->URLs(), Stream()), b(nats_->URLs(), Stream());
  ASSERT_TRUE(a.ok()) << a.Output();
  ASSERT_TRUE(b.ok()) << b.Output();
  auto agent = vornax::NewHTTPTransporter(a.addr() + "," + b.addr());
  agent->SetName("agent-2");
  ASSERT_TRUE(agent->Write(agent->MessageHello()));
  a.Kill();
  PostPtr p = agent->MessagePost();
  p->SetData(std::string("after the loss"));
  Status written = agent->Write(p);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*agent->Len(), 2);
  auto back = agent->Read(1);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(**(*back)->Data(), "after the loss");
  auto hello = agent->Read(0);
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)->Tags(), TagList(std::vector<std::string>{"hello"}));
}

// Waiting readers of one server are woken by a post written through the
// other, as by a local write: a batch read that waits, and an event stream.
TEST_F(ClusterTest, AWriteThroughOneServerWakesTheWaitersOfTheOther) {
  VeskServer a(nats_->URLs(), Stream()), b(nats_->URLs(), Stream());
  ASSERT_TRUE(a.ok()) << a.Output();
  ASSERT_TRUE(b.ok()) << b.Output();
  const std::string other = R"({"source":"other","data":"","tags":["other"]})";
  const std::string pushed = R"({"source":"pusher","data":"","tags":["pushed"]})";

  std::optional<Result<vornax::HttpResponse>> waited;
  std::chrono::steady_clock::duration waited_for{};
  std::thread batch_reader([&] {
    const auto start = std::chrono::steady_clock::now();
    waited = client_.Get(b.Url("/posts?from=0&wait=20&tag=pushed"));
    waited_for = std::chrono::steady_clock::now() - start;
  });
  std::string events;
  std::thread event_reader([&] {
    vornax::HttpClient own;
    const auto until = std::chrono::steady_clock::now() + 20s;
    Status s = own.Stream(
        b.Url("/events?tag=pushed"), {},
        [](const vornax::HttpResponse& r) { return r.status == 200; },
        [&](std::string_view piece) {
          events.append(piece);
          const size_t data = events.find("\ndata: ");
          return (data == std::string::npos || events.find("\n\n", data) == std::string::npos) &&
                 std::chrono::steady_clock::now() < until;
        });
    (void)s;
  });
  std::this_thread::sleep_for(500ms);  // both readers wait on b by now
  for (const std::string& body : {other, pushed}) {
    auto w = client_.Post(a.Url("/write"), "application/json", body);
    ASSERT_TRUE(w);
    ASSERT_EQ(w->status, 201);
  }
  batch_reader.join();
  event_reader.join();

  ASSERT_TRUE(waited && *waited) << "no reply";
  const vornax::HttpResponse& reply = **waited;
  EXPECT_EQ(reply.status, 200);
  EXPECT_LT(waited_for, 15s) << "answered by the time-out, not by the write";
  EXPECT_EQ(reply.body.rfind(R"({"oldest":0,"next":2,"posts":[{"index":1,"source":"pusher")", 0),
            0u)
      << reply.body;
  EXPECT_EQ(AfterOpening(events).rfind("id: 1\ndata: {\"index\":1,\"source\":\"pusher\"", 0), 0u)
      << events;
}

// A server that joins a stream which has already discarded its oldest posts
// holds nothing below the first post it followed, even with a larger ring:
// waiting readers start at that post, and a stream from an older index is told
// of the gap.
TEST_F(ClusterTest, AServerJoiningLateServesReadersFromTheFirstPostItFollowed) {
  VeskServer a(nats_->URLs(), Stream(), 4);
  ASSERT_TRUE(a.ok()) << a.Output();
  for (int i = 0; i < 6; ++i) {
    auto w = client_.Post(a.Url("/write"), "application/json", R"({"source":"early"})");
    ASSERT_TRUE(w);
    ASSERT_EQ(w->status, 201);
  }
  VeskServer b(nats_->URLs(), Stream(), 8);  // the stream keeps 4 posts
  ASSERT_TRUE(b.ok()) << b.Output();
  ASSERT_TRUE(WaitForLen("http://" + b.addr(), 6));

  auto batch = client_.Get(b.Url("/posts?from=0"));
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->status, 200);
  EXPECT_EQ(batch->body.rfind(R"({"oldest":2,"next":6,"posts":[{"index":2,)", 0), 0u)
      << batch->body;
  auto old = client_.Get(b.Url("/read/1"));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->body, "message not available in ring\n");

  std::string events;
  vornax::HttpClient own;
  Status s = own.Stream(
      b.Url("/events?from=0"), {}, [](const vornax::HttpResponse& r) { return r.status == 200; },
      [&](std::string_view piece) {
        events.append(piece);
        return events.find("id: 5\n") == std::string::npos;
      });
  EXPECT_TRUE(s) << s.error().message();
  EXPECT_EQ(AfterOpening(events).rfind("event: gap\ndata: {\"from\":0,\"oldest\":2}\n\nid: 2\n", 0),
            0u)
      << events;
}

TEST_F(ClusterTest, LosingANatsNodeDuringWritesLosesNoAcknowledgedPost) {
  // Its own cluster: this test kills one of its nodes.
  NatsCluster nats(3);
  ASSERT_TRUE(nats.ok());
  VeskServer a(nats.URLs(), Stream()), b(nats.URLs(), Stream());
  ASSERT_TRUE(a.ok()) << a.Output();
  ASSERT_TRUE(b.ok()) << b.Output();
  std::mutex mu;
  std::set<std::string> acked;
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      auto t = vornax::NewHTTPTransporter(a.addr());
      for (int i = 0; !stop && i < 1500; ++i) {
        t->SetName(fmt::format("w{}-{}", w, i));
        if (!t->Write(t->MessagePost())) {
          ++failed;
          continue;
        }
        std::lock_guard lock(mu);
        acked.insert(t->Name());
      }
    });
  }
  std::this_thread::sleep_for(500ms);
  nats.Kill(0);
  std::this_thread::sleep_for(2500ms);
  stop = true;
  for (auto& t : writers) t.join();
  ASSERT_FALSE(acked.empty());

  // Every acknowledged post is there, read through the other server. That
  // server's consumer may have lived on the lost node: it can take it some
  // 20 s to follow the stream again.
  ASSERT_TRUE(WaitForLen("http://" + b.addr(), static_cast<int64_t>(acked.size()), 90s));
  auto reader = vornax::NewHTTPTransporter(b.addr());
  const int64_t len = *reader->Len();
  std::set<std::string> held;
  for (int64_t i = 0; i < len; ++i) {
    auto p = reader->Read(i);
    ASSERT_TRUE(p) << i << ": " << p.error().message();
    held.insert((*p)->Source());
  }
  size_t lost = 0;
  for (const std::string& s : acked) lost += held.count(s) == 0;
  EXPECT_EQ(lost, 0u);
  std::printf("nats node lost during writes: %zu writes acknowledged, %zu lost, %d failed\n",
              acked.size(), lost, failed.load());
}

}  // namespace
}  // namespace vesk::clustertest
