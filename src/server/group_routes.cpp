/*
 * Implements the work-group HTTP handlers on top of WorkGroups. Each handler checks the {name}
 * path value, reads parameters from the query or a JSON body, calls one WorkGroups method and
 * answers with JSON assembled by hand. Handlers call `reply` before returning, except for a claim,
 * which hands `reply` to WorkGroups inside a callback that WorkGroups invokes with a batch, or
 * with nothing for a missing group. RegisterGroupRoutes binds the handlers to patterns, with every
 * lambda holding a share of the groups object.
 */
#include "server/group_routes.h"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "server/http_api.h"
#include "vornax/codec.h"

namespace vesk::server {
namespace {

// Limit and wait are clamped to these caps. kMaxLeaseSeconds (86400) clamps query seconds but is a
// hard limit for a lease in the settings body.
constexpr int64_t kMaxLimit = 1000;
constexpr double kMaxWaitSeconds = 60;
constexpr double kMaxLeaseSeconds = 24 * 3600;

http::Response Json(std::string body, int status = 200) {
  http::Response r;
  r.status = status;
  r.SetHeader("Content-Type", "application/json");
  r.body = std::move(body);
  // Every JSON answer ends with a newline.
  r.body += '\n';
  return r;
}

bool ParseSeconds(std::string_view text, double& value) {
  // Only unsigned fixed notation passes: "2.5" gives 2.5, and a sign is refused up front. "1e3"
  // stops at 'e', so ptr misses the end, and infinities or NaN, if parsed, fail the finite check.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  return ec == std::errc() && ptr == end && std::isfinite(value) && value >= 0;
}

void AppendNumber(double v, std::string& out) {
  // Seconds print with three decimals, so a 30 s lease reads 30.000.
  fmt::format_to(std::back_inserter(out), "{:.3f}", v);
}

void AppendGroup(const GroupInfo& g, std::string& out) {
  out += "{\"name\":";
  vornax::AppendJsonString(g.name, out);
  out += ",\"from\":";
  // An unset from is written as the string "now", the same form PUT accepts.
  if (g.settings.from) {
    out += std::to_string(*g.settings.from);
  } else {
    out += "\"now\"";
  }
  out += ",\"tags\":[";
  for (size_t i = 0; i < g.settings.tags.size(); ++i) {
    if (i > 0) out += ',';
    vornax::AppendJsonString(g.settings.tags[i], out);
  }
  out += "],\"lease\":";
  AppendNumber(g.settings.lease, out);
  fmt::format_to(std::back_inserter(out),
                 ",\"max-deliver\":{},\"start\":{},\"cursor\":{},\"claimed\":{},"
                 "\"redelivered\":{},\"acked\":{},\"dead\":{},\"gaps\":{},\"pending\":[",
                 g.settings.max_deliver, g.start, g.cursor, g.claimed, g.redelivered, g.acked,
                 g.dead, g.gaps);
  for (size_t i = 0; i < g.pending.size(); ++i) {
    const PendingClaim& p = g.pending[i];
    if (i > 0) out += ',';
    fmt::format_to(std::back_inserter(out), "{{\"index\":{},\"consumer\":", p.index);
    vornax::AppendJsonString(p.consumer, out);
    fmt::format_to(std::back_inserter(out), ",\"deliveries\":{},\"age\":", p.deliveries);
    AppendNumber(p.age, out);
    out += ",\"expires_in\":";
    AppendNumber(p.expires_in, out);
    out += p.held ? ",\"held\":true}" : ",\"held\":false}";
  }
  out += "]}";
}

// Reads the body of PUT /groups/{name}; the text of a 400 reply, or "".
std::string ParseSettings(std::string_view body, GroupSettings& s) {
  // An empty or all-whitespace body keeps every default, so PUT with no body is valid.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return "";
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec) return "invalid group settings: " + ec.message();
  if (!v.is_object()) return "invalid group settings: want a JSON object";
  // Members apply in order, and the first invalid or unknown one stops parsing with its message;
  // clearing first makes a tags array replace the default list.
  for (const auto& [key, value] : v.as_object()) {
    if (key == "from") {
      if (value.is_string() && value.as_string() == "now") {
        s.from.reset();
      } else if (value.is_int64() && value.as_int64() >= 0) {
        s.from = value.as_int64();
      } else {
        return "invalid from: want a post index or \"now\"";
      }
    } else if (key == "tags") {
      if (!value.is_array()) return "invalid tags: want an array of strings";
      s.tags.clear();
      for (const auto& t : value.as_array()) {
        if (!t.is_string()) return "invalid tags: want an array of strings";
        s.tags.emplace_back(t.as_string());
      }
    } else if (key == "lease") {
      if (!value.is_number()) return "invalid lease: want seconds above 0";
      s.lease = value.to_number<double>();
      // The negated test refuses 0 and negatives; anything above 86400 s is refused too.
      if (!(s.lease > 0) || s.lease > kMaxLeaseSeconds) {
        return fmt::format("invalid lease: want seconds above 0, at most {}", kMaxLeaseSeconds);
      }
    } else if (key == "max-deliver") {
      // A JSON number with a fraction, such as 2.0, is not int64 and is refused.
      if (!value.is_int64() || value.as_int64() < 1) {
        return "invalid max-deliver: want a whole number of at least 1";
      }
      s.max_deliver = value.as_int64();
    } else {
      return fmt::format("invalid group settings: unknown member \"{}\"", std::string(key));
    }
  }
  return "";
}

// The group named in the path, or a 400 reply.
std::optional<http::Response> BadName(const http::Request& req) {
  std::string_view name = req.PathValue("name");
  // A valid name yields no response, so callers go on only when the optional is empty.
  if (ValidGroupName(name)) return std::nullopt;
  return http::Response::Error(400,
                               "invalid group name: want 1 to 64 characters of A-Z a-z 0-9 . _ -");
}

http::Response NoGroup(std::string_view name) {
  return http::Response::Error(404, fmt::format("no group \"{}\"", name));
}

void PutGroup(WorkGroups& groups, http::Request& req, http::Reply reply) {
  if (auto bad = BadName(req)) return reply(std::move(*bad));
  // body_ok false means the body did not arrive whole.
  if (!req.body_ok) return reply(http::Response::Error(400, "invalid group settings: cut short"));
  GroupSettings settings;
  if (std::string bad = ParseSettings(req.body, settings); !bad.empty()) {
    return reply(http::Response::Error(400, bad));
  }
  const std::string name(req.PathValue("name"));
  PutOutcome made = groups.Put(name, settings);
  if (made == PutOutcome::kConflict) {
    return reply(
        http::Response::Error(409, fmt::format("group \"{}\" exists with other settings", name)));
  }
  std::string body;
  // The group is read back so the reply shows its counters; should it be gone by then, the body is
  // only the newline.
  if (auto g = groups.Get(name)) AppendGroup(*g, body);
  reply(Json(std::move(body), made == PutOutcome::kCreated ? 201 : 200));
}

void GetGroup(WorkGroups& groups, http::Request& req, http::Reply reply) {
  if (auto bad = BadName(req)) return reply(std::move(*bad));
  auto g = groups.Get(std::string(req.PathValue("name")));
  if (!g) return reply(NoGroup(req.PathValue("name")));
  std::string body;
  AppendGroup(*g, body);
  reply(Json(std::move(body)));
}

void ListGroups(WorkGroups& groups, http::Reply reply) {
  std::string body = "{\"groups\":[";
  bool first = true;
  for (const GroupInfo& g : groups.List()) {
    if (!first) body += ',';
    first = false;
    AppendGroup(g, body);
  }
  body += "]}";
  reply(Json(std::move(body)));
}

void DeleteGroup(WorkGroups& groups, http::Request& req, http::Reply reply) {
  if (auto bad = BadName(req)) return reply(std::move(*bad));
  if (!groups.Delete(std::string(req.PathValue("name")))) {
    return reply(NoGroup(req.PathValue("name")));
  }
  http::Response r;
  // A 204 carries no body and no Content-Type.
  r.status = 204;
  reply(std::move(r));
}

std::string EncodeClaim(const ClaimBatch& batch) {
  std::string b = "{\"posts\":[";
  for (size_t i = 0; i < batch.posts.size(); ++i) {
    const ClaimedPost& p = batch.posts[i];
    if (i > 0) b += ',';
    fmt::format_to(std::back_inserter(b), "{{\"index\":{},\"deliveries\":{},\"token\":\"{}\",",
                   p.index, p.deliveries, p.token);
    b += "\"post\":";
    // The post is embedded as a JSON value, not a quoted string.
    vornax::AppendCompact(*p.post, b);
    b += '}';
  }
  b += "],\"gap\":";
  // A negative gap_from means no posts were skipped and yields null.
  if (batch.gap_from >= 0) {
    fmt::format_to(std::back_inserter(b), "{{\"from\":{},\"to\":{}}}", batch.gap_from,
                   batch.gap_to);
  } else {
    b += "null";
  }
  b += '}';
  return b;
}

// The first value of query parameter `key`, or "".
std::string Query(const http::Request& req, std::string_view key) {
  std::vector<std::string> v = req.QueryValues(key);
  // Only the first of repeated values counts: ?consumer=a&consumer=b claims for a.
  return v.empty() ? std::string() : std::move(v[0]);
}

// An optional number of seconds in the query; false (and `bad` set) when invalid.
bool QuerySeconds(const http::Request& req, std::string_view key, double max, double& value,
                  std::string& bad) {
  std::vector<std::string> v = req.QueryValues(key);
  // An absent key leaves `value` untouched, so the caller's starting value is the default. A valid
  // value above max is clamped; for example, wait=120 becomes 60.
  if (v.empty()) return true;
  if (!ParseSeconds(v[0], value)) {
    bad = fmt::format("invalid {} \"{}\": want a number of seconds of at least 0", key, v[0]);
    return false;
  }
  value = std::min(value, max);
  return true;
}

void ClaimPosts(WorkGroups& groups, http::Request& req, http::Reply reply) {
  if (auto bad = BadName(req)) return reply(std::move(*bad));
  auto request = std::make_shared<ClaimRequest>();
  request->group = std::string(req.PathValue("name"));
  request->consumer = Query(req, "consumer");
  if (request->consumer.empty()) return reply(http::Response::Error(400, "missing consumer"));
  if (std::vector<std::string> limit = req.QueryValues("limit"); !limit.empty()) {
    // limit=0, -3 or 2.5 is refused, and limit=5000 is cut to 1000; with no limit, ClaimRequest's
    // own default stands.
    if (!ParseDecimalInt64(limit[0], request->limit) || request->limit < 1) {
      return reply(http::Response::Error(
          400, fmt::format("invalid limit \"{}\": want a whole number of at least 1", limit[0])));
    }
    request->limit = std::min(request->limit, kMaxLimit);
  }
  double wait = 0;
  std::string bad;
  if (!QuerySeconds(req, "wait", kMaxWaitSeconds, wait, bad)) {
    return reply(http::Response::Error(400, bad));
  }
  // duration_cast truncates the seconds toward zero in GroupClock's ticks.
  request->wait =
      std::chrono::duration_cast<GroupClock::duration>(std::chrono::duration<double>(wait));
  // ReplyLater is called only for a claim that may wait, and before the request goes to
  // WorkGroups.
  if (wait > 0) http::ReplyLater();
  // The callback owns `reply` and a copy of the name, so it can answer after this handler returns;
  // an empty batch means no such group and is answered with 404.
  request->reply = [reply = std::move(reply),
                    name = request->group](std::optional<ClaimBatch> batch) {
    if (!batch) return reply(NoGroup(name));
    reply(Json(EncodeClaim(*batch)));
  };
  groups.Claim(std::move(request));
}

enum class Settle { kAck, kNack, kExtend };

void SettlePost(WorkGroups& groups, Settle how, http::Request& req, http::Reply reply) {
  if (auto bad = BadName(req)) return reply(std::move(*bad));
  const std::string name(req.PathValue("name"));
  int64_t index = 0;
  const std::string index_text = Query(req, "index");
  // Index and token are checked before the kind-specific parameter, so a bad index is reported
  // ahead of a bad delay or lease.
  if (!ParseDecimalInt64(index_text, index) || index < 0) {
    return reply(http::Response::Error(
        400, fmt::format("invalid index \"{}\": want a whole number of at least 0", index_text)));
  }
  const std::string token = Query(req, "token");
  if (token.empty()) return reply(http::Response::Error(400, "missing token"));
  double seconds = 0;
  std::string bad;
  // The initial kNoGroup is only a starting value; each case of the switch overwrites it.
  SettleOutcome done = SettleOutcome::kNoGroup;
  switch (how) {
    case Settle::kAck:
      done = groups.Ack(name, index, token);
      break;
    case Settle::kNack:
      if (!QuerySeconds(req, "delay", kMaxLeaseSeconds, seconds, bad)) {
        return reply(http::Response::Error(400, bad));
      }
      done = groups.Nack(
          name, index, token,
          std::chrono::duration_cast<GroupClock::duration>(std::chrono::duration<double>(seconds)));
      break;
    case Settle::kExtend:
      if (!QuerySeconds(req, "lease", kMaxLeaseSeconds, seconds, bad)) {
        return reply(http::Response::Error(400, bad));
      }
      // Extend takes seconds as a double (0 when lease is absent), while nack's delay is converted
      // to GroupClock ticks.
      done = groups.Extend(name, index, token, seconds);
      break;
  }
  if (done == SettleOutcome::kNoGroup) return reply(NoGroup(name));
  // kStale covers a token that no longer matches the post and is answered with 409.
  if (done == SettleOutcome::kStale) {
    return reply(http::Response::Error(
        409, fmt::format("stale token: post {} is not held under this token", index)));
  }
  reply(Json(fmt::format("{{\"index\":{}}}", index)));
}

}  // namespace

