// The server's figures in the text formats that monitoring systems scrape:
// the Prometheus text exposition format 0.0.4 and OpenMetrics 1.0.0, as
// "GET /metrics" answers them to a client that asks for one in its Accept
// header. Pure functions: thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/metrics.h"
#include "server/object_store.h"

namespace vesk::server {

// What one scrape reports.
struct ServerFigures {
  int64_t posts_written = 0;
  int64_t ring_length = 0;  // posts the ring holds now
  int64_t ring_size = 0;
  ObjectStore::Counts objects;
  std::map<std::string, RequestStats::Route, std::less<>> requests;  // by route pattern
  int64_t open_connections = 0;
  double uptime_seconds = 0;
  std::vector<std::pair<std::string_view, std::string>> build;  // label name, value
};

enum class ExpositionFormat { kNone, kPrometheusText, kOpenMetrics };

// The format an Accept header asks for: the acceptable one with the highest
// quality (the first listed on a tie) among application/openmetrics-text
// and text/plain with version=0.0.4; kNone when it names neither (text/plain
// without that version, */* and a missing header included).
ExpositionFormat AcceptedExposition(std::string_view accept);

// "text/plain; version=0.0.4; charset=utf-8" or
// "application/openmetrics-text; version=1.0.0; charset=utf-8".
std::string_view ExpositionContentType(ExpositionFormat format);

// The figures as metric families, each with HELP and TYPE lines:
//   vesk_posts_written_total, vesk_ring_length, vesk_ring_size, vesk_objects,
//   vesk_object_bytes, vesk_object_collections_total,
//   vesk_object_collected_bytes_total,
//   vesk_http_requests_total{route,code},
//   vesk_http_request_duration_seconds{route} (histogram),
//   vesk_http_open_connections, vesk_uptime_seconds, vesk_build_info{...} 1.
// Requests that no route took carry route="unmatched"; those refused before
// routing (the transport's and the guard's refusals) route="refused". OpenMetrics names a
// counter family without its _total suffix and ends with "# EOF".
std::string Exposition(const ServerFigures& figures, ExpositionFormat format);

}  // namespace vesk::server
