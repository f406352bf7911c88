/*
 * Tests how an agent reads a fake blackboard and posts to it. A Hello records the board's current
 * length as the read position. Fetch then reads each newer index and hands every post to each
 * listener whose tags it carries. A read or length failure reaches the caller unchanged and leaves
 * the position where it stopped. Fetch runs on a second thread while the test takes posts from the
 * listener channels.
 */
#include "agent/agent.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "support/fake_blackboard.h"

namespace vesk::agent {
namespace {

using testing::FakeBlackboard;
using V = std::vector<std::string>;

class AgentTest : public ::testing::Test {
 protected:
  // Each test gets a fresh fake board and an agent named "a1", which is the Source every post
  // written by the agent shows.
  AgentTest() : bb(std::make_shared<FakeBlackboard>()), agt(std::make_shared<veskAgent>(bb)) {
    agt->SetName("a1");
  }

  // Runs one Fetch on another thread while this one takes `n` posts from `ch`.
  std::vector<PostPtr> FetchAndTake(const filter::PostChannelPtr& ch, int n, Status* status) {
    // Fetch runs on its own thread so that posts are taken from `ch` while it is still handing
    // them over; its status is collected only after all `n` posts arrived.
    auto fetch = std::async(std::launch::async, [&] { return agt->Fetch(); });
    std::vector<PostPtr> got;
    for (int i = 0; i < n; ++i) got.push_back(ch->Receive());
    *status = fetch.get();
    return got;
  }

  std::shared_ptr<FakeBlackboard> bb;
  std::shared_ptr<veskAgent> agt;
};

// With five posts on the board, Hello sets LastRead to 5 and writes the hello at index 5. The next
// Fetch reads only index 5 and leaves LastRead at 6.
TEST_F(AgentTest, HelloOnFivePostsStartsAtFiveAndHandsOverItsOwnHello) {
  bb->Fill(5);
  auto ch = agt->ListenFor(V{"hello"});
  ASSERT_TRUE(agt->Hello());
  EXPECT_EQ(agt->LastRead(), 5);
  ASSERT_EQ(bb->Posts().size(), 6u);

  Status s;
  std::vector<PostPtr> got = FetchAndTake(ch, 1, &s);
  ASSERT_TRUE(s);
  EXPECT_EQ(got[0]->Index(), 5u);
  EXPECT_EQ(got[0]->Source(), "a1");
  EXPECT_EQ(got[0]->Tags(), TagList(V{"hello"}));
  EXPECT_EQ(agt->LastRead(), 6);
  EXPECT_EQ(bb->ReadsDone(), (std::vector<int64_t>{5}));  // earlier posts never read
}

// A failed Hello leaves LastRead at 0 and adds no post. The board is brought back up before its
// posts are counted.
TEST_F(AgentTest, HelloAgainstUnreachableBlackboardWritesNothing) {
  bb->Fill(2);
  bb->SetDown(true);
  Status s = agt->Hello();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "connection refused");
  EXPECT_EQ(agt->LastRead(), 0);
  bb->SetDown(false);
  EXPECT_EQ(bb->Posts().size(), 2u);
}

// Without a Hello the position starts at 0, so indices 0, 1 and 2 are read in order.
TEST_F(AgentTest, WithoutHelloFetchStartsAtZeroAndHandsEachPostOnce) {
  bb->Fill(3);
  auto ch = agt->ListenFor(V{});
  Status s;
  std::vector<PostPtr> got = FetchAndTake(ch, 3, &s);
  ASSERT_TRUE(s);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(got[i]->Index(), i);

  // Nothing new: the next call reads nothing and succeeds.
  ASSERT_TRUE(agt->Fetch());
  // Still three reads in all, so the second Fetch did not call Read when the length equalled
  // LastRead.
  EXPECT_EQ(bb->ReadsDone().size(), 3u);
  // One new post is handed over exactly once.
  bb->Fill(1);
  got = FetchAndTake(ch, 1, &s);
  ASSERT_TRUE(s);
  EXPECT_EQ(got[0]->Index(), 3u);
  ASSERT_TRUE(agt->Fetch());
  PostPtr none;
  // An empty channel proves index 3 was not handed over a second time.
  EXPECT_FALSE(ch->TryReceive(none));
  EXPECT_EQ(agt->LastRead(), 4);
}

// Index 7 fails to read, so indices 0 to 6 are handed over and Fetch returns the read error.
// LastRead stops at the failed index, and the retry reads 7 again rather than skipping it.
TEST_F(AgentTest, FetchStopsAtAnUnreadableIndexAndStaysThere) {
  bb->Fill(10);
  bb->MakeUnreadable(7);
  auto ch = agt->ListenFor(V{});
  Status s;
  std::vector<PostPtr> got = FetchAndTake(ch, 7, &s);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "bb is empty");
  EXPECT_EQ(got.back()->Index(), 6u);
  EXPECT_EQ(agt->LastRead(), 7);

  s = agt->Fetch();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "bb is empty");
  EXPECT_EQ(agt->LastRead(), 7);
  EXPECT_EQ(bb->ReadsDone().back(), 7);
  PostPtr none;
  EXPECT_FALSE(ch->TryReceive(none));  // nothing past 7 was handed over
}

