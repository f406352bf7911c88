/*
 * Exercises the ring blackboard, a fixed set of slots served by a worker that takes operations
 * through Send and answers each through its callback. Every stored post is also printed as a row
 * on a console table whose descriptor the fixture captures, so tests can read the printed output.
 * The fixture's Call turns the callback-based Send into a blocking call, and Write, Read and
 * LenBlocking build on it. The tests cover bounds and wraparound, zero and invalid sizes, how
 * writes stamp posts, concurrent writers, agreement between Snapshot and Len, printing before
 * replying, and the worker's lifetime.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "server/ring_blackboard.h"
#include "server/terminal.h"
#include "support/captured_fd.h"

namespace vesk::server {
namespace {

using testing::CapturedFd;

class RingTest : public ::testing::Test {
 protected:
  // Points the ring's console table at the captured descriptor; on failure the EXPECT records the
  // error message and null is returned.
  std::shared_ptr<ringBlackboard> NewRing(int64_t size) {
    auto ring = NewRingBlackboard(size, std::make_shared<ConsoleTable>(console_.fd()));
    EXPECT_TRUE(ring) << (ring ? "" : ring.error().message());
    return ring ? *ring : nullptr;
  }

  // Sends `op` and waits for its reply.
  static OpResult Call(ringBlackboard& ring, BlackboardOp op) {
    // The callback captures the promise by reference, which holds only because Call blocks on the
    // future until the worker replies.
    std::promise<OpResult> reply;
    op.ch = [&reply](OpResult r) { reply.set_value(std::move(r)); };
    ring.Send(std::move(op));
    return reply.get_future().get();
  }
  static OpResult Write(ringBlackboard& ring, std::string source) {
    auto post = std::make_shared<vornax::Post>();
    post->Source_ = std::move(source);
    // The operation fields are kind, index, post and reply callback; Call fills in the callback.
    return Call(ring, {OpWrite, 0, post, nullptr});
  }
  static OpResult Read(ringBlackboard& ring, int64_t idx) {
    return Call(ring, {OpRead, idx, nullptr, nullptr});
  }
  static int64_t LenBlocking(ringBlackboard& ring) {
    // A length reply carries an int64_t in its contents variant; std::get throws if it does not.
    return std::get<int64_t>(Call(ring, {OpLen, 0, nullptr, nullptr}).contents);
  }
  static int ThreadCount() {
    int n = 0;
    // Linux lists one entry per thread of the process under /proc/self/task.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
      ++n;
    return n;
  }

  CapturedFd console_;
};

TEST_F(RingTest, FreshRing) {
  auto ring = NewRing(8);
  EXPECT_EQ(LenBlocking(*ring), 0);
  OpResult r = Read(*ring, 0);
  EXPECT_EQ(r.Status, StatusError);
  EXPECT_EQ(r.Message, "out of bounds");
  auto slots = ring->Snapshot();
  ASSERT_EQ(slots.size(), 8u);
  for (auto& s : slots) EXPECT_EQ(s, nullptr);
  EXPECT_EQ(console_.Text(), "");  // nothing stored, nothing printed
}

// Index i lands in slot i % 4, so after six writes indices 0 and 1 have been overwritten and only
// [2, 6) is readable; below 2 but not negative reads "not available", while negative or at least 6
// reads "out of bounds".
TEST_F(RingTest, RingOfFourAfterSixWrites) {
  auto ring = NewRing(4);
  for (int i = 0; i < 6; ++i) {
    OpResult w = Write(*ring, "s" + std::to_string(i));
    EXPECT_EQ(w.Status, StatusOK);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(w.contents));
  }
  EXPECT_EQ(LenBlocking(*ring), 6);
  struct Case {
    int64_t idx;
    std::string error;
  } cases[] = {{-1, "out of bounds"},
               {0, "message not available in ring"},
               {1, "message not available in ring"},
               {2, ""},
               {5, ""},
               {6, "out of bounds"},
               {INT64_MIN, "out of bounds"}};
  for (const Case& c : cases) {
    OpResult r = Read(*ring, c.idx);
    if (c.error.empty()) {
      ASSERT_EQ(r.Status, StatusOK) << c.idx;
      auto post = std::get<vornax::PostRef>(r.contents);
      EXPECT_EQ(post->Index_, c.idx);
      EXPECT_EQ(post->Source_, "s" + std::to_string(c.idx));
    } else {
      EXPECT_EQ(r.Status, StatusError) << c.idx;
      EXPECT_EQ(r.Message, c.error) << c.idx;
    }
  }
  std::vector<uint32_t> order;
  // Snapshot returns slots in slot order, not index order; every slot is filled here because 6 >
  // 4.
  for (auto& p : ring->Snapshot()) order.push_back(p->Index_);
  EXPECT_EQ(order, (std::vector<uint32_t>{4, 5, 2, 3}));
}

TEST_F(RingTest, SizeZeroStoresNothing) {
  auto ring = NewRing(0);
  OpResult w = Write(*ring, "a");
  EXPECT_EQ(w.Status, StatusError);
  EXPECT_EQ(w.Message, "bb is empty");
  // Even index 0 draws the empty-ring message rather than "out of bounds", so the empty check
  // comes first.
  EXPECT_EQ(Read(*ring, 0).Message, "bb is empty");
  EXPECT_EQ(LenBlocking(*ring), 0);
  EXPECT_TRUE(ring->Snapshot().empty());
  EXPECT_EQ(console_.Text(), "");
}

TEST_F(RingTest, NegativeOrHugeSizeFails) {
  auto negative = NewRingBlackboard(-1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(), "invalid ring size -1: it must not be negative");
  // 2^60 is 1152921504606846976, the number the error message must echo.
  auto huge = NewRingBlackboard(int64_t{1} << 60);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "invalid ring size 1152921504606846976: not enough memory");
}

// The preset Index_ 999 and Timestamp_ 12345 must be replaced, while Source_ and Data_ stay as
// sent.
TEST_F(RingTest, WriteSetsIndexAndTimestampOnly) {
  auto ring = NewRing(16);
  float last = -1;
  for (int i = 0; i < 10; ++i) {
    auto post = std::make_shared<vornax::Post>();
    post->Index_ = 999;
    post->Timestamp_ = 12345.f;
    post->Source_ = "src";
    post->Tags_ = std::vector<std::string>{"t"};
    post->Data_ = "d";
    ASSERT_EQ(Call(*ring, {OpWrite, 0, post, nullptr}).Status, StatusOK);
    auto stored = std::get<vornax::PostRef>(Read(*ring, i).contents);
    EXPECT_EQ(stored, post);  // stored by reference
    EXPECT_EQ(stored->Index_, static_cast<uint32_t>(i));
    EXPECT_LT(stored->Timestamp_, 60.f);
    EXPECT_GE(stored->Timestamp_, last);
    last = stored->Timestamp_;
    EXPECT_EQ(stored->Source_, "src");
    EXPECT_EQ(stored->Data_, "d");
  }
}

// 8 threads × 100 writes gives 800 posts in 1000 slots, so nothing wraps; 800 distinct indices
// with a maximum of 799 means each index from 0 to 799 was assigned exactly once.
TEST_F(RingTest, ConcurrentWritersGetConsecutiveIndicesAndOneRowEach) {
  auto ring = NewRing(1000);
  constexpr int kThreads = 8, kPerThread = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) Write(*ring, fmt::format("w{}", t));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(LenBlocking(*ring), kThreads * kPerThread);
  std::set<uint32_t> seen;
  for (auto& p : ring->Snapshot()) {
    if (p) seen.insert(p->Index_);
  }
  EXPECT_EQ(seen.size(), 800u);
  EXPECT_EQ(*seen.rbegin(), 799u);
  // The console: header, then rows 0..799 once each, in order.
  std::istringstream lines(console_.Text());
  std::string line;
  // The first three lines are the table header.
  for (int i = 0; i < 3; ++i) std::getline(lines, line);
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    ASSERT_TRUE(std::getline(lines, line));
    // Eight zero-padded digits plus the terminator fit in the buffer.
    char want[16];
    std::snprintf(want, sizeof want, "%08d", i);
    ASSERT_EQ(line.substr(0, 8), want);
  }
  EXPECT_FALSE(std::getline(lines, line));
}

// /state's copy of the slots and /len agree: a post in the copy is counted by
// a length read after it, whichever thread stored it.
TEST_F(RingTest, SnapshotNeverHoldsAPostTheLengthDoesNotCountYet) {
  // 2 × 3000 WriteNow calls into 64 slots wrap many times while the reader races them.
  auto ring = NewRing(64);
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 3000; ++i) ring->WriteNow(std::make_shared<vornax::Post>());
    });
  }
  int64_t ahead = 0, checks = 0;
  std::thread reader([&] {
    while (!done.load()) {
      int64_t newest = -1;
      for (const auto& p : ring->Snapshot()) {
        if (p) newest = std::max<int64_t>(newest, p->Index_);
      }
      // Len is read after Snapshot; a newest index i needs a length of at least i + 1, so newest
      // >= Len means the copy held a post that was not yet counted.
      if (newest >= ring->Len()) ++ahead;
      ++checks;
    }
  });
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_GT(checks, 0);
  EXPECT_EQ(ahead, 0) << "of " << checks << " snapshots";
  EXPECT_EQ(ring->Len(), 6000);
}

TEST_F(RingTest, RowIsPrintedBeforeTheReply) {
  auto ring = NewRing(4);
  auto post = std::make_shared<vornax::Post>();
  std::promise<std::string> seen;
  // The callback reads the console at reply time; the row for index 0 ("00000000 ") must already
  // be there.
  ring->Send({OpWrite, 0, post, [&](OpResult) { seen.set_value(console_.Text()); }});
  std::string at_reply = seen.get_future().get();
  EXPECT_NE(at_reply.find("\n00000000 "), std::string::npos) << at_reply;
}

// The worker is the ring's own: destroying the ring joins it, even with an
// operation queued, and a handle dropped on the worker itself lets it end.
TEST_F(RingTest, DestroyingTheRingEndsItsWorker) {
  // Each ring is destroyed with a Len operation still queued; an unchanged thread count shows
  // every worker was joined.
  const int before = ThreadCount();
  for (int i = 0; i < 5; ++i) {
    auto ring = NewRing(4);
    Write(*ring, "w");
    ring->Send({OpLen, 0, nullptr, [](OpResult) {}});
  }
  EXPECT_EQ(ThreadCount(), before);
  std::promise<void> dropped;
  {
    auto ring = NewRing(4);
    // The heap-held shared_ptr becomes the only handle once ring is reset, so deleting it in the
    // callback drops the last reference on the worker thread; the wait returns only if that
    // callback runs to the end.
    auto* raw = new std::shared_ptr<ringBlackboard>(ring);
    ring.reset();
    (*raw)->Send({OpLen, 0, nullptr, [raw, &dropped](OpResult) {
                    delete raw;  // the last handle, on the worker
                    dropped.set_value();
                  }});
  }
  dropped.get_future().wait();
}

}  // namespace
}  // namespace vesk::server
