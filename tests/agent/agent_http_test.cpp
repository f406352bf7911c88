// The agent over the HTTP transporter against fake servers: one that offers
// batches (GET /posts) and one that, like an older server, does not.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "support/blackboard_server.h"
#include "support/net.h"
#include "support/scripted_server.h"
#include "vornax/codec.h"
#include "vornax/http_transporter.h"

namespace vesk::agent {
namespace {

using testing::Reply;
using testing::ScriptedReply;
using testing::ScriptedRequest;
using testing::ScriptedServer;

std::string PostJson(int idx) {
  vornax::Post p;
  p.Index_ = static_cast<uint32_t>(idx);
  p.Source_ = "s";
  p.Source_ += std::to_string(idx);
  p.Tags_ = std::vector<std::string>{"t"};
  return vornax::MarshalCompact(p);
}

// A blackboard of posts [oldest, len) served the old way (/len, /read), and
// optionally as batches. Every target asked is logged.
class FakeServer {
 public:
  FakeServer(bool batches, int oldest, int len)
      : batches_(batches),
        oldest_(oldest),
        len_(len),
        server_([this](const ScriptedRequest& r) { return Serve(r); }) {}

  std::string Addr() const { return server_.Addr(); }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  ScriptedReply Serve(const ScriptedRequest& r) {
    {
      std::lock_guard lock(mu_);
      asked_.push_back(r.target);
    }
    if (r.target == "/len") return Reply(200, std::to_string(len_));
    if (r.target.rfind("/read/", 0) == 0) {
      int idx = std::stoi(r.target.substr(6));
      if (idx < oldest_) return Reply(400, "message not available in ring\n");
      return Reply(200, PostJson(idx) + "\n");
    }
    if (batches_ && r.target.rfind("/posts?", 0) == 0) {
      int from = std::stoi(r.target.substr(r.target.find("from=") + 5));
      std::string body = "{\"oldest\":" + std::to_string(oldest_) +
                         ",\"next\":" + std::to_string(len_) + ",\"posts\":[";
      for (int i = std::max(from, oldest_); i < len_; ++i) {
        if (i > std::max(from, oldest_)) body += ',';
        body += PostJson(i);
      }
      return Reply(200, body + "]}\n", "Content-Type: application/json\r\n");
    }
    if (r.target == "/server") return Reply(200, "<!DOCTYPE html><html></html>");
    // Every other GET: the dashboard, as an older server answers.
    return Reply(302, "", "Location: /server\r\n");
  }

