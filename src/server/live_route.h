// The route "GET /metrics/live": the server's current figures as one JSON
// object, for the dashboard, which asks for it every second. Unlike the
// samples of "GET /metrics?name=...", taken at the metrics interval (an hour
// by default), every member is read at the moment of the request:
//   {"posts_written":N,"ring_length":N,"ring_size":N,"objects":N,
//    "object_bytes":N,"uploads":N,"waiting_readers":N,"event_streams":N,
//    "open_connections":N,"uptime_seconds":X,"started_unix_ms":N}
// and a newline, status 200, "application/json", "Cache-Control: no-store".
//   posts_written     what GET /len answers
//   uploads           POST /obj requests answered with a 2xx status since start
//   waiting_readers   GET /posts requests not yet answered (a long poll)
//   event_streams     GET /events streams the server is feeding; one whose
//                     reader has gone counts until the server next writes to
//                     it (a post or the keep-alive, at most 15 s later)
//   uptime_seconds    since the route was registered (the server's start)
//   started_unix_ms   the wall-clock time of that start, in Unix milliseconds
// The counters only grow while the server runs; another started_unix_ms than a
// client saw before means the server was restarted.
//
// Threads: answered on the calling thread; never waits for the ring worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "http/router.h"
#include "server/metrics.h"
#include "server/object_store.h"
#include "server/ring_blackboard.h"

namespace vesk::server {

// Counts the readers that wait for posts, by wrapping the handlers of the
// push routes. Thread-safe: the counts are atomics.
class WaitingReaders {
 public:
  // `batch_reads` answers GET /posts; the wrapper counts each request from its
  // arrival until its reply.
  http::Handler CountBatchReads(http::Handler batch_reads);
  // `streams` answers GET /events; the wrapper counts each streamed reply from
  // the moment its body starts until the server lets go of its writing end.
  http::Handler CountStreams(http::Handler streams);

  int64_t batch_reads() const { return batch_reads_->load(); }
  int64_t streams() const { return streams_->load(); }

 private:
  // Shared with the replies and writers that outlive a handler call.
  std::shared_ptr<std::atomic<int64_t>> batch_reads_ = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<std::atomic<int64_t>> streams_ = std::make_shared<std::atomic<int64_t>>(0);
};

// Where the live figures come from. Every member must be set.
struct LiveSources {
  std::shared_ptr<ringBlackboard> ring;
  std::shared_ptr<ObjectStore> store;
  std::shared_ptr<RequestStats> requests;
  std::shared_ptr<std::atomic<int64_t>> connections;
  std::shared_ptr<WaitingReaders> readers;
};

void RegisterLiveRoute(http::Router& router, LiveSources sources);

}  // namespace vesk::server
