// The route "GET /metrics?name=...": one metric series, the latest sample or
// the build information as JSON (status 200, a newline after the value):
//   build                 the build-information record (500 "unable to report
//                         build info" when it cannot be had)
//   latest                the latest sample as one object (503 "no metrics
//                         recorded yet" before the first sample)
//   num-posts, num-objects, total-object-storage   arrays of integers
//   avg-object-size       array of numbers
//   timestamps            array of whole Unix seconds
// Any other name answers 400 "invalid metric name". Without a name, a client
// whose Accept header asks for the Prometheus text format or OpenMetrics (as
// a Prometheus server's scrape does) gets the server's figures in that format
// (server/exposition.h); any other request without a name answers 400
// "invalid metric name" too. Errors are plain-text error replies.
//
// The route "GET /healthz": 200 "ok" (text/plain) once the ring worker has
// answered a length query, 503 and the reason when it cannot. A client whose
// Accept header asks for application/json gets {"status":"ok","board":"<id>"}
// and a newline instead of "ok".
//
// Handlers answer on the calling thread, except the scrape and the health
// check, which answer from the ring worker once it has told the post count.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "http/router.h"
#include "server/metrics.h"
#include "server/object_store.h"
#include "server/ring_blackboard.h"

namespace vesk::server {

// Where a scrape takes its figures from.
struct ScrapeSources {
  std::shared_ptr<ringBlackboard> ring;
  std::shared_ptr<ObjectStore> store;
  std::shared_ptr<RequestStats> requests;
  std::shared_ptr<std::atomic<int64_t>> connections;
  std::chrono::steady_clock::time_point started;
};

// Without sources (no ring), requests without a name answer 400 whatever
// they accept.
void RegisterMetricsRoutes(http::Router& router, std::shared_ptr<Metrics> metrics,
                           ScrapeSources sources = {});
// GET /healthz: 200 "ok" while the ring answers and the storage (when given)
// commits; 503 with the reason while its last commit failed. `board`: the
// blackboard's id, in the JSON form of the health reply.
void RegisterHealthRoute(http::Router& router, std::shared_ptr<ringBlackboard> ring,
                         std::string board = "", std::shared_ptr<Storage> storage = nullptr);

}  // namespace vesk::server
