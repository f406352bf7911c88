/*
 * Checks the server's metrics history and the recorder that feeds it. RecordMetrics takes one
 * sample from a post counter and an object store and appends it to a Metrics. The tests read that
 * sample back through the per-field series, the latest sample and the JSON forms. RecorderPause
 * turns a configured interval into a whole-second pause. A Recorder samples once at once and then
 * after each pause, asking its interval function again each round. The last test reads Latest and
 * a series on one thread while another appends, and expects every read to reflect whole samples
 * only.
 */
#include "server/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "base/log.h"
#include "base/time_format.h"

namespace vesk::server {
namespace {

using std::chrono::seconds;

// A post counter that answers `n`.
PostCounter Posts(int64_t n) {
  // The lambda captures n by value, so the counter stays valid after Posts returns and answers the
  // same count on every call.
  return [n] { return Result<int64_t>(n); };
}

// Waits, within reason, until `metrics` holds `n` samples.
bool WaitForSamples(const Metrics& metrics, size_t n) {
  // Polls every 10 ms for at most 1000 rounds, about ten seconds, so a recorder that never samples
  // fails the test instead of hanging it.
  for (int i = 0; i < 1000 && metrics.Size() < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Checks once more after the loop, so a sample that lands during the last sleep still counts.
  return metrics.Size() >= n;
}

TEST(MetricsTest, FirstSampleGivesOneEntryPerSeriesAndLogsIt) {
  Metrics metrics;
  ObjectStore store;
  // A fresh Metrics has no latest sample, and its series print as an empty JSON array followed by
  // a newline.
  EXPECT_FALSE(metrics.Latest().has_value());
  EXPECT_EQ(IntSeriesJson(metrics.NumPostsSeries()), "[]\n");

  ::testing::internal::CaptureStderr();
  // Taking a clock reading on each side of the call bounds the sample's TimeStamp without knowing
  // when inside RecordMetrics it was taken.
  const auto before = std::chrono::system_clock::now();
  RecordMetrics(metrics, Posts(0), store);
  const auto after = std::chrono::system_clock::now();
  std::string log = ::testing::internal::GetCapturedStderr();

  // Each recording logs one info line to standard error, which is captured around the call.
  EXPECT_NE(log.find("level=info msg=\"recording server metrics\"\n"), std::string::npos) << log;
  EXPECT_EQ(metrics.Size(), 1u);
  EXPECT_EQ(IntSeriesJson(metrics.NumPostsSeries()), "[0]\n");
  EXPECT_EQ(IntSeriesJson(metrics.NumObjectsSeries()), "[0]\n");
  EXPECT_EQ(IntSeriesJson(metrics.TotalObjectStorageSeries()), "[0]\n");
  // With no objects the average is 0 rather than a division by zero, and it prints as 0 with no
  // decimal point.
  EXPECT_EQ(DoubleSeriesJson(metrics.AverageObjectSizeSeries()), "[0]\n");
  ASSERT_EQ(metrics.TimestampsUnix().size(), 1u);
  std::optional<MetricsSample> latest = metrics.Latest();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->NumPosts, 0);
  EXPECT_EQ(latest->AverageObjectSize, 0);
  EXPECT_EQ(latest->ObjectsPerPost, 0);
  EXPECT_GE(latest->TimeStamp, before);
  EXPECT_LE(latest->TimeStamp, after);
  EXPECT_GE(latest->Elapsed.count(), 0);
  // The Unix timestamp series holds whole seconds: the sample time floored to seconds since the
  // epoch.
  EXPECT_EQ(metrics.TimestampsUnix()[0],
            std::chrono::floor<seconds>(latest->TimeStamp.time_since_epoch()).count());
}

// Each case gives posts, objects and the expected ratios. For {12, {"aaa","bbbb",""}}, 7 bytes
// over 3 objects gives 7/3, and 3 objects over 12 posts gives 0.25. The empty string counts as an
// object with no bytes.
TEST(MetricsTest, RatiosAreZeroWithoutObjectsOrPosts) {
  struct Case {
    int64_t posts;
    std::vector<std::string> objects;
    double average, per_post;
  } cases[] = {
      {0, {}, 0, 0},
      {5, {}, 0, 0},              // posts, no objects
      {0, {"abcd", "ef"}, 3, 0},  // objects, no posts
      {4, {"abcd", "ef"}, 3, 0.5},
      {12, {"aaa", "bbbb", ""}, 7.0 / 3, 0.25},
  };
  // Raised to warning so the info line each recording logs stays out of the test output; it is put
  // back to debug at the end.
  log::SetLevel(log::Level::kWarning);
  for (const Case& c : cases) {
    Metrics metrics;
    ObjectStore store;
    for (const std::string& o : c.objects) store.Put(o);
    RecordMetrics(metrics, Posts(c.posts), store);
    std::optional<MetricsSample> s = metrics.Latest();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->NumPosts, c.posts);
    EXPECT_EQ(s->NumObjects, static_cast<int64_t>(c.objects.size()));
    // The doubles are compared exactly, so the sample must hold the very same quotient as the case
    // table.
    EXPECT_EQ(s->AverageObjectSize, c.average) << c.posts;
    EXPECT_EQ(s->ObjectsPerPost, c.per_post) << c.posts;
  }
  log::SetLevel(log::Level::kDebug);
}

// A failing post count is treated as impossible: RecordMetrics exits with code 1 and a message
// holding the expected text. It therefore runs in a death-test child process.
TEST(MetricsTest, ErrorFromThePostCountEndsTheProcess) {
  EXPECT_EXIT(
      {
        Metrics metrics;
        ObjectStore store;
        RecordMetrics(
            metrics, [] { return Result<int64_t>(Error("ring trouble")); }, store);
      },
      ::testing::ExitedWithCode(1), "this can never happen");
}

TEST(MetricsTest, JsonForms) {
  EXPECT_EQ(IntSeriesJson({}), "[]\n");
  // The largest int64 prints in full, so the value is not rounded through a double.
  EXPECT_EQ(IntSeriesJson({0, -3, 9223372036854775807}), "[0,-3,9223372036854775807]\n");
  EXPECT_EQ(DoubleSeriesJson({}), "[]\n");
  // Doubles print in a shortest round-trip form: whole values with no decimal point, exponents
  // with a sign and no padding, and 1/3 with 16 significant digits.
  EXPECT_EQ(DoubleSeriesJson({0, 1024.0, 0.25, 1e21, 1e-7, 1.0 / 3, 123456789.5}),
            "[0,1024,0.25,1e+21,1e-7,0.3333333333333333,123456789.5]\n");

  // Half a second past a whole second, so the JSON time stamp must keep its fraction.
  const auto t = std::chrono::system_clock::time_point(seconds(1767323045)) +
                 std::chrono::nanoseconds(500000000);
  // Fields in order are posts, objects, total storage, average size, objects per post, time stamp
  // and elapsed. Elapsed is written as its count of nanoseconds, 1500.
  MetricsSample s{12, 3, 96, 32, 0.25, t, std::chrono::nanoseconds(1500)};
  // TimeStamp is written in the local RFC 3339 form that Rfc3339Local gives with true as its
  // second argument; the next check shows that form keeps the .5.
  EXPECT_EQ(SampleJson(s),
            "{\"NumPosts\":12,\"NumObjects\":3,\"TotalObjectStorage\":96,"
            "\"AverageObjectSize\":32,\"ObjectsPerPost\":0.25,\"TimeStamp\":\"" +
                Rfc3339Local(t, true) + "\",\"Elapsed\":1500}\n");
  EXPECT_NE(Rfc3339Local(t, true).find(":05.5"), std::string::npos);
}

TEST(MetricsTest, TimestampsDropTheFraction) {
  Metrics metrics;
  using std::chrono::milliseconds;
  // 1767323045999 ms floors to 1767323045 and 1500 ms floors to 1, so the fraction is dropped and
  // never rounded up.
  for (auto ms : {milliseconds(1767323045999), milliseconds(1767323046000), milliseconds(1500)}) {
    MetricsSample s;
    s.TimeStamp = std::chrono::system_clock::time_point(ms);
    // The timestamp series is derived from each appended sample's own TimeStamp.
    metrics.Append(s);
  }
  EXPECT_EQ(IntSeriesJson(metrics.TimestampsUnix()), "[1767323045,1767323046,1]\n");
}

// Intervals in seconds are truncated toward zero. Anything below 1, including zero, negatives and
// NaN, becomes 1. Huge values and infinity clamp to kMax. For example, 2.9 gives 2 and
// 9223372035.9 gives 9223372035.
TEST(RecorderPauseTest, TruncatesToWholeSecondsWithinAFloorAndACeiling) {
  constexpr int64_t kMax = 9223372036;
  struct Case {
    double interval;
    int64_t want;
  } cases[] = {
      {3600.0, 3600},
      {2.9, 2},
      {1.9, 1},
      {1.0, 1},
      {0.999, 1},  // would be no pause at all
      {0, 1},
      {-5, 1},
      {std::numeric_limits<double>::quiet_NaN(), 1},
      {9223372035.9, 9223372035},
      {9.3e9, kMax},
      {1e300, kMax},
      {std::numeric_limits<double>::infinity(), kMax},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RecorderPause(c.interval).count(), c.want) << c.interval;
  }
}

