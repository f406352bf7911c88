/*
 * Implements the claim, ack and nack control commands as HTTP calls to the first configured
 * blackboard address. ClaimAction may first create the group, then repeats a long-polling claim
 * until one post comes back, optionally extends its lease, and prints it. Settle serves both ack
 * and nack. Transport failures and refused statuses end the process with a fatal line, so these
 * functions return only after success.
 */
#include "cmd/claim.h"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <cstdio>

#include "base/log.h"
#include "cmd/cli_config.h"
#include "cmd/control_util.h"
#include "config/config.h"
#include "vornax/codec.h"
#include "vornax/http_client.h"

namespace vesk::cmd {

std::string ClaimGroup;
std::string ClaimLease;

namespace {

// The longest wait of one claim request (the server's bound).
constexpr int kClaimWaitSeconds = 60;

std::string BaseURL() {
  std::string addr = config::Globals().BlackboardHTTPAddress;
  // find returns npos when there is no comma, and substr then keeps the whole string; e.g.
  // "a:1,b:2" gives "a:1".
  addr = addr.substr(0, addr.find(','));  // the first of several
  if (addr.find("://") == std::string::npos) addr = "http://" + addr;
  return addr;
}

// Percent-encodes a query value.
std::string Escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Each other byte, including each byte of a multi-byte UTF-8 character, becomes a percent
      // sign and two upper-case hex digits; a space gives "%20".
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

vornax::HttpResponse Send(const std::string& method, const std::string& path,
                          std::string body = "") {
  vornax::HttpRequest r;
  r.method = method;
  r.url = BaseURL() + path;
  r.body = std::move(body);
  if (!r.body.empty()) r.headers.push_back({"Content-Type", "application/json"});
  // The silence timeout is 30 seconds longer than the claim wait, so a request held open for the
  // full wait is not cut off by the client.
  r.silence_timeout = std::chrono::seconds(kClaimWaitSeconds + 30);
  Result<vornax::HttpResponse> got = vornax::DefaultClient().Do(r);
  // Only transport failures are fatal here; HTTP error statuses are returned for the callers to
  // judge.
  if (!got) log::Fatalf("{} {}: {}", method, path, got.error().message());
  return std::move(*got);
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

void MakeGroup(const std::string& group, const Args& tags) {
  std::string body = "{\"tags\":[";
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) body += ',';
    vornax::AppendJsonString(tags[i], body);
  }
  body += "]}";
  vornax::HttpResponse r = Send("PUT", "/groups/" + Escape(group), body);
  if (r.status != 200 && r.status != 201) {
    log::Fatalf("making group {}: {} {}", group, r.status, Trimmed(r.body));
  }
}

void Settle(const char* action, const Args& args) {
  if (args.size() != 3) log::Fatalf("{} takes GROUP INDEX TOKEN", action);
  Result<int64_t> idx = ParseDecimal(args[1]);
  if (!idx || *idx < 0) log::Fatal("INDEX must be a post index");
  vornax::HttpResponse r =
      Send("POST", fmt::format("/groups/{}/{}?index={}&token={}", Escape(args[0]), action, *idx,
                               Escape(args[2])));
  if (r.status != 200) log::Fatalf("{} post {}: {} {}", action, *idx, r.status, Trimmed(r.body));
  std::string out;
  if (ControlJSON) {
    out = "{\"group\":";
    vornax::AppendJsonString(args[0], out);
    // The JSON key is the action plus "ed": "acked" or "nacked".
    out += fmt::format(",\"index\":{},\"{}\":true}}\n", *idx, std::string(action) + "ed");
  } else {
    out =
        fmt::format("{} post {} of group {}\n",
                    std::string_view(action) == "ack" ? "acknowledged" : "released", *idx, args[0]);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void ClaimAction(const Args& tags) {
  if (ClaimGroup.empty()) log::Fatal("claim needs --group");
  double lease = 0;
  if (!ClaimLease.empty()) {
    try {
      lease = std::stod(ClaimLease);
    } catch (const std::exception&) {
      lease = -1;
    }
    // The negated comparison also rejects NaN, zero and negatives; an unparsable string was turned
    // into -1 above so it fails the same test.
    if (!(lease > 0)) log::Fatal("--lease must be a number of seconds above 0");
  }
  // With no tags, no PUT is sent and the claim goes straight to the named group.
  if (!tags.empty()) MakeGroup(ClaimGroup, tags);
  const std::string path =
      fmt::format("/groups/{}/claim?consumer={}&limit=1&wait={}", Escape(ClaimGroup),
                  Escape(CLIGlobals().ControlSource), kClaimWaitSeconds);
  // The loop repeats only when a claim returns an empty posts array, e.g. when the wait ran out;
  // every other outcome prints or ends the process.
  for (;;) {
    vornax::HttpResponse r = Send("POST", path);
    if (r.status != 200) log::Fatalf("claiming: {} {}", r.status, Trimmed(r.body));
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(r.body, ec);
    if (ec || !v.is_object()) log::Fatal("claiming: the reply is not JSON");
    // at and as_array throw when the key is missing or holds another kind of value.
    const boost::json::array& posts = v.as_object().at("posts").as_array();
    if (posts.empty()) continue;
    const boost::json::object& p = posts[0].as_object();
    const int64_t idx = p.at("index").to_number<int64_t>();
    const std::string token(p.at("token").as_string());
    // The extension is sent before printing, with the same index and token, so the printed claim
    // already carries the requested lease.
    if (lease > 0) {
      vornax::HttpResponse x =
          Send("POST", fmt::format("/groups/{}/extend?index={}&token={}&lease={}",
                                   Escape(ClaimGroup), idx, token, lease));
      if (x.status != 200) log::Fatalf("extending the lease: {} {}", x.status, Trimmed(x.body));
    }
    vornax::Post post;
    if (Status s = vornax::UnmarshalPost(boost::json::serialize(p.at("post")), post); !s) {
      log::Fatalf("claiming: {}", s.error().message());
    }
    const int64_t deliveries = p.at("deliveries").to_number<int64_t>();
    std::string out;
    if (ControlJSON) {
      out = "{\"group\":";
      vornax::AppendJsonString(ClaimGroup, out);
      out += fmt::format(",\"index\":{},\"deliveries\":{},\"token\":\"{}\",\"post\":", idx,
                         deliveries, token);
      vornax::AppendCompact(post, out);
      out += "}\n";
    } else {
      out = fmt::format("claimed post {} of group {} (delivery {})\ntoken: {}\n", idx, ClaimGroup,
                        deliveries, token);
      out += vornax::MarshalIndent(post);
      out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return;
  }
}

void AckAction(const Args& args) { Settle("ack", args); }
void NackAction(const Args& args) { Settle("nack", args); }

}  // namespace vesk::cmd
