/*
 * Renders ServerFigures in Prometheus text 0.0.4 or OpenMetrics 1.0.0, and picks between them from
 * an Accept header. AcceptedExposition splits the header at commas, and MediaRange reads each
 * range's type plus its q and version parameters. Exposition drives one Writer through a fixed
 * order of families: store and ring scalars, per-route request counters and latency histograms,
 * connections and uptime, then build info. The Writer accumulates all lines in one string, and
 * Finish adds the OpenMetrics end marker.
 */
#include "server/exposition.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>

namespace vesk::server {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Casting to unsigned char keeps tolower defined for bytes above 127.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// One media range of an Accept header: the format it names and its quality.
std::pair<ExpositionFormat, double> MediaRange(std::string_view range) {
  size_t semi = range.find(';');
  std::string_view type = Trim(range.substr(0, semi));
  std::string_view version;
  double q = 1;
  // Each pass steps past the previous ';' and reads one name=value parameter, skipping any without
  // '='. A later q or version overrides an earlier one, and surrounding quotes are stripped, so
  // version="0.0.4" matches.
  while (semi != std::string_view::npos) {
    range.remove_prefix(semi + 1);
    semi = range.find(';');
    std::string_view param = Trim(range.substr(0, semi));
    size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = Trim(param.substr(0, eq)), value = Trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    // An unparsable q gives 0 from strtod, and a range with q 0 can never be chosen.
    if (EqualFold(name, "q")) q = std::strtod(std::string(value).c_str(), nullptr);
    if (EqualFold(name, "version")) version = value;
  }
  if (EqualFold(type, "application/openmetrics-text")) return {ExpositionFormat::kOpenMetrics, q};
  if (EqualFold(type, "text/plain") && version == "0.0.4")
    return {ExpositionFormat::kPrometheusText, q};
  return {ExpositionFormat::kNone, 0};
}

// A label value with backslash, double quote and line feed escaped.
void AppendLabelValue(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// A bucket bound as OpenMetrics writes floats: always with a point or exponent.
std::string Bound(double bound) {
  std::string text = fmt::format("{}", bound);
  // fmt prints the shortest form, so 1 becomes "1.0" while 0.25 stays as it is.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

class Writer {
 public:
  explicit Writer(ExpositionFormat format)
      : open_metrics_(format == ExpositionFormat::kOpenMetrics) {}

  // HELP and TYPE lines of a family; `name` is the sample name, so a counter's
  // carries its _total suffix, which OpenMetrics leaves out of the family name.
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    std::string_view family = name;
    // In OpenMetrics, vesk_posts_written_total is announced as family vesk_posts_written while its
    // sample keeps the full name; Prometheus text keeps _total in both places.
    if (open_metrics_ && type == "counter" && family.ends_with("_total"))
      family.remove_suffix(std::string_view("_total").size());
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", family, help, family,
                   type);
  }

  template <class T>
  void Sample(std::string_view name,
              const std::vector<std::pair<std::string_view, std::string>>& labels, T value) {
    // Writes name{label="value",...} with escaped values, or the bare name when there are no
    // labels, then a space and the value in fmt's default form.
    out_ += name;
    if (!labels.empty()) {
      out_ += '{';
      for (size_t i = 0; i < labels.size(); ++i) {
        if (i) out_ += ',';
        out_ += labels[i].first;
        out_ += "=\"";
        AppendLabelValue(out_, labels[i].second);
        out_ += '"';
      }
      out_ += '}';
    }
    fmt::format_to(std::back_inserter(out_), " {}\n", value);
  }

  std::string Finish() {
    // Only OpenMetrics ends with "# EOF"; the buffer is moved out, so Finish comes last.
    if (open_metrics_) out_ += "# EOF\n";
    return std::move(out_);
  }

 private:
  bool open_metrics_;
  std::string out_;
};

using Labels = std::vector<std::pair<std::string_view, std::string>>;

void Requests(Writer& w, const ServerFigures& f) {
  auto route_name = [](const std::string& route) {
    // An empty route pattern is reported as "unmatched".
    return route.empty() ? std::string("unmatched") : route;
  };
  w.Family("vesk_http_requests_total", "counter", "HTTP requests answered, by route and status.");
  for (const auto& [route, r] : f.requests) {
    for (const auto& [status, n] : r.by_status) {
      w.Sample("vesk_http_requests_total",
               Labels{{"route", route_name(route)}, {"code", std::to_string(status)}}, n);
    }
  }
  w.Family("vesk_http_request_duration_seconds", "histogram",
           "Time from a request's arrival at the router to its reply, by route.");
  for (const auto& [route, r] : f.requests) {
    int64_t cumulative = 0;
    // Buckets hold per-interval counts but the format wants running totals: buckets {2,3,1}
    // produce 2, 5 and 6, and each entry past kBuckets gets le="+Inf".
    for (size_t i = 0; i < r.buckets.size(); ++i) {
      cumulative += r.buckets[i];
      std::string le =
          i < RequestStats::kBuckets.size() ? Bound(RequestStats::kBuckets[i]) : "+Inf";
      w.Sample("vesk_http_request_duration_seconds_bucket",
               Labels{{"route", route_name(route)}, {"le", le}}, cumulative);
    }
    w.Sample("vesk_http_request_duration_seconds_sum", Labels{{"route", route_name(route)}},
             r.seconds);
    w.Sample("vesk_http_request_duration_seconds_count", Labels{{"route", route_name(route)}},
             r.count);
  }
}

}  // namespace