TEST(RecorderTest, SamplesAtOnceThenAfterEachPauseReadAnew) {
  // Shared pointers, because the Recorder keeps its own references and samples on its own thread.
  auto metrics = std::make_shared<Metrics>();
  auto store = std::make_shared<ObjectStore>();
  store->Put("1234");
  // Shared and atomic, because the interval function runs on the recorder's thread while the test
  // reads the count.
  auto reads = std::make_shared<std::atomic<int>>(0);
  ::testing::internal::CaptureStderr();
  // One second before the second sample, then an hour: the test sees two.
  Recorder recorder(metrics, Posts(0), store, [reads] { return ++*reads == 1 ? 1.0 : 3600.0; });
  ASSERT_TRUE(WaitForSamples(*metrics, 1));
  // The first sample came at once: the second is a second away.
  EXPECT_EQ(metrics->NumPostsSeries().size(), 1u);
  EXPECT_EQ(metrics->NumObjectsSeries().size(), 1u);
  EXPECT_EQ(metrics->TotalObjectStorageSeries().size(), 1u);
  EXPECT_EQ(metrics->AverageObjectSizeSeries().size(), 1u);
  EXPECT_EQ(metrics->TimestampsUnix().size(), 1u);
  EXPECT_EQ(IntSeriesJson(metrics->NumPostsSeries()), "[0]\n");

  // Added after the first sample, so the second sample sees 4 + 2 = 6 bytes over two objects, an
  // average of 3.
  store->Put("56");
  ASSERT_TRUE(WaitForSamples(*metrics, 2));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(IntSeriesJson(metrics->TotalObjectStorageSeries()), "[4,6]\n");
  EXPECT_EQ(DoubleSeriesJson(metrics->AverageObjectSizeSeries()), "[4,3]\n");
  // The interval is read once after each sample to set the next pause: 1 s after the first, an
  // hour after the second.
  EXPECT_EQ(reads->load(), 2);
  // An interval of exactly one second is not below one second, so no warning is logged.
  EXPECT_EQ(log.find("below one second"), std::string::npos);
}

