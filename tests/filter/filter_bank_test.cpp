#include "filter/filter_bank.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/plain_post.h"

namespace vesk::filter {
namespace {

using testing::MakePost;
using V = std::vector<std::string>;

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

TEST(FilterBankTest, EveryFilterIsOfferedThePostWhateverTheOthersGive) {
  auto bank = NewFilterBank();
  auto fa = NewTagFilter(V{"a"}), fb = NewTagFilter(V{"b"}), fab = NewTagFilter(V{"a", "b"});
  bank->Insert(fa);
  bank->Insert(fb);
  bank->Insert(fab);
  EXPECT_EQ(bank->Len(), 3);
  PostPtr p = MakePost(0, V{"b"});
  EXPECT_TRUE(bank->Filter(p));  // the first filter rejects; the bank goes on
  EXPECT_EQ(fa->Outgoing()->Size(), 0u);
  EXPECT_EQ(fb->Outgoing()->Receive(), p);
  EXPECT_EQ(fab->Outgoing()->Size(), 0u);
}

TEST(FilterBankTest, LaterFilterNeverSeesEarlierPosts) {
  auto bank = NewFilterBank();
  auto first = NewTagFilter(V{});
  bank->Insert(first);
  ASSERT_TRUE(bank->Filter(MakePost(0, V{})));
  auto later = NewTagFilter(V{});
  bank->Insert(later);
  EXPECT_EQ(later->Outgoing()->Size(), 0u);
}

TEST(FilterBankTest, TwoFiltersShareThePostOneListenerAtATime) {
  auto bank = NewFilterBank();
  auto f1 = NewTagFilter(V{}), f2 = NewTagFilter(V{});
  bank->Insert(f1);
  bank->Insert(f2);
  PostPtr p1 = MakePost(1, V{}), p2 = MakePost(2, V{});
  ASSERT_TRUE(bank->Filter(p1));  // both slots now hold p1

  std::atomic<bool> pass_done{false};
  std::thread pass([&] {
    bank->Filter(p2);
    pass_done = true;
  });
  // The second listener takes p1; the pass is still stuck at f1's full slot,
  // so p2 must not reach f2 yet.
  EXPECT_EQ(f2->Outgoing()->Receive(), p1);
  Pause();
  PostPtr none;
  EXPECT_FALSE(f2->Outgoing()->TryReceive(none));
  EXPECT_FALSE(pass_done);
  // Len answers while the pass holds the bank's lock.
  EXPECT_EQ(bank->Len(), 2);

  // An Insert waits for the pass to end.
  std::atomic<bool> insert_done{false};
  auto f3 = NewTagFilter(V{});
  std::thread insert([&] {
    bank->Insert(f3);
    insert_done = true;
  });
  Pause();
  EXPECT_FALSE(insert_done);
  EXPECT_EQ(bank->Len(), 2);

  EXPECT_EQ(f1->Outgoing()->Receive(), p1);
  EXPECT_EQ(f1->Outgoing()->Receive(), p2);
  EXPECT_EQ(f2->Outgoing()->Receive(), p2);  // the same record reaches both
  pass.join();
  insert.join();
  EXPECT_EQ(bank->Len(), 3);
  EXPECT_EQ(f3->Outgoing()->Size(), 0u);
}

TEST(FilterBankDeathTest, FilteringWithoutFiltersAborts) {
  auto bank = NewFilterBank();
  EXPECT_EQ(bank->Len(), 0);
  EXPECT_DEATH(bank->Filter(MakePost(0, V{"x"})),
               "no filters configured, configure at least one using agt\\.ListenFor");
}

}  // namespace
}  // namespace vesk::filter