// After the restart the board's length is 0, then 6. Neither exceeds LastRead 6, so no Read is
// made. Only at length 7 is index 6 read.
TEST_F(AgentTest, ReplacedBlackboardIsReadOnlyOnceItsLengthPassesLastRead) {
  bb->Fill(5);
  auto ch = agt->ListenFor(V{});
  ASSERT_TRUE(agt->Hello());
  Status s;
  FetchAndTake(ch, 1, &s);
  ASSERT_TRUE(s);
  ASSERT_EQ(agt->LastRead(), 6);
  size_t reads = bb->ReadsDone().size();

  bb->Restart();
  ASSERT_TRUE(agt->Fetch());
  bb->Fill(6);  // length 6: still nothing beyond last_read
  ASSERT_TRUE(agt->Fetch());
  EXPECT_EQ(bb->ReadsDone().size(), reads);
  EXPECT_EQ(agt->LastRead(), 6);

  bb->Fill(1);
  std::vector<PostPtr> got = FetchAndTake(ch, 1, &s);
  ASSERT_TRUE(s);
  EXPECT_EQ(got[0]->Index(), 6u);  // the new board's lower indices are skipped
  EXPECT_EQ(agt->LastRead(), 7);
}

// A failing length query is Fetch's error, with the text unchanged.
TEST_F(AgentTest, FetchGivesTheLengthError) {
  bb->SetDown(true);
  Status s = agt->Fetch();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "connection refused");
}

// Fill(2) then Hello puts the hello at index 2 and the goodbye at index 3. Goodbye does not move
// LastRead from 2.
TEST_F(AgentTest, GoodbyeWritesGoodbyeAndKeepsLastRead) {
  bb->Fill(2);
  ASSERT_TRUE(agt->Hello());
  ASSERT_TRUE(agt->Goodbye());
  EXPECT_EQ(agt->LastRead(), 2);
  std::vector<PostPtr> posts = bb->Posts();
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_EQ(posts[3]->Tags(), TagList(V{"goodbye"}));
  EXPECT_EQ(posts[3]->Source(), "a1");
}

// An absent payload stays absent, while an empty string is stored as empty bytes. The encryption
// reads "aes-gcm" even though the test never sets it.
TEST_F(AgentTest, PostStoresPayloadsAndTagsAsReceived) {
  ASSERT_TRUE(agt->Post(std::nullopt, std::nullopt, V{"x", "y"}));
  ASSERT_TRUE(agt->Post(std::string(), std::string("hi"), V{}));
  std::vector<PostPtr> posts = bb->Posts();
  ASSERT_EQ(posts.size(), 2u);

  EXPECT_EQ(posts[0]->Source(), "a1");
  EXPECT_EQ(posts[0]->Encryption(), "aes-gcm");
  EXPECT_EQ(*posts[0]->Metadata(), std::nullopt);
  EXPECT_EQ(*posts[0]->Data(), std::nullopt);
  EXPECT_EQ(posts[0]->Tags(), TagList(V{"x", "y"}));

  EXPECT_EQ(*posts[1]->Metadata(), Bytes(""));  // empty, not absent
  EXPECT_EQ(*posts[1]->Data(), Bytes("hi"));
  EXPECT_EQ(posts[1]->Tags(), TagList(V{}));
}

TEST_F(AgentTest, ConnectionErrorsReachTheCallerUnchanged) {
  bb->SetDown(true);
  EXPECT_EQ(agt->Post(std::nullopt, std::nullopt, std::nullopt).error().message(),
            "connection refused");
  EXPECT_EQ(agt->Goodbye().error().message(), "connection refused");
  EXPECT_EQ(agt->Len().error().message(), "connection refused");
  EXPECT_EQ(agt->Read(0).error().message(), "connection refused");
}

// A listener gets a post only if the post carries all of its tags, in any order and with extras.
// So {"x","y"} gets index 1 only, and {"x"} gets both posts.
TEST_F(AgentTest, TwoListenersEachGetThePost) {
  auto both = agt->ListenFor(V{"x", "y"});
  auto x = agt->ListenFor(V{"x"});
  ASSERT_TRUE(agt->Post(std::nullopt, std::nullopt, V{"x"}));
  ASSERT_TRUE(agt->Post(std::nullopt, std::nullopt, V{"y", "z", "x"}));
  auto fetch = std::async(std::launch::async, [&] { return agt->Fetch(); });
  EXPECT_EQ(x->Receive()->Index(), 0u);
  EXPECT_EQ(both->Receive()->Index(), 1u);  // the post tagged only x is not its
  EXPECT_EQ(x->Receive()->Index(), 1u);
  EXPECT_TRUE(fetch.get());
}

// Built with NewVeskAgent and no listener. Fetch succeeds while there is nothing new, and aborts
// with the quoted message once a post is waiting.
TEST(AgentDeathTest, FetchWithoutListenerAbortsOnlyWithANewPost) {
  auto bb = std::make_shared<FakeBlackboard>();
  VeskAgentPtr agt = NewVeskAgent(bb);
  EXPECT_TRUE(agt->Fetch());  // nothing to hand over
  bb->Fill(1);
  EXPECT_DEATH(agt->Fetch(), "no filters configured, configure at least one using agt\\.ListenFor");
}

}  // namespace
}  // namespace vesk::agent
