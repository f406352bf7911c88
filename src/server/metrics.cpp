/*
 * Keeps the server's load history as seven parallel series in Metrics, all guarded by one mutex so
 * that each sample is appended or read whole. RecordMetrics builds a sample from the post counter
 * and the object store's totals and appends it. Recorder runs RecordMetrics on its own thread and
 * pauses between samples for RecorderPause(interval()), until its destructor sets stop_ and wakes
 * it. RequestStats separately counts answered requests per route and status into a duration
 * histogram. The JSON helpers turn the copied series or a single sample into the text the routes
 * send.
 */
#include "server/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

#include "base/float_format.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time_format.h"
#include "config/config.h"

namespace vesk::server {

void Metrics::Append(const MetricsSample& s) {
  MutexLock lock(mu);
  // Every series gets exactly one entry under the same lock, which keeps their lengths equal;
  // Latest and Size depend on that.
  TimeStamp.push_back(s.TimeStamp);
  NumPosts.push_back(s.NumPosts);
  NumObjects.push_back(s.NumObjects);
  TotalObjectStorage.push_back(s.TotalObjectStorage);
  AverageObjectSize.push_back(s.AverageObjectSize);
  ObjectsPerPost.push_back(s.ObjectsPerPost);
  Elapsed.push_back(s.Elapsed);
}

std::optional<MetricsSample> Metrics::Latest() const {
  MutexLock lock(mu);
  // Because the series always have the same length, checking one of them for emptiness covers all
  // seven.
  if (NumPosts.empty()) return std::nullopt;
  // The initializer order must follow MetricsSample's field order: NumPosts, NumObjects,
  // TotalObjectStorage, AverageObjectSize, ObjectsPerPost, TimeStamp, Elapsed.
  return MetricsSample{NumPosts.back(),
                       NumObjects.back(),
                       TotalObjectStorage.back(),
                       AverageObjectSize.back(),
                       ObjectsPerPost.back(),
                       TimeStamp.back(),
                       Elapsed.back()};
}

void RequestStats::Record(std::string_view route, int status, std::chrono::nanoseconds duration) {
  const double seconds = std::chrono::duration<double>(duration).count();
  // lower_bound finds the first bound at or above the duration, so a bucket's bound is inclusive.
  // For example, 0.003 s lands at index 5 (bound 0.005), exactly 0.001 s at index 3, and 7 s runs
  // past all 14 bounds to index 14, the unbounded bucket. This is computed before locking to keep
  // the hold short.
  const size_t bucket =
      std::lower_bound(kBuckets.begin(), kBuckets.end(), seconds) - kBuckets.begin();
  MutexLock lock(mu);
  auto it = routes.find(route);
  // The transparent comparator lets the string_view search the map directly. A std::string is
  // built only the first time a route is seen.
  if (it == routes.end()) it = routes.emplace(std::string(route), Route{}).first;
  Route& r = it->second;
  ++r.by_status[status];
  ++r.buckets[bucket];
  r.seconds += seconds;
  ++r.count;
}

std::map<std::string, RequestStats::Route, std::less<>> RequestStats::Snapshot() const {
  MutexLock lock(mu);
  return routes;
}

std::vector<int64_t> Metrics::NumPostsSeries() const { return Copy(&Metrics::NumPosts); }
std::vector<int64_t> Metrics::NumObjectsSeries() const { return Copy(&Metrics::NumObjects); }
std::vector<int64_t> Metrics::TotalObjectStorageSeries() const {
  return Copy(&Metrics::TotalObjectStorage);
}
std::vector<double> Metrics::AverageObjectSizeSeries() const {
  return Copy(&Metrics::AverageObjectSize);
}

std::vector<int64_t> Metrics::TimestampsUnix() const {
  // The copy is taken under the mutex. The conversion below runs without holding it.
  std::vector<std::chrono::system_clock::time_point> times = Copy(&Metrics::TimeStamp);
  std::vector<int64_t> out;
  out.reserve(times.size());
  for (auto t : times) {
    // floor, not truncation, so a time before the epoch rounds down: -0.5 s becomes -1.
    out.push_back(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  }
  return out;
}

size_t Metrics::Size() const {
  MutexLock lock(mu);
  return NumPosts.size();
}

namespace {

template <class T, class F>
std::string ArrayJson(const std::vector<T>& series, F format) {
  std::string out = "[";
  for (size_t i = 0; i < series.size(); ++i) {
    // A comma goes before every entry except the first. An empty series gives "[]\n".
    if (i) out += ',';
    out += format(series[i]);
  }
  out += "]\n";
  return out;
}

}  // namespace

std::string IntSeriesJson(const std::vector<int64_t>& series) {
  return ArrayJson(series, [](int64_t v) { return fmt::format("{}", v); });
}

std::string DoubleSeriesJson(const std::vector<double>& series) {
  return ArrayJson(series, [](double v) { return FormatFloatJson(v); });
}

std::string SampleJson(const MetricsSample& s) {
  // The time text holds only digits, "-", ":", ".", "+", "T" and "Z": nothing to escape.
  return fmt::format(
      "{{\"NumPosts\":{},\"NumObjects\":{},\"TotalObjectStorage\":{},\"AverageObjectSize\":{},"
      "\"ObjectsPerPost\":{},\"TimeStamp\":\"{}\",\"Elapsed\":{}}}\n",
      s.NumPosts, s.NumObjects, s.TotalObjectStorage, FormatFloatJson(s.AverageObjectSize),
      FormatFloatJson(s.ObjectsPerPost), Rfc3339Local(s.TimeStamp, true), s.Elapsed.count());
}

void RecordMetrics(Metrics& metrics, const PostCounter& post_count, const ObjectStore& store) {
  // Elapsed uses the steady clock, so wall-clock jumps do not distort it. It covers both the post
  // count and the store scan.
  const auto start = std::chrono::steady_clock::now();
  log::Info("recording server metrics");
  Result<int64_t> posts = post_count();
  if (!posts) log::Fatal("this can never happen");
  const ObjectTotals totals = store.Metrics();
  MetricsSample s;
  // The wall-clock stamp is taken after both figures are in hand.
  s.TimeStamp = std::chrono::system_clock::now();
  s.NumPosts = *posts;
  s.NumObjects = totals.objects;
  s.TotalObjectStorage = totals.bytes;
  // With no objects (or, below, no posts), the ratio keeps its default of 0 instead of dividing by
  // zero.
  if (totals.objects > 0) {
    s.AverageObjectSize = static_cast<double>(totals.bytes) / static_cast<double>(totals.objects);
  }
  if (s.NumPosts > 0) {
    s.ObjectsPerPost = static_cast<double>(totals.objects) / static_cast<double>(s.NumPosts);
  }
  s.Elapsed = std::chrono::steady_clock::now() - start;
  metrics.Append(s);
}

std::chrono::seconds RecorderPause(double interval_seconds) {
  // The largest whole number of seconds whose nanoseconds fit in 64 bits.
  constexpr int64_t kMaxPause = INT64_MAX / 1'000'000'000;
  // Written as a negated comparison so that NaN, which fails every comparison, also gets one
  // second. For example, 0.5 gives 1 s and 2.9 gives 2 s.
  if (!(interval_seconds >= 1.0)) return std::chrono::seconds(1);
  if (interval_seconds >= static_cast<double>(kMaxPause)) return std::chrono::seconds(kMaxPause);
  return std::chrono::seconds(static_cast<int64_t>(interval_seconds));
}

Recorder::Recorder(std::shared_ptr<Metrics> metrics, PostCounter post_count,
                   std::shared_ptr<ObjectStore> store, std::function<double()> interval)
    : thread_([this, metrics = std::move(metrics), post_count = std::move(post_count),
               store = std::move(store), interval = std::move(interval)]() mutable {
        Run(std::move(metrics), std::move(post_count), std::move(store), std::move(interval));
      }) {}

Recorder::~Recorder() {
  {
    MutexLock lock(mu_);
    // stop_ is set under mu_ so Run cannot check it and begin waiting in between, which would miss
    // the notify.
    stop_ = true;
  }
  wake_.notify_all();
  // Waits for any sample already in progress to finish before the members go.
  thread_.join();
}

void Recorder::Run(std::shared_ptr<Metrics> metrics, PostCounter post_count,
                   std::shared_ptr<ObjectStore> store, std::function<double()> interval) {
  bool warned = false;
  MutexLock lock(mu_);
  while (!stop_) {
    // The lock is dropped while sampling so the destructor can set stop_ without waiting for the
    // ring and the store.
    lock.unlock();
    RecordMetrics(*metrics, post_count, *store);
    // The interval is read again on every round, so a changed setting applies from the next pause.
    const double seconds = interval();
    if (!(seconds >= 1.0) && !warned) {
      log::Warnf("server metrics interval {} is below one second: sampling once a second",
                 FormatFloatGeneral(seconds));
      warned = true;
    }
    lock.lock();
    const std::chrono::seconds pause = RecorderPause(seconds);
    // The longest pauses would overflow the clock: they mean "no more".
    if (pause >= std::chrono::hours(24 * 365 * 1000)) {
      while (!stop_) wake_.wait(lock);
    } else {
      const auto until = std::chrono::steady_clock::now() + pause;
      // The loop ends on timeout or on stop. A wakeup before the deadline without stop simply
      // waits again for the same instant.
      while (!stop_ && wake_.wait_until(lock, until) == std::cv_status::no_timeout) {
      }
    }
  }
}

std::unique_ptr<Recorder> StartRecorder(std::shared_ptr<Metrics> metrics, PostCounter post_count,
                                        std::shared_ptr<ObjectStore> store,
                                        config::ConfigSource settings) {
  return std::make_unique<Recorder>(
      std::move(metrics), std::move(post_count), std::move(store),
      [settings = std::move(settings)] { return settings()->ServerMetricsInterval; });
}

}  // namespace vesk::server