  bool batches_;
  int oldest_, len_;
  std::mutex mu_;
  std::vector<std::string> asked_;  // guarded by mu_
  ScriptedServer server_;
};

// Fetch on another thread while this one takes `n` posts from the listener.
std::vector<uint32_t> FetchAndTake(VeskAgent& agt, const filter::PostChannelPtr& ch, int n,
                                   Status* status) {
  auto fetch = std::async(std::launch::async, [&] { return agt.Fetch(); });
  std::vector<uint32_t> got;
  for (int i = 0; i < n; ++i) got.push_back(ch->Receive()->Index());
  *status = fetch.get();
  return got;
}

int Count(const std::vector<std::string>& asked, const std::string& prefix) {
  int n = 0;
  for (const auto& a : asked) n += a.rfind(prefix, 0) == 0;
  return n;
}

TEST(AgentHttpTest, FallsBackToPollingAgainstAServerWithoutBatches) {
  FakeServer server(false, 0, 3);
  VeskAgentPtr agt = GetDefaultAgent(server.Addr());
  auto ch = agt->ListenFor({});
  Status s;
  EXPECT_EQ(FetchAndTake(*agt, ch, 3, &s), (std::vector<uint32_t>{0, 1, 2}));
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(agt->Fetch());  // nothing new: polls again, asks for no batch
  std::vector<std::string> asked = server.Asked();
  EXPECT_EQ(Count(asked, "/posts"), 1) << "asked for batches only once";
  EXPECT_EQ(Count(asked, "/len"), 2);
  EXPECT_EQ(Count(asked, "/read/"), 3);
}

TEST(AgentHttpTest, TakesBatchesWhenTheServerOffersThem) {
  FakeServer server(true, 0, 3);
  VeskAgentPtr agt = GetDefaultAgent(server.Addr());
  auto ch = agt->ListenFor({});
  Status s;
  EXPECT_EQ(FetchAndTake(*agt, ch, 3, &s), (std::vector<uint32_t>{0, 1, 2}));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(static_cast<veskAgent&>(*agt).LastRead(), 3);
  std::vector<std::string> asked = server.Asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "/posts?from=0&limit=1000&wait=30.000");
}

// Posts lost to the ring fail a Fetch with the error of reading the first of
// them, whether the server offers batches or not; last_read stays there.
TEST(AgentHttpTest, LostPostsGiveTheSameErrorEitherWay) {
  for (bool batches : {false, true}) {
    FakeServer server(batches, 2, 5);
    VeskAgentPtr agt = GetDefaultAgent(server.Addr());
    auto ch = agt->ListenFor({});
    Status s = agt->Fetch();
    ASSERT_FALSE(s) << batches;
    Result<PostPtr> direct = agt->Read(0);
    ASSERT_FALSE(direct);
    EXPECT_EQ(s.error().message(), direct.error().message()) << batches;
    EXPECT_EQ(static_cast<veskAgent&>(*agt).LastRead(), 0) << batches;
  }
}

// A server in memory that restarts numbers its posts from 0 again: the agent
// notices the new board, says so, and carries on with the new board's posts
// from its oldest instead of waiting for an index the new board lacks.
TEST(AgentHttpTest, ANewBoardBehindTheAddressIsReadFromItsOldestPost) {
  auto write = [](const testing::InProcessBlackboard& bb, const std::string& source) {
    auto t = vornax::NewHTTPTransporter(bb.Addr());
    t->SetName(source);
    ASSERT_TRUE(t->Write(t->MessagePost()));
  };
  auto take = [](VeskAgent& agt, const filter::PostChannelPtr& ch, size_t n) {
    auto fetch = std::async(std::launch::async, [&] { return agt.Fetch(); });
    std::vector<std::string> got;
    while (got.size() < n) got.push_back(ch->Receive()->Source());
    Status s = fetch.get();
    EXPECT_TRUE(s) << s.error().message();
    return got;
  };
  auto first = std::make_unique<testing::InProcessBlackboard>(64);
  const std::string first_board = first->api().board;
  testing::Relay relay(first->port());
  VeskAgentPtr agt = GetDefaultAgent("127.0.0.1:" + std::to_string(relay.port()));
  auto ch = agt->ListenFor({});
  for (const char* s : {"a0", "a1", "a2", "a3", "a4"}) write(*first, s);
  EXPECT_EQ(take(*agt, ch, 5), (std::vector<std::string>{"a0", "a1", "a2", "a3", "a4"}));

  // The blackboard restarts in memory; three posts are written to the new one.
  testing::InProcessBlackboard second(64);
  for (const char* s : {"b0", "b1", "b2"}) write(second, s);
  relay.SwitchTo(second.port());
  first.reset();
  ::testing::internal::CaptureStderr();
  Status noticed = agt->Fetch();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(noticed) << noticed.error().message();
  EXPECT_EQ(static_cast<veskAgent&>(*agt).LastRead(), 0);
  EXPECT_NE(err.find("the blackboard is a new one (board " + second.api().board + ", was " +
                     first_board + "): reading again from its post 0"),
            std::string::npos)
      << err;
  EXPECT_EQ(take(*agt, ch, 3), (std::vector<std::string>{"b0", "b1", "b2"}));
  EXPECT_EQ(static_cast<veskAgent&>(*agt).LastRead(), 3);
}

// The agent's long poll is held by the server for up to its wait, which may
// be longer than the client's silence time-out: that is no failure.
TEST(AgentHttpTest, ALongPollOutlastsTheClientsSilenceTimeOut) {
  using namespace std::chrono_literals;
  const vornax::ClientTimeouts saved = vornax::GetClientTimeouts();
  vornax::SetClientTimeouts({5000ms, 200ms});
  ScriptedServer server([](const ScriptedRequest&) {
    std::this_thread::sleep_for(600ms);  // nothing new while the server waits
    return Reply(200, "{\"oldest\":0,\"next\":0,\"posts\":[]}\n",
                 "Content-Type: application/json\r\n");
  });
  VeskAgentPtr agt = GetDefaultAgent(server.Addr());
  auto ch = agt->ListenFor({});
  Status s = agt->Fetch();
  vornax::SetClientTimeouts(saved);
  EXPECT_TRUE(s) << s.error().message();
  EXPECT_EQ(static_cast<veskAgent&>(*agt).LastRead(), 0);
}

}  // namespace
}  // namespace vesk::agent