ExpositionFormat AcceptedExposition(std::string_view accept) {
  ExpositionFormat best = ExpositionFormat::kNone;
  // A range replaces the best only with a strictly higher q, so the first listed wins ties. For
  // "text/plain;version=0.0.4;q=0.9, application/openmetrics-text" the second range, at q 1, is
  // chosen.
  double best_q = 0;
  while (!accept.empty()) {
    size_t comma = accept.find(',');
    auto [format, q] = MediaRange(accept.substr(0, comma));
    if (format != ExpositionFormat::kNone && q > best_q) {
      best = format;
      best_q = q;
    }
    if (comma == std::string_view::npos) break;
    accept.remove_prefix(comma + 1);
  }
  return best;
}

std::string_view ExpositionContentType(ExpositionFormat format) {
  // Every format but kOpenMetrics, kNone included, gets the Prometheus text type.
  return format == ExpositionFormat::kOpenMetrics
             ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
             : "text/plain; version=0.0.4; charset=utf-8";
}

std::string Exposition(const ServerFigures& f, ExpositionFormat format) {
  Writer w(format);
  struct Scalar {
    std::string_view name, type, help;
    double value;
  };
  // Each scalar becomes its own family with one unlabeled sample, written in array order; counts
  // are converted to double so they fit the shared struct.
  const Scalar before[] = {
      {"vesk_posts_written_total", "counter", "Posts written since the server started.",
       double(f.posts_written)},
      {"vesk_ring_length", "gauge", "Posts the ring holds now.", double(f.ring_length)},
      {"vesk_ring_size", "gauge", "Slots of the ring.", double(f.ring_size)},
      {"vesk_objects", "gauge", "Objects the object store holds.", double(f.objects.objects)},
      {"vesk_object_bytes", "gauge", "Bytes the object store holds.", double(f.objects.bytes)},
      {"vesk_object_collections_total", "counter", "Collections the object store has run.",
       double(f.objects.collections)},
      {"vesk_object_collected_bytes_total", "counter",
       "Bytes the object store's collections removed.", double(f.objects.collected_bytes)},
  };
  for (const Scalar& s : before) {
    w.Family(s.name, s.type, s.help);
    w.Sample(s.name, {}, s.value);
  }
  Requests(w, f);
  const Scalar after[] = {
      {"vesk_http_open_connections", "gauge", "HTTP connections open now.",
       double(f.open_connections)},
      {"vesk_uptime_seconds", "gauge", "Seconds since the server started.", f.uptime_seconds},
  };
  for (const Scalar& s : after) {
    w.Family(s.name, s.type, s.help);
    w.Sample(s.name, {}, s.value);
  }
  w.Family("vesk_build_info", "gauge", "How the executable was built; always 1.");
  // The build facts travel as labels on a sample whose value is always 1.
  w.Sample("vesk_build_info", f.build, 1);
  return w.Finish();
}

}  // namespace vesk::server
