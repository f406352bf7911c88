/*
 * Checks the in-memory object store. Put takes bytes by value and answers a fresh random id; Get
 * hands out a shared pointer to those bytes or a "not found" error. CurrSize and Metrics report
 * the bytes and objects held. At each Put, a threshold derived from the global config's target GiB
 * and headroom percentage decides whether that Put removes the oldest objects and logs what it
 * removed. The fixture swaps the global config per test and restores the defaults afterwards, and
 * the last test uploads and fetches concurrently while collections run.
 */
#include "server/object_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "config/config.h"

namespace vesk::server {
namespace {

// Sets the two store settings for one test and puts the defaults back after it.
class ObjectStoreTest : public ::testing::Test {
 protected:
  // SetGlobals replaces the whole config, and the store built with GlobalsPtr sees the new values
  // at its next Put.
  void Use(int64_t target_gib, int64_t gc_percent) {
    auto c = config::DefaultConfig();
    c->ObjectStoreTargetGiB = target_gib;
    c->ObjectStoreGC = gc_percent;
    config::SetGlobals(c);
  }
  void TearDown() override { config::SetGlobals(config::DefaultConfig()); }

  // The text that `put` writes to standard error.
  template <class F>
  static std::string Stderr(F put) {
    ::testing::internal::CaptureStderr();
    put();
    return ::testing::internal::GetCapturedStderr();
  }

  static std::string Fetch(const ObjectStore& store, const std::string& id) {
    Result<ObjectBytes> got = store.Get(id);
    // Answers the bytes, or the error message in angle brackets, so a missing object compares
    // equal to "<not found>".
    return got ? **got : "<" + got.error().message() + ">";
  }