TEST(RecorderTest, WarnsOnceWhenTheIntervalIsBelowOneSecond) {
  auto metrics = std::make_shared<Metrics>();
  auto reads = std::make_shared<std::atomic<int>>(0);
  ::testing::internal::CaptureStderr();
  // The first two reads answer 0.25 s and the rest an hour. Three samples mean both short
  // intervals were read and each was raised to one second.
  Recorder recorder(metrics, Posts(0), std::make_shared<ObjectStore>(),
                    [reads] { return ++*reads <= 2 ? 0.25 : 3600.0; });
  ASSERT_TRUE(WaitForSamples(*metrics, 3));
  std::string log = ::testing::internal::GetCapturedStderr();
  const std::string warning =
      "level=warning msg=\"server metrics interval 0.25 is below one second: sampling once a "
      "second\"";
  size_t at = log.find(warning);
  EXPECT_NE(at, std::string::npos) << log;
  // Searching again past the first match shows the warning is logged only once, although the short
  // interval was read twice.
  EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << log;
}

TEST(RecorderTest, StopsAtOnceWhenDestroyedAndLetsGoOfWhatItHeld) {
  auto metrics = std::make_shared<Metrics>();
  auto store = std::make_shared<ObjectStore>();
  {
    // An hour's pause: destroying it must not wait for that.
    Recorder recorder(metrics, Posts(0), store, [] { return 3600.0; });
    ASSERT_TRUE(WaitForSamples(*metrics, 1));
  }
  // After the Recorder is destroyed, its thread holds no copy of either shared pointer.
  EXPECT_EQ(store.use_count(), 1);
  EXPECT_EQ(metrics.use_count(), 1);
}

