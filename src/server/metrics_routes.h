// The route "GET /metrics?name=...": one metric series, the latest sample or
// the build information as JSON (status 200, a newline after the value):
//   build                 the build-information record (500 "unable to report
//                         build info" when it cannot be had)
//   latest                the latest sample as one object (503 "no metrics
//                         recorded yet" before the first sample)
//   num-posts, num-objects, total-object-storage   arrays of integers
//   avg-object-size       array of numbers
//   timestamps            array of whole Unix seconds
// Any other name, or none, answers 400 "invalid metric name". Errors are
// plain-text error replies. Handlers answer at once on the calling thread.
#pragma once

#include <memory>

#include "http/router.h"
#include "server/metrics.h"

namespace vesk::server {

void RegisterMetricsRoutes(http::Router& router, std::shared_ptr<Metrics> metrics);

}  // namespace vesk::server
