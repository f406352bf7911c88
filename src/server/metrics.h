// The server's load over time: seven parallel series with one entry per sample
// (entry k of every series belongs to sample k), the recorder thread that
// appends a sample at a fixed interval, and the JSON forms the /metrics route
// writes.
//
// Threads: Metrics is safe from any thread. Its mutex guards all seven series
// and is held only while a sample is appended or a series copied, so readers
// never see a half-appended sample. The recorder holds no other lock meanwhile.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "server/object_store.h"

namespace vesk::server {

// One sample: an entry of each series.
struct MetricsSample {
  int64_t NumPosts = 0;            // posts written since start
  int64_t NumObjects = 0;          // objects held by the store
  int64_t TotalObjectStorage = 0;  // bytes held by the store
  double AverageObjectSize = 0;    // TotalObjectStorage / NumObjects; 0 without objects
  double ObjectsPerPost = 0;       // NumObjects / NumPosts; 0 without posts
  std::chrono::system_clock::time_point TimeStamp;  // when the figures were complete
  std::chrono::nanoseconds Elapsed{0};              // how long taking the sample lasted
};

class Metrics {
 public:
  Metrics() = default;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Appends one entry to every series, all under one hold of the mutex.
  void Append(const MetricsSample& sample);

  // The last entry of every series, taken under one hold of the mutex;
  // nullopt before the first sample.
  std::optional<MetricsSample> Latest() const;

  // Copies of single series.
  std::vector<int64_t> NumPostsSeries() const;
  std::vector<int64_t> NumObjectsSeries() const;
  std::vector<int64_t> TotalObjectStorageSeries() const;
  std::vector<double> AverageObjectSizeSeries() const;
  // The sample times as whole seconds since 1970-01-01T00:00:00Z, fractions dropped.
  std::vector<int64_t> TimestampsUnix() const;

  // Number of samples taken.
  size_t Size() const;

 private:
  template <class T>
  std::vector<T> Copy(std::vector<T> Metrics::*series) const {
    MutexLock lock(mu);
    return this->*series;
  }

  mutable Mutex mu;  // guards the seven series, which always have one length
  std::vector<int64_t> NumPosts GUARDED_BY(mu);
  std::vector<int64_t> NumObjects GUARDED_BY(mu);
  std::vector<int64_t> TotalObjectStorage GUARDED_BY(mu);
  std::vector<double> AverageObjectSize GUARDED_BY(mu);
  std::vector<double> ObjectsPerPost GUARDED_BY(mu);
  std::vector<std::chrono::system_clock::time_point> TimeStamp GUARDED_BY(mu);
  std::vector<std::chrono::nanoseconds> Elapsed GUARDED_BY(mu);
};

// The requests the server answered since it started: counts by route and
// status, and the time each took as a histogram by route.
//
// Threads: Record and Snapshot may be called from any thread; one mutex of
// its own guards the figures, held only to update or copy them.
class RequestStats {
 public:
  // Upper bounds of the duration buckets in seconds, ascending; a last bucket
  // without bound (+Inf) follows them.
  static constexpr std::array<double, 14> kBuckets = {
      0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 5};

  struct Route {
    std::map<int, int64_t> by_status;  // status -> requests
    // Requests per bucket (not cumulative); the last entry counts those above
    // every bound.
    std::array<int64_t, kBuckets.size() + 1> buckets{};
    double seconds = 0;  // sum of the durations
    int64_t count = 0;
  };

  // Counts one request that `route` answered with `status` in `duration`.
  void Record(std::string_view route, int status, std::chrono::nanoseconds duration);

  // A copy of the figures, routes in name order.
  std::map<std::string, Route, std::less<>> Snapshot() const;

 private:
  mutable Mutex mu;
  std::map<std::string, Route, std::less<>> routes GUARDED_BY(mu);
};

// JSON texts as the streaming encoder writes them, each followed by a newline.
// Doubles in ECMAScript form (0, 1024, 0.25, 1e+21).
std::string IntSeriesJson(const std::vector<int64_t>& series);    // [1,2,3]
std::string DoubleSeriesJson(const std::vector<double>& series);  // [0,32.5]
// {"NumPosts":12,"NumObjects":3,"TotalObjectStorage":96,"AverageObjectSize":32,
//  "ObjectsPerPost":0.25,"TimeStamp":"2026-01-02T03:04:05.5+01:00","Elapsed":1500}
// with the time in the local zone, its fraction's trailing zeros dropped.
std::string SampleJson(const MetricsSample& sample);

// The post count, asked of the ring; an error reply ends the process with the
// fatal line "this can never happen".
using PostCounter = std::function<Result<int64_t>()>;

// Takes one sample: logs "recording server metrics", asks `post_count`, then
// the store's totals, stamps the time and appends. Blocks while the ring or
// the store is busy; holds the metrics mutex only for the append.
void RecordMetrics(Metrics& metrics, const PostCounter& post_count, const ObjectStore& store);

// The pause between samples for an interval of `interval_seconds`: truncated
// toward zero to whole seconds. Intervals that truncate below one second (and
// NaN) get one second, so the series grow at most once a second; intervals
// beyond what a 64-bit count of nanoseconds can hold (about 9.2e9 s, or
// infinity) get that largest pause, 9223372036 s: no further sample.
std::chrono::seconds RecorderPause(double interval_seconds);

// The recorder thread: a sample at once, then, until the recorder goes, a
// pause of RecorderPause(interval()) with the interval read anew before each
// pause, and another sample. Logs one warning the first time the one-second
// floor applies. Destroying it stops the thread at once and joins it, so it
// keeps nothing alive beyond its owner.
class Recorder {
 public:
  Recorder(std::shared_ptr<Metrics> metrics, PostCounter post_count,
           std::shared_ptr<ObjectStore> store, std::function<double()> interval);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

 private:
  void Run(std::shared_ptr<Metrics> metrics, PostCounter post_count,
           std::shared_ptr<ObjectStore> store, std::function<double()> interval);

  Mutex mu_;
  CondVar wake_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// A recorder with the interval of the server.metrics-interval setting.
std::unique_ptr<Recorder> StartRecorder(std::shared_ptr<Metrics> metrics, PostCounter post_count,
                                        std::shared_ptr<ObjectStore> store,
                                        config::ConfigSource settings);

}  // namespace vesk::server