  ObjectStore store{config::GlobalsPtr};
};

bool IsLowerHex(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST_F(ObjectStoreTest, IdsAre32LowerHexCharactersAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = NewObjectID();
    ASSERT_EQ(id.size(), 32u) << id;
    ASSERT_TRUE(IsLowerHex(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
  // Every hexadecimal digit shows up in both halves of a byte somewhere.
  std::set<char> high, low;
  for (const std::string& id : seen) {
    // Even positions hold the high half of each byte and odd positions the low half.
    for (size_t i = 0; i < id.size(); i += 2) high.insert(id[i]), low.insert(id[i + 1]);
  }
  EXPECT_EQ(high.size(), 16u);
  EXPECT_EQ(low.size(), 16u);
}

TEST_F(ObjectStoreTest, SameBytesGetDifferentIdsAndComeBackExactly) {
  std::string a = store.Put("payload");
  std::string b = store.Put("payload");
  EXPECT_NE(a, b);
  EXPECT_TRUE(IsLowerHex(a) && a.size() == 32) << a;
  EXPECT_EQ(Fetch(store, a), "payload");
  EXPECT_EQ(Fetch(store, b), "payload");
  std::string binary("\0\xff\x80zero", 7);
  EXPECT_EQ(Fetch(store, store.Put(binary)), binary);
  // Held bytes are 7 + 7 + 7 = 21; the binary string is 7 bytes including its zero.
  EXPECT_EQ(store.CurrSize(), 21u);
  ObjectTotals totals = store.Metrics();
  EXPECT_EQ(totals.bytes, 21);
  EXPECT_EQ(totals.objects, 3);
}

TEST_F(ObjectStoreTest, EmptyUploadIsStoredEmptyAndAddsNoBytes) {
  std::string id = store.Put("");
  Result<ObjectBytes> got = store.Get(id);
  ASSERT_TRUE(got);
  EXPECT_EQ(**got, "");
  // An empty object counts as an object but adds no bytes.
  EXPECT_EQ(store.CurrSize(), 0u);
  EXPECT_EQ(store.Metrics().objects, 1);
}

TEST_F(ObjectStoreTest, StoresAndHandsOutTheUploadedBufferWithoutCopying) {
  std::string data(1 << 16, 'x');
  const char* buffer = data.data();
  // Moved in, so the store can keep this very buffer.
  std::string id = store.Put(std::move(data));
  Result<ObjectBytes> first = store.Get(id);
  Result<ObjectBytes> second = store.Get(id);
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)->data(), buffer);
  // Both Gets share one object through the same pointer.
  EXPECT_EQ(first->get(), second->get());
}

TEST_F(ObjectStoreTest, UnknownIdsOfAnyShapeAreNotFound) {
  std::string id = store.Put("held");
  std::string upper = id;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  if (upper == id) upper[0] = 'G';  // all digits: still a different id
  const std::string cases[] = {
      std::string(32, '0'), "", "x", id.substr(0, 31), id + "0", upper, "../" + id, id + "\n",
  };
  for (const std::string& oid : cases) {
    Result<ObjectBytes> got = store.Get(oid);
    ASSERT_FALSE(got) << oid;
    EXPECT_EQ(got.error().message(), "not found") << oid;
  }
  EXPECT_EQ(Fetch(store, id), "held");
}

TEST(CollectionThresholdTest, FollowsTargetAndHeadroomExactly) {
  // Threshold in bytes is the target GiB times 1073741824 times (100 + percent) / 100, truncated.
  // A product at or below zero gives 0; one beyond 64 bits gives UINT64_MAX.
  struct Case {
    int64_t gib, percent;
    uint64_t want;
  } cases[] = {
      {16, 15, 19756849561u},                     // 17179869184 * 1.15, truncated
      {1, 0, 1073741824u},                        // no headroom: the target itself
      {1, 15, 1234803097u},                       // 1234803097.6 truncated
      {1, -99, 10737418u},                        // 10737418.24 truncated
      {1, -100, 0u},                              // zero product
      {1, -150, 0u},                              // negative product gives 0
      {0, 15, 0u},                                // target 0
      {-1, 15, 0u},                               // negative target
      {int64_t{1} << 33, 15, 0u},                 // shift wraps to the lowest value
      {(int64_t{1} << 33) - 1, 200, UINT64_MAX},  // beyond 64 bits: never collect
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CollectionThreshold(c.gib, c.percent), c.want) << c.gib << " GiB " << c.percent;
  }
}

TEST_F(ObjectStoreTest, TargetZeroCollectsEveryNonEmptyUploadWithTheNewOne) {
  Use(0, 15);
  std::string empty_id;
  std::string log = Stderr([&] { empty_id = store.Put(""); });
  EXPECT_EQ(log, "") << "held bytes 0 are not above a threshold of 0";
  EXPECT_EQ(Fetch(store, empty_id), "");

  std::string id;
  // "abc" is stored before the check. Its 3 held bytes are above 0, so both objects are removed,
  // including the one just added.
  log = Stderr([&] { id = store.Put("abc"); });
  EXPECT_EQ(Fetch(store, id), "<not found>");
  EXPECT_EQ(Fetch(store, empty_id), "<not found>");
  EXPECT_EQ(store.CurrSize(), 0u);
  EXPECT_EQ(store.Metrics().objects, 0);
  EXPECT_NE(log.find("level=info msg=\"garbage collected 3 bytes from 2 objects\"\n"),
            std::string::npos)
      << log;
  // One log line in all, since the empty upload logged nothing.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST_F(ObjectStoreTest, CollectionStartsOnlyAboveTheHeadroomAndRemovesTheOldestFirst) {
  // Target 1 GiB with -99 % headroom: a threshold of 10737418 bytes, far below
  // the target, so a collection removes the oldest object and stops there.
  Use(1, -99);
  std::string a = store.Put(std::string(6000000, 'a'));
  std::string b = store.Put(std::string(4737417, 'b'));
  std::string c;
  std::string log = Stderr([&] { c = store.Put("c"); });  // held: exactly the threshold
  EXPECT_EQ(log, "");
  EXPECT_EQ(store.CurrSize(), 10737418u);

  std::string d;
  log = Stderr([&] { d = store.Put("d"); });  // one byte more starts a collection
  EXPECT_EQ(log.substr(log.find("level=")),
            "level=info msg=\"garbage collected 6000000 bytes from 1 objects\"\n");
  EXPECT_EQ(Fetch(store, a), "<not found>");
  EXPECT_EQ(Fetch(store, b), std::string(4737417, 'b'));
  EXPECT_EQ(Fetch(store, c), "c");
  EXPECT_EQ(Fetch(store, d), "d");
  // b plus the one-byte c and d: 4737417 + 1 + 1.
  EXPECT_EQ(store.CurrSize(), 4737419u);
  EXPECT_EQ(store.Metrics().bytes, 4737419);

  // Refilled past the threshold, the next collection again takes the oldest: b.
  std::string e = store.Put(std::string(6000000, 'e'));
  EXPECT_EQ(Fetch(store, b), "<not found>");
  EXPECT_EQ(Fetch(store, c), "c");
  EXPECT_EQ(Fetch(store, e).size(), 6000000u);
}

TEST_F(ObjectStoreTest, UploadAsLargeAsTheThresholdIsCollectedByItsOwnUpload) {
  Use(0, 0);
  // With a threshold of 0, even a 100-byte upload is removed right after it is stored.
  std::string id = store.Put(std::string(100, 'x'));
  EXPECT_EQ(Fetch(store, id), "<not found>");
  EXPECT_EQ(store.CurrSize(), 0u);
}

TEST_F(ObjectStoreTest, BytesHandedOutOutliveTheirCollection) {
  Use(0, 0);
  // Raises the threshold only around this Put, so the object is stored without a collection; the
  // next Put, under threshold 0, collects it.
  auto put_without_collection = [&](std::string data) {
    Use(1, 15);
    std::string id = store.Put(std::move(data));
    Use(0, 0);
    return id;
  };
  std::string id = put_without_collection(std::string(1 << 20, 'k'));
  Result<ObjectBytes> held = store.Get(id);
  ASSERT_TRUE(held);
  store.Put("collects everything");
  EXPECT_EQ(Fetch(store, id), "<not found>");
  // The handed-out pointer keeps the bytes alive after the store has dropped them.
  EXPECT_EQ(**held, std::string(1 << 20, 'k'));
}

// Bytes of upload `n`: 8 to 64 KiB long, its number first, then a pattern that
// differs from every other upload's at each position.
std::string Payload(uint32_t n) {
  // At least 8 bytes, so the upload number always fits at the start.
  std::string s(8 + (n * 2654435761u) % (64 * 1024), '\0');
  // Copies n in native byte order into the first four bytes.
  std::memcpy(s.data(), &n, sizeof n);
  // From byte 8 on, each byte depends on both n and its position.
  for (size_t i = 8; i < s.size(); ++i) s[i] = static_cast<char>(n + i * 7);
  return s;
}

TEST_F(ObjectStoreTest, ConcurrentUploadsAndFetchesSeeWholeObjectsOrNotFound) {
  Use(1, -99);  // collections every 10 MiB or so: many of them during the test
  constexpr int kWriters = 3, kReaders = 3, kPerWriter = 300;
  std::mutex ids_mu;
  std::vector<std::pair<std::string, uint32_t>> ids;  // guarded by ids_mu
  std::atomic<int> writers_left{kWriters};
  std::atomic<int64_t> fetched{0}, missing{0}, torn{0};

  ::testing::internal::CaptureStderr();  // the collections' log lines
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        // Upload numbers 0 to 899 are unique across all writers.
        uint32_t n = static_cast<uint32_t>(w * kPerWriter + i);
        std::string id = store.Put(Payload(n));
        std::lock_guard lock(ids_mu);
        ids.emplace_back(id, n);
      }
      --writers_left;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(r);
      while (writers_left > 0) {
        std::pair<std::string, uint32_t> pick;
        {
          std::lock_guard lock(ids_mu);
          // Nothing uploaded yet. The continue leaves the block, so the lock is released before
          // the loop tries again.
          if (ids.empty()) continue;
          pick = ids[rng() % ids.size()];
        }
        Result<ObjectBytes> got = store.Get(pick.first);
        if (!got) {
          ++missing;
        } else if (**got == Payload(pick.second)) {
          ++fetched;
        } else {
          ++torn;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(torn, 0);
  EXPECT_GT(fetched, 0);
  // Some fetches must miss, which shows collections ran while readers were active.
  EXPECT_GT(missing, 0);
  // More than one log line, so at least two collections ran.
  EXPECT_GT(std::count(log.begin(), log.end(), '\n'), 1);
  ObjectTotals totals = store.Metrics();
  // With every thread stopped, the byte total in Metrics matches CurrSize.
  EXPECT_EQ(static_cast<uint64_t>(totals.bytes), store.CurrSize());
  // Whatever survived is whole, and the totals count exactly the survivors.
  int64_t held = 0;
  for (const auto& [id, n] : ids) {
    Result<ObjectBytes> got = store.Get(id);
    if (!got) continue;
    EXPECT_EQ(**got, Payload(n));
    ++held;
  }
  EXPECT_EQ(held, totals.objects);
}

}  // namespace
}  // namespace vesk::server