TEST(MetricsTest, LatestRecordComesFromOneSampleWhileTheRecorderAppends) {
  Metrics metrics;
  ObjectStore store;
  std::atomic<int64_t> posts{0};
  std::atomic<bool> done{false};
  log::SetLevel(log::Level::kWarning);  // a line per sample otherwise
  std::thread recorder([&] {
    // Each call counts one more post, so sample k (counting from 1) has NumPosts k, which is also
    // its position in the series.
    PostCounter count = [&] { return Result<int64_t>(++posts); };
    for (int i = 0; i < 3000; ++i) {
      // Every third round stores an object of i % 97 bytes, so the object count and storage change
      // between samples.
      if (i % 3 == 0) store.Put(std::string(static_cast<size_t>(i % 97), 'o'));
      RecordMetrics(metrics, count, store);
    }
    done = true;
  });
  int64_t checked = 0, torn = 0;
  while (!done) {
    std::optional<MetricsSample> s = metrics.Latest();
    std::vector<int64_t> series = metrics.NumPostsSeries();
    if (!s) continue;
    ++checked;
    // Recomputed from the sample's own fields. If Latest mixed fields from two samples, these
    // ratios would disagree.
    const double average = s->NumObjects > 0 ? static_cast<double>(s->TotalObjectStorage) /
                                                   static_cast<double>(s->NumObjects)
                                             : 0;
    if (s->AverageObjectSize != average ||
        s->ObjectsPerPost !=
            static_cast<double>(s->NumObjects) / static_cast<double>(s->NumPosts)) {
      ++torn;
    }
    // A series copy ends in a whole sample: entry k is the k-th count, and
    // never behind the latest record taken just before it.
    if (series.empty() || series.back() != static_cast<int64_t>(series.size()) ||
        series.back() < s->NumPosts) {
      ++torn;
    }
  }
  recorder.join();
  log::SetLevel(log::Level::kDebug);
  EXPECT_GT(checked, 0);
  EXPECT_EQ(torn, 0);
  // Each of the 3000 recordings stays in every series.
  EXPECT_EQ(metrics.Size(), 3000u);
  EXPECT_EQ(metrics.TimestampsUnix().size(), 3000u);
  EXPECT_EQ(metrics.AverageObjectSizeSeries().size(), 3000u);
}

}  // namespace
}  // namespace vesk::server
