/*
 * Tests a bounded channel: a send blocks while the buffer is full, and values from concurrent
 * senders all arrive exactly once.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vesk {
namespace {

TEST(ChannelTest, SenderWaitsWhileTheOneSlotIsTaken) {
  // The channel has capacity 1, so the value 1 fills it.
  Channel<int> ch(1);
  ch.Send(1);
  std::atomic<bool> second_sent{false};
  std::thread sender([&] {
    ch.Send(2);
    second_sent = true;
  });
  // The second send cannot finish until the first value is taken.
  for (int i = 0; i < 50 && !second_sent; ++i) std::this_thread::yield();
  EXPECT_FALSE(second_sent);
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  sender.join();
  EXPECT_TRUE(second_sent);
}

TEST(ChannelTest, ManySendersOneReceiverLoseNothing) {
  Channel<int> ch(4);
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      // Sender t sends t*1000 to t*1000+999, so the values 0 to 3999 are each sent once.
      for (int i = 0; i < 1000; ++i) ch.Send(t * 1000 + i);
    });
  std::vector<int> seen(4000, 0);
  for (int i = 0; i < 4000; ++i) ++seen[static_cast<size_t>(ch.Receive())];
  for (auto& s : senders) s.join();
  for (int count : seen) EXPECT_EQ(count, 1);
  int dummy;
  // After all 4000 receives nothing is left over.
  EXPECT_FALSE(ch.TryReceive(dummy));
}

}  // namespace
}  // namespace vesk
