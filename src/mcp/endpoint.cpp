/*
 * Turns parsed JSON-RPC messages into answers for the MCP lifecycle, tools and resources, with
 * per-session state kept in Session and one blackboard watch shared by all sessions in Endpoint.
 * Handle touches the session and passes requests to Request, which dispatches by method name;
 * tools and resource reads call the board asynchronously and answer from its callbacks.
 * Subscribing to the board URI adds the session to board_watchers_ and, if no watcher runs, starts
 * Watch, a self-rescheduling long poll that calls Notify, which hands one update text to each live
 * subscriber's Session::Send. Callbacks hold the Endpoint only weakly, so the loop stops once the
 * Endpoint is gone or no subscriber remains.
 */
#include "mcp/endpoint.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <utility>
#include <vector>

#include "base/log.h"
#include "mcp/ops.h"
#include "mcp/scheduler.h"
#include "mcp/tools.h"

#ifndef VESK_VERSION
// Reported as serverInfo.version when the build gives no version.
#define VESK_VERSION "0"
#endif

namespace vesk::mcp {
namespace json = boost::json;
namespace {

using Answer = std::function<void(std::string)>;
using Clock = std::chrono::steady_clock;

constexpr const char* kBoardUri = "vesk://board";
constexpr std::string_view kPostsPrefix = "vesk://posts/";
// Spacing of the updates a subscriber hears, and the watcher's other pauses.
constexpr auto kUpdateSpacing = std::chrono::milliseconds(250);
// Pause before the next long poll when one came back with no posts.
constexpr auto kPollPause = std::chrono::milliseconds(100);
// Pause before retrying after the board failed to answer a length or a poll.
constexpr auto kRetryPause = std::chrono::seconds(1);
// Seconds each watcher long poll may wait on the board for a post to appear.
constexpr double kWatchWait = 30;

// The only values logging/setLevel accepts, matched exactly and case-sensitively.
constexpr const char* kLogLevels[] = {"debug", "info",     "notice", "warning",
                                      "error", "critical", "alert",  "emergency"};

constexpr const char* kInstructions =
    "vesk is a blackboard: an append-only log of posts that agents share. Write with `post`, "
    "read with `read` and `recent`, block until a post with given tags appears with `wait_for`, "
    "and see the board's length with `status`. Tags are how agents address each other: agree "
    "on them (for example \"task\", \"result\") and reply to a post by putting its index in "
    "replying_to.";

// Null when params is absent or not an object; Request then reads from EmptyObject, so every
// lookup finds no fields.
const json::object* Params(const json::object& msg) {
  const json::value* p = msg.if_contains("params");
  return p && p->is_object() ? &p->as_object() : nullptr;
}

// Allocated once and never freed, so references to it handed to callbacks stay valid for the life
// of the process.
const json::object& EmptyObject() {
  static const json::object* empty = new json::object();
  return *empty;
}

// A missing or non-string field yields "", which callers treat as absent.
std::string ParamString(const json::object& params, const char* name) {
  const json::value* v = params.if_contains(name);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

json::object ResourceList() {
  json::object board;
  board["uri"] = kBoardUri;
  board["name"] = "board";
  board["title"] = "The blackboard";
  board["description"] =
      "The blackboard's length (posts written; the next post's index) and the oldest index it "
      "still holds. Subscribe to hear when posts are written.";
  board["mimeType"] = "application/json";
  json::object r;
  r["resources"] = json::array{std::move(board)};
  return r;
}

json::object TemplateList() {
  json::object post;
  post["uriTemplate"] = "vesk://posts/{index}";
  post["name"] = "post";
  post["title"] = "A post";
  post["description"] =
      "One post by its index, as JSON: source, timestamp, replying_to, tags, encryption, "
      "metadata and data (inline, or a locator and size when large).";
  post["mimeType"] = "application/json";
  json::object r;
  r["resourceTemplates"] = json::array{std::move(post)};
  return r;
}

json::object ResourceContents(const std::string& uri, const json::object& value) {
  json::object c;
  c["uri"] = uri;
  c["mimeType"] = "application/json";
  c["text"] = json::serialize(value);
  json::object r;
  r["contents"] = json::array{std::move(c)};
  return r;
}

// The index of "vesk://posts/<index>", or -1.
int64_t PostUriIndex(std::string_view uri) {
  // The prefix must match exactly, including case.
  if (uri.substr(0, kPostsPrefix.size()) != kPostsPrefix) return -1;
  std::string_view digits = uri.substr(kPostsPrefix.size());
  if (digits.empty() || digits.size() > 18) return -1;
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

bool SupportedVersion(std::string_view version) {
  return std::any_of(std::begin(kProtocolVersions), std::end(kProtocolVersions),
                     [version](const char* v) { return version == v; });
}

std::string Session::ProtocolVersion() const {
  std::lock_guard lock(mu_);
  return protocol_version_;
}

void Session::SetNotify(mcp::Notify notify) {
  std::vector<std::string> missed;
  {
    std::lock_guard lock(mu_);
    notify_ = std::move(notify);
    if (notify_) missed.swap(missed_);
  }
  // Sent outside the lock because Send takes mu_ itself; a text that fails again goes back into
  // missed_.
  for (const std::string& text : missed) Send(text);
}

void Session::Send(const std::string& text) {
  // Kept texts are capped and deduplicated, so a client without a stream holds at most 16 distinct
  // notifications, and repeated board updates collapse into one.
  constexpr size_t kMaxMissed = 16;
  mcp::Notify notify;
  {
    std::lock_guard lock(mu_);
    notify = notify_;
  }
  // The callback runs outside mu_ so a slow write does not hold up other users of the session.
  if (notify && notify(text)) return;
  std::lock_guard lock(mu_);
  if (missed_.size() < kMaxMissed &&
      std::find(missed_.begin(), missed_.end(), text) == missed_.end()) {
    missed_.push_back(text);
  }
}

Clock::time_point Session::LastUsed() const {
  // Rebuilds the time point from the tick count Touch stores, which lets the value be read and
  // written atomically without mu_.
  return Clock::time_point(Clock::duration(last_used_.load()));
}

void Session::Touch() { last_used_.store(Clock::now().time_since_epoch().count()); }

std::shared_ptr<Endpoint> Endpoint::New(BoardPtr board, EndpointOptions options) {
  return std::shared_ptr<Endpoint>(new Endpoint(std::move(board), std::move(options)));
}

Endpoint::Endpoint(BoardPtr board, EndpointOptions options)
    : board_(std::move(board)), options_(std::move(options)) {}

int64_t Endpoint::MaxTextBytes() const {
  int64_t n =
      options_.settings ? options_.settings()->McpMaxTextBytes : config::Config().McpMaxTextBytes;
  // A negative setting is clamped to 0.
  return std::max<int64_t>(n, 0);
}

void Endpoint::Handle(const std::shared_ptr<Session>& session, Message message, Answer answer) {
  session->Touch();
  // Every message, request or not, counts as use for idle expiry.
  if (message.kind != MessageKind::kRequest) {
    // notifications/initialized, notifications/cancelled, replies: nothing to say.
    return answer("");
  }
  Request(session, message, std::move(answer));
}

void Endpoint::Request(const std::shared_ptr<Session>& s, Message& m, Answer answer) {
  const json::value id = m.id;
  // Absent or non-object params read as an empty object.
  const json::object& params = Params(m.object) ? *Params(m.object) : EmptyObject();
  const std::string& method = m.method;
  // These helpers answer synchronously; the asynchronous branches below move answer into their own
  // callbacks instead.
  auto result = [&](json::object r) { answer(ResultText(id, std::move(r))); };
  auto error = [&](int code, std::string_view text) { answer(ErrorText(id, code, text)); };

  // ping and initialize are the only methods served before initialize.
  if (method == "ping") return result({});
  if (method == "initialize") return Initialize(*s, params, id, std::move(answer));
  if (!s->Initialized()) {
    return error(kInvalidRequest, "server not initialized: send initialize first");
  }
  if (method == "logging/setLevel") {
    std::string level = ParamString(params, "level");
    if (std::find(std::begin(kLogLevels), std::end(kLogLevels), level) == std::end(kLogLevels)) {
      return error(kInvalidParams,
                   "invalid params: level must be one of debug, info, notice, "
                   "warning, error, critical, alert, emergency");
    }
    std::lock_guard lock(s->mu_);
    s->log_level_ = level;
    return result({});
  }
  if (method == "tools/list") {
    json::object r;
    r["tools"] = ToolList();
    return result(std::move(r));
  }
  if (method == "tools/call") {
    std::string name = ParamString(params, "name");
    if (name.empty()) return error(kInvalidParams, "invalid params: name is required");
    // The tool name is checked before the arguments, so an unknown tool is reported even when its
    // arguments are also bad.
    if (!HasTool(name)) return error(kInvalidParams, "unknown tool: " + name);
    const json::value* args = params.if_contains("arguments");
    // A null or absent arguments field is taken as an empty object.
    if (args && !args->is_object() && !args->is_null()) {
      return error(kInvalidParams, "invalid params: arguments must be an object");
    }
    ToolContext c;
    c.board = board_;
    c.max_text_bytes = MaxTextBytes();
    {
      std::lock_guard lock(s->mu_);
      // Posts made through tools default to the client name from initialize, else to the
      // configured default source.
      c.default_source = s->client_name_.empty() ? options_.default_source : s->client_name_;
    }
    return CallTool(
        c, name, args && args->is_object() ? args->as_object() : EmptyObject(),
        [id, answer = std::move(answer)](json::object r) { answer(ResultText(id, std::move(r))); });
  }
  if (method == "resources/list") return result(ResourceList());
  if (method == "resources/templates/list") return result(TemplateList());
  if (method == "resources/read" || method == "resources/subscribe" ||
      method == "resources/unsubscribe") {
    std::string uri = ParamString(params, "uri");
    if (uri.empty()) return error(kInvalidParams, "invalid params: uri is required");
    // read answers with contents; subscribe and unsubscribe answer an empty result once the
    // subscription is recorded.
    if (method == "resources/read") return ReadResource(std::move(uri), id, std::move(answer));
    return Subscribe(s, uri, method == "resources/subscribe",
                     [id, answer = std::move(answer)] { answer(ResultText(id, json::object())); });
  }
  error(kMethodNotFound, "method not found: " + method);
}

void Endpoint::Initialize(Session& s, const json::object& params, const json::value& id,
                          Answer answer) {
  // A second initialize on the same session is refused instead of renegotiating.
  if (s.Initialized()) {
    return answer(ErrorText(id, kInvalidRequest, "invalid request: already initialized"));
  }
  std::string offered = ParamString(params, "protocolVersion");
  if (offered.empty()) {
    return answer(ErrorText(id, kInvalidParams, "invalid params: protocolVersion is required"));
  }
  // An unknown version falls back to the newest: a client offering "2024-11-05" is answered with
  // "2025-11-25".
  std::string version = SupportedVersion(offered) ? offered : kProtocolVersions[0];
  std::string client;
  if (const json::value* info = params.if_contains("clientInfo"); info && info->is_object()) {
    if (const json::value* n = info->as_object().if_contains("name"); n && n->is_string()) {
      client = std::string(n->as_string());
    }
  }
  {
    std::lock_guard lock(s.mu_);
    s.protocol_version_ = version;
    s.client_name_ = client;
  }
  // The flag is set only after version and client name are stored, so a request that passes the
  // Initialized check finds them already recorded.
  s.initialized_.store(true);
  json::object caps;
  caps["logging"] = json::object();
  caps["tools"] = json::object{{"listChanged", false}};
  caps["resources"] = json::object{{"subscribe", true}, {"listChanged", false}};
  json::object info;
  info["name"] = "vesk";
  info["title"] = "vesk blackboard";
  info["version"] = VESK_VERSION;
  json::object r;
  r["protocolVersion"] = version;
  r["capabilities"] = std::move(caps);
  r["serverInfo"] = std::move(info);
  r["instructions"] = kInstructions;
  answer(ResultText(id, std::move(r)));
}

void Endpoint::ReadResource(std::string uri, const json::value& id, Answer answer) {
  // Copies uri, id and answer so it can still be called from board callbacks after this method has
  // returned.
  auto not_found = [uri, id, answer](const std::string& why) {
    json::value data = json::object{{"uri", uri}};
    answer(ErrorText(id, kResourceNotFound, "resource not found: " + why, &data));
  };
  if (uri == kBoardUri) {
    // The length comes from Len and the oldest index from a one-post Posts query, so the resource
    // takes two round trips; either failing gives an internal error.
    return Len(board_, [board = board_, uri, id, answer](Result<int64_t> len) {
      if (!len) return answer(ErrorText(id, kInternalError, len.error().message()));
      PostsQuery q;
      q.limit = 1;
      Posts(board, q, [uri, id, answer, len = *len](Result<vornax::PostBatchRecord> b) {
        if (!b) return answer(ErrorText(id, kInternalError, b.error().message()));
        json::object v;
        v["length"] = len;
        v["oldest"] = b->oldest;
        answer(ResultText(id, ResourceContents(uri, v)));
      });
    });
  }
  int64_t idx = PostUriIndex(uri);
  // Anything that is neither the board URI nor a well-formed post URI is reported as not found,
  // with the URI in the error's data.
  if (idx < 0) return not_found("no such resource: " + uri);
  ReadPost(board_, idx,
           [board = board_, max = MaxTextBytes(), uri, idx, id, answer,
            not_found](Result<vornax::PostRef> post) {
             // A failed read of the post is reported as resource not found, not as an internal
             // error.
             if (!post) return not_found(fmt::format("post {}: {}", idx, post.error().message()));
             // The post is rendered as the read tool renders it, with the max text bytes read once
             // when the request arrived.
             ViewPost(board, *post, idx, max, [uri, id, answer](Result<json::object> v) {
               answer(ResultText(id, ResourceContents(uri, *v)));
             });
           });
}

void Endpoint::Subscribe(const std::shared_ptr<Session>& s, const std::string& uri, bool on,
                         std::function<void()> done) {
  {
    std::lock_guard lock(s->mu_);
    if (on) {
      // Any URI is recorded; only the board URI below leads to notifications.
      s->subscriptions_.insert(uri);
    } else {
      s->subscriptions_.erase(uri);
    }
  }
  // Subscriptions to other URIs are answered at once.
  if (uri != kBoardUri) return done();
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (on) {
      board_watchers_.insert(s);
      start = !watching_;
      watching_ = true;
    } else {
      // Unsubscribing only removes the session; the watcher notices an empty set on its next turn
      // and stops.
      board_watchers_.erase(s);
    }
  }
  // A watcher under way follows from a length no greater than today's.
  if (!start) return done();
  // The watcher starts from the length as the subscription is answered, so
  // that every post written after the answer is noticed.
  std::weak_ptr<Endpoint> self = weak_from_this();
  // On a failed length Watch(-1) asks for it again itself, retrying each second; done is called
  // either way.
  Len(board_, [self, done = std::move(done)](Result<int64_t> len) {
    auto e = self.lock();
    if (e) e->Watch(len ? *len : -1);
    done();
  });
}

void Endpoint::Close(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu_);
  // Only the board watchers are touched here; the session's own subscriptions_ stay as they are.
  board_watchers_.erase(s);
}

void Endpoint::Watch(int64_t from) {
  {
    std::lock_guard lock(mu_);
    // Forget the sessions that are gone.
    for (auto it = board_watchers_.begin(); it != board_watchers_.end();) {
      // The set holds weak pointers, so it never keeps a session alive, and sessions released
      // without Close are pruned here.
      it = it->expired() ? board_watchers_.erase(it) : std::next(it);
    }
    if (board_watchers_.empty()) {
      // Clearing watching_ under the same lock Subscribe uses means a new subscriber either sees a
      // running watcher or starts a fresh one.
      watching_ = false;
      return;
    }
  }
  std::weak_ptr<Endpoint> self = weak_from_this();
  // Each turn reschedules itself through the scheduler holding only a weak pointer, so a destroyed
  // Endpoint ends the loop.
  auto again = [self](std::chrono::milliseconds pause, int64_t from) {
    After(pause, [self, from] {
      if (auto e = self.lock()) e->Watch(from);
    });
  };
  // A negative from means the start point is unknown; the length is fetched first.
  if (from < 0) {
    return Len(board_, [self, again](Result<int64_t> len) {
      if (!len) return again(kRetryPause, -1);
      if (auto e = self.lock()) e->Watch(*len);
    });
  }
  PostsQuery q;
  q.from = from;
  q.limit = 1;
  q.wait_seconds = kWatchWait;
  // Asks for at most one post at or after from, waiting up to kWatchWait for it; one post is
  // enough to know something was written.
  Posts(board_, q, [self, from, again](Result<vornax::PostBatchRecord> b) {
    auto e = self.lock();
    if (!e) return;
    if (!b) return again(kRetryPause, from);
    // An empty reply moves from forward to b->next when the board reports a later position, never
    // back.
    if (b->posts.empty()) return again(kPollPause, std::max(from, b->next));
    // The length before the notification: whatever a subscriber reads once
    // told holds every post below it, and later posts wake the next poll.
    Len(e->board_, [self, next = b->next, again](Result<int64_t> len) {
      auto e = self.lock();
      if (!e) return;
      e->Notify();
      // Example: polling from 10 returns post 10 with next 11 while the length is already 13;
      // subscribers get one update and the next poll, 250 ms later, starts at 13, so posts 10 to
      // 12 cost one notification. A failed length falls back to next.
      again(kUpdateSpacing, len ? std::max(*len, next) : next);
    });
  });
}

void Endpoint::Notify() {
  // Sessions are collected under mu_ and sent to outside it, since Send may write to a stream and
  // takes the session's own lock.
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(mu_);
    for (const auto& w : board_watchers_) {
      if (auto s = w.lock()) sessions.push_back(std::move(s));
    }
  }
  const std::string text =
      NotificationText("notifications/resources/updated", json::object{{"uri", kBoardUri}});
  for (const auto& s : sessions) s->Send(text);
}

}  // namespace vesk::mcp