void RegisterGroupRoutes(http::Router& r, std::shared_ptr<WorkGroups> groups) {
  r.Handle("GET /groups",
           [groups](http::Request&, http::Reply reply) { ListGroups(*groups, std::move(reply)); });
  r.Handle("PUT /groups/{name}", [groups](http::Request& req, http::Reply reply) {
    PutGroup(*groups, req, std::move(reply));
  });
  r.Handle("GET /groups/{name}", [groups](http::Request& req, http::Reply reply) {
    GetGroup(*groups, req, std::move(reply));
  });
  r.Handle("DELETE /groups/{name}", [groups](http::Request& req, http::Reply reply) {
    DeleteGroup(*groups, req, std::move(reply));
  });
  r.Handle("POST /groups/{name}/claim", [groups](http::Request& req, http::Reply reply) {
    ClaimPosts(*groups, req, std::move(reply));
  });
  static constexpr std::pair<const char*, Settle> kSettle[] = {
      {"POST /groups/{name}/ack", Settle::kAck},
      {"POST /groups/{name}/nack", Settle::kNack},
      {"POST /groups/{name}/extend", Settle::kExtend},
  };
  for (const auto& [pattern, how] : kSettle) {
    // The init-capture copies the kind into each lambda, since structured bindings cannot be
    // captured directly before C++20.
    r.Handle(pattern, [groups, how = how](http::Request& req, http::Reply reply) {
      SettlePost(*groups, how, req, std::move(reply));
    });
  }
}

}  // namespace vesk::server
