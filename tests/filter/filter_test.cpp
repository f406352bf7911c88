/*
 * Tests a single tag filter: a post passes only when its tags include every filter tag, and a
 * passing post goes onto the filter's outgoing channel as the same pointer. A rejection returns
 * the shared ErrFiltered error. The channel holds one post, so a second Filter call blocks until a
 * listener takes the first.
 */
#include "filter/filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/plain_post.h"

namespace vesk::filter {
namespace {

using testing::MakePost;
using V = std::vector<std::string>;

TEST(TagFilterTest, PassingPostGoesToTheChannel) {
  auto f = NewTagFilter(V{"a", "b"});
  PostPtr p = MakePost(3, V{"b", "a", "c"});
  ASSERT_TRUE(f->Filter(p));
  PostPtr got;
  ASSERT_TRUE(f->Outgoing()->TryReceive(got));
  EXPECT_EQ(got, p);  // the very same record, not a copy
}

TEST(TagFilterTest, RejectionIsTheOneErrFilteredValue) {
  auto f = NewTagFilter(V{"a"});
  Status s = f->Filter(MakePost(0, std::nullopt));
  ASSERT_FALSE(s);
  // A rejection must be recognised with ErrFiltered.Is, since the message alone does not identify
  // it.
  EXPECT_TRUE(ErrFiltered.Is(s.error()));
  EXPECT_EQ(s.error().message(), "trapped by filter");
  // Same text, different value: not the rejection.
  EXPECT_FALSE(ErrFiltered.Is(vesk::Error("trapped by filter")));
  EXPECT_EQ(f->Outgoing()->Size(), 0u);  // a rejected post is not kept
}

TEST(TagFilterTest, OffersItsTagSetOperations) {
  auto f = NewTagFilter(V{"c", "a", "b"});
  EXPECT_EQ(f->String(), "a,b,c");
  EXPECT_TRUE(f->Matches(NewTagSet(V{"a", "b", "c", "d"})));
  EXPECT_FALSE(f->Matches(NewTagSet(V{"a", "b"})));
}

TEST(TagFilterTest, EmptyFilterPassesPostsWithoutTags) {
  // A nullopt tag list gives an empty filter, which every post satisfies, even one whose tags are
  // also nullopt.
  auto f = NewTagFilter(std::nullopt);
  ASSERT_TRUE(f->Filter(MakePost(0, std::nullopt)));
  EXPECT_EQ(f->Outgoing()->Size(), 1u);
}

TEST(TagFilterTest, SecondPassWaitsUntilTheListenerTakesTheFirst) {
  auto f = NewTagFilter(V{});
  PostPtr p1 = MakePost(1, V{}), p2 = MakePost(2, V{});
  ASSERT_TRUE(f->Filter(p1));
  std::atomic<bool> second_done{false};
  std::thread t([&] {
    EXPECT_TRUE(f->Filter(p2));
    second_done = true;
  });
  // Give a wrong (non-blocking) filter the chance to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(second_done);
  EXPECT_EQ(f->Outgoing()->Size(), 1u);
  // Taking p1 frees the slot, so the blocked thread can push p2, which the next Receive waits for.
  EXPECT_EQ(f->Outgoing()->Receive(), p1);
  EXPECT_EQ(f->Outgoing()->Receive(), p2);
  t.join();
  EXPECT_TRUE(second_done);
}

}  // namespace
}  // namespace vesk::filter
